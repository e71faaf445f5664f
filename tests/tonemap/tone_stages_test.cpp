// Set-up of the statistics image, the global tone-map statistics and the noise
// normaliser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "fusion/stage_args.h"
#include "stage_print_capture.h"
#include "gk/gk_runtime.h"
#include "tonemap/global_tone_map.h"
#include "tonemap/image_statistics.h"
#include "tonemap/spatial_bilateral_filter.h"

namespace {

// Tests the tone-mapping stages by recomputing their results with plain loops and comparing them
// sample by sample. Image sizes such as 253 x 190 recur because a 4032 x 3024 frame reduces to
// that at level 2, and the same size then goes into the global tone map. There, setup() must
// precede a compute() that does real work, since it sizes the padded image, the histogram and the
// tile sums that the tests read through host pointers. The bilateral filter is covered only as far
// as its defaults and its gain pattern.
template <typename T>
T at(const Halide::Buffer<T>& b, int x, int y) {
    // The pitch counts bytes while the step counts elements, so only the x term is multiplied by
    // sizeof(T). Nothing is bounds-checked here; callers keep x and y inside the buffer.
    return *reinterpret_cast<const T*>(static_cast<const uint8_t*>(b.memory->hostPtr) + size_t(y) * size_t(b.pitch) +
                                       size_t(x) * size_t(b.step) * sizeof(T));
}

TEST(ImageStatistics, LevelScaledSize) {
    // Each expected size is x / 2^(level + 2) + 1: 4032 at level 2 gives 4032 / 16 = 252, plus one
    // is 253. The division comes out whole in every row, so these cases do not pin down how a
    // remainder is treated.
    const struct {
        int level, x, size;
    } cases[] = {{2, 4032, 253}, {2, 3024, 190}, {2, 4096, 257}, {2, 3072, 193}, {1, 4096, 513}, {3, 4096, 129}};
    for (const auto& c : cases) EXPECT_EQ(levelScaledSize(c.level, c.x), c.size) << c.level << " " << c.x;
}

// The gains must arrive in two places, the stage's own array and the host-visible buffer, in the
// same channel order. Exact comparison is right because the values are copied, not computed.
TEST(ImageStatistics, GainsReachTheKernelBuffer) {
    ImageStatisticsStage stats;
    EXPECT_EQ(stats.level, 2);
    const float gains[4] = {1.5f, 2.0f, 0.5f, 1.25f};
    stats.setGains(gains);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(stats.channelGains[c], gains[c]);
        EXPECT_EQ(static_cast<const float*>(stats.gainBuffer.memory->hostPtr)[c], gains[c]);
    }
}

// Width is rounded up to a multiple of 32 and height to a multiple of 192, the tile size. For 257
// x 193 that gives 288 x 384, so 9 x 2 = 18 tiles, and 110592 - 49601 = 60991 padding samples. The
// 32 x 192 row shows that an exact fit gains no extra tile.
TEST(GlobalToneMap, SetupPadsToWholeTiles) {
    const struct {
        uint32_t w, h;
        int paddedW, paddedH, tiles, pad;
    } cases[] = {{253, 190, 256, 192, 8, 1082}, {257, 193, 288, 384, 18, 60991}, {32, 192, 32, 192, 1, 0}};
    for (const auto& c : cases) {
        GlobalToneMap gtm;
        gtm.setup(c.w, c.h);
        EXPECT_EQ(gtm.paddedWidth, c.paddedW);
        EXPECT_EQ(gtm.paddedHeight, c.paddedH);
        EXPECT_EQ(gtm.paddedStats.width, c.paddedW);
        EXPECT_EQ(gtm.paddedStats.height, c.paddedH);
        EXPECT_EQ(gtm.tileCount, c.tiles);
        EXPECT_EQ(gtm.tileLogSums.width, c.tiles);
        EXPECT_EQ(gtm.paddedArea - gtm.statsArea, c.pad);
        EXPECT_EQ(gtm.lumaHistogram.width, GlobalToneMap::kBins);
        EXPECT_NE(gtm.groupSpace, nullptr);
        EXPECT_EQ(gtm.histogramArgs.size(), 3u);
        // ASSERT rather than EXPECT, so that a buffer left unzeroed stops at its first bad element
        // instead of reporting thousands.
        for (int i = 0; i < GlobalToneMap::kBins; ++i) ASSERT_EQ(gtm.histogramHost[i], 0u);
        for (int y = 0; y < c.paddedH; ++y)
            for (int x = 0; x < c.paddedW; ++x) ASSERT_EQ(at(gtm.paddedStats, x, y), 0);
    }
}

