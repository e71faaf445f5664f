// Vector square root, sum and L2 norms. The square root of levels 1 and 3 to
// 7 refines the processor's reciprocal-square-root estimate and computes
// exactly every group that holds a lane the estimate cannot serve; sums and
// norms accumulate in the types each level uses.
#include "levels/level.h"

namespace SPX_LEVEL_NS {

namespace {

// The processor's correctly rounded square root, whose special cases are
// those of the library's scalar root: NaN gives the quiet NaN (x + x), -0
// gives -0 and every other negative value the default NaN 0xFFC00000.
inline float sqrt_ieee(float x) { return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x))); }
inline double sqrt_ieee(double x) { return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(x))); }

#if SPX_LEVEL == 1 || SPX_LEVEL >= 3
// One element computed exactly; true for an input < 0.
inline bool sqrt_exact(const float* s, float* d) {
    const float x = *s;
    *d = sqrt_ieee(x);
    return x < 0.0f;
}

typedef float v8f __attribute__((vector_size(32)));

#if SPX_LEVEL == 1 || SPX_LEVEL == 3
inline v4f rsqrt(v4f x) { return (v4f)_mm_rsqrt_ps((__m128)x); }
#endif
#if SPX_LEVEL >= 4
inline v8f rsqrt(v8f x) { return (v8f)_mm256_rsqrt_ps((__m256)x); }
#endif
#if SPX_LEVEL >= 6
typedef float v16f __attribute__((vector_size(64)));
inline v16f rsqrt(v16f x) { return (v16f)_mm512_maskz_rsqrt14_ps(__mmask16(0xFFFF), (__m512)x); }
#endif

#if SPX_LEVEL >= 5
inline v8f fmadd(v8f a, v8f b, v8f c) { return (v8f)_mm256_fmadd_ps((__m256)a, (__m256)b, (__m256)c); }
inline v8f fnmadd(v8f a, v8f b, v8f c) { return (v8f)_mm256_fnmadd_ps((__m256)a, (__m256)b, (__m256)c); }
#endif
#if SPX_LEVEL >= 6
inline v16f fmadd(v16f a, v16f b, v16f c) { return (v16f)_mm512_fmadd_ps((__m512)a, (__m512)b, (__m512)c); }
inline v16f fnmadd(v16f a, v16f b, v16f c) { return (v16f)_mm512_fnmadd_ps((__m512)a, (__m512)b, (__m512)c); }
#endif

// Root from the estimate y of 1/sqrt(x).
template <typename V> inline V refine(V x, V y) {
    const V t = x * y;
#if SPX_LEVEL <= 4
    // One Newton-Raphson step, every operation rounded.
    return (t * y - 3.0f) * (t * -0.5f);
#else
    // Second-order correction with fused operations.
    const V one = splat<V>(1.0f);
    const V e = fnmadd(t, y, one);
    const V yr = fmadd(fmadd(splat<V>(0.375f), e, splat<V>(0.5f)), y * e, y);
    return x * yr;
#endif
}

// A lane is special (±0, negative, subnormal, +inf or NaN) when x·y is not
// finite, that is when |x·y| < inf fails.
#if SPX_LEVEL == 1 || SPX_LEVEL == 3
inline bool any_special(v4f x, v4f y) {
    const __m128 t = _mm_andnot_ps(_mm_set1_ps(-0.0f), (__m128)(x * y));
    return _mm_movemask_ps(_mm_cmpnlt_ps(t, _mm_set1_ps(__builtin_inff()))) != 0;
}
#endif
#if SPX_LEVEL >= 4
inline bool any_special(v8f x, v8f y) {
    const __m256 t = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), (__m256)(x * y));
    return _mm256_movemask_ps(_mm256_cmp_ps(t, _mm256_set1_ps(__builtin_inff()), _CMP_NLT_UQ)) != 0;
}
#endif
#if SPX_LEVEL >= 6
inline bool any_special(v16f x, v16f y) {
    const __m512 t = _mm512_abs_ps((__m512)(x * y));
    return _mm512_cmp_ps_mask(t, _mm512_set1_ps(__builtin_inff()), _CMP_NLT_UQ) != 0;
}
#endif

