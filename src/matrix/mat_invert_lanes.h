// Four-lane building blocks of the vector inverses (levels 1 to 6): lane
// exchanges, the refined reciprocals and the four-lane 4x4 cofactor scheme.
#pragma once

#include "mat_invert_kernels.h"

#if SPX_MAT_LEVEL >= 1
namespace SPX_MAT_NS {

// P: exchanges lanes 0 and 1, and lanes 2 and 3.
inline __m128 lane_p(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)); }
// H: exchanges lanes 0 and 2, and lanes 1 and 3.
inline __m128 lane_h(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)); }

// v * t + m, v * t - m and m - v * t: one rounding at level 6, two below.
inline __m128 mul_add(__m128 v, __m128 t, __m128 m) {
#if SPX_MAT_LEVEL == 6
    return _mm_fmadd_ps(v, t, m);
#else
    return _mm_add_ps(_mm_mul_ps(v, t), m);
#endif
}
inline __m128 mul_sub(__m128 v, __m128 t, __m128 m) {
#if SPX_MAT_LEVEL == 6
    return _mm_fmsub_ps(v, t, m);
#else
    return _mm_sub_ps(_mm_mul_ps(v, t), m);
#endif
}
inline __m128 sub_mul(__m128 m, __m128 v, __m128 t) {
#if SPX_MAT_LEVEL == 6
    return _mm_fnmadd_ps(v, t, m);
#else
    return _mm_sub_ps(m, _mm_mul_ps(v, t));
#endif
}

// The processor's reciprocal estimate (relative error at most 1.5 * 2^-12).
inline float rcp_estimate(float d) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(d))); }

// R_a(d) = (r + r) - (d * r) * r.
inline float refine_a(float d) {
    const float r = rcp_estimate(d);
    return (r + r) - (d * r) * r;
}

// R_b(d) = (r + r) - d * (r * r). For |d| below about 2^-64, r * r exceeds the
// float range and the refinement would give infinity or NaN for a value that
// passed the singularity test; there the refinement runs on d * 2^64 and the
// result is scaled back by 2^64 (both exact), which keeps every reciprocal of
// a magnitude at or above the threshold finite.
inline float refine_b_raw(float d) {
    const float r = rcp_estimate(d);
    return (r + r) - d * (r * r);
}
inline float refine_b(float d) {
    if (fabs_f(d) < 0x1p-63f) return refine_b_raw(d * 0x1p64f) * 0x1p64f;
    return refine_b_raw(d);
}

#if SPX_MAT_LEVEL == 6
// R_f(d) = r - r * e with e = r * d - 1, each step one fused multiply-add.
inline float refine_f(float d) {
    const float r = rcp_estimate(d);
    const float e = __builtin_fmaf(r, d, -1.0f);
    return __builtin_fmaf(-r, e, r);
}
#endif

// The four-lane scheme on c0 = column 0, c1 = column 1 with its halves
// exchanged, c2 = column 2, c3 = column 3 with its halves exchanged. Writes
// the unscaled cofactor vectors m[0..3] (row k of the inverse is m[k] / det)
// and returns the determinant.
inline float four_lane(__m128 c0, __m128 c1, __m128 c2, __m128 c3, __m128 m[4]) {
    __m128 m0, m1, m2, m3, t;
    // Step 1: c2 * c3.
    t = lane_p(_mm_mul_ps(c2, c3));
    m0 = _mm_mul_ps(c1, t);
    m1 = _mm_mul_ps(c0, t);
    t = lane_h(t);
    m0 = mul_sub(c1, t, m0);
    m1 = lane_h(mul_sub(c0, t, m1));
    // Step 2: c1 * c2.
    t = lane_p(_mm_mul_ps(c1, c2));
    m0 = mul_add(c3, t, m0);
    m3 = _mm_mul_ps(c0, t);
    t = lane_h(t);
    m0 = sub_mul(m0, c3, t);
    m3 = lane_h(mul_sub(c0, t, m3));
    // Step 3: H(c1) * c3; c2 becomes H(c2) from here on.
    t = lane_p(_mm_mul_ps(lane_h(c1), c3));
    c2 = lane_h(c2);
    m0 = mul_add(c2, t, m0);
    m2 = _mm_mul_ps(c0, t);
    t = lane_h(t);
    m0 = sub_mul(m0, c2, t);
    m2 = lane_h(mul_sub(c0, t, m2));
    // Step 4: c0 * c1.
    t = lane_p(_mm_mul_ps(c0, c1));
    m2 = mul_add(c3, t, m2);
    m3 = mul_sub(c2, t, m3);
    t = lane_h(t);
    m2 = mul_sub(c3, t, m2);
    m3 = sub_mul(m3, c2, t);
    // Step 5: c0 * c3.
    t = lane_p(_mm_mul_ps(c0, c3));
    m1 = sub_mul(m1, c2, t);
    m2 = mul_add(c1, t, m2);
    t = lane_h(t);
    m1 = mul_add(c2, t, m1);
    m2 = sub_mul(m2, c1, t);
    // Step 6: c0 * c2.
    t = lane_p(_mm_mul_ps(c0, c2));
    m1 = mul_add(c3, t, m1);
    m3 = sub_mul(m3, c1, t);
    t = lane_h(t);
    m1 = sub_mul(m1, c3, t);
    m3 = mul_add(c1, t, m3);
    m[0] = m0;
    m[1] = m1;
    m[2] = m2;
    m[3] = m3;
    // det = (p1 + p3) + (p0 + p2) with p = c0 * m0 (level 6: H(p) fused in).
#if SPX_MAT_LEVEL == 6
    const __m128 d = _mm_fmadd_ps(c0, m0, lane_h(_mm_mul_ps(c0, m0)));
#else
    __m128 d = _mm_mul_ps(c0, m0);
    d = _mm_add_ps(lane_h(d), d);
#endif
    return _mm_cvtss_f32(_mm_add_ss(lane_p(d), d));
}

}  // namespace SPX_MAT_NS
#endif