TEST(GlobalToneMap, BypassWritesTheNeutralStatisticsAndRunsNothing) {
    GlobalToneMap gtm;
    GlobalToneMapParams p;
    p.mBypassGtmCtrl = 1;
    gtm.setParams(p);
    // Not even set up: the bypass touches no buffer.
    GlobalToneMapStats stats{5, 6, 7, 8, 9, 0.25f, 0.5f};
    // An empty image is enough, as the bypass has to return before it looks at its input. It
    // overwrites both averages, sigma and scale, while the range, yMin and yMax must keep the
    // values the caller put in.
    gtm.compute(Halide::Buffer<short>(), stats);
    EXPECT_EQ(stats.avgLogLum0, 0.0f);
    EXPECT_EQ(stats.avgLogLum1, 0.0f);
    EXPECT_EQ(stats.sigma, 1.0f);
    EXPECT_EQ(stats.scale, 1.0f);
    EXPECT_EQ(stats.dynamicRange, 7.0f);
    EXPECT_EQ(stats.yMin, 0.25f);
    EXPECT_EQ(stats.yMax, 0.5f);
}

TEST(GlobalToneMap, StatisticsPrintAtTraceOnly) {
    GlobalToneMap gtm;
    // The aggregate lists sigma before scale, but the printed text has the scale factor first, so
    // the fourth and fifth values swap places in the expected output. Trailing zeros are dropped:
    // 0.690 prints as 0.69.
    const GlobalToneMapStats stats{-2.5f, -3.0f, 1024.0f, 3.46574f, 0.690f, 0.0009768f, 1.00024f};
    EXPECT_EQ(printedWithLevel(LOG_TRACE, [&] { gtm.print(stats); }),
              "------Tonemap Parameters------\n"
              "average log luminance0: -2.5\n"
              "average log luminance1: -3\n"
              "dynamic range         : 1024\n"
              "scale factor          : 0.69\n"
              "sigma                 : 3.46574\n"
              "YMin                 : 0.0009768\n"
              "YMax                 : 1.00024\n\n");
    EXPECT_EQ(printedWithLevel(LOG_PROFILE, [&] { gtm.print(stats); }), "");
}

