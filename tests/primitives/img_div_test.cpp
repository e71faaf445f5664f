// Image division and division by a constant at every level: the exact and the
// estimating levels, each level's zero-divisor values, and the checks.
#include <gtest/gtest.h>

#include <immintrin.h>

#include <cmath>
#include <limits>
#include <vector>

#include "level_test.h"

namespace {

// The tests recompute each quotient with scalar code that follows the arithmetic of the level
// under test, then compare bit patterns, so a result that is merely close fails. quotient and
// zeroNan hold the differences between levels, and divRow runs a single row through the library.
// Comparing bits is also what makes NaN results and signed zeros checkable. The expected values
// for the estimating levels depend on the reciprocal estimate of the machine that runs the test.
const float kInf = std::numeric_limits<float>::infinity();

// The estimating levels' quotient, with this processor's reciprocal estimate.
float rcpEstimate(float d) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(d))); }
// With e = 1 - d * r, the true quotient is q0 / (1 - e), which is q0 * (1 + e + e * e + ...). The
// code keeps the terms up to e squared, so an estimate that is off by 0.001 leaves a relative
// error of about 1e-9 before rounding. The order of operations matters, because the results are
// compared bit for bit.
float estimated(float x, float d) {
    static volatile float one = 1.0f;
    const float r = rcpEstimate(d), q0 = x * r, e = one - d * r;
    return q0 + e * (q0 + e * q0);
}
// The same series with fused steps: d * r is not rounded before it is subtracted from 1, so the
// last bits can differ from estimated.
float estimatedFused(float x, float d) {
    const float r = rcpEstimate(d), q0 = x * r, e = std::fma(-d, r, 1.0f);
    return std::fma(e, std::fma(e, q0, q0), q0);
}

// The level's quotient of a normal, non-zero divisor.
float quotient(int level, float x, float d) {
    // Levels 0, 6 and 7 divide exactly, level 5 uses the fused estimate and levels 1 to 4 the
    // plain one.
    if (level == 0 || level >= 6) return x / d;
    return level == 5 ? estimatedFused(x, d) : estimated(x, d);
}

// The NaN stored for 0/0 or NaN/0 differs in its bits: level 0 sets the sign, levels 1 and 3 give
// the positive quiet NaN, and the others give a pattern with the quiet bit clear.
uint32_t zeroNan(int level) {
    if (level == 0) return 0xFFC00000u;
    return level == 1 || level == 3 ? 0x7FC00000u : 0x7FBFFFFFu;
}

class ImgDiv : public LevelTest {
protected:
    // dst = x / d over one row of n pixels, 64-byte aligned.
    SpxStatus divRow(const std::vector<float>& d, const std::vector<float>& x, std::vector<float>& out) {
        const int32_t n = int32_t(d.size());
        Floats a(d.size()), b(d.size()), c(d.size());
        for (size_t i = 0; i < d.size(); ++i) a[i] = d[i], b[i] = x[i];
        // The first image is the divisor and the second the dividend. Steps are in bytes, hence n
        // * 4.
        const SpxStatus s = spx_img_div_f32(a.data(), n * 4, b.data(), n * 4, c.data(), n * 4, SpxSize{n, 1});
        out.assign(c.data(), c.data() + n);
        return s;
    }
};

TEST_P(ImgDiv, Checks) {
    float a[4] = {1, 1, 1, 1}, d[4] = {5, 5, 5, 5};
    // The size is invalid too, so this also fixes the order: null pointers are reported before
    // sizes.
    EXPECT_EQ(spx_img_div_f32(a, 16, nullptr, 16, d, 16, SpxSize{0, 0}), SPX_ERR_NULL_PTR);
    EXPECT_EQ(spx_img_div_f32(a, 16, a, 16, d, 16, SpxSize{4, 0}), SPX_ERR_SIZE);
    EXPECT_EQ(spx_img_div_f32(a, 16, a, 0, d, 16, SpxSize{4, 1}), SPX_ERR_STEP);
    EXPECT_EQ(spx_img_div_const_f32(nullptr, 16, 0.0f, d, 16, SpxSize{4, 1}), SPX_ERR_NULL_PTR);
    // The constant is zero in this call and the next, yet size and step errors are reported, so
    // the zero divisor is checked last.
    EXPECT_EQ(spx_img_div_const_f32(a, 16, 0.0f, d, 16, SpxSize{0, 1}), SPX_ERR_SIZE);
    EXPECT_EQ(spx_img_div_const_f32(a, 16, 0.0f, d, 0, SpxSize{4, 1}), SPX_ERR_STEP);
    EXPECT_EQ(spx_img_div_const_f32(a, 16, 0.0f, d, 16, SpxSize{4, 1}), SPX_ERR_DIV_BY_ZERO);
    EXPECT_EQ(spx_img_div_const_f32(a, 16, -0.0f, d, 16, SpxSize{4, 1}), SPX_ERR_DIV_BY_ZERO);
    for (float v : d) EXPECT_EQ(v, 5.0f);
}

