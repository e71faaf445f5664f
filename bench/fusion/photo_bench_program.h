// The photograph benchmark's kernel container (kernels/), loaded beside the
// library's on the same device.
#pragma once

#include <stdint.h>

extern "C" {
extern const unsigned char gkPhotoBenchProgram[];
extern const uint32_t gkPhotoBenchProgramSize;
}
