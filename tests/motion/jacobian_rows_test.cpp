// The 5x5 filters, warp samplers, row builders and photometric statistics.
#include "motion/jacobian_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "per_point_footprint.h"

namespace {

// A w x h level with pitch w + 8, filled by f(x, y).
struct Image {
    // The order of these members matters: pixels is sized from pitch, so pitch has to be declared,
    // and thereby initialised, first.
    int32_t width, height, pitch;
    // The 8 bytes after each row stay 0, so code that steps by width instead of pitch reads wrong
    // values and fails the comparisons.
    std::vector<uint8_t> pixels;
    // The result of f is cut to a byte, so a generator has to stay within 0 to 255 to avoid
    // wrapping.
    template <typename F>
    Image(int32_t w, int32_t h, F f) : width(w), height(h), pitch(w + 8), pixels(static_cast<size_t>(pitch) * h, 0) {
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) pixels[static_cast<size_t>(y) * pitch + x] = static_cast<uint8_t>(f(x, y));
        }
    }
    const uint8_t* data() const { return pixels.data(); }
    SpxSize size() const { return {width, height}; }
};

// Values run from 20 to 219, clear of both ends of the byte range. The (x * y) % 11 term keeps the
// picture from being a mere repeated ramp.
Image textured(int32_t w = 40, int32_t h = 30) {
    return Image(w, h, [](int32_t x, int32_t y) { return (x * 7 + y * 13 + (x * y) % 11) % 200 + 20; });
}

