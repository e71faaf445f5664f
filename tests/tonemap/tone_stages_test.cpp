// Set-up of the statistics image, the global tone-map statistics and the noise
// normaliser.
#include <gtest/gtest.h>

#include <cstring>

#include "fusion/stage_args.h"
#include "stage_print_capture.h"
#include "gk/gk_runtime.h"
#include "tonemap/global_tone_map.h"
#include "tonemap/image_statistics.h"
#include "tonemap/spatial_bilateral_filter.h"

namespace {

template <typename T>
T at(const Halide::Buffer<T>& b, int x, int y) {
    return *reinterpret_cast<const T*>(static_cast<const uint8_t*>(b.memory->hostPtr) + size_t(y) * size_t(b.pitch) +
                                       size_t(x) * size_t(b.step) * sizeof(T));
}

TEST(ImageStatistics, LevelScaledSize) {
    const struct {
        int level, x, size;
    } cases[] = {{2, 4032, 253}, {2, 3024, 190}, {2, 4096, 257}, {2, 3072, 193}, {1, 4096, 513}, {3, 4096, 129}};
    for (const auto& c : cases) EXPECT_EQ(levelScaledSize(c.level, c.x), c.size) << c.level << " " << c.x;
}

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

TEST(GlobalToneMapDeathTest, StatisticsWithoutTheirKernelFailLoudly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            GlobalToneMap gtm;
            gtm.setup(20, 10);
            GlobalToneMapStats stats;
            gtm.compute(stage::makeBuffer<short>("stats", 20, 10, true), stats);
        },
        ::testing::ExitedWithCode(GK_KERNEL_NOT_IMPLEMENTED & 0xFF), "GK-ERROR: code -11");
}

TEST(SpatialBilateralFilter, GainPatternFollowsTheBayerPhase) {
    SpatialBilateralFilter filter;
    const struct {
        float gains[4];
    } cases[] = {{{2.0f, 1.5f, 1.8f, 2.0f}}, {{1.0f, 1.0f, 1.0f, 1.0f}}};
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
    const float expected[10] = {1.0f, 1.0f, 1.0f, 0.8f, 0.1f, 1.8f, 0.1f, 0.5f, 0.0f, 1.0f};
    EXPECT_EQ(std::memcmp(&p, expected, sizeof expected), 0);
    EXPECT_EQ(filter.gainPattern.width, 8);
    EXPECT_EQ(filter.gainPattern.height, 8);
    EXPECT_NE(filter.gainPattern.memory->hostPtr, nullptr);
    EXPECT_EQ(filter.threadSpace, nullptr);
}

TEST(ImageStatisticsDeathTest, RunWithoutItsKernelFailsLoudly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ImageStatisticsStage stats;
            auto frame = stage::makeBuffer<short>("frame", 64, 64, true);
            auto out = stage::makeBuffer<short>("stats", levelScaledSize(2, 64), levelScaledSize(2, 64), true);
            stats.realize(frame, out);
        },
        ::testing::ExitedWithCode(GK_KERNEL_NOT_IMPLEMENTED & 0xFF), "GK-ERROR: code -11");
}

}  // namespace
