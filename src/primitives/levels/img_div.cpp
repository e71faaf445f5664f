// Image division and division by a constant. Levels 0, 6 and 7 divide
// exactly; levels 1 to 5 multiply by the processor's reciprocal estimate with
// a second-order correction. The value written for a zero divisor differs in
// sign and NaN encoding between levels.
#include "levels/level.h"

namespace SPX_LEVEL_NS {

namespace {

#if SPX_LEVEL == 0
constexpr uint32_t kZeroNan = 0xFFC00000u;
#elif SPX_LEVEL == 1 || SPX_LEVEL == 3
constexpr uint32_t kZeroNan = 0x7FC00000u;
#else
constexpr uint32_t kZeroNan = 0x7FBFFFFFu;
#endif
constexpr uint32_t kPlusInf = 0x7F800000u;
#if SPX_LEVEL <= 5
constexpr uint32_t kMinusInf = 0xFF800000u;
#endif

#if SPX_LEVEL <= 3
// The value for a zero divisor and dividend x at the levels that divide pixel
// by pixel: the infinity of the dividend's sign, or NaN. (Levels 4 to 7 set it
// in their vector kernels; 6 and 7 give the sign of x xor d.)
inline float zero_rule(float x) {
    if (x > 0.0f) return float_of(kPlusInf);
    if (x < 0.0f) return float_of(kMinusInf);
    return float_of(kZeroNan);
}
#endif

#if SPX_LEVEL == 0 || SPX_LEVEL == 2
// Exact quotient of one pixel; true when the divisor was zero.
inline bool div_exact(float x, float d, float* out) {
    if (d == 0.0f) {
        *out = zero_rule(x);
        return true;
    }
    *out = x / d;
    return false;
}
#endif

#if SPX_LEVEL >= 1 && SPX_LEVEL <= 3
// q0 = x r; e = 1 - d r; q = q0 + e (q0 + e q0), every step rounded.
inline v4f estimate4(v4f x, v4f d) {
    const v4f r = (v4f)_mm_rcp_ps((__m128)d);
    const v4f q0 = x * r;
    const v4f e = 1.0f - d * r;
    return q0 + e * (q0 + e * q0);
}
#endif

#if SPX_LEVEL == 1 || SPX_LEVEL == 3
// One group of k (1, 2, 4 or 8) pixels: estimated unless a divisor is zero;
// then every pixel exactly, zero and NaN divisors by the rule.
bool div_group(const float* a, const float* b, float* d, int k) {
    float dv[8], xv[8];
    bool zero = false;
    for (int i = 0; i < 8; ++i) {
        dv[i] = i < k ? a[i] : 1.0f;
        xv[i] = i < k ? b[i] : 1.0f;
        zero |= dv[i] == 0.0f;
    }
    if (zero) {
        for (int i = 0; i < k; ++i) {
            if (dv[i] == 0.0f || dv[i] != dv[i])
                d[i] = dv[i] != dv[i] ? float_of(kZeroNan) : zero_rule(xv[i]);
            else
                d[i] = xv[i] / dv[i];
        }
        return true;
    }
    float q[8];
    storeu(q, estimate4(loadu<v4f>(xv), loadu<v4f>(dv)));
    if (k > 4) storeu(q + 4, estimate4(loadu<v4f>(xv + 4), loadu<v4f>(dv + 4)));
    for (int i = 0; i < k; ++i) d[i] = q[i];
    return false;
}

bool div_kernel(const float* a, const float* b, float* d, size_t n) {
    bool zero = false;
    size_t i = 0;
    auto group = [&](int k) {
        zero |= div_group(a + i, b + i, d + i, k);
        i += size_t(k);
    };
    if (((addr(a) | addr(b) | addr(d)) & 3) == 0) {
        if ((addr(d) & 4) && i < n) group(1);
        if ((addr(d + i) & 8) && n - i >= 2) group(2);
        while (n - i >= 8) group(8);
    } else {
        while (n - i >= 4) group(4);
    }
    if (n - i >= 4) group(4);
    if (n - i >= 2) group(2);
    if (n - i >= 1) group(1);
    return zero;
}
#endif

#if SPX_LEVEL == 2
// Blocks of 16 whose divisors all have magnitudes above FLT_MIN (infinities
// and NaN included) are estimated; everything else is divided exactly. The
// invalid and divide-by-zero flags are put back as they were at entry.
bool div_kernel(const float* a, const float* b, float* d, size_t n) {
    const unsigned csr = _mm_getcsr();
    bool zero = false;
    size_t i = 0;
    if ((addr(d) & 3) == 0)
        for (; i < n && (addr(d + i) & 15); ++i) zero |= div_exact(b[i], a[i], d + i);
    for (; n - i >= 16; i += 16) {
        bool normal = true;
        for (int k = 0; k < 16; ++k) normal &= (bits_of(a[i + k]) & 0x7FFFFFFFu) > 0x00800000u;
        if (normal) {
            for (int k = 0; k < 16; k += 4)
                storeu(d + i + k, estimate4(loadu<v4f>(b + i + k), loadu<v4f>(a + i + k)));
        } else {
            for (int k = 0; k < 16; ++k) zero |= div_exact(b[i + k], a[i + k], d + i + k);
        }
    }
    for (; i < n; ++i) zero |= div_exact(b[i], a[i], d + i);
    _mm_setcsr((_mm_getcsr() & ~0x5u) | (csr & 0x5u));
    return zero;
}
#endif

#if SPX_LEVEL == 4 || SPX_LEVEL == 5
inline __m256 estimate8(__m256 x, __m256 d) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 r = _mm256_rcp_ps(d);
    const __m256 q0 = _mm256_mul_ps(x, r);
#if SPX_LEVEL == 4
    const __m256 e = _mm256_sub_ps(one, _mm256_mul_ps(d, r));
    return _mm256_add_ps(q0, _mm256_mul_ps(e, _mm256_add_ps(q0, _mm256_mul_ps(e, q0))));
#else
    const __m256 e = _mm256_fnmadd_ps(d, r, one);
    return _mm256_fmadd_ps(e, _mm256_fmadd_ps(e, q0, q0), q0);
#endif
}

// Eight lanes: zero divisors become 1.0 for the estimate and their results are
// then set by the rule; a short last step is padded with 1.0.
bool div_kernel(const float* a, const float* b, float* d, size_t n) {
    const __m256 one = _mm256_set1_ps(1.0f), zeroV = _mm256_setzero_ps();
    const __m256 pinf = _mm256_castsi256_ps(_mm256_set1_epi32(int(kPlusInf)));
    const __m256 ninf = _mm256_castsi256_ps(_mm256_set1_epi32(int(kMinusInf)));
    const __m256 nan = _mm256_castsi256_ps(_mm256_set1_epi32(int(kZeroNan)));
    bool zero = false;
    auto step = [&](const float* dp, const float* xp, float* out) {
        const __m256 dd = _mm256_loadu_ps(dp), x = _mm256_loadu_ps(xp);
        const __m256 isZero = _mm256_cmp_ps(dd, zeroV, _CMP_EQ_OQ);
        __m256 q = estimate8(x, _mm256_blendv_ps(dd, one, isZero));
        if (_mm256_movemask_ps(isZero)) {
            zero = true;
            __m256 fix = _mm256_blendv_ps(nan, ninf, _mm256_cmp_ps(x, zeroV, _CMP_LT_OQ));
            fix = _mm256_blendv_ps(fix, pinf, _mm256_cmp_ps(x, zeroV, _CMP_GT_OQ));
            q = _mm256_blendv_ps(q, fix, isZero);
        }
        _mm256_storeu_ps(out, q);
    };
    size_t i = 0;
    for (; i + 8 <= n; i += 8) step(a + i, b + i, d + i);
    if (i < n) {
        float dv[8], xv[8], out[8];
        for (size_t j = 0; j < 8; ++j) {
            dv[j] = i + j < n ? a[i + j] : 1.0f;
            xv[j] = i + j < n ? b[i + j] : 1.0f;
        }
        step(dv, xv, out);
        for (size_t j = 0; i + j < n; ++j) d[i + j] = out[j];
    }
    return zero;
}
#endif

#if SPX_LEVEL >= 6
// Sixteen lanes, exact; lanes outside the row are masked.
bool div_kernel(const float* a, const float* b, float* d, size_t n) {
    const __m512 one = _mm512_set1_ps(1.0f), zeroV = _mm512_setzero_ps();
    const __m512i signBit = _mm512_set1_epi32(int(0x80000000u));
    const __m512 inf = _mm512_castsi512_ps(_mm512_set1_epi32(int(kPlusInf)));
    const __m512 nan = _mm512_castsi512_ps(_mm512_set1_epi32(int(kZeroNan)));
    bool zero = false;
    for (size_t i = 0; i < n; i += 16) {
        const size_t k = min_of<size_t>(16, n - i);
        const __mmask16 m = __mmask16((1u << k) - 1u);
        const __m512 dd = _mm512_mask_loadu_ps(one, m, a + i);
        const __m512 x = _mm512_mask_loadu_ps(one, m, b + i);
        const __mmask16 isZero = _mm512_cmp_ps_mask(dd, zeroV, _CMP_EQ_OQ);
        __m512 q = _mm512_div_ps(x, _mm512_mask_blend_ps(isZero, dd, one));
        if (isZero) {
            zero = true;
            // +-inf with the sign of x xor d where x is not zero or NaN, else NaN.
            const __m512i sign = _mm512_and_si512(
                _mm512_xor_si512(_mm512_castps_si512(x), _mm512_castps_si512(dd)), signBit);
            const __m512 signedInf = _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(inf), sign));
            const __mmask16 nonzeroX = _mm512_cmp_ps_mask(x, zeroV, _CMP_NEQ_OQ);
            const __m512 fix = _mm512_mask_blend_ps(nonzeroX, nan, signedInf);
            q = _mm512_mask_blend_ps(isZero, q, fix);
        }
        _mm512_mask_storeu_ps(d + i, m, q);
    }
    return zero;
}
#endif

