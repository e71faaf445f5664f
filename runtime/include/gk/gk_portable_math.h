/* expf and logf that give the same bits with every C library. The systems'
 * own differ in the last bit between libraries, and the library's output must
 * not depend on the system it runs on; kernels and the CPU code that has to
 * match them bit for bit use these. Plain C, header only.
 * Both work in double and round once to float: within half an ulp but for
 * the rare result that lies next to a halfway point. */
#ifndef GK_PORTABLE_MATH_H
#define GK_PORTABLE_MATH_H

#include <math.h>

/* e^x: reduction by ln 2 in two parts, the Taylor series of e^r to degree 12
 * on |r| <= ln2 / 2. */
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
    const double k = floor(xd * 1.44269504088896338700e+00 + 0.5);
    const double r = (xd - k * 6.93147180369123816490e-01) - k * 1.90821492927058770002e-10;
    static const double kInverseFactorials[13] = {
        1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0,
        1.0 / 5040.0,      1.0 / 720.0,      1.0 / 120.0,     1.0 / 24.0,     1.0 / 6.0,
        1.0 / 2.0,         1.0,              1.0};
    double p = kInverseFactorials[0];
    for (int i = 1; i < 13; ++i) {
        p = p * r + kInverseFactorials[i];
    }
    return (float)ldexp(p, (int)k);
}

/* ln x: x = m 2^e with m in [sqrt(1/2), sqrt(2)), ln m = 2 atanh(s) with
 * s = (m - 1) / (m + 1), the series to s^23. */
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
    int e = 0;
    double m = frexp((double)x, &e); /* m in [0.5, 1) */
    if (m < 7.07106781186547524401e-01) {
        m *= 2.0;
        e -= 1;
    }
    const double s = (m - 1.0) / (m + 1.0);
    const double z = s * s;
    double p = 1.0 / 23.0;
    for (int k = 21; k >= 1; k -= 2) {
        p = p * z + 1.0 / k;
    }
    const double lnm = 2.0 * s * p;
    return (float)((e * 6.93147180369123816490e-01 + lnm) + e * 1.90821492927058770002e-10);
}

#endif
