// Square root, sums and norms at every level: the exact levels, the estimate
// path with its groups, the special values, and the accumulation types.
#include <gtest/gtest.h>

#include <immintrin.h>

#include <cmath>
#include <limits>
#include <vector>

#include "level_test.h"

namespace {

// Runs the spx square root, sum and norm functions at the level held in level_ and compares the
// results with values worked out on the host, mostly bit for bit. For square roots there are two
// references: std::sqrt for elements that must be exact, and estimatedRoot, which repeats the
// estimate arithmetic step by step. The choice between them depends on the level and on where an
// element falls in its group. Sums and norms use inputs whose answers are known, or compare one
// accumulation mode or level with another.
const float kInf = std::numeric_limits<float>::infinity();

// The low bits of this estimate differ between processor makes, so the reference is computed on
// the machine under test and never stored as a constant.
float rsqrtEstimate(float x) { return _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x))); }

// The estimate path's root of a normal positive x at the level.
float estimatedRoot(int level, float x) {
    const float y = rsqrtEstimate(x), t = x * y;
    if (level <= 4) {
        // Loading the constants through volatile stops the compiler from folding their values into
        // the arithmetic; the results are compared by bits, so the rounding steps matter.
        static volatile float three = 3.0f, half = -0.5f;
        // One Newton step, t * (3 - t * y) / 2 with the signs moved into the constants. For x = 4
        // and y = 0.5, t is 2 and (1 - 3) * (2 * -0.5) gives 2.
        return (t * y - three) * (t * half);
    }
    // The error e = 1 - x * y * y is nearly zero, so the fused form matters: t * y is not rounded
    // before the subtraction.
    const float e = std::fma(-t, y, 1.0f);
    // Corrects y with the series 1 + e/2 + 3e²/8 for 1/sqrt(1 - e), then multiplies by x. With an
    // exact y, e is 0 and the result is x * y.
    return x * std::fma(std::fma(0.375f, e, 0.5f), y * e, y);
}

bool exactLevel(int level) { return level == 0 || level == 2; }

class VecSqrtSum : public LevelTest {
protected:
    SpxStatus root(float x, float* out) {
        Floats s(1, x), d(1);
        const SpxStatus st = spx_vec_sqrt_f32(s.data(), d.data(), 1);
        *out = d[0];
        return st;
    }
};

TEST_P(VecSqrtSum, Checks) {
    float v[2] = {1, 2}, out = 7;
    // The null check comes before the size check: a null pointer with count 0 reports the pointer.
    EXPECT_EQ(spx_vec_sqrt_f32(nullptr, v, 0), SPX_ERR_NULL_PTR);
    EXPECT_EQ(spx_vec_sqrt_f32(v, v, 0), SPX_ERR_SIZE);
    EXPECT_EQ(spx_vec_sum_f32(v, -1, nullptr, 2), SPX_ERR_NULL_PTR);
    EXPECT_EQ(spx_vec_sum_f32(v, 0, &out, 2), SPX_ERR_SIZE);
    EXPECT_EQ(spx_vec_norm_l2_f32(nullptr, 2, &out), SPX_ERR_NULL_PTR);
    EXPECT_EQ(spx_vec_norm_l2_f32(v, 0, &out), SPX_ERR_SIZE);
    EXPECT_EQ(spx_vec_norm_diff_l2_f32(v, nullptr, 0, &out), SPX_ERR_NULL_PTR);
    EXPECT_EQ(spx_vec_norm_diff_l2_f32(v, v, -2, &out), SPX_ERR_SIZE);
    // The rejected calls must leave the output as it was.
    EXPECT_EQ(out, 7.0f);
}

TEST_P(VecSqrtSum, SquareRootSpecialValues) {
    struct Case {
        uint32_t x, want;
        SpxStatus status;
    };
    const Case cases[] = {
        {0xBF800000u, 0xFFC00000u, SPX_WARN_SQRT_NEGATIVE}, // -1
        {0xFF800000u, 0xFFC00000u, SPX_WARN_SQRT_NEGATIVE}, // -inf
        {0x80000000u, 0x80000000u, SPX_OK},                 // -0
        {0x00000000u, 0x00000000u, SPX_OK},                 // +0
        {0x7F800000u, 0x7F800000u, SPX_OK},                 // +inf
        {0x00000001u, bitsOf(std::sqrt(floatOf(1))), SPX_OK}, // smallest subnormal, about 3.74e-23
        {0x40800000u, 0x40000000u, SPX_OK},                 // 4 (computed exactly: a single element)
    };
    for (const Case& c : cases) {
        float out;
        EXPECT_EQ(root(floatOf(c.x), &out), c.status) << std::hex << c.x;
        // Bits are compared because == cannot tell -0 from +0 and a NaN never equals itself.
        EXPECT_EQ(bitsOf(out), c.want) << std::hex << c.x;
    }
    float out;
    const SpxStatus s = root(floatOf(0x7F812345u), &out); // a signalling NaN
    if (exactLevel(level_)) {
        // The exact levels treat this NaN like a negative input, while the others only set its
        // quiet bit: 0x7F812345 becomes 0x7FC12345, payload kept.
        EXPECT_EQ(s, SPX_WARN_SQRT_NEGATIVE);
        EXPECT_EQ(bitsOf(out), 0xFFC00000u);
    } else {
        EXPECT_EQ(s, SPX_OK);
        EXPECT_EQ(bitsOf(out), 0x7FC12345u);
    }
}