// One row; true when a zero divisor was met.
bool div_row(const float* a, const float* b, float* d, size_t n) {
#if SPX_LEVEL == 0
    bool zero = false;
    for (size_t i = 0; i < n; ++i) zero |= div_exact(b[i], a[i], d + i);
    return zero;
#else
    return div_kernel(a, b, d, n);
#endif
}

// The level's reciprocal of a non-zero value.
float reciprocal(float value) {
#if SPX_LEVEL == 6
    // Mantissa in [1, 2) with the value's sign and the exponent, a 28-bit
    // reciprocal estimate of the mantissa, one fused Newton step, rescaled.
    const __m128 v = _mm_set_ss(value);
    const __m128 m = _mm_getmant_ss(v, v, _MM_MANT_NORM_1_2, _MM_MANT_SIGN_src);
    const __m128 k = _mm_getexp_ss(v, v);
    const __m128 r0 = _mm_rcp28_ss(m, m);
    const __m128 t = _mm_fnmadd_ss(r0, m, _mm_set_ss(1.0f));
    const __m128 q = _mm_fmadd_ss(r0, t, r0);
    return _mm_cvtss_f32(_mm_scalef_ss(q, _mm_sub_ss(_mm_setzero_ps(), k)));
#else
    return 1.0f / value;
#endif
}

