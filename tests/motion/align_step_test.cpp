// One Gauss-Newton step: its sample grid, its failures and its zero steps.
#include "motion/align_step.h"

#include <gtest/gtest.h>

#include <vector>

#include "synthetic_pyramid.h"

namespace {

// Checks one alignment step from the sample grid up to the update it returns. A table test pins
// the grid bounds, step and counts, and a small test pins how listed points are scaled. The
// fixture renders one 256 x 192 level and passes it as both key and frame, so the right answer is
// the identity unless a test supplies another transform or frame. Its U1 and U2 start at 7, which
// tells a failed call that writes nothing from a zero step, which writes the identity.
constexpr double kIdentityA[2][3] = {{1, 0, 0}, {0, 1, 0}};
constexpr double kIdentityB[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
constexpr float kFocal[2] = {kAlignDefaultFocal, kAlignDefaultFocal};

struct GridCase {
  SpxSize size;
  double A[2][3];
  // The ends are exclusive: y from 3 to 93 in steps of 3 gives 30 rows, the last at 90. A span
  // that doesn't divide evenly rounds its count up, so 3 to 253 in steps of 7 gives 36 columns.
  int32_t xStart, xEnd, yStart, yEnd, step, nx, ny;
};

class SampleGridTable : public ::testing::TestWithParam<GridCase> {};

TEST_P(SampleGridTable, PositionsAndCount) {
  const GridCase& c = GetParam();
  const SampleGrid g = alignSampleGrid(c.size, kAlignAffine, c.A, kIdentityB, 800);
  EXPECT_EQ(g.xStart, c.xStart);
  EXPECT_EQ(g.xEnd, c.xEnd);
  EXPECT_EQ(g.yStart, c.yStart);
  EXPECT_EQ(g.yEnd, c.yEnd);
  EXPECT_EQ(g.step, c.step);
  EXPECT_EQ(g.nx, c.nx);
  EXPECT_EQ(g.ny, c.ny);
}

// The 800 requested samples are a target, not a limit: the second row yields 36 * 27 = 972. Its
// step agrees with the root of 250 * 186 / 800, about 7.6, rounded down to 7. The last row shifts
// the level clear of itself, so its starts lie beyond its ends, both counts are 0 and the step
// stays at 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, SampleGridTable,
    ::testing::Values(GridCase{{2048, 1536}, {{1, 0, 0}, {0, 1, 0}}, 3, 2045, 3, 1533, 62, 33, 25},
                      GridCase{{256, 192}, {{1, 0, 0}, {0, 1, 0}}, 3, 253, 3, 189, 7, 36, 27},
                      GridCase{{128, 96}, {{1, 0, 0}, {0, 1, 0}}, 3, 125, 3, 93, 3, 41, 30},
                      GridCase{{256, 192}, {{1, 0, -10.5}, {0, 1, 7.25}}, 11, 253, 3, 182, 7, 35, 26},
                      GridCase{{256, 192}, {{1, 0, -400}, {0, 1, 0}}, 257, -1, 193, -1, 1, 0, 0}));

TEST(ShiftSampleCoordinate, ScalesListedPointsToTheLevel) {
  EXPECT_EQ(shiftSampleCoordinate(5, 2), 20);
  EXPECT_EQ(shiftSampleCoordinate(7, 2), 28);
  // A negative shift halves and rounds down, so -1.5 becomes -2 and not -1.
  EXPECT_EQ(shiftSampleCoordinate(-3, -1), -2);
  EXPECT_EQ(shiftSampleCoordinate(7, -1), 3);
  EXPECT_EQ(shiftSampleCoordinate(9, 0), 9);
}

class AlignStepTest : public ::testing::Test {
 protected:
  AlignStepTest() {
    const motion_test::Texture texture(3);
    pyramid = motion_test::renderPyramid(texture, 256, 192, 1, [](double x, double y, double* kx, double* ky) {
      *kx = x;
      *ky = y;
    });
  }
  const uint8_t* data() { return pyramid[0].pixels.data(); }
  int32_t pitch() const { return pyramid[0].pitch; }

  // Runs alignStep with the fixture's level on both sides and returns its status, 0 for success
  // and 1 for failure. The update lands in U1 or, for the homography, in U2. Without lists the
  // samples come from the grid; a test that passes xs and ys also sets listMode to 1.
  int32_t step(AlignModel model, const double A[2][3], const double B[3][3], int32_t count, const int32_t* xs = nullptr,
               const int32_t* ys = nullptr, int32_t listMode = 0, int32_t robust = 1) {
    return alignStep(data(), pitch(), data(), pitch(), SpxSize{256, 192}, model, robust, 0.0f, A, B, U1, U2, count,
                     xs, ys, 0, kFocal, 0, 5, listMode);
  }

