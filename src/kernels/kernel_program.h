// The library's kernel container (layout in gk/gk_container_format.h), built
// from the kernel sources of this folder. Handed whole to the device runtime.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const unsigned char gkKernelProgram[];
extern const uint32_t gkKernelProgramSize;

#ifdef __cplusplus
}
#endif
