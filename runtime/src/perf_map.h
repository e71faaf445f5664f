// The profiler's symbol map of loaded code objects: with GKRT_PERF_MAP set,
// every function of each code object the runtime loads is appended to
// /tmp/perf-<pid>.map ("start size name" in hex, one a line), the format perf
// reads for code in anonymous memory, so that a profile names kernels. The
// object's code is then moved into anonymous pages of the same contents.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gkrt {

// Notes the functions of the ELF image elf (size bytes), loaded as handle.
// False when moving its code failed half-way and the object cannot be used.
bool notePerfMapSymbols(void* handle, const uint8_t* elf, size_t size);

}  // namespace gkrt
