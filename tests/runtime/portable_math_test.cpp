// gk_expf and gk_logf give the bits of their plain branching form (kept here
// as the reference) for every special case, every exponent and random
// mantissas, scalar and in the vectorised loops of both kernel levels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "gk/gk_portable_math.h"

extern "C" {
// The _1 loops run on whatever machine runs the tests; the _3 loops are called only once
// cpuHasAvx2 has agreed, as they may use instructions that other processors lack.
void portable_expf_loop_1(const float* in, float* out, int n);
void portable_logf_loop_1(const float* in, float* out, int n);
void portable_expf_loop_3(const float* in, float* out, int n);
void portable_logf_loop_3(const float* in, float* out, int n);
}

namespace {

// Splits x into k * ln 2 + r, takes e^r from a polynomial and scales by 2^k. For x = 1, t is
// 1.4427, k is 1 and r is 0.30685; e^r is 1.35914, and doubling it gives 2.71828.
float referenceExpf(float x)
{
    if (x != x) return x;
    if (x > 88.8f) return INFINITY;
    if (x < -104.0f) return 0.0f;
    const double xd = x;
    const double t = xd * 1.44269504088896338700e+00;
    // The cast truncates towards zero, so the half must carry the sign of t: -1.44 becomes -1.94
    // and then -1, where adding 0.5 would give 0 and too large an r.
    const int k = int(t < 0.0 ? t - 0.5 : t + 0.5);
    // ln 2 is held in two parts. The high part ends in zero bits, so k times it is exact for these
    // small k; merging the constants or regrouping the subtractions can change the result's bits.
    const double r = (xd - k * 6.93147180369123816490e-01) - k * 1.90821492927058770002e-10;
    double p = 1.0 / 3628800.0;
    for (double c : {1.0 / 362880.0, 1.0 / 40320.0, 1.0 / 5040.0, 1.0 / 720.0, 1.0 / 120.0, 1.0 / 24.0, 1.0 / 6.0,
                     0.5, 1.0, 1.0})
        p = p * r + c;
    return float(p * gk_pow2_(k));
}

float referenceLogf(float x)
{
    if (x != x || x < 0.0f) return NAN;
    if (x == 0.0f) return -INFINITY;
    if (std::isinf(x)) return x;
    // Every float subnormal is a normal double, so the exponent field below needs no special case:
    // 2^-149 has field 874, giving e = -149.
    const double xd = x;
    uint64_t bits;
    std::memcpy(&bits, &xd, sizeof bits);
    int e = int((bits >> 52) & 0x7FF) - 1023;
    bits = (bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull;
    double m;
    std::memcpy(&m, &bits, sizeof m);
    // Folds m into about 0.707 to 1.414, which keeps s small and the series short. It also avoids
    // cancellation just below 1: 0.99 starts as 1.98 with e = -1 and becomes 0.99 with e = 0.
    if (m >= 1.41421356237309504880e+00) {
        m *= 0.5;
        e += 1;
    }
    const double s = (m - 1.0) / (m + 1.0);
    const double z = s * s;
    double p = 1.0 / 17.0;
    for (double c : {1.0 / 15.0, 1.0 / 13.0, 1.0 / 11.0, 1.0 / 9.0, 1.0 / 7.0, 1.0 / 5.0, 1.0 / 3.0, 1.0})
        p = p * z + c;
    return float((e * 6.93147180369123816490e-01 + 2.0 * s * p) + e * 1.90821492927058770002e-10);
}

uint32_t bitsOf(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

float fromBits(uint32_t b)
{
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// Every special value and the edges of the ordinary ranges (with their
// neighbours), then for both signs and every exponent field (subnormals
// included) the extreme mantissas and random ones.
std::vector<float> sample()
{
    std::vector<float> v;
    const float edges[] = {0.0f, 88.8f, -104.0f, 88.72284f, -87.33655f, -103.97208f, 1.0f, 1.41421356f,
                           0.70710678f, 2.0f, 0.5f, std::numeric_limits<float>::min(),
                           std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(), INFINITY};
    // Adding to the bits steps to neighbouring floats. Below either zero and above infinity the
    // steps land on NaNs, which are valid inputs here too.
    for (float e : edges)
        for (float s : {1.0f, -1.0f})
            for (int d = -3; d <= 3; ++d) v.push_back(fromBits(bitsOf(s * e) + uint32_t(d)));
    for (uint32_t nan : {0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x7FA12345u})
        v.push_back(fromBits(nan));
    std::mt19937 rng(20261227);
    for (uint32_t sign = 0; sign < 2; ++sign)
        for (uint32_t exponent = 0; exponent < 256; ++exponent) {
            const uint32_t head = sign << 31 | exponent << 23;
            // The last two mantissas are the floats on either side of the square root of 2, where
            // referenceLogf changes branch.
            for (uint32_t m : {0u, 1u, 0x7FFFFFu, 0x3504F3u, 0x3504F4u}) v.push_back(fromBits(head | m));
            for (int i = 0; i < 4000; ++i) v.push_back(fromBits(head | (rng() & 0x7FFFFFu)));
        }
    return v;
}

bool cpuHasAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2");
}

using Loop = void (*)(const float*, float*, int);

void expectSameBits(const char* what, float (*reference)(float), float (*scalar)(float), Loop level1, Loop level3)
{
    const std::vector<float> in = sample();
    std::vector<float> out1(in.size()), out3(in.size());
    level1(in.data(), out1.data(), int(in.size()));
    const bool avx2 = cpuHasAvx2();
    if (avx2) level3(in.data(), out3.data(), int(in.size()));
    // Stops after ten mismatches, since the sample holds about two million values and a broken
    // function could fail on most of them.
    size_t failures = 0;
    for (size_t i = 0; i < in.size() && failures < 10; ++i) {
        const uint32_t want = bitsOf(reference(in[i]));
        // Bits are compared because NaN never equals itself and 0.0 equals -0.0. Without AVX2,
        // out3 is still all zeros and has no say.
        const bool ok = bitsOf(scalar(in[i])) == want && bitsOf(out1[i]) == want && (!avx2 || bitsOf(out3[i]) == want);
        if (!ok) {
            ++failures;
            ADD_FAILURE() << what << " of bits 0x" << std::hex << bitsOf(in[i]) << ": want 0x" << want << ", scalar 0x"
                          << bitsOf(scalar(in[i])) << ", baseline loop 0x" << bitsOf(out1[i]) << ", v3 loop 0x"
                          << bitsOf(out3[i]);
        }
    }
}

TEST(PortableMath, ExpfHasTheBitsOfTheBranchingForm)
{
    expectSameBits("gk_expf", referenceExpf, gk_expf, portable_expf_loop_1, portable_expf_loop_3);
}

TEST(PortableMath, LogfHasTheBitsOfTheBranchingForm)
{
    expectSameBits("gk_logf", referenceLogf, gk_logf, portable_logf_loop_1, portable_logf_loop_3);
}

}  // namespace
