// Shared by every per-level source. Each source under levels/ is compiled once
// per level with SPX_LEVEL set (0 SSE2 ... 7 AVX-512) and that level's compiler
// flags; its code lives in namespace spx::l<level> (SPX_LEVEL_NS).
//
// Only headers whose code is always inlined or lives in the C library may be
// included here: an inline function emitted out of line by two levels' objects
// would be merged by the linker into one of them, whatever its instructions.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "internal/cache_info.h"
#include "spx/spx_core.h"

#ifndef SPX_LEVEL
#error "SPX_LEVEL must be defined"
#endif

#define SPX_CAT_(a, b) a##b
#define SPX_CAT(a, b) SPX_CAT_(a, b)
#define SPX_LEVEL_NS spx::SPX_CAT(l, SPX_LEVEL)

#define SPX_DECL_NS SPX_LEVEL_NS
#include "levels/level_decls.h"
#undef SPX_DECL_NS

// Bytes of the widest vector of the level.
#if SPX_LEVEL >= 6
#define SPX_VBYTES 64
#elif SPX_LEVEL >= 4
#define SPX_VBYTES 32
#else
#define SPX_VBYTES 16
#endif

namespace SPX_LEVEL_NS {

constexpr int kLanes = SPX_VBYTES / 4;

// The level's widest float and int vectors (GCC vector extensions).
typedef float vf __attribute__((vector_size(SPX_VBYTES)));
typedef int32_t vi __attribute__((vector_size(SPX_VBYTES)));
typedef float v4f __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));

template <typename V> inline V loadu(const void* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename V> inline void storeu(void* p, V v) { std::memcpy(p, &v, sizeof v); }

inline uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
inline float float_of(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

inline uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

template <typename T> inline T min_of(T a, T b) { return b < a ? b : a; }

template <typename V> inline V splat(float f) {
    V v;
    for (unsigned i = 0; i < sizeof(V) / 4; ++i) v[i] = f;
    return v;
}

// Non-temporal store of one aligned vector of the level (or of 16 bytes).
inline void stream16(void* p, v4i v) { _mm_stream_si128(static_cast<__m128i*>(p), (__m128i)v); }
inline void stream_vec(void* p, vi v) {
#if SPX_LEVEL >= 6
    _mm512_stream_si512(static_cast<__m512i*>(p), (__m512i)v);
#elif SPX_LEVEL >= 4
    _mm256_stream_si256(static_cast<__m256i*>(p), (__m256i)v);
#else
    _mm_stream_si128(static_cast<__m128i*>(p), (__m128i)v);
#endif
}
inline void store_fence() { _mm_sfence(); }

} // namespace SPX_LEVEL_NS