// A group of units vectors of V, read whole before any result is written;
// computed exactly when one lane is special. True for an exact input < 0.
template <typename V> bool sqrt_group(const float* s, float* d, int units) {
    constexpr int L = sizeof(V) / 4;
    V x[4], r[4];
    bool special = false;
    for (int u = 0; u < units; ++u) {
        x[u] = loadu<V>(s + u * L);
        const V y = rsqrt(x[u]);
        special |= any_special(x[u], y);
        r[u] = refine(x[u], y);
    }
    if (special) {
        float in[64];
        for (int u = 0; u < units; ++u) storeu(in + u * L, x[u]);
        bool negative = false;
        for (int i = 0; i < units * L; ++i) negative |= sqrt_exact(in + i, d + i);
        return negative;
    }
    for (int u = 0; u < units; ++u) storeu(d + u * L, r[u]);
    return false;
}
#endif

#if SPX_LEVEL >= 5
// Head and tail of the level 5 to 7 kernels: k (1 to 15) elements in 16
// lanes, the lanes without an element holding 1.0.
bool sqrt_short(const float* s, float* d, size_t k) {
    float in[16], out[16];
    for (size_t i = 0; i < 16; ++i) in[i] = i < k ? s[i] : 1.0f;
    const bool negative = sqrt_group<v8f>(in, out, 2);
    for (size_t i = 0; i < k; ++i) d[i] = out[i];
    return negative;
}
#endif

#if SPX_LEVEL == 1 || SPX_LEVEL >= 3
bool sqrt_kernel(const float* s, float* d, size_t n) {
    bool negative = false;
    size_t i = 0;
#if SPX_LEVEL <= 4
    constexpr uintptr_t kHeadMask = SPX_LEVEL == 4 ? 0x1C : 0xC;
    constexpr size_t kGroup = SPX_LEVEL == 4 ? 32 : 16;
    for (; i < n && (addr(d + i) & kHeadMask); ++i) negative |= sqrt_exact(s + i, d + i);
    for (; n - i >= kGroup; i += kGroup) {
#if SPX_LEVEL == 4
        negative |= sqrt_group<v8f>(s + i, d + i, 4);
#else
        _mm_prefetch(reinterpret_cast<const char*>(addr(s + i) + 96), _MM_HINT_T0);
        negative |= sqrt_group<v4f>(s + i, d + i, 4);
#endif
    }
    for (; i < n; ++i) negative |= sqrt_exact(s + i, d + i);
#else
    const size_t b = (addr(d) >> 2) & 7;
    if (b) {
        const size_t head = min_of<size_t>(n, 8 - b);
        negative |= sqrt_short(s, d, head);
        i = head;
    }
#if SPX_LEVEL >= 6
    for (; n - i >= 32; i += 32) negative |= sqrt_group<v16f>(s + i, d + i, 2);
#endif
    for (; n - i >= 16; i += 16) negative |= sqrt_group<v8f>(s + i, d + i, 2);
    if (i < n) negative |= sqrt_short(s + i, d + i, n - i);
#endif
    return negative;
}

// The caller's exceptions are masked for the call when any is unmasked; on
// exit the invalid and divide-by-zero flags raised by special lanes are not
// passed on, the others are.
class FloatEnvGuard {
public:
    FloatEnvGuard() : saved_(_mm_getcsr()) {
        if ((saved_ & 0x1F80u) != 0x1F80u) _mm_setcsr((saved_ | 0x1F80u) & ~0x1Fu);
    }
    ~FloatEnvGuard() {
        const unsigned now = _mm_getcsr();
        if ((now ^ saved_) & ~0x20u) _mm_setcsr(saved_ | (now & 0x3Au));
    }
    FloatEnvGuard(const FloatEnvGuard&) = delete;
    FloatEnvGuard& operator=(const FloatEnvGuard&) = delete;

private:
    unsigned saved_;
};
#endif

// Eight double partial sums over whole groups of 8, the rest one by one.
double sum_accurate(const float* s, size_t n) {
    double p[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) p[k] += double(s[i + k]);
    double total = ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
    for (; i < n; ++i) total += double(s[i]);
    return total;
}