TEST_P(VecSqrtSum, EstimatePathAndItsGroups) {
    const size_t n = 64 + 5;
    Floats s(n), d(n), again(n);
    for (size_t i = 0; i < n; ++i) s[i] = 0.5f + float(i) * 3.3f;
    ASSERT_EQ(spx_vec_sqrt_f32(s.data(), d.data(), int32_t(n)), SPX_OK);
    // 64-byte-aligned: no head; whole groups over the first 64; the last 5 exact
    // at levels 1, 3 and 4, estimated through the short block at levels 5 to 7.
    for (size_t i = 0; i < n; ++i) {
        const bool exact = exactLevel(level_) || (i >= 64 && level_ <= 4);
        const float want = exact ? std::sqrt(s[i]) : estimatedRoot(level_, s[i]);
        ASSERT_EQ(bitsOf(d[i]), bitsOf(want)) << i;
    }
    // One negative input turns only its own group exact.
    for (size_t i = 0; i < n; ++i) again[i] = s[i];
    again[20] = -1.0f;
    ASSERT_EQ(spx_vec_sqrt_f32(again.data(), again.data(), int32_t(n)), SPX_WARN_SQRT_NEGATIVE);
    EXPECT_EQ(bitsOf(again[20]), 0xFFC00000u);
    // Element 20 lies in the group 0 to 31 at level 4, where groups hold 32 elements, and in 16 to
    // 31 at the other estimating levels.
    const size_t groupStart = level_ == 4 ? 0 : 16, groupEnd = 32;
    for (size_t i = 0; i < n; ++i) {
        if (i == 20) continue;
        // At the exact levels d already holds the std::sqrt results, so comparing with the first
        // run covers them too.
        const bool exact = !exactLevel(level_) && i >= groupStart && i < groupEnd;
        ASSERT_EQ(bitsOf(again[i]), bitsOf(exact ? std::sqrt(s[i]) : d[i])) << i;
    }
}

TEST_P(VecSqrtSum, HeadsOfUnalignedDestinationsAndInPlace) {
    for (size_t off : {1u, 2u, 3u, 5u, 7u}) {
        for (size_t n : {1u, 3u, 9u, 17u, 40u, 100u}) {
            Floats s(n, 0.0f, off), d(n, 0.0f, off), in(n, 0.0f, off);
            for (size_t i = 0; i < n; ++i) s[i] = in[i] = 1.0f + float(i * i) * 0.25f;
            ASSERT_EQ(spx_vec_sqrt_f32(s.data(), d.data(), int32_t(n)), SPX_OK);
            for (size_t i = 0; i < n; ++i) {
                const uint32_t got = bitsOf(d[i]);
                // Which elements fall in the head, the groups or the tail varies with offset and
                // length, so either reference is accepted here.
                ASSERT_TRUE(got == bitsOf(std::sqrt(s[i])) || got == bitsOf(estimatedRoot(level_, s[i])));
            }
            ASSERT_EQ(spx_vec_sqrt_f32(in.data(), in.data(), int32_t(n)), SPX_OK);
            // The in-place run uses the same offset as d, so both runs split the elements alike
            // and must agree in every bit.
            ASSERT_TRUE(sameBits(in.data(), d.data(), n)) << off << " " << n;
        }
    }
}

TEST_P(VecSqrtSum, EstimateFlagsAreNotPassedOn) {
    // +0 in an estimated group makes x * y = 0 * inf, which raises "invalid".
    Floats s(64, 2.0f), d(64);
    s[3] = 0.0f;
    // The six exception flags in MXCSR are sticky, so they are cleared first; what is set
    // afterwards came from the call.
    _mm_setcsr(_mm_getcsr() & ~0x3Fu);
    EXPECT_EQ(spx_vec_sqrt_f32(s.data(), d.data(), 64), SPX_OK);
    const unsigned flags = _mm_getcsr() & 0x3Fu;
    _mm_setcsr(_mm_getcsr() & ~0x3Fu);
    // Mask 0x5 picks invalid (bit 0) and divide-by-zero (bit 2). Other flags, such as inexact, may
    // be set.
    EXPECT_EQ(flags & 0x5u, 0u);
    EXPECT_EQ(bitsOf(d[3]), 0u);
}