// Row-major 2 x 3: entries 2 and 5 are the shifts in x and y. The projective form adds a third row
// for the denominator.
constexpr double kIdentityAffine[6] = {1, 0, 0, 0, 1, 0};
constexpr double kIdentityProjective[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Equal focal lengths on both sides: 0.01 is the inverse of 100 and the ratio is 1, so the focal
// terms bring in no scale difference between key and frame.
AlignSampleContext unitContext(int32_t p) {
    AlignSampleContext c;
    c.paramCount = p;
    c.focalKey = 100.0f;
    c.invFocalFrame = 0.01f;
    c.focalRatio = 1.0f;
    return c;
}

TEST(Filter5x5, ConstantAndRampLevels) {
    const Image flat(9, 9, [](int32_t, int32_t) { return 90; });
    int16_t v = 0, dx = 0, dy = 0;
    filterValueGradient5x5(flat.data(), flat.pitch, 4, 4, &v, &dx, &dy);
    // The smoothing weights sum to 128. Even a level of 255 gives 32640, which still fits the
    // signed 16-bit output.
    EXPECT_EQ(v, 128 * 90);
    EXPECT_EQ(dx, 0);
    EXPECT_EQ(dy, 0);
    const Image ramp(9, 9, [](int32_t x, int32_t) { return 50 + x; });
    filterValueGradient5x5(ramp.data(), ramp.pitch, 4, 4, &v, &dx, &dy);
    // A slope of one grey level per pixel sums to 2042, and the shift by 4 turns 127.6 into 127.
    EXPECT_EQ(dx, 127);
    EXPECT_EQ(dy, 0);
    const Image down(9, 9, [](int32_t, int32_t y) { return 200 - 3 * y; });
    filterValueGradient5x5(down.data(), down.pitch, 4, 4, &v, &dx, &dy);
    EXPECT_EQ(dx, 0);
    // Here the sum is -6126, and -382.9 becomes -383 where a division would give -382.
    EXPECT_EQ(dy, (-3 * 2042) >> 4);  // a negative sum floors
}

TEST(RowBuilders, SameLevelUnderTheIdentityHasNoError) {
    const Image img = textured();
    int16_t vK, dxK, dyK;
    filterValueGradient5x5(img.data(), img.pitch, 12, 9, &vK, &dxK, &dyK);
    // The builders average the key and frame gradients. Both are the same here, and writing the
    // sum as 2 * dxK repeats the builder's arithmetic so that exact comparison is possible.
    const float gx = 0.5f * static_cast<float>(2 * dxK);
    const float gy = 0.5f * static_cast<float>(2 * dyK);
    for (AlignModel model : {kAlignAffine, kAlignEuclidean, kAlignTranslation, kAlignHomography}) {
        const AlignSampleContext ctx = unitContext(alignParamCount(model));
        float row[8] = {};
        // A value no correct result gives here, so a builder that left the residual alone would be
        // noticed.
        float residual = 99.0f;
        uint8_t valid = 1;
        sampleJacobianRow(&ctx, 12, 9, 0, model, img.data(), img.pitch, img.data(), img.pitch, img.size(),
                          kIdentityAffine, kIdentityProjective, row, &residual, &valid);
        EXPECT_EQ(valid, 1) << model;
        if (model == kAlignHomography) {
            // The grey values cancel, which leaves only x * gx + y * gy at the point (12, 9).
            EXPECT_FLOAT_EQ(residual, 12.0f * gx + 9.0f * gy);
            // This entry is -x times that same sum: 12 * 12 = 144 and 12 * 9 = 108.
            EXPECT_FLOAT_EQ(row[6], -(144.0f * gx + 108.0f * gy));
        } else {
            EXPECT_EQ(residual, 0.0f) << model;
        }
        if (model == kAlignTranslation) {
            EXPECT_EQ(row[0], gx);
            EXPECT_EQ(row[1], gy);
        }
        if (model == kAlignAffine) {
            // Entries 0 and 4 belong to the diagonal of the linear part, so each is a coordinate
            // times the gradient along its own axis.
            EXPECT_EQ(row[0], 12.0f * gx);
            EXPECT_EQ(row[4], 9.0f * gy);
        }
    }
}

// Under the identity the frame side samples whole pixels, so at every point
// whose footprint is inside (up to the last columns, where the key's rows are
// read another way) the key side must give the same filters.
TEST(RowBuilders, KeyAndFrameSidesAgreeUnderTheIdentityAtEveryPoint) {
    const Image img = textured(37, 23);
    const AlignSampleContext ctx = unitContext(6);
    // The window reaches two pixels past its centre and interpolation needs one more. At width 37
    // the last centre is 33, which reaches 35 = w - 2 and leaves column 36 as the right-hand
    // neighbour.
    for (int32_t y = 2; y <= img.height - 4; ++y) {
        for (int32_t x = 2; x <= img.width - 4; ++x) {
            float row[6] = {};
            float residual = 99.0f;
            uint8_t valid = 1;  // written only when the sample is invalid
            buildAffineRow(&ctx, x, y, 0, img.data(), img.pitch, img.data(), img.pitch, img.size(), kIdentityAffine,
                           row, &residual, &valid);
            ASSERT_EQ(valid, 1) << x << "," << y;
            int16_t v, dx, dy;
            filterValueGradient5x5(img.data(), img.pitch, x, y, &v, &dx, &dy);
            EXPECT_EQ(residual, 0.0f) << x << "," << y;
            // Entries 2 and 5 belong to the two shifts and hold the bare averaged gradients, so
            // they expose the key side's filter output directly.
            EXPECT_EQ(row[2], 0.5f * static_cast<float>(2 * dx)) << x << "," << y;
            EXPECT_EQ(row[5], 0.5f * static_cast<float>(2 * dy)) << x << "," << y;
        }
    }
}

TEST(RowBuilders, PatchPathMatchesTheFusedPath) {
    const Image key = textured();
    // A picture unlike the key, so the two sides have different values and gradients and mixing
    // them up would change the result.
    const Image frame(40, 30, [](int32_t x, int32_t y) { return (x * 5 + y * 3) % 180 + 30; });
    const double affine[6] = {1.01, 0.02, 1.3, -0.01, 0.99, 0.7};
    // The nonzero last row makes the denominator differ from 1, about 0.9991 at (15, 12), so the
    // division takes part in the comparison.
    const double projective[9] = {1.0, 0.01, 1.5, 0.0, 1.01, -0.5, 1e-4, -2e-4, 1.0};
    for (AlignModel model : {kAlignAffine, kAlignEuclidean, kAlignTranslation, kAlignHomography, kAlignRotation}) {
        const AlignSampleContext ctx = unitContext(alignParamCount(model));
        float fused[8] = {}, patch[8] = {};
        float rf = 0, rp = 0;
        uint8_t vf = 1, vp = 1;
        sampleJacobianRow(&ctx, 15, 12, 0, model, key.data(), key.pitch, frame.data(), frame.pitch, key.size(), affine,
                          projective, fused, &rf, &vf);
        // Only the argument after the coordinates differs from the call above; it switches from
        // the fused path to the patch path.
        sampleJacobianRow(&ctx, 15, 12, 1, model, key.data(), key.pitch, frame.data(), frame.pitch, key.size(), affine,
                          projective, patch, &rp, &vp);
        EXPECT_EQ(vf, 1);
        EXPECT_EQ(vp, 1);
        // Compared exactly, so a change to the order or precision of the float arithmetic in one
        // path has to be made in the other as well.
        EXPECT_EQ(rf, rp) << model;
        for (int i = 0; i < alignParamCount(model); ++i) EXPECT_EQ(fused[i], patch[i]) << model << " " << i;
    }
}

TEST(WarpSamplers, PointAtTheLastSampleColumnIsInsideAndOneStepFurtherIsNot) {
    const Image img = textured(20, 20);
    int16_t v, dx, dy;
    // The neighbourhood of x = 10 reaches x + 2 = 12; shift it to exactly w - 2 = 18.
    double affine[6] = {1, 0, 6.0, 0, 1, 0};
    EXPECT_EQ(warpFilterAffine(img.data(), img.size(), img.pitch, 10, 10, &v, &dx, &dy, affine), 1);
    // The next float above 18 is about 18.000002. Subtracting the reach of 12 gives a shift that
    // moves the last sample column just that far past the limit, so the bound is inclusive and has
    // no tolerance.
    affine[2] = static_cast<double>(std::nextafter(18.0f, 19.0f)) - 12.0;
    EXPECT_EQ(warpFilterAffine(img.data(), img.size(), img.pitch, 10, 10, &v, &dx, &dy, affine), 0);
    const double projective[9] = {1, 0, 6.0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(warpFilterProjective(img.data(), img.size(), img.pitch, 10, 10, &v, &dx, &dy, projective), 1);
    const double flipped[9] = {1, 0, 0, 0, 1, 0, 0, 0, 0};  // denominator 0: infinite coordinates
    // The bounds have to be tested before coordinates become integers, because converting an
    // infinite value to an integer is undefined in C++.
    EXPECT_EQ(warpFilterProjective(img.data(), img.size(), img.pitch, 10, 10, &v, &dx, &dy, flipped), 0);
}

// A level of random bytes with runs of 0 and 255, so that interpolated samples
// reach both saturation ends.
Image noisy(int32_t w, int32_t h, uint32_t seed) {
    // The standard fixes the output of mt19937 for a given seed, so the level is the same on every
    // platform.
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(static_cast<size_t>(w) * h);
    for (uint8_t& b : v) {
        // About one pixel in ten becomes 0 and one in ten 255, beyond those the random byte itself
        // yields.
        const uint32_t r = rng() % 10;
        b = r == 0 ? 0 : r == 1 ? 255 : static_cast<uint8_t>(rng());
    }
    // The bytes in v are packed without padding, so they are indexed by w; the Image constructor
    // spreads them over its own pitch. It calls the lambda before returning, so holding v by
    // reference is enough.
    return Image(w, h, [&](int32_t x, int32_t y) { return v[static_cast<size_t>(y) * w + x]; });
}

TEST(Filter5x5, DotProductsMatchTheNestedLoops) {
    const Image img = noisy(24, 20, 7);
    // These two pictures put neighbouring pixels at opposite ends of the byte range, where an
    // overflow in an intermediate sum would show.
    const Image checker(9, 9, [](int32_t x, int32_t y) { return (x + y) % 2 == 0 ? 0 : 255; });
    const Image edge(9, 9, [](int32_t x, int32_t) { return x < 4 ? 0 : 255; });
    for (const Image* image : {&img, &checker, &edge}) {
        // No interpolation here, so centres may go up to width - 3, one further than for the
        // warped footprint.
        for (int32_t y = 2; y < image->height - 2; ++y) {
            for (int32_t x = 2; x < image->width - 2; ++x) {
                int16_t v, dx, dy, rv, rdx, rdy;
                filterValueGradient5x5(image->data(), image->pitch, x, y, &v, &dx, &dy);
                // The reference takes the top left pixel of the 5 x 5 window, while
                // filterValueGradient5x5 takes its centre.
                motion_reference::filter(image->data() + (y - 2) * image->pitch + (x - 2), image->pitch, &rv, &rdx,
                                         &rdy);
                ASSERT_EQ(v, rv) << x << "," << y;
                ASSERT_EQ(dx, rdx) << x << "," << y;
                ASSERT_EQ(dy, rdy) << x << "," << y;
            }
        }
    }
}

// The vectorised footprint against 25 separate warps: the same validity and,
// when valid, the same value and derivatives, at every point of a level and
// around it.
TEST(WarpSamplers, FootprintMatchesThePerPointWarp) {
    const Image frame = noisy(64, 48, 11);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // An affine case lists six numbers and the rest of m becomes 0, so m[8] says something about
    // the denominator only when projective is set.
    struct Case {
        const char* name;
        bool projective;
        double m[9];
    };
    // The rotation is about 2 degrees, with cosine 0.9994 and sine 0.0349, zoomed by 1.02. In the
    // sign change case the denominator 0.05 * x - 1.5 is 0 at x = 30, so footprints near there
    // straddle it. The huge entries go beyond the float range.
    const Case cases[] = {
        {"identity", false, {1, 0, 0, 0, 1, 0}},
        {"sub-pixel shift", false, {1, 0, 0.37, 0, 1, -0.61}},
        {"negative shift", false, {1, 0, -3.5, 0, 1, -1.25}},
        {"rotation and zoom", false, {1.02 * 0.9994, -1.02 * 0.0349, 1.7, 1.02 * 0.0349, 1.02 * 0.9994, -0.8}},
        {"shear", false, {1.0, 0.3, -4.0, -0.2, 0.9, 5.0}},
        {"NaN entry", false, {1, 0, nan, 0, 1, 0}},
        {"projective identity", true, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"handheld", true, {1.01, -0.02, 2.3, 0.015, 0.99, -1.4, 2e-4, -3e-4, 1}},
        {"strong perspective", true, {0.8, 0.1, 3.0, -0.05, 1.1, 2.0, 4e-3, 2e-3, 0.9}},
        {"denominator changes sign", true, {1, 0, 0, 0, 1, 0, 0.05, 0, -1.5}},
        {"zero denominator", true, {1, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"huge entries", true, {1e300, 0, 0, 0, 1e300, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        int32_t validCount = 0;
        // Starting 4 pixels outside the level covers footprints that lie partly or wholly off the
        // frame. The samplers use x and y only as coordinates to warp, so such points are legal
        // input.
        for (int32_t y = -4; y < frame.height + 4; ++y) {
            for (int32_t x = -4; x < frame.width + 4; ++x) {
                int16_t v = 0, dx = 0, dy = 0, rv = 0, rdx = 0, rdy = 0;
                const auto sampler = c.projective ? warpFilterProjective : warpFilterAffine;
                const int32_t got = sampler(frame.data(), frame.size(), frame.pitch, x, y, &v, &dx, &dy, c.m);
                const int32_t want = motion_reference::warpFilter(c.projective, frame.data(), frame.size(), frame.pitch,
                                                                  x, y, &rv, &rdx, &rdy, c.m);
                ASSERT_EQ(got, want) << c.name << " at " << x << "," << y;
                // For an invalid sample only the return value has to agree; the outputs aren't
                // compared.
                if (want == 0) continue;
                ++validCount;
                ASSERT_EQ(v, rv) << c.name << " at " << x << "," << y;
                ASSERT_EQ(dx, rdx) << c.name << " at " << x << "," << y;
                ASSERT_EQ(dy, rdy) << c.name << " at " << x << "," << y;
            }
        }
        // Comparing m[2] with itself is false only for NaN. NaN, a zero denominator and the huge
        // entries can give no valid footprint.
        const bool degenerate = c.m[2] != c.m[2] || (c.projective && c.m[8] == 0.0) || c.m[0] > 1e200;
        // Each remaining case has to yield at least one valid point. Otherwise the value
        // comparisons above would pass without having run.
        EXPECT_EQ(validCount > 0, !degenerate) << c.name;
    }
}

TEST(TranslationRow, WholeShiftReadsTheFrameAtTheShiftedPoint) {
    const Image key = textured();
    const Image frame(40, 30, [](int32_t x, int32_t y) { return (x * 9 + y * 4) % 190 + 10; });
    const AlignSampleContext ctx = unitContext(2);
    // Moves (15, 12) to (18, 10), where the plain filter can be applied to the frame for the
    // expected values. Whole shifts need no interpolation, so the results match exactly.
    const double shift[6] = {1, 0, 3.0, 0, 1, -2.0};
    float row[2];
    float residual;
    uint8_t valid = 1;
    buildTranslationRow(&ctx, 15, 12, 0, key.data(), key.pitch, frame.data(), frame.pitch, key.size(), shift, row,
                        &residual, &valid);
    ASSERT_EQ(valid, 1);
    int16_t vK, dxK, dyK, vF, dxF, dyF;
    filterValueGradient5x5(key.data(), key.pitch, 15, 12, &vK, &dxK, &dyK);
    filterValueGradient5x5(frame.data(), frame.pitch, 18, 10, &vF, &dxF, &dyF);
    // The residual is key minus frame. The subtraction happens in int, so two 16-bit values can't
    // overflow it.
    EXPECT_EQ(residual, -static_cast<float>(vF - vK));
    EXPECT_EQ(row[0], 0.5f * static_cast<float>(dxK + dxF));
    EXPECT_EQ(row[1], 0.5f * static_cast<float>(dyK + dyF));
}

// Regression: negative shifts took their whole part by truncation, so the
// weights extrapolated (and the byte kept only the low bits of the sum), and
// the footprint was not tested, so samples near the border read outside the
// frame.
TEST(TranslationRow, NegativeShiftInterpolatesAndIsTestedAgainstTheBorder) {
    const Image key = textured();
    const Image frame(40, 30, [](int32_t x, int32_t) { return x % 2 == 0 ? 0 : 250; });
    const AlignSampleContext ctx = unitContext(2);
    // The window sample at x = 15 falls at 14.5, halfway between 0 and 250. Cutting the shift to 0
    // would leave a fraction of -0.5 and give 1.5 * 250 = 375, which a byte stores as 119.
    const double half[6] = {1, 0, -0.5, 0, 1, 0};
    float row[2];
    float residual;
    uint8_t valid = 1;
    buildTranslationRow(&ctx, 15, 12, 0, key.data(), key.pitch, frame.data(), frame.pitch, key.size(), half, row,
                        &residual, &valid);
    ASSERT_EQ(valid, 1);
    int16_t vK, dxK, dyK;
    filterValueGradient5x5(key.data(), key.pitch, 15, 12, &vK, &dxK, &dyK);
    EXPECT_EQ(residual, -static_cast<float>(128 * 125 - vK));  // every sample is the mean 125

    const double left[6] = {1, 0, -2.25, 0, 1, 0};  // x = 4: footprint from 4 - 2 - 2.25 < 0
    valid = 1;
    buildTranslationRow(&ctx, 4, 12, 0, key.data(), key.pitch, frame.data(), frame.pitch, key.size(), left, row,
                        &residual, &valid);
    EXPECT_EQ(valid, 0);
    const double right[6] = {1, 0, 0.5, 0, 1, 0};  // x = 36: reaches 38.5 > w - 2
    // The call above left valid at 0 and a builder doesn't set it back to 1, so it has to be reset
    // before each check.
    valid = 1;
    buildTranslationRow(&ctx, 36, 12, 0, key.data(), key.pitch, frame.data(), frame.pitch, key.size(), right, row,
                        &residual, &valid);
    EXPECT_EQ(valid, 0);
    const double up[6] = {1, 0, 0, 0, 1, -1.0};  // y = 3: top row at 0 exactly, still inside
    valid = 1;
    buildTranslationRow(&ctx, 15, 3, 0, key.data(), key.pitch, frame.data(), frame.pitch, key.size(), up, row,
                        &residual, &valid);
    EXPECT_EQ(valid, 1);
}

TEST(NearestPixel, TruncatesTowardZeroAndTestsTheFrame) {
    const Image img = textured(10, 10);
    uint8_t out = 0;
    // Position -0.5 truncates to column 0 and is accepted, while -1.0 below is the first position
    // rejected. This differs from the footprint samplers, which refuse anything below 0.
    const double back[6] = {1, 0, -0.5, 0, 1, 0};
    ASSERT_EQ(warpPixelAffine(img.data(), img.pitch, img.size(), 0, 3, &out, back), 1);
    EXPECT_EQ(out, img.pixels[3 * img.pitch + 0]);
    const double far[6] = {1, 0, -1.0, 0, 1, 0};
    EXPECT_EQ(warpPixelAffine(img.data(), img.pitch, img.size(), 0, 3, &out, far), 0);
    // Comparisons with NaN are false, so a test that only rejects values below or above the limits
    // would let this one through.
    const double nan[9] = {1, 0, NAN, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(warpPixelProjective(img.data(), img.pitch, img.size(), 2, 3, &out, nan), 0);
}

TEST(PhotometricStats, FlatKeyHasScaleOneAndAMissingFrameMeanZero) {
    const Image flat(20, 20, [](int32_t, int32_t) { return 77; });
    const Image ramp(20, 20, [](int32_t x, int32_t) { return x * 10; });
    float km, ks, fm, fs;
    measurePhotometricStats(flat.data(), flat.pitch, &km, &ks, ramp.data(), ramp.pitch, &fm, &fs, flat.size(), 1, 0, 20,
                            0, 20, kAlignAffine, kIdentityAffine, kIdentityProjective);
    EXPECT_FLOAT_EQ(km, 77.0f);
    // The deviation of a flat key is 0; reporting 1 instead keeps a later division by the scale
    // defined.
    EXPECT_EQ(ks, 1.0f);
    EXPECT_NEAR(fm, 95.0f, 1e-3f);
    // Twenty columns from 0 to 190 in steps of 10 have mean 95 and variance 100 * (400 - 1) / 12 =
    // 3325.
    EXPECT_NEAR(fs, std::sqrt(3325.0f), 0.05f);
    // A shift of 100 takes all samples off the 20 pixel wide frame. With nothing to average, the
    // frame statistics fall back to mean 0 and scale 1.
    const double away[6] = {1, 0, 100, 0, 1, 0};
    measurePhotometricStats(flat.data(), flat.pitch, &km, &ks, ramp.data(), ramp.pitch, &fm, &fs, flat.size(), 2, 0, 20,
                            0, 20, kAlignAffine, away, kIdentityProjective);
    EXPECT_EQ(fm, 0.0f);
    EXPECT_EQ(fs, 1.0f);
    const int32_t xs[2] = {1, 3};
    const int32_t ys[2] = {0, 0};
    measurePhotometricStatsAtPoints(ramp.data(), ramp.pitch, &km, &ks, ramp.data(), ramp.pitch, &fm, &fs, ramp.size(),
                                    2, xs, ys, kAlignHomography, kIdentityAffine, kIdentityProjective);
    EXPECT_FLOAT_EQ(km, 20.0f);
    // The points read 10 and 30, each 10 away from the mean of 20. The variance divides by the
    // count; dividing by the count less one would give 14.1.
    EXPECT_FLOAT_EQ(ks, 10.0f);
    EXPECT_FLOAT_EQ(fm, 20.0f);
}

}  // namespace