  motion_test::Pyramid pyramid;
  double U1[2][3] = {{7, 7, 7}, {7, 7, 7}};
  double U2[3][3] = {{7, 7, 7}, {7, 7, 7}, {7, 7, 7}};
};

TEST_F(AlignStepTest, ModelOutsideTheFiveFails) {
  // 5 and -1 sit just outside the two ends of the model range, so both bounds are tested.
  EXPECT_EQ(step(5, kIdentityA, kIdentityB, 800), 1);
  EXPECT_EQ(step(-1, kIdentityA, kIdentityB, 800), 1);
  EXPECT_EQ(U1[0][0], 7.0);
}

TEST_F(AlignStepTest, FootprintMissingTheKeyFails) {
  // Even the last column, 255, lands at -145, so no sample position is left. This is the grid
  // table's empty case seen through alignStep.
  const double away[2][3] = {{1, 0, -400}, {0, 1, 0}};
  EXPECT_EQ(step(kAlignAffine, away, kIdentityB, 800), 1);
  EXPECT_EQ(U1[0][0], 7.0);
}

TEST_F(AlignStepTest, SingularTransformFailsAndWritesNothing) {
  // The linear part is all zero, so every point maps to (5, 3) and the matrix has no inverse.
  const double flat[2][3] = {{0, 0, 5}, {0, 0, 3}};
  EXPECT_EQ(step(kAlignAffine, flat, kIdentityB, 800), 1);
  EXPECT_EQ(U1[0][0], 7.0);
}

TEST_F(AlignStepTest, IdenticalLevelsGiveTheIdentityUpdate) {
  for (AlignModel model : {kAlignAffine, kAlignEuclidean, kAlignTranslation}) {
    ASSERT_EQ(step(model, kIdentityA, kIdentityB, 800, nullptr, nullptr, 0, model == kAlignEuclidean ? 2 : 1), 0);
    EXPECT_NEAR(U1[0][0], 1.0, 1e-4) << model;
    EXPECT_NEAR(U1[0][2], 0.0, 1e-3) << model;
    EXPECT_NEAR(U1[1][2], 0.0, 1e-3) << model;
  }
  // Unlike the models above, the homography has a nonzero residual even for equal levels, since it
  // carries x * gx + y * gy. The solve must therefore recover the ones on the diagonal itself.
  ASSERT_EQ(step(kAlignHomography, kIdentityA, kIdentityB, 800), 0);
  EXPECT_NEAR(U2[0][0], 1.0, 1e-4);
  EXPECT_NEAR(U2[1][1], 1.0, 1e-4);
  // Only eight entries are solved for; the ninth is fixed, hence the exact comparison.
  EXPECT_EQ(U2[2][2], 1.0);
}

TEST_F(AlignStepTest, AllSamplesInvalidGiveAZeroStep) {
  // Listed points outside the level: every sample is invalid.
  const std::vector<int32_t> xs(10, 1000), ys(10, 1000);
  // Points that are listed but unusable still count as success, unlike an empty grid or an empty
  // list.
  ASSERT_EQ(step(kAlignAffine, kIdentityA, kIdentityB, 10, xs.data(), ys.data(), 1), 0);
  EXPECT_EQ(U1[0][0], 1.0);
  EXPECT_EQ(U1[0][2], 0.0);
  EXPECT_EQ(U1[1][1], 1.0);
}

// Regression: with no more valid samples than parameters the homography's
// zero step was all zeros, which the composition answers by resetting B to
// the identity and so threw away the transform found so far.
TEST_F(AlignStepTest, HomographyWithTooFewSamplesKeepsTheTransform) {
  // Eight points against eight unknowns is the largest count that still has to give the zero step.
  const std::vector<int32_t> xs = {40, 60, 80, 100, 120, 140, 160, 180};
  const std::vector<int32_t> ys = {50, 50, 60, 60, 70, 70, 80, 80};
  ASSERT_EQ(step(kAlignHomography, kIdentityA, kIdentityB, 8, xs.data(), ys.data(), 1), 0);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_EQ(U2[i][j], i == j ? 1.0 : 0.0) << i << j;
  }
}

// Regression: interpolated samples were truncated to bytes, which biases them
// against the gradient; started next to an exact whole-pixel shift the steps
// then wandered by some 0.05 pixel instead of settling on it.
TEST_F(AlignStepTest, SettlesOnAnExactWholePixelShift) {
  const motion_test::Texture texture(3);
  const double h[9] = {1, 0, 4.0, 0, 1, -3.0, 0, 0, 1};
  motion_test::Pyramid shifted = motion_test::renderWarped(texture, 256, 192, 1, h);
  double A[2][3] = {{1, 0, 4.15}, {0, 1, -3.12}};
  // A has an identity linear part, so composing a translation update is plain addition to its last
  // column. The start is off by 0.15 and -0.12 pixel.
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(alignStep(data(), pitch(), shifted[0].pixels.data(), shifted[0].pitch, SpxSize{256, 192},
                        kAlignTranslation, 1, 0.0f, A, kIdentityB, U1, U2, 800, nullptr, nullptr, 0, kFocal, 0, 5, 0),
              0);
    A[0][2] += U1[0][2];
    A[1][2] += U1[1][2];
  }
  EXPECT_NEAR(A[0][2], 4.0, 0.01);
  EXPECT_NEAR(A[1][2], -3.0, 0.01);
}

TEST_F(AlignStepTest, EmptyListFails) {
  // Both pointers are valid, so the count of 0 alone causes the failure.
  const int32_t x = 10, y = 10;
  EXPECT_EQ(step(kAlignAffine, kIdentityA, kIdentityB, 0, &x, &y, 1), 1);
}

}  // namespace
