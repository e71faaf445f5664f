// The coarse-to-fine driver: parameter checks, level budgets, carrying the
// transform between levels, the centre scaling and the sample pre-search.
#include "motion/align_pyramids.h"

#include <gtest/gtest.h>

#include <vector>

#include "synthetic_pyramid.h"

namespace {

// Tests three layers of the aligner: alignPyramids with its parameter checks and level handling,
// centerScaleModel, and presearchAlignment, which picks sample points. The driver tests share a
// fixture whose params a test edits before calling align(), and whose A and B receive the result.
// The pre-search tests use a flat image, so the chosen points depend only on the grid, the value
// range and the wanted count.
constexpr int32_t kLevels = 3;

// The frame is the key shifted by (3, -2). The level pointers refer into the pixel storage of key
// and frame, so those must not be resized or replaced after construction.
class AlignPyramidsTest : public ::testing::Test {
 protected:
  AlignPyramidsTest() {
    const motion_test::Texture texture(5);
    key = motion_test::renderPyramid(texture, 256, 192, kLevels, [](double x, double y, double* kx, double* ky) {
      *kx = x;
      *ky = y;
    });
    const double h[9] = {1, 0, 3.0, 0, 1, -2.0, 0, 0, 1};
    frame = motion_test::renderWarped(texture, 256, 192, kLevels, h);
    for (int l = 0; l < kLevels; ++l) {
      keyLevels[l] = key[l].pixels.data();
      frameLevels[l] = frame[l].pixels.data();
      keyPitches[l] = key[l].pitch;
      framePitches[l] = frame[l].pitch;
      sizes[l] = {key[l].width, key[l].height};
    }
    // Only the two level counts are set; the other fields keep the defaults of AlignParams.
    params.levelCount = kLevels;
    params.levelsToProcess = kLevels;
  }

  int32_t align(AlignModel model = kAlignAffine) {
    return alignPyramids(model, keyLevels, keyPitches, frameLevels, framePitches, sizes, &params, 1, 0.0f, 0, A, B);
  }

  motion_test::Pyramid key, frame;
  const uint8_t* keyLevels[kLevels];
  const uint8_t* frameLevels[kLevels];
  int32_t keyPitches[kLevels];
  int32_t framePitches[kLevels];
  SpxSize sizes[kLevels];
  AlignParams params;
  // The nines are neither an identity nor a plausible result, so a test can tell whether the call
  // wrote to A.
  double A[3][3] = {{9, 9, 9}, {9, 9, 9}, {0, 0, 1}};
  double B[3][3] = {};
};

TEST_F(AlignPyramidsTest, ParametersOutsideTheirRangesFailBeforeAnyStep) {
  struct Bad {
    int32_t levelCount, levelsToProcess, samplesWanted, initMethod;
  };
  // Limits are probed just outside: 399 and 1201 samples, start methods -1 and 3. The last row
  // asks for three levels out of two. The first claims 17 levels while the arrays hold three, so
  // it must be refused before they are read.
  for (const Bad& bad : {Bad{17, 3, 800, 0}, Bad{0, 3, 800, 0}, Bad{3, 0, 800, 0}, Bad{3, 3, 399, 0},
                         Bad{3, 3, 1201, 0}, Bad{3, 3, 800, 3}, Bad{3, 3, 800, -1}, Bad{2, 3, 800, 0}}) {
    params.levelCount = bad.levelCount;
    params.levelsToProcess = bad.levelsToProcess;
    params.samplesWanted = bad.samplesWanted;
    params.initMethod = bad.initMethod;
    EXPECT_EQ(align(), 1) << bad.levelCount << " " << bad.levelsToProcess << " " << bad.samplesWanted << " "
                          << bad.initMethod;
    EXPECT_EQ(A[0][0], 9.0);  // nothing aligned
  }
}

TEST_F(AlignPyramidsTest, ZeroBudgetsLeaveTheIdentity) {
  // With no iterations allowed, the result is the starting transform. A has to change from its
  // nines to the identity, and B is set too although the model is affine.
  params.iterationsFinest = 0;
  params.iterationsCoarse = 0;
  ASSERT_EQ(align(), 0);
  EXPECT_EQ(A[0][0], 1.0);
  EXPECT_EQ(A[0][2], 0.0);
  EXPECT_EQ(A[1][2], 0.0);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_EQ(B[i][j], i == j ? 1.0 : 0.0);
  }
}

