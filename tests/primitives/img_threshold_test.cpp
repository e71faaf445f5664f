// Two-sided threshold at every level: IEEE comparisons at levels 1 to 7,
// totalOrder at level 0, which differ only for signed zeros and NaN.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "level_test.h"

namespace {

// Feeds pixels to a threshold that replaces values below lower with lowerValue and values above
// upper with upperValue, and keeps the rest. Single pixels go through run, and their bits are
// compared with one answer for level 0 and another for the levels above. Whole images are compared
// with a level 0 reference made through at, which then returns to the level under test. Those
// images hold finite numbers only, because NaN answers depend on the level.
const float kInf = std::numeric_limits<float>::infinity();

class ImgThreshold : public LevelTest {
protected:
    // Thresholds a one-pixel image whose steps are 4 bytes. The output starts at 123, which no
    // caller expects, so a pixel left unwritten shows up.
    float run(float x, float lower, float lowerValue, float upper, float upperValue) {
        float out = 123.0f;
        EXPECT_EQ(spx_img_threshold_two_sided_f32(&x, 4, &out, 4, SpxSize{1, 1}, lower, lowerValue, upper, upperValue),
                  SPX_OK);
        return out;
    }
};

TEST_P(ImgThreshold, Checks) {
    float s[4] = {1, 2, 3, 4}, d[4] = {9, 9, 9, 9};
    EXPECT_EQ(spx_img_threshold_two_sided_f32(s, 16, nullptr, 16, SpxSize{0, 0}, 0, 0, 1, 1), SPX_ERR_NULL_PTR);
    EXPECT_EQ(spx_img_threshold_two_sided_f32(s, 16, d, 16, SpxSize{4, 0}, 0, 0, 1, 1), SPX_ERR_SIZE);
    EXPECT_EQ(spx_img_threshold_two_sided_f32(s, 0, d, 16, SpxSize{4, 1}, 0, 0, 1, 1), SPX_ERR_STEP);
    EXPECT_EQ(spx_img_threshold_two_sided_f32(s, 16, d, 16, SpxSize{4, 1}, 2, 0, 1, 1), SPX_ERR_THRESHOLD_ORDER);
    for (float v : d) EXPECT_EQ(v, 9.0f);
    // Equal thresholds are accepted; only lower > upper, as in the 2 and 1 above, is an order
    // error.
    EXPECT_EQ(spx_img_threshold_two_sided_f32(s, 16, d, 16, SpxSize{4, 1}, 2, -5, 2, 5), SPX_OK);
    EXPECT_EQ(d[0], -5.0f);
    EXPECT_EQ(d[1], 2.0f); // equal to both thresholds: unchanged
    EXPECT_EQ(d[2], 5.0f);
}

TEST_P(ImgThreshold, SignsAroundZeroThresholds) {
    struct Case {
        uint32_t x;
        uint32_t atLevel0, above0;
    };
    // Bits of 1.0f and -1.0f, the replacement values. Comparing bits is needed because +0 equals
    // -0 and NaN never equals itself.
    const uint32_t one = 0x3F800000u, minusOne = 0xBF800000u;
    const Case cases[] = {
        {0x40000000u, one, one},                 // 2
        {0xC0000000u, minusOne, minusOne},       // -2
        {0x00000000u, 0x00000000u, 0x00000000u}, // +0 stays
        {0x80000000u, minusOne, 0x80000000u},    // -0: below +0 in totalOrder only
        {0x7FC00000u, one, minusOne},            // NaN, sign clear
        {0xFFC00000u, minusOne, minusOne},       // NaN, sign set
        {0x7F800000u, one, one},                 // +inf
        {0xFF800000u, minusOne, minusOne},       // -inf
        {0x00000001u, one, one},                 // smallest subnormal
    };
    for (const Case& c : cases) {
        const float out = run(floatOf(c.x), 0.0f, -1.0f, 0.0f, 1.0f);
        EXPECT_EQ(bitsOf(out), level_ == 0 ? c.atLevel0 : c.above0) << std::hex << c.x;
    }
    // With upper = -0.0 a +0.0 pixel is above it at level 0 only.
    EXPECT_EQ(bitsOf(run(0.0f, -0.0f, -1.0f, -0.0f, 1.0f)), level_ == 0 ? one : 0u);
    // Infinite thresholds keep infinite pixels.
    EXPECT_EQ(run(kInf, -kInf, -1.0f, kInf, 1.0f), kInf);
    EXPECT_EQ(run(-kInf, -kInf, -1.0f, kInf, 1.0f), -kInf);
}

TEST_P(ImgThreshold, NumbersAgreeWithLevel0AndInPlace) {
    // The step is in bytes: 40 floats per row, of which 37 are pixels and 3 are padding.
    const int32_t w = 37, h = 6, step = 40 * 4;
    Floats s(40 * h), d(40 * h), ref(40 * h), inPlace(40 * h);
    // Gives multiples of 1/8 from -12.5 to 12.5, all exact in float, so pixels can equal -3.5 or
    // 4.25 exactly.
    for (int32_t i = 0; i < 40 * h; ++i) s[i] = float((i * 7919) % 201 - 100) / 8.0f;
    const SpxSize size{w, h};
    ASSERT_EQ(spx_img_threshold_two_sided_f32(s.data(), step, d.data(), step, size, -3.5f, -7.0f, 4.25f, 9.0f), SPX_OK);
    at(0, [&] {
        ASSERT_EQ(spx_img_threshold_two_sided_f32(s.data(), step, ref.data(), step, size, -3.5f, -7.0f, 4.25f, 9.0f),
                  SPX_OK);
    });
    // Compared row by row over w elements, which leaves the padding out.
    for (int32_t r = 0; r < h; ++r) ASSERT_TRUE(sameBits(d.data() + r * 40, ref.data() + r * 40, size_t(w)));
    for (int32_t i = 0; i < 40 * h; ++i) inPlace[i] = s[i];
    ASSERT_EQ(spx_img_threshold_two_sided_f32(inPlace.data(), step, inPlace.data(), step, size, -3.5f, -7.0f, 4.25f,
                                              9.0f),
              SPX_OK);
    for (int32_t r = 0; r < h; ++r) ASSERT_TRUE(sameBits(inPlace.data() + r * 40, d.data() + r * 40, size_t(w)));
    EXPECT_EQ(d[w], 0.0f); // padding untouched
}

SPX_ALL_LEVELS(ImgThreshold);

} // namespace