// compute_stat_y against the plain mean of each white-balanced window: block
// centres on multiples of B = 2^(level + 2), windows cut to the frame.
TEST(ImageStatistics, MeanOfEachWindowAgainstAPlainComputation) {
    ImageStatisticsStage stats;
    // Indexed by (y & 1) * 2 + (x & 1) in frame coordinates, so sample (1, 0) is scaled by 2.0 and
    // (0, 1) by 1.5. Four different gains make a swapped row or column show up.
    const float gains[4] = {1.25f, 2.0f, 1.5f, 1.0f};
    stats.setGains(gains);
    const struct {
        int w, h, level;
    } cases[] = {{64, 48, 2}, {70, 38, 1}, {100, 66, 3}};
    for (const auto& c : cases) {
        stats.level = c.level;
        auto frame = stage::makeBuffer<short>("frame", c.w, c.h, true);
        // The pattern runs from -500 to at most 29499, so negative samples enter the sums too.
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) frame.at(x, y) = short((x * 977 + y * 331 + x * y * 7) % 30000 - 500);
        const int sw = levelScaledSize(c.level, c.w), sh = levelScaledSize(c.level, c.h);
        auto out = stage::makeBuffer<short>("statsImage", sw, sh, true);
        stats.realize(frame, out);
        const int B = 4 << c.level;
        for (int j = 0; j < sh; ++j)
            for (int i = 0; i < sw; ++i) {
                double sum = 0;
                int n = 0;
                // With B = 16, column 0 covers x from 0 to 7 and column 1 covers 8 to 23. The
                // first window is cut by max() and the last by min(), and the mean divides by the
                // samples really inside.
                for (int y = std::max(j * B - B / 2, 0); y < std::min(j * B + B / 2, c.h); ++y)
                    for (int x = std::max(i * B - B / 2, 0); x < std::min(i * B + B / 2, c.w); ++x, ++n)
                        sum += frame.at(x, y) * gains[(y & 1) * 2 + (x & 1)];
                // Guards the division below and checks the image size as well: in a 64-wide frame
                // with B = 16, a column 5 would start at 72 and hold no samples.
                ASSERT_GT(n, 0);
                const double mean = std::clamp(sum / n, 0.0, 32767.0);
                // The stage stores whole numbers, so rounding alone accounts for up to 0.5; the
                // remaining 0.01 leaves room for float arithmetic.
                EXPECT_NEAR(out.at(i, j), mean, 0.51) << c.w << "x" << c.h << " at " << i << "," << j;
            }
    }
    // A smaller frame into the same statistics image: the thread space follows
    // the frame, the image keeps its size and only its covered part changes.
    auto out = stage::makeBuffer<short>("statsImage", 5, 4, true);
    // A flat frame of 1234 cannot average to -1, so an element still at -1 was not written.
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 5; ++i) out.at(i, j) = -1;
    // The loop above left the level at 3 and its own gains in place. Both are reset so that B is
    // 16 and the mean is exactly 1234.
    stats.level = 2;
    const float ones[4] = {1, 1, 1, 1};
    stats.setGains(ones);
    auto flat = stage::makeBuffer<short>("frame", 20, 20, true);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) flat.at(x, y) = 1234;
    stats.realize(flat, out);
    // In a 20-wide frame, column 1 covers 8 to 19 after the cut, while column 2 would start at 24,
    // outside the frame. Hence (1, 1) is written and (2, 0) and (0, 2) are not.
    EXPECT_EQ(out.at(0, 0), 1234);
    EXPECT_EQ(out.at(1, 1), 1234);
    EXPECT_EQ(out.at(2, 0), -1);
    EXPECT_EQ(out.at(0, 2), -1);
}

// The bin of a statistics value, as the histogram kernel documents it.
int binOf(int v) { return std::max(1, (std::clamp(v, 0, 32767) * 4095 + 16383) / 32767); }

// Fills the image from f(x, y). The result is narrowed to short, so f has to stay within that
// range.
Halide::Buffer<short> statsImageOf(int w, int h, const std::function<int(int, int)>& f) {
    auto b = stage::makeBuffer<short>("statsImage", w, h, true);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) b.at(x, y) = short(f(x, y));
    return b;
}

