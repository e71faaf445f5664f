/* expf and logf that give the same bits with every C library. The systems'
 * own differ in the last bit between libraries, and the library's output must
 * not depend on the system it runs on; kernels and the CPU code that has to
 * match them bit for bit use these. Plain C, header only, no library calls.
 * Both work in double (relative error below 2^-41) and round once to float:
 * the float is the correctly rounded one but for results within 2^-41 of a
 * halfway point.
 *
 * Both are free of branches so that loops over them vectorise: the polynomial
 * is computed on an argument limited to the ordinary range, and the special
 * cases (NaN, infinities, overflow, underflow, zero) are selected at the end. */
#ifndef GK_PORTABLE_MATH_H
#define GK_PORTABLE_MATH_H

#include <math.h>
#include <stdint.h>
#include <string.h>

/* 2^k for -1022 <= k <= 1023. */
static inline double gk_pow2_(int k)
{
    const uint64_t bits = (uint64_t)(k + 1023) << 52;
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

/* take ? a : b on the bits, so that the compiler neither branches nor
 * specialises the code before it for the cases it selects (kernels use them
 * too, where a float select would keep a loop from vectorising). */
static inline float gk_pick_f(int take, float a, float b)
{
    uint32_t ua, ub;
    memcpy(&ua, &a, sizeof ua);
    memcpy(&ub, &b, sizeof ub);
    const uint32_t mask = 0u - (uint32_t)take;
    const uint32_t r = (ua & mask) | (ub & ~mask);
    float f;
    memcpy(&f, &r, sizeof f);
    return f;
}

static inline double gk_pick_d(int take, double a, double b)
{
    uint64_t ua, ub;
    memcpy(&ua, &a, sizeof ua);
    memcpy(&ub, &b, sizeof ub);
    const uint64_t mask = 0u - (uint64_t)take;
    const uint64_t r = (ua & mask) | (ub & ~mask);
    double d;
    memcpy(&d, &r, sizeof d);
    return d;
}

/* e^x: x = k ln2 + r with |r| <= ln2 / 2 (ln 2 in two parts), the Taylor
 * series of e^r to degree 10. Above 88.8 the result is infinite, below -104
 * it is 0, NaN stays NaN. */
static inline float gk_expf(float x)
{
    float xc = gk_pick_f(x < 88.8f, x, 88.8f); /* NaN too: the value is not used */
    xc = gk_pick_f(xc > -104.0f, xc, -104.0f);
    const double xd = xc;
    const double t = xd * 1.44269504088896338700e+00;
    const int k = (int)(t + copysign(0.5, t)); /* t - 0.5 below 0, t + 0.5 from 0 on */
    const double r = (xd - k * 6.93147180369123816490e-01) - k * 1.90821492927058770002e-10;
    double p = 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    const float e = (float)(p * gk_pow2_(k));
    const float big = gk_pick_f(x > 88.8f, (float)INFINITY, e);
    const float out = gk_pick_f(x < -104.0f, 0.0f, big);
    return gk_pick_f(x != x, x, out);
}

/* ln x: x = m 2^e with m in [sqrt(1/2), sqrt(2)), ln m = 2 atanh(s) with
 * s = (m - 1) / (m + 1), the series to s^17. NaN and x < 0 give NaN, +-0
 * gives -infinity, infinity itself. */
static inline float gk_logf(float x)
{
    const float xc = gk_pick_f((x > 0.0f) & (x < (float)INFINITY), x, 1.0f);
    const double xd = xc; /* normal as a double, subnormal floats included */
    uint64_t bits;
    memcpy(&bits, &xd, sizeof bits);
    /* The biased exponent as a double: its bits in the mantissa of 2^52. */
    const uint64_t eBits = (bits >> 52) | 0x4330000000000000ull;
    double ed;
    memcpy(&ed, &eBits, sizeof ed);
    ed = (ed - 4503599627370496.0) - 1023.0;
    bits = (bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull; /* m in [1, 2) */
    double m;
    memcpy(&m, &bits, sizeof m);
    const int high = m >= 1.41421356237309504880e+00;
    m = gk_pick_d(high, m * 0.5, m);
    const double e = gk_pick_d(high, ed + 1.0, ed);
    const double s = (m - 1.0) / (m + 1.0);
    const double z = s * s;
    double p = 1.0 / 17.0;
    p = p * z + 1.0 / 15.0;
    p = p * z + 1.0 / 13.0;
    p = p * z + 1.0 / 11.0;
    p = p * z + 1.0 / 9.0;
    p = p * z + 1.0 / 7.0;
    p = p * z + 1.0 / 5.0;
    p = p * z + 1.0 / 3.0;
    p = p * z + 1.0;
    const float l = (float)((e * 6.93147180369123816490e-01 + 2.0 * s * p) + e * 1.90821492927058770002e-10);
    const float finite = gk_pick_f(x < (float)INFINITY, l, x);
    const float special = gk_pick_f(x == 0.0f, -(float)INFINITY, (float)NAN);
    return gk_pick_f(x > 0.0f, finite, special);
}

#endif
