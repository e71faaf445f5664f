// Aligned host memory for the device: aligned_alloc/free, or their Windows
// counterparts, which the Windows C runtime keeps apart from malloc/free.
#pragma once

#include <cstddef>
#include <cstdlib>
#ifdef _WIN32
#include <malloc.h>
#endif

namespace gkrt {

// size must be a multiple of alignment (a power of two); null on failure.
inline void* alignedAlloc(size_t alignment, size_t size)
{
#ifdef _WIN32
    return _aligned_malloc(size, alignment);
#else
    return std::aligned_alloc(alignment, size);
#endif
}

inline void alignedFree(void* p)
{
#ifdef _WIN32
    _aligned_free(p);
#else
    std::free(p);
#endif
}

}  // namespace gkrt