TEST_P(ImgDiv, OneThird) {
    std::vector<float> out;
    EXPECT_EQ(divRow({3.0f}, {1.0f}, out), SPX_OK);
    if (level_ == 0 || level_ >= 6) {
        EXPECT_EQ(bitsOf(out[0]), 0x3EAAAAABu);
    }
    EXPECT_EQ(bitsOf(out[0]), bitsOf(quotient(level_, 1.0f, 3.0f)));
}

TEST_P(ImgDiv, QuotientsOfEveryGroupShape) {
    // Row lengths and offsets that reach every head, group and tail path.
    for (int32_t n : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 100}) {
        for (size_t off : {0u, 1u, 2u, 3u}) {
            Floats a(size_t(n), 0.0f, off), b(size_t(n), 0.0f, off), c(size_t(n), 0.0f, off);
            // The divisors start at 0.75 and grow, so none is zero. The dividends change sign
            // between i = 5 and i = 6 and never reach zero, since 40 is not a multiple of 7.
            for (int32_t i = 0; i < n; ++i) a[i] = 0.75f + float(i) * 1.37f, b[i] = float(i * 7 - 40) / 3.0f;
            ASSERT_EQ(spx_img_div_f32(a.data(), n * 4, b.data(), n * 4, c.data(), n * 4, SpxSize{n, 1}), SPX_OK);
            for (int32_t i = 0; i < n; ++i) {
                // Level 2 divides the destination's head and the last pixels (outside blocks of 16) exactly.
                const float want = level_ == 2 ? b[i] / a[i] : quotient(level_, b[i], a[i]);
                // Which pixels fall into the head or tail depends on the alignment of the
                // destination, so either result is accepted here. The next test pins the choice
                // down.
                if (level_ == 2) {
                    const float est = estimated(b[i], a[i]);
                    ASSERT_TRUE(bitsOf(c[i]) == bitsOf(want) || bitsOf(c[i]) == bitsOf(est)) << n << " " << i;
                } else {
                    ASSERT_EQ(bitsOf(c[i]), bitsOf(want)) << "n " << n << " off " << off << " i " << i;
                }
            }
        }
    }
}

TEST_P(ImgDiv, Level2EstimatesOnlyWholeBlocksOfNormalDivisors) {
    if (level_ != 2) GTEST_SKIP() << "level 2 only";
    // 48 pixels, 64-byte aligned: three blocks of 16; the second holds a subnormal divisor.
    std::vector<float> d(48), x(48), out;
    for (int i = 0; i < 48; ++i) d[size_t(i)] = 1.0f + float(i) * 0.37f, x[size_t(i)] = 1.0f;
    // Index 20 lies in the second block, pixels 16 to 31. One subnormal divisor makes all 16
    // pixels of that block divide exactly, while its neighbours stay estimated.
    d[20] = floatOf(0x00000005u);
    EXPECT_EQ(divRow(d, x, out), SPX_OK);
    for (int i = 0; i < 48; ++i) {
        const bool exact = i >= 16 && i < 32;
        EXPECT_EQ(bitsOf(out[size_t(i)]), bitsOf(exact ? x[size_t(i)] / d[size_t(i)] : estimated(x[size_t(i)], d[size_t(i)])))
            << i;
    }
}

TEST_P(ImgDiv, ZeroDivisors) {
    std::vector<float> out;
    const float nan = floatOf(0x7FC00000u);
    // Every sign of divisor and dividend, and a NaN dividend.
    const std::vector<float> d = {0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, 0.0f};
    const std::vector<float> x = {2.0f, 2.0f, -2.0f, -2.0f, 0.0f, 0.0f, nan, -0.0f};
    EXPECT_EQ(divRow(d, x, out), SPX_WARN_DIV_BY_ZERO);
    // Levels 6 and 7 combine the signs of dividend and divisor, so 2 / -0 is -inf. The other
    // levels take the sign of the dividend alone and give +inf.
    const bool xorSign = level_ >= 6;
    EXPECT_EQ(out[0], kInf);
    EXPECT_EQ(out[1], xorSign ? -kInf : kInf);
    EXPECT_EQ(out[2], -kInf);
    EXPECT_EQ(out[3], xorSign ? kInf : -kInf);
    for (size_t i = 4; i < 8; ++i) EXPECT_EQ(bitsOf(out[i]), zeroNan(level_)) << i;
}