// The histogram and tile sums against a plain count, run twice (each run
// counts its own samples only), with pad areas smaller and larger than the image.
TEST(GlobalToneMap, HistogramAndTileSumsAgainstAPlainCount) {
    const struct {
        int w, h;
    } sizes[] = {{253, 190}, {257, 193}, {32, 192}};
    for (const auto& sz : sizes) {
        GlobalToneMap gtm;
        gtm.setup(uint32_t(sz.w), uint32_t(sz.h));
        const auto img = statsImageOf(sz.w, sz.h, [](int x, int y) {
            const int v = (x * 131 + y * 71 + (x * y) % 97) % 33000 - 100;  // 0, negatives and the top included
            // Before this cap v can reach 32899, which would wrap to a negative short and lose the
            // bright end of the test image.
            return std::min(v, 32767);
        });
        // Bin 0 stays empty, because binOf returns at least 1 even for black; 32767 lands in bin
        // 4095.
        std::vector<uint32_t> expected(4096, 0);
        // Summed in float, in the same row-by-row order within a tile, because the comparison
        // below is exact. Reordering the loops or summing in double changes the rounding and
        // breaks it.
        std::vector<float> tiles(size_t(gtm.tileCount), 0.0f);
        double logSum = 0.0;
        const int gx = gtm.paddedWidth / 32;
        for (int ty = 0; ty < gtm.paddedHeight / 192; ++ty)
            for (int tx = 0; tx < gx; ++tx)
                for (int y = ty * 192; y < ty * 192 + 192; ++y)
                    for (int x = tx * 32; x < tx * 32 + 32; ++x) {
                        // Padding counts as black in the tile sums but is left out of the
                        // histogram and of logSum. The small constant inside the logarithm keeps
                        // black finite, at about -15.94.
                        const int v = x < sz.w && y < sz.h ? std::max<int>(img.at(x, y), 0) : 0;
                        tiles[size_t(ty * gx + tx)] += std::log(float(v) * (1.0f / 32767.0f) + 1.19209e-7f);
                        if (x < sz.w && y < sz.h) {
                            ++expected[size_t(binOf(v))];
                            logSum += std::log(v / 32767.0 + 1.19209e-7);
                        }
                    }
        for (int run = 0; run < 2; ++run) {
            GlobalToneMapStats stats;
            gtm.compute(img, stats);
            for (int b = 0; b < 4096; ++b) ASSERT_EQ(gtm.histogramHost[b], expected[size_t(b)]) << "bin " << b;
            for (int t = 0; t < gtm.tileCount; ++t) ASSERT_EQ(gtm.tileSumsHost[t], tiles[size_t(t)]) << "tile " << t;
            // The average must cover real samples only. For 253 x 190, leaving the 1082 padding
            // samples in would shift it by 1082 * 15.94 / 48070, about 0.36, far beyond the
            // tolerance.
            EXPECT_NEAR(stats.avgLogLum0, logSum / (sz.w * sz.h), 2e-3) << sz.w << "x" << sz.h;
        }
    }
}

