// Shared helpers of the per-level sources. Each per-level source is compiled
// once per level with SPX_MAT_LEVEL = 0..6 and that level's instruction-set
// flags; everything here lives in the level's own namespace, so that no inline
// function built with one level's flags can be picked by the linker for another
// level's code. For the same reason the per-level sources use no standard
// library templates, only builtins and intrinsics.
#pragma once

#ifndef SPX_MAT_LEVEL
#error "per-level sources are compiled with SPX_MAT_LEVEL set"
#endif

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "mat_levels.h"

#define SPX_MAT_CAT2(a, b) a##b
#define SPX_MAT_CAT(a, b) SPX_MAT_CAT2(a, b)
#define SPX_MAT_NS SPX_MAT_CAT(spx_mat_l, SPX_MAT_LEVEL)
#define SPX_MAT_VARIANT(name) SPX_MAT_CAT(name##_l, SPX_MAT_LEVEL)

#if SPX_MAT_LEVEL == 6 && !defined(__FMA__)
#error "level 6 is built with FMA"
#endif
#if SPX_MAT_LEVEL >= 5 && !defined(__AVX__)
#error "levels 5 and 6 are built with AVX"
#endif

namespace SPX_MAT_NS {

constexpr int kLevel = SPX_MAT_LEVEL;
// Level 6 fuses multiply-adds; the others round every product and sum.
constexpr bool kFused = SPX_MAT_LEVEL == 6;

inline void mark_variant() { spx_mat::last_variant_level = kLevel; }

inline bool stride_ok(int32_t s) { return s > 0 && (s & 3) == 0; }

// Element at a byte offset. Offsets are formed in 64 bits: for every valid
// operand (each element less than 2^31 bytes from the first) that is the same
// address as the 32-bit products, and it cannot overflow.
inline const float* at(const float* p, int64_t off) {
    return reinterpret_cast<const float*>(reinterpret_cast<const char*>(p) + off);
}
inline float* at(float* p, int64_t off) {
    return reinterpret_cast<float*>(reinterpret_cast<char*>(p) + off);
}

inline float fabs_f(float x) { return __builtin_fabsf(x); }

// a * b + c: one rounding at level 6, two below it.
inline float madd(float a, float b, float c) {
    if constexpr (kFused) return __builtin_fmaf(a, b, c);
    else return a * b + c;
}
// c - a * b: one rounding at level 6, two below it.
inline float nmadd(float a, float b, float c) {
    if constexpr (kFused) return __builtin_fmaf(-a, b, c);
    else return c - a * b;
}

// Vector register of the level: four floats at levels 0 to 4, eight at 5 and 6.
#if SPX_MAT_LEVEL >= 5
constexpr int kLanes = 8;
typedef __m256 vreg;
inline vreg vload(const float* p) { return _mm256_loadu_ps(p); }
inline void vstore(float* p, vreg v) { _mm256_storeu_ps(p, v); }
inline vreg vzero() { return _mm256_setzero_ps(); }
inline vreg vset1(float x) { return _mm256_set1_ps(x); }
inline vreg vadd(vreg a, vreg b) { return _mm256_add_ps(a, b); }
inline vreg vmul(vreg a, vreg b) { return _mm256_mul_ps(a, b); }
// Lanes 0 .. count-1 set, for the masked loads and stores of a row's tail.
alignas(32) constexpr int32_t kMaskWords[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                 0,  0,  0,  0,  0,  0,  0,  0};
inline __m256i vmask(int count) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMaskWords + 8 - count));
}
// Folds the high half onto the low half.
inline __m128 vfold(vreg v) {
    return _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
}
#else
constexpr int kLanes = 4;
typedef __m128 vreg;
inline vreg vload(const float* p) { return _mm_loadu_ps(p); }
inline void vstore(float* p, vreg v) { _mm_storeu_ps(p, v); }
inline vreg vzero() { return _mm_setzero_ps(); }
inline vreg vset1(float x) { return _mm_set1_ps(x); }
inline vreg vadd(vreg a, vreg b) { return _mm_add_ps(a, b); }
inline vreg vmul(vreg a, vreg b) { return _mm_mul_ps(a, b); }
inline __m128 vfold(vreg v) { return v; }
#endif

// a * b + c lane by lane, fused at level 6.
inline vreg vmadd(vreg a, vreg b, vreg c) {
#if SPX_MAT_LEVEL == 6
    return _mm256_fmadd_ps(a, b, c);
#else
    return vadd(vmul(a, b), c);
#endif
}

// Sums of four 4-lane vectors, lane k of the result = (a_k0 + a_k1) + (a_k2 + a_k3).
inline __m128 hsum4x4(__m128 a, __m128 b, __m128 c, __m128 d) {
    _MM_TRANSPOSE4_PS(a, b, c, d);
    return _mm_add_ps(_mm_add_ps(a, b), _mm_add_ps(c, d));
}

}  // namespace SPX_MAT_NS
