/* expf and logf that give the same bits with every C library. The systems'
 * own differ in the last bit between libraries, and the library's output must
 * not depend on the system it runs on; kernels and the CPU code that has to
 * match them bit for bit use these. Plain C, header only, no library calls.
 * Both work in double (relative error below 2^-41) and round once to float:
 * the float is the correctly rounded one but for results within 2^-41 of a
 * halfway point. */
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

/* e^x: x = k ln2 + r with |r| <= ln2 / 2 (ln 2 in two parts), the Taylor
 * series of e^r to degree 10. */
static inline float gk_expf(float x)
{
    if (x != x) {
        return x;
    }
    if (x > 88.8f) {
        return (float)INFINITY;
    }
    if (x < -104.0f) {
        return 0.0f;
    }
    const double xd = x;
    const double t = xd * 1.44269504088896338700e+00;
    const int k = (int)(t < 0.0 ? t - 0.5 : t + 0.5);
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
    return (float)(p * gk_pow2_(k));
}

/* ln x: x = m 2^e with m in [sqrt(1/2), sqrt(2)), ln m = 2 atanh(s) with
 * s = (m - 1) / (m + 1), the series to s^17. */
static inline float gk_logf(float x)
{
    if (x != x || x < 0.0f) {
        return (float)NAN;
    }
    if (x == 0.0f) {
        return (float)-INFINITY;
    }
    if (isinf(x)) {
        return x;
    }
    const double xd = x; /* normal as a double, subnormal floats included */
    uint64_t bits;
    memcpy(&bits, &xd, sizeof bits);
    int e = (int)((bits >> 52) & 0x7FF) - 1023;
    bits = (bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull; /* m in [1, 2) */
    double m;
    memcpy(&m, &bits, sizeof m);
    if (m >= 1.41421356237309504880e+00) {
        m *= 0.5;
        e += 1;
    }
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
    return (float)((e * 6.93147180369123816490e-01 + 2.0 * s * p) + e * 1.90821492927058770002e-10);
}

#endif