TEST_P(VecSqrtSum, Sums) {
    std::vector<float> v(1001, 1.0f);
    // 2^24 is where a float stops holding every integer: adding 1 rounds back to 2^24, so a
    // running float sum would never move. The true total, 16777216 + 1000, is even and can be
    // represented.
    v[0] = 16777216.0f;
    float a = 0, b = 0, c = 0, e = 0;
    EXPECT_EQ(spx_vec_sum_f32(v.data(), 1001, &a, SPX_HINT_ACCURATE), SPX_OK);
    EXPECT_EQ(a, 16778216.0f);
    EXPECT_EQ(spx_vec_sum_f32(v.data(), 1001, &b, 0), SPX_OK);
    EXPECT_EQ(spx_vec_sum_f32(v.data(), 1001, &c, 7), SPX_OK);
    // Hints 0 and 7 must give the same bits as the accurate hint.
    EXPECT_EQ(bitsOf(a), bitsOf(b));
    EXPECT_EQ(bitsOf(a), bitsOf(c));
    // The fast sum is exact on small integers, at any alignment.
    for (size_t off : {0u, 1u, 2u, 5u}) {
        Floats w(70000, 0.0f, off);
        // The values cycle through -2 to 2, and 70000 is a multiple of 5, so the total is 0.
        // Partial sums stay far below 2^24, so the order of adding cannot cause rounding.
        for (size_t i = 0; i < w.size(); ++i) w[i] = float(int(i % 5) - 2);
        EXPECT_EQ(spx_vec_sum_f32(w.data(), int32_t(w.size()), &e, SPX_HINT_FAST), SPX_OK);
        EXPECT_EQ(e, 0.0f) << off;
    }
    v[500] = floatOf(0x7FC00000u);
    EXPECT_EQ(spx_vec_sum_f32(v.data(), 1001, &e, SPX_HINT_FAST), SPX_OK);
    // Only a NaN differs from itself. The status stays SPX_OK: a NaN input is passed through
    // without a warning.
    EXPECT_NE(e, e);
    EXPECT_EQ(spx_vec_sum_f32(v.data(), 1001, &e, SPX_HINT_ACCURATE), SPX_OK);
    EXPECT_NE(e, e);
}

TEST_P(VecSqrtSum, Norms) {
    const float v[2] = {3.0f, 4.0f}, w[2] = {0.0f, 1.0f};
    float out = 0;
    EXPECT_EQ(spx_vec_norm_l2_f32(v, 2, &out), SPX_OK);
    EXPECT_EQ(out, 5.0f);
    EXPECT_EQ(spx_vec_norm_diff_l2_f32(v, w, 2, &out), SPX_OK);
    EXPECT_EQ(out, std::sqrt(18.0f));
    EXPECT_EQ(spx_vec_norm_diff_l2_f32(v, v, 2, &out), SPX_OK);
    EXPECT_EQ(bitsOf(out), 0u);
    // Squares beyond the float range: double at level 0, float above.
    const float big[4] = {1e20f, 1e20f, 1e20f, 1e20f};
    EXPECT_EQ(spx_vec_norm_l2_f32(big, 4, &out), SPX_OK);
    // Each square is 1e40, above the float limit of about 3.4e38. In double the sum is 4e40 and
    // its root 2e20 fits a float again.
    if (level_ == 0) {
        EXPECT_EQ(out, 2e20f);
    } else {
        EXPECT_EQ(out, kInf);
    }
    const float withNan[3] = {1.0f, floatOf(0x7FC00000u), 2.0f};
    EXPECT_EQ(spx_vec_norm_l2_f32(withNan, 3, &out), SPX_OK);
    EXPECT_NE(out, out);
    EXPECT_EQ(spx_vec_norm_diff_l2_f32(withNan, v, 2, &out), SPX_OK);
    EXPECT_NE(out, out);
    // Eight float partials over 1000 elements: the same at every level from 1.
    std::vector<float> u(1003);
    // Multiples of 0.1f are inexact, so a different order of additions is likely to show in the
    // last bits.
    for (size_t i = 0; i < u.size(); ++i) u[i] = float(i % 13) * 0.1f;
    float here = 0, at1 = 0;
    EXPECT_EQ(spx_vec_norm_l2_f32(u.data(), 1003, &here), SPX_OK);
    at(1, [&] { spx_vec_norm_l2_f32(u.data(), 1003, &at1); });
    // Level 0 accumulates in double and may round differently, so it is left out.
    if (level_ >= 1) {
        EXPECT_EQ(bitsOf(here), bitsOf(at1));
    }
}

SPX_ALL_LEVELS(VecSqrtSum);

} // namespace
