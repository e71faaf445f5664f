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
inline __m128 yzx(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 0, 2, 1)); }
inline __m128 zxy(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 1, 0, 2)); }

// u x v in lanes 0 to 2 from the lane rotations of u and v: each component the
// difference of two rounded products (level 6: the positive product fused in).
inline __m128 cross(__m128 u_yzx, __m128 u_zxy, __m128 v_yzx, __m128 v_zxy) {
    const __m128 neg = _mm_mul_ps(u_zxy, v_yzx);
#if SPX_MAT_LEVEL == 6
    return _mm_fmsub_ps(u_yzx, v_zxy, neg);
#else
    return _mm_sub_ps(_mm_mul_ps(u_yzx, v_zxy), neg);
#endif
}

}  // namespace

// Lanes 0 to 2 of c_j = row j+1 x row j+2 are the cofactors C_j0, C_j1, C_j2,
// so column j of the inverse is c_j / det. Lane 3 is never used (rows 0 and 1
// are loaded whole: their fourth float still lies inside the matrix).
SpxStatus spx_k_mat_invert3_f32(const float* src, int32_t srcRowStride, float*, float* dst,
                                int32_t dstRowStride) {
    const __m128 r0 = _mm_loadu_ps(src), r1 = _mm_loadu_ps(at(src, srcRowStride)),
                 r2 = load3(at(src, 2 * int64_t(srcRowStride)));
    const __m128 r0a = yzx(r0), r0b = zxy(r0), r1a = yzx(r1), r1b = zxy(r1), r2a = yzx(r2),
                 r2b = zxy(r2);
    const __m128 c0 = cross(r1a, r1b, r2a, r2b), c1 = cross(r2a, r2b, r0a, r0b),
                 c2 = cross(r0a, r0b, r1a, r1b);
    // det = (a10 C10 + a20 C20) + a00 C00, the expansion down the first column, in lane 0.
#if SPX_MAT_LEVEL == 6
    const __m128 det_v = _mm_add_ss(_mm_fmadd_ss(r1, c1, _mm_mul_ss(r2, c2)), _mm_mul_ss(r0, c0));
#else
    const __m128 det_v = _mm_add_ss(_mm_add_ss(_mm_mul_ss(r1, c1), _mm_mul_ss(r2, c2)), _mm_mul_ss(r0, c0));
#endif
    const float det = _mm_cvtss_f32(det_v);
    if (fabs_f(det) < singular_threshold(3)) return SPX_ERR_SINGULAR;  // NaN passes
#if SPX_MAT_LEVEL == 6
    const __m128 r = _mm_set1_ps(refine_f(det));
#else
    const __m128 r = _mm_set1_ps(refine_a(det));
#endif
    const __m128 s0 = _mm_mul_ps(c0, r), s1 = _mm_mul_ps(c1, r), s2 = _mm_mul_ps(c2, r);
    // Row i of the inverse is lane i of s0, s1, s2.
    const __m128 lo = _mm_unpacklo_ps(s0, s1), hi = _mm_unpackhi_ps(s0, s1);
    float* d1 = at(dst, dstRowStride);
    float* d2 = at(dst, 2 * int64_t(dstRowStride));
    _mm_storel_pi(reinterpret_cast<__m64*>(dst), lo);
    _mm_store_ss(dst + 2, s2);
    _mm_storeh_pi(reinterpret_cast<__m64*>(d1), lo);
    _mm_store_ss(d1 + 2, _mm_shuffle_ps(s2, s2, _MM_SHUFFLE(1, 1, 1, 1)));
    _mm_storel_pi(reinterpret_cast<__m64*>(d2), hi);
    _mm_store_ss(d2 + 2, _mm_movehl_ps(s2, s2));
    return SPX_OK;
}

SpxStatus spx_k_mat_invert4_f32(const float* src, int32_t srcRowStride, float*, float* dst,
                                int32_t dstRowStride) {
    const __m128 r0 = _mm_loadu_ps(src), r1 = _mm_loadu_ps(at(src, srcRowStride)),
                 r2 = _mm_loadu_ps(at(src, 2 * int64_t(srcRowStride))),
                 r3 = _mm_loadu_ps(at(src, 3 * int64_t(srcRowStride)));
    // Columns 0 and 2, and columns 1 and 3 with their halves exchanged, from the
    // 2x2 blocks of the rows.
    const __m128 left01 = _mm_movelh_ps(r0, r1), left23 = _mm_movelh_ps(r2, r3);
    const __m128 right01 = _mm_movehl_ps(r1, r0), right23 = _mm_movehl_ps(r3, r2);
    const __m128 c0 = _mm_shuffle_ps(left01, left23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 c1 = _mm_shuffle_ps(left23, left01, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 c2 = _mm_shuffle_ps(right01, right23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 c3 = _mm_shuffle_ps(right23, right01, _MM_SHUFFLE(3, 1, 3, 1));
    __m128 m[4];
    const float det = four_lane(c0, c1, c2, c3, m);
    if (fabs_f(det) < singular_threshold(4)) return SPX_ERR_SINGULAR;  // NaN passes
    const __m128 r = _mm_set1_ps(refine_b(det));
    for (int k = 0; k < 4; ++k) _mm_storeu_ps(at(dst, k * int64_t(dstRowStride)), _mm_mul_ps(m[k], r));
    return SPX_OK;
}

}  // namespace SPX_MAT_NS
#endif