// One block of the fast sum in single precision, in the level's lanes.
float block_sum(const float* s, size_t n) {
    vf acc = splat<vf>(0.0f);
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) acc += loadu<vf>(s + i);
    float sum = 0.0f;
    for (int k = 0; k < kLanes; ++k) sum += acc[k];
    for (; i < n; ++i) sum += s[i];
    return sum;
}

double sum_fast(const float* s, size_t n) {
    double total = 0.0;
    size_t i = 0;
#if SPX_LEVEL == 0
    constexpr size_t kBlock = 1024;
#elif SPX_LEVEL <= 3
    constexpr size_t kBlock = 32768;
    for (; i < n && (addr(s + i) & 0xC); ++i) total += double(s[i]);
#else
    constexpr size_t kBlock = 8192;
    if (addr(s) & 3) return sum_accurate(s, n);
    if (addr(s) & 31) {
        const size_t first = min_of<size_t>(n, 8 - (addr(s) & 31) / 4);
        total += double(block_sum(s, first));
        i = first;
    }
#endif
    for (; i < n; i += kBlock) total += double(block_sum(s + i, min_of(kBlock, n - i)));
    return total;
}

#if SPX_LEVEL >= 1
// Eight float partial sums (two 4-lane accumulators) of g(i).
template <typename G> float sumsq_float(size_t n, G g) {
    float p[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) {
            const float v = g(i + k);
            p[k] += v * v;
        }
    float total = ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
    for (; i < n; ++i) {
        const float v = g(i);
        total += v * v;
    }
    return total;
}
#else
template <typename G> double sumsq_double(size_t n, G g) {
    double p[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) {
            const double v = g(i + k);
            p[k] += v * v;
        }
    double total = ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
    for (; i < n; ++i) {
        const double v = g(i);
        total += v * v;
    }
    return total;
}
#endif

} // namespace

SpxStatus spx_vec_sqrt_f32(const float* src, float* dst, int32_t n) {
    if (!src || !dst) return SPX_ERR_NULL_PTR;
    if (n < 1) return SPX_ERR_SIZE;
#if SPX_LEVEL == 0 || SPX_LEVEL == 2
    bool warn = false;
    for (int32_t i = 0; i < n; ++i) {
        const float x = src[i];
        if (!(x >= 0.0f)) {
            dst[i] = float_of(0xFFC00000u);
            warn = true;
        } else {
            dst[i] = sqrt_ieee(x);
        }
    }
    return warn ? SPX_WARN_SQRT_NEGATIVE : SPX_OK;
#else
    FloatEnvGuard env;
    return sqrt_kernel(src, dst, size_t(n)) ? SPX_WARN_SQRT_NEGATIVE : SPX_OK;
#endif
}

SpxStatus spx_vec_sum_f32(const float* src, int32_t n, float* sum, SpxHint hint) {
    if (!src || !sum) return SPX_ERR_NULL_PTR;
    if (n < 1) return SPX_ERR_SIZE;
    *sum = float(hint == SPX_HINT_FAST ? sum_fast(src, size_t(n)) : sum_accurate(src, size_t(n)));
    return SPX_OK;
}

SpxStatus spx_vec_norm_l2_f32(const float* src, int32_t n, float* norm) {
    if (!src || !norm) return SPX_ERR_NULL_PTR;
    if (n < 1) return SPX_ERR_SIZE;
#if SPX_LEVEL == 0
    *norm = float(sqrt_ieee(sumsq_double(size_t(n), [src](size_t i) { return double(src[i]); })));
#else
    const float s = sumsq_float(size_t(n), [src](size_t i) { return src[i]; });
    *norm = float(sqrt_ieee(double(s)));
#endif
    return SPX_OK;
}

SpxStatus spx_vec_norm_diff_l2_f32(const float* src1, const float* src2, int32_t n, float* norm) {
    if (!src1 || !src2 || !norm) return SPX_ERR_NULL_PTR;
    if (n < 1) return SPX_ERR_SIZE;
#if SPX_LEVEL == 0
    *norm = float(sqrt_ieee(
        sumsq_double(size_t(n), [src1, src2](size_t i) { return double(src1[i]) - double(src2[i]); })));
#else
    *norm = sqrt_ieee(sumsq_float(size_t(n), [src1, src2](size_t i) { return src1[i] - src2[i]; }));
#endif
    return SPX_OK;
}

} // namespace SPX_LEVEL_NS