TEST_F(AlignPyramidsTest, TransformFoundAtLevelOneIsCarriedToLevelZero) {
  double A1[2][3];
  double B1[3][3];
  // Level 1 has half the resolution, so the focal length is halved with it. This direct call has
  // to match what the driver does at level 1, because the comparisons below are exact.
  const float focal[2] = {kAlignDefaultFocal * 0.5f, kAlignDefaultFocal * 0.5f};
  ASSERT_EQ(alignLevel(kAlignHomography, keyLevels[1], keyPitches[1], frameLevels[1], framePitches[1], sizes[1], 3,
                       800, 1, 0.0f, 0, 0, focal, 5, A1, B1),
            0);
  EXPECT_NEAR(B1[0][2], 1.5, 0.05);
  params.levelsToProcess = 2;
  // No iterations at level 0, so B ends as the level 1 result rescaled and nothing more.
  params.iterationsFinest = 0;
  ASSERT_EQ(align(kAlignHomography), 0);
  // Coordinates double from level 1 to level 0: shifts are multiplied by 2, the perspective terms
  // by 0.5, and the linear part stays. Powers of two scale a double exactly, so equality can be
  // asked for.
  EXPECT_EQ(B[0][2], 2.0 * B1[0][2]);
  EXPECT_EQ(B[1][2], 2.0 * B1[1][2]);
  EXPECT_EQ(B[2][0], 0.5 * B1[2][0]);
  EXPECT_EQ(B[2][1], 0.5 * B1[2][1]);
  EXPECT_EQ(B[0][0], B1[0][0]);
}

TEST_F(AlignPyramidsTest, OnlyLevelZeroWhenOneLevelIsProcessed) {
  params.levelsToProcess = 1;
  ASSERT_EQ(align(kAlignTranslation), 0);
  EXPECT_NEAR(A[0][2], 3.0, 0.05);
  EXPECT_NEAR(A[1][2], -2.0, 0.05);
}

TEST(CenterScaleModel, IdentityStaysAndAZoomMovesAboutTheCentre) {
  double H[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  centerScaleModel(H, {37, 11});
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_EQ(H[i][j], i == j ? 1.0 : 0.0);
  }
  double Z[3][3] = {{2, 0, 0}, {0, 2, 0}, {0, 0, 1}};
  centerScaleModel(Z, {5, 5});
  // The centre of a 5x5 image is (2, 2), and a zoom by 2 about it maps x to 2 * (x - 2) + 2 = 2x -
  // 2.
  const double expected[3][3] = {{2, 0, -2}, {0, 2, -2}, {0, 0, 1}};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_EQ(Z[i][j], expected[i][j]);
  }
}

class PresearchTest : public ::testing::Test {
 protected:
  PresearchTest() : image(static_cast<size_t>(kPitch) * 192, 100) {}
  // The default range accepts every value and mode 0 is the one that works, so a test names only
  // what it varies.
  int32_t run(int32_t wanted, uint8_t low = 0, uint8_t high = 255, int32_t mode = 0, SpxSize size = {256, 192}) {
    const uint8_t range[2] = {low, high};
    return presearchAlignment(image.data(), kPitch, size, wanted, range, mode, xs, ys, &count);
  }
  static constexpr int32_t kPitch = 256;
  std::vector<uint8_t> image;
  int32_t xs[kPresearchMaxPoints];
  int32_t ys[kPresearchMaxPoints];
  // Starts at -1 so that a count of 0 proves the call wrote it.
  int32_t count = -1;
};

TEST_F(PresearchTest, CellSizeFollowsTheWantedCount) {
  // The cells match the square root of area over wanted count, rounded: 256 * 192 / 800 = 61.44
  // gives 7.84, so 8; 400 gives 11.09, so 11; 1200 gives 6.4, so 6.
  for (auto [wanted, cell] : {std::pair{800, 8}, std::pair{400, 11}, std::pair{1200, 6}}) {
    ASSERT_EQ(run(wanted), 0);
    EXPECT_EQ(xs[0], 2);
    EXPECT_EQ(ys[0], 2);
    EXPECT_EQ(xs[1] - xs[0], cell) << wanted;
  }
}

TEST_F(PresearchTest, SecondSweepStopsAtTheWantedCount) {
  // Cell 8: the first sweep covers 32 x 24 = 768 points; the second, from
  // offset (6, 6), adds 32 more and stops.
  ASSERT_EQ(run(800), 0);
  EXPECT_EQ(count, 800);
  // The last point of the first sweep is 2 + 31 * 8 = 250 across and 2 + 23 * 8 = 186 down.
  EXPECT_EQ(xs[767], 250);
  EXPECT_EQ(ys[767], 186);
  EXPECT_EQ(xs[768], 6);
  EXPECT_EQ(ys[768], 6);
}

TEST_F(PresearchTest, KeepsOnlyValuesInRange) {
  image[static_cast<size_t>(2) * kPitch + 10] = 7;  // the second point of the first sweep
  ASSERT_EQ(run(800, 50, 200), 0);
  // The point at x = 10 holds 7, below 50, and is dropped without leaving a gap: the next one, x =
  // 18, takes its index.
  EXPECT_EQ(xs[0], 2);
  EXPECT_EQ(xs[1], 18);
  // The flat value 100 lies just under this range. Finding no points is still a success, with
  // count 0.
  ASSERT_EQ(run(800, 101, 255), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(PresearchTest, FailsForAModeOtherThanZeroAndForTinyImages) {
  // Mode 1 and an image 3 pixels wide both return 1, and the count is 0 after the failure.
  EXPECT_EQ(run(800, 0, 255, 1), 1);
  EXPECT_EQ(run(800, 0, 255, 0, {3, 192}), 1);
  EXPECT_EQ(count, 0);
}

}  // namespace