// The statistics of known images: clip bins, floors by frame count, the range
// and what follows from it, and tunings that would divide by zero.
TEST(GlobalToneMap, StatisticsOfKnownImages) {
    // The limits are expressed as bin / 4095. In the rows that check yMin the floor times the
    // frame count is 32: 4 for 8 frames, 2 for 16 and 16 for 2.
    const float inv4095 = 1.0f / 4095.0f;
    // An expected value of -1 means it is not checked in that row. With a floor of 4, black and
    // white gives 4095 / 4 = 1023.75; a floor of 2 would give 2047.5 and is capped at 1024. In the
    // dark row yMax lies below yMin, which is why the range needs its lower limit of 33 / 32.
    const struct {
        const char* name;
        int frames;
        float target, fallOff;
        std::function<int(int, int)> value;
        float yMin, yMax, dynamicRange, scale, sigma;
    } cases[] = {
        // All dark: low 0 and the floor of 8 frames; high 0; the range is held above 1.
        {"dark", 8, 120.0f, 2.0f, [](int, int) { return 0; }, 4 * inv4095, 1 * inv4095, 33.0f / 32.0f, 1.0f,
         std::log(33.0f / 32.0f) / 2.0f},
        // Half black, half white: the range from the floor to 1; with 16
        // frames the floor is 2 and the range caps at 1024.
        {"black and white", 8, 120.0f, 2.0f, [](int x, int) { return x < 126 ? 0 : 32767; }, 4 * inv4095, 1.0f,
         1023.75f, -1.0f, -1.0f},
        {"black and white, 16 frames", 16, 120.0f, 2.0f, [](int x, int) { return x < 126 ? 0 : 32767; },
         2 * inv4095, 1.0f, 1024.0f, std::log(120.0f) / std::log(1024.0f), std::log(1024.0f) / 2.0f},
        {"spread, 2 frames", 2, 120.0f, 2.0f, [](int x, int y) { return (x + y * 253) * 32767 / (253 * 190 - 1); },
         16 * inv4095, -1.0f, -1.0f, -1.0f, -1.0f},
        // A target range of 0 or below asks for no compression; a fall-off of
        // 0 makes the ramps steps.
        {"target 0", 8, 0.0f, 2.0f, [](int x, int) { return x * 100; }, -1.0f, -1.0f, -1.0f, 0.0f, -1.0f},
        {"target -5", 8, -5.0f, 0.0f, [](int x, int) { return x * 100; }, -1.0f, -1.0f, -1.0f, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        GlobalToneMap gtm;
        GlobalToneMapParams p;
        p.mNumFrames = c.frames;
        p.mDRangeTarget = c.target;
        p.mFallOffAdjust = c.fallOff;
        gtm.setParams(p);
        gtm.setup(253, 190);
        GlobalToneMapStats s;
        gtm.compute(statsImageOf(253, 190, c.value), s);
        // Catches an infinity or NaN in each statistic, including those the row itself does not
        // check.
        for (float v : {s.avgLogLum0, s.avgLogLum1, s.dynamicRange, s.sigma, s.scale, s.yMin, s.yMax})
            EXPECT_TRUE(std::isfinite(v)) << c.name;
        // The range has to stay strictly above 1, since its logarithm is a divisor in the scale:
        // log(120) / log(1024) in the 16-frame row.
        EXPECT_GT(s.dynamicRange, 1.0f) << c.name;
        if (c.yMin >= 0) {
            EXPECT_FLOAT_EQ(s.yMin, c.yMin) << c.name;
        }
        if (c.yMax >= 0) {
            EXPECT_FLOAT_EQ(s.yMax, c.yMax) << c.name;
        }
        if (c.dynamicRange >= 0) {
            EXPECT_FLOAT_EQ(s.dynamicRange, c.dynamicRange) << c.name;
        }
        if (c.scale >= 0) {
            EXPECT_FLOAT_EQ(s.scale, c.scale) << c.name;
        }
        if (c.sigma >= 0) {
            EXPECT_FLOAT_EQ(s.sigma, c.sigma) << c.name;
        }
        // The logarithm of the geometric mean of the two limits. For the dark row it is log(2 /
        // 4095), about -7.62.
        EXPECT_FLOAT_EQ(s.avgLogLum1, 0.5f * std::log(s.yMax * s.yMin)) << c.name;
    }
}

TEST(SpatialBilateralFilter, GainPatternFollowsTheBayerPhase) {
    SpatialBilateralFilter filter;
    const struct {
        float gains[4];
    } cases[] = {{{2.0f, 1.5f, 1.8f, 2.0f}}, {{1.0f, 1.0f, 1.0f, 1.0f}}};
    // The uniform gains come second, so the pass also shows that setGains replaces the earlier
    // pattern: element (1, 0) goes from 1.5 to 1.0.
    for (const auto& c : cases) {
        std::memcpy(filter.channelGains, c.gains, sizeof c.gains);
        EXPECT_EQ(filter.setGains(filter.gainPattern), 0);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) EXPECT_EQ(at(filter.gainPattern, x, y), c.gains[(y % 2) * 2 + x % 2]);
    }
    // Rows 0, 2, ... read Gr R Gr R; rows 1, 3, ... B Gb B Gb.
    EXPECT_EQ(at(filter.gainPattern, 1, 0), 1.0f);
}

TEST(SpatialBilateralFilter, Defaults) {
    SpatialBilateralFilter filter;
    const BilateralFilterParams& p = filter.params;
    // Compared as raw bytes, so the parameters must begin with these ten floats in this order.
    // Inserting or moving a field among them breaks the test even if its default is unchanged.
    const float expected[10] = {1.0f, 1.0f, 1.0f, 0.8f, 0.1f, 1.8f, 0.1f, 0.5f, 0.0f, 1.0f};
    EXPECT_EQ(std::memcmp(&p, expected, sizeof expected), 0);
    EXPECT_EQ(filter.gainPattern.width, 8);
    EXPECT_EQ(filter.gainPattern.height, 8);
    EXPECT_NE(filter.gainPattern.memory->hostPtr, nullptr);
    // The gain pattern exists from construction on, whereas the thread space is still null at that
    // point.
    EXPECT_EQ(filter.threadSpace, nullptr);
}


}  // namespace
