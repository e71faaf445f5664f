// Two-sided threshold of a float image. Level 0 compares in IEEE totalOrder on
// the bit patterns; levels 1 to 7 run one 4-lane kernel of IEEE comparisons.
#include "levels/level.h"

namespace SPX_LEVEL_NS {

namespace {

#if SPX_LEVEL == 0
// totalOrder of x against threshold t: -1 below, 0 equal, 1 above. Against a
// threshold with the sign bit clear the patterns order as signed integers,
// against one with the sign bit set as unsigned integers in reverse.
inline int order(uint32_t x, uint32_t t) {
    if (int32_t(t) >= 0) return int32_t(x) < int32_t(t) ? -1 : int32_t(x) > int32_t(t);
    return x > t ? -1 : x < t;
}

void threshold_rows(const float* src, int32_t srcStep, float* dst, int32_t dstStep, SpxSize size, float lower,
                    float lowerValue, float upper, float upperValue) {
    const uint32_t lo = bits_of(lower), up = bits_of(upper);
    const int64_t ss = srcStep & ~3, ds = dstStep & ~3;
    for (int32_t r = 0; r < size.height; ++r) {
        const float* s = reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(src) + ss * r);
        float* d = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(dst) + ds * r);
        for (int32_t c = 0; c < size.width; ++c) {
            const float x = s[c];
            const uint32_t xb = bits_of(x);
            d[c] = order(xb, up) > 0 ? upperValue : order(xb, lo) < 0 ? lowerValue : x;
        }
    }
}
#else
// a = not (upper < x), b = (lower <= x): x where both hold, upperValue where a
// fails, lowerValue where b fails (x below lower, or NaN).
inline v4f select(v4f x, v4f lo, v4f loV, v4f up, v4f upV) {
    const v4i a = ~(up < x);
    const v4i b = lo <= x;
    const v4i keep = a & b;
    const v4i useLower = a & ~b;
    return (v4f)(((v4i)x & keep) | ((v4i)loV & useLower) | ((v4i)upV & ~a));
}

void spx_k_threshold_two_sided_f32(const float* src, int32_t srcStep, float* dst, int32_t dstStep, int32_t width,
                                   int32_t height, const float* upper, const float* upperValue, const float* lower,
                                   const float* lowerValue) {
    const v4f up = splat<v4f>(*upper), upV = splat<v4f>(*upperValue);
    const v4f lo = splat<v4f>(*lower), loV = splat<v4f>(*lowerValue);
    for (int32_t r = 0; r < height; ++r) {
        const float* s = reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(src) + int64_t(srcStep) * r);
        float* d = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(dst) + int64_t(dstStep) * r);
        int32_t c = 0;
        for (; c + 4 <= width; c += 4) storeu(d + c, select(loadu<v4f>(s + c), lo, loV, up, upV));
        if (c < width) {
            float in[4] = {0, 0, 0, 0}, out[4];
            for (int32_t k = 0; k < width - c; ++k) in[k] = s[c + k];
            storeu(out, select(loadu<v4f>(in), lo, loV, up, upV));
            for (int32_t k = 0; k < width - c; ++k) d[c + k] = out[k];
        }
    }
}
#endif

} // namespace

SpxStatus spx_img_threshold_two_sided_f32(const float* src, int32_t srcStep, float* dst, int32_t dstStep,
                                          SpxSize size, float lower, float lowerValue, float upper,
                                          float upperValue) {
    if (!src || !dst) return SPX_ERR_NULL_PTR;
    if (size.width < 1 || size.height < 1) return SPX_ERR_SIZE;
    if (srcStep < 1 || dstStep < 1) return SPX_ERR_STEP;
    if (lower > upper) return SPX_ERR_THRESHOLD_ORDER;
#if SPX_LEVEL == 0
    threshold_rows(src, srcStep, dst, dstStep, size, lower, lowerValue, upper, upperValue);
#else
    spx_k_threshold_two_sided_f32(src, srcStep, dst, dstStep, size.width, size.height, &upper, &upperValue, &lower,
                                  &lowerValue);
#endif
    return SPX_OK;
}

} // namespace SPX_LEVEL_NS
