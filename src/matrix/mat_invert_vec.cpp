// Vector inverses of orders 3 and 4 for packed calls (levels 1 to 6): the whole
// matrix in four-lane registers, the division replaced by the reciprocal
// estimate refined by one Newton step.
#include "mat_invert_lanes.h"

#if SPX_MAT_LEVEL >= 1
namespace SPX_MAT_NS {
namespace {

// Three floats into lanes 0 to 2 (lane 3 zero), reading nothing past them.
inline __m128 load3(const float* p) {
    const __m128 lo = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p)));
    return _mm_movelh_ps(lo, _mm_load_ss(p + 2));
}
inline void store3(float* p, __m128 v) {
    _mm_storel_pi(reinterpret_cast<__m64*>(p), v);
    _mm_store_ss(p + 2, _mm_movehl_ps(v, v));
}
inline __m128 yzx(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 0, 2, 1)); }
inline __m128 zxy(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 1, 0, 2)); }

// u x v lane-wise: each component the difference of two rounded products
// (level 6: the positive product fused into the difference).
inline __m128 cross(__m128 u, __m128 v) {
    const __m128 neg = _mm_mul_ps(zxy(u), yzx(v));
#if SPX_MAT_LEVEL == 6
    return _mm_fmsub_ps(yzx(u), zxy(v), neg);
#else
    return _mm_sub_ps(_mm_mul_ps(yzx(u), zxy(v)), neg);
#endif
}

}  // namespace

// Row i of the inverse is (C_0i, C_1i, C_2i) / det = (column i+1 x column i+2) / det.
SpxStatus spx_k_mat_invert3_f32(const float* src, int32_t srcRowStride, float*, float* dst,
                                int32_t dstRowStride) {
    __m128 c0 = load3(src), c1 = load3(at(src, srcRowStride)),
           c2 = load3(at(src, 2 * int64_t(srcRowStride))), c3 = _mm_setzero_ps();
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    const __m128 r0 = cross(c1, c2), r1 = cross(c2, c0), r2 = cross(c0, c1);
    // det = (a10 C10 + a20 C20) + a00 C00, the expansion down the first column.
    float p[4];
#if SPX_MAT_LEVEL == 6
    _mm_storeu_ps(p, _mm_mul_ps(c0, r0));
    float q[4];
    _mm_storeu_ps(q, c0);
    float cof[4];
    _mm_storeu_ps(cof, r0);
    const float det = __builtin_fmaf(q[1], cof[1], p[2]) + p[0];
#else
    _mm_storeu_ps(p, _mm_mul_ps(c0, r0));
    const float det = (p[1] + p[2]) + p[0];
#endif
    if (fabs_f(det) < singular_threshold(3)) return SPX_ERR_SINGULAR;  // NaN passes
#if SPX_MAT_LEVEL == 6
    const __m128 r = _mm_set1_ps(refine_f(det));
#else
    const __m128 r = _mm_set1_ps(refine_a(det));
#endif
    store3(dst, _mm_mul_ps(r0, r));
    store3(at(dst, dstRowStride), _mm_mul_ps(r1, r));
    store3(at(dst, 2 * int64_t(dstRowStride)), _mm_mul_ps(r2, r));
    return SPX_OK;
}

SpxStatus spx_k_mat_invert4_f32(const float* src, int32_t srcRowStride, float*, float* dst,
                                int32_t dstRowStride) {
    __m128 c0 = _mm_loadu_ps(src), c1 = _mm_loadu_ps(at(src, srcRowStride)),
           c2 = _mm_loadu_ps(at(src, 2 * int64_t(srcRowStride))),
           c3 = _mm_loadu_ps(at(src, 3 * int64_t(srcRowStride)));
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    __m128 m[4];
    const float det = four_lane(c0, lane_h(c1), c2, lane_h(c3), m);
    if (fabs_f(det) < singular_threshold(4)) return SPX_ERR_SINGULAR;  // NaN passes
    const __m128 r = _mm_set1_ps(refine_b(det));
    for (int k = 0; k < 4; ++k) _mm_storeu_ps(at(dst, k * int64_t(dstRowStride)), _mm_mul_ps(m[k], r));
    return SPX_OK;
}

}  // namespace SPX_MAT_NS
#endif
