// Cache measures that decide on non-temporal stores (shared by every level).
#pragma once

#include <cstdint>

#include "spx/spx_core.h"

namespace spx::core {

// One row of the memory kernels' leaf-2 table: {descriptor, size code};
// the size in bytes is (code >> 4) << ((code & 15) + 18).
struct CacheCode {
    uint8_t descriptor;
    uint8_t code;
};

extern const CacheCode spx_k_cache_code_table[];

// The memory kernels' own cache test (levels 1 to 3): the size of the largest
// cache that CPUID leaf 2 lists in spx_k_cache_code_table, on a processor with
// the maker's vendor string; -1 when undetermined.
int64_t descriptor_cache_size();

// Number of cores sharing the package (CPUID leaf 4 EAX bits 31 to 26, plus 1), else 1.
int32_t core_count();

// The library cache size when spx_get_cache_size answers 0, else -1.
int64_t library_cache_size();

// Records that a call chose non-temporal stores (read by the tests).
void note_stream();

} // namespace spx::core