inline const float* row_at(const float* base, int32_t step, int32_t r) {
    return reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(base) + int64_t(step) * r);
}
inline float* row_at(float* base, int32_t step, int32_t r) {
    return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(base) + int64_t(step) * r);
}

} // namespace

SpxStatus spx_img_div_f32(const float* src1, int32_t src1Step, const float* src2, int32_t src2Step, float* dst,
                          int32_t dstStep, SpxSize size) {
    if (!src1 || !src2 || !dst) return SPX_ERR_NULL_PTR;
    if (size.height < 1 || size.width < 1) return SPX_ERR_SIZE;
    if (src1Step < 1 || src2Step < 1 || dstStep < 1) return SPX_ERR_STEP;
    SpxStatus status = SPX_OK;
    for (int32_t r = 0; r < size.height; ++r) {
        if (div_row(row_at(src1, src1Step, r), row_at(src2, src2Step, r), row_at(dst, dstStep, r),
                    size_t(size.width)))
            status = SPX_WARN_DIV_BY_ZERO;
    }
    return status;
}

SpxStatus spx_img_div_const_f32(const float* src, int32_t srcStep, float value, float* dst, int32_t dstStep,
                                SpxSize size) {
    if (!src || !dst) return SPX_ERR_NULL_PTR;
    if (size.height < 1 || size.width < 1) return SPX_ERR_SIZE;
    if (srcStep < 1 || dstStep < 1) return SPX_ERR_STEP;
    if (value == 0.0f) return SPX_ERR_DIV_BY_ZERO;
    return spx_img_mul_const_f32(src, srcStep, reciprocal(value), dst, dstStep, size);
}

} // namespace SPX_LEVEL_NS