TEST_P(ImgDiv, ZeroDivisorInTheFirstRowOnly) {
    const int32_t w = 5, h = 3;
    Floats a(w * h, 2.0f), b(w * h, 1.0f), c(w * h);
    a[2] = 0.0f;
    // The zero is in row 0 and two clean rows follow, so the warning must survive to the end of
    // the image.
    EXPECT_EQ(spx_img_div_f32(a.data(), w * 4, b.data(), w * 4, c.data(), w * 4, SpxSize{w, h}), SPX_WARN_DIV_BY_ZERO);
    EXPECT_EQ(c[2], kInf);
    EXPECT_EQ(c[w * h - 1], quotient(level_, 1.0f, 2.0f));
}

TEST_P(ImgDiv, InfiniteDivisor) {
    std::vector<float> out;
    std::vector<float> d(4, kInf), x(4, 3.0f);
    EXPECT_EQ(divRow(d, x, out), SPX_OK);
    // Level 2 divides a row this short exactly (its head and tail).
    if (level_ == 0 || level_ == 2 || level_ >= 6) {
        EXPECT_EQ(bitsOf(out[0]), 0u);
    } else {
        EXPECT_NE(out[0], out[0]); // the estimate of 1/inf is 0 and the correction gives NaN
    }
}

TEST_P(ImgDiv, InPlaceEqualsSeparate) {
    const int32_t w = 23, h = 4;
    Floats a(w * h), b(w * h), c(w * h);
    for (int32_t i = 0; i < w * h; ++i) a[i] = float(i % 7) - 3.0f, b[i] = float(i) * 0.1f - 2.0f;
    // The separate run has to come first, because the second call overwrites the dividend b.
    // Divisors are zero wherever i % 7 is 3, which explains the warning.
    EXPECT_EQ(spx_img_div_f32(a.data(), w * 4, b.data(), w * 4, c.data(), w * 4, SpxSize{w, h}), SPX_WARN_DIV_BY_ZERO);
    EXPECT_EQ(spx_img_div_f32(a.data(), w * 4, b.data(), w * 4, b.data(), w * 4, SpxSize{w, h}), SPX_WARN_DIV_BY_ZERO);
    EXPECT_TRUE(sameBits(b.data(), c.data(), size_t(w * h)));
}

TEST_P(ImgDiv, Level2KeepsTheCallersInvalidFlag) {
    // An infinite divisor in an estimated block raises "invalid" (inf x 0).
    std::vector<float> d(32, 2.0f), x(32, 1.0f), out;
    d[17] = kInf;
    // The low six bits of MXCSR are sticky exception flags. They are cleared so that a set flag
    // can only come from the call, and read straight after it.
    _mm_setcsr(_mm_getcsr() & ~0x3Fu);
    divRow(d, x, out);
    const bool invalid = _mm_getcsr() & 0x1u;
    _mm_setcsr(_mm_getcsr() & ~0x3Fu);
    if (level_ == 2) {
        EXPECT_FALSE(invalid);
    } else if (level_ >= 1 && level_ <= 5) {
        EXPECT_TRUE(invalid);
    }
}

TEST_P(ImgDiv, DivisionByAConstantMultipliesByItsReciprocal) {
    // Level 6 takes the reciprocal with vrcp28ss; the emulated AVX-512 machines have no AVX-512ER.
    if (level_ == 6 && !__builtin_cpu_supports("avx512er"))
        GTEST_SKIP() << "level 6 divides by a constant with AVX-512ER (vrcp28ss), which this processor lacks";
    const int32_t w = 19, h = 3;
    Floats s(w * h), d(w * h);
    for (int32_t i = 0; i < w * h; ++i) s[i] = float(i) * 1.75f - 20.0f;
    EXPECT_EQ(spx_img_div_const_f32(s.data(), w * 4, 3.0f, d.data(), w * 4, SpxSize{w, h}), SPX_OK);
    for (int32_t i = 0; i < w * h; ++i) ASSERT_EQ(bitsOf(d[i]), bitsOf(s[i] * floatOf(0x3EAAAAABu))) << i;

    const float src[4] = {1.0f, -2.0f, kInf, floatOf(0x7FC00000u)};
    float out[4];
    // A NaN constant is not an error, unlike zero: the status is OK and every pixel becomes NaN.
    EXPECT_EQ(spx_img_div_const_f32(src, 16, floatOf(0x7FC00000u), out, 16, SpxSize{4, 1}), SPX_OK);
    for (float v : out) EXPECT_NE(v, v);
    // The reciprocal of infinity is 0, so 1 gives +0, -2 gives -0, and infinity times 0 gives NaN.
    EXPECT_EQ(spx_img_div_const_f32(src, 16, kInf, out, 16, SpxSize{4, 1}), SPX_OK);
    EXPECT_EQ(bitsOf(out[0]), 0u);
    EXPECT_EQ(bitsOf(out[1]), 0x80000000u);
    EXPECT_NE(out[2], out[2]);
    EXPECT_NE(out[3], out[3]);
}

SPX_ALL_LEVELS(ImgDiv);

} // namespace
