// The bridge: the model table and what it writes into a frame's result.
#include "motion/align_bridge.h"

#include <gtest/gtest.h>

#include "synthetic_pyramid.h"

namespace {

TEST(MotionModelMap, EntriesAndUnknownModels) {
    EXPECT_EQ(lookupMotionModel(0), (std::pair<int32_t, int32_t>{kAlignTranslation, 2}));
    EXPECT_EQ(lookupMotionModel(1), (std::pair<int32_t, int32_t>{kAlignEuclidean, 1}));
    EXPECT_EQ(lookupMotionModel(2), (std::pair<int32_t, int32_t>{kAlignAffine, 0}));
    EXPECT_EQ(lookupMotionModel(3), (std::pair<int32_t, int32_t>{kAlignHomography, 3}));
    // Regression: an unknown model used to be inserted into the shared table,
    // a write that concurrent lookups could race with.
    EXPECT_EQ(lookupMotionModel(7), (std::pair<int32_t, int32_t>{kAlignAffine, 0}));
    EXPECT_EQ(lookupMotionModel(0xFFFFFFFFu), (std::pair<int32_t, int32_t>{kAlignAffine, 0}));
    EXPECT_EQ(gMotionModelMap.size(), 4u);
}

class AlignBridge : public ::testing::Test {
protected:
    AlignBridge() {
        const motion_test::Texture texture(13);
        key = motion_test::renderPyramid(texture, 256, 192, 3, [](double x, double y, double* kx, double* ky) {
            *kx = x;
            *ky = y;
        });
        const double h[9] = {1, 0, 2.5, 0, 1, -1.75, 0, 0, 1};
        frame = motion_test::renderWarped(texture, 256, 192, 3, h);
    }
    motion_test::Pyramid key, frame;
};

TEST_F(AlignBridge, TranslationModelWritesAPureShift) {
    MotionResult result;
    alignGlobalMotion(kMotionTranslation, 3, motion_test::views(key), motion_test::views(frame), result);
    EXPECT_FALSE(result.failed);
    EXPECT_EQ(result.h[0], 1.0f);
    EXPECT_EQ(result.h[1], 0.0f);
    EXPECT_EQ(result.h[3], 0.0f);
    EXPECT_EQ(result.h[4], 1.0f);
    EXPECT_NEAR(result.h[2], 2.5f, 0.05f);
    EXPECT_NEAR(result.h[5], -1.75f, 0.05f);
    EXPECT_EQ(result.h[6], 0.0f);
    EXPECT_EQ(result.h[7], 0.0f);
    EXPECT_EQ(result.h[8], 1.0f);
}

TEST_F(AlignBridge, PyramidsShorterThanTheLevelCountFail) {
    MotionResult result;
    auto shortFrame = motion_test::views(frame);
    shortFrame.pop_back();
    alignGlobalMotion(kMotionAffine, 3, motion_test::views(key), shortFrame, result);
    EXPECT_TRUE(result.failed);
}

TEST_F(AlignBridge, LevelCountOutsideTheAlignersRangeFails) {
    MotionResult result;
    alignGlobalMotion(kMotionAffine, 0, motion_test::views(key), motion_test::views(frame), result);
    EXPECT_TRUE(result.failed);
    EXPECT_EQ(result.h[0], 1.0f);  // A as set up: the identity
    MotionResult homography;
    alignGlobalMotion(kMotionHomography, 0, motion_test::views(key), motion_test::views(frame), homography);
    EXPECT_TRUE(homography.failed);
    EXPECT_EQ(homography.h[8], 0.0f);  // B as set up: zeros (the estimator replaces it by the identity)
}

}  // namespace
