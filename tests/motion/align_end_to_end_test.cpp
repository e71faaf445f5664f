// Whole alignments on synthetic pyramids warped by known transforms.
#include <gtest/gtest.h>

#include <cmath>

#include "motion/align_bridge.h"
#include "motion/align_pyramids.h"
#include "synthetic_pyramid.h"

namespace {

using motion_test::Pyramid;
using motion_test::Texture;

// Renders a key pyramid and a frame pyramid from one texture, the frame warped by a known 3x3
// transform, and checks that alignment recovers that transform to within 0.1 by cornerError. The
// parameterised test goes through alignGlobalMotion, which takes a motion model and fills a
// MotionResult. The last test calls alignPyramids directly, because it needs to set the start
// method and sample parameters itself.
constexpr int32_t kWidth = 512;
constexpr int32_t kHeight = 384;
constexpr int32_t kLevels = 4;

// The transform h is row-major, like MotionResult::h. It serves both to warp the frame and as the
// expected answer.
struct Case {
  const char* name;
  MotionModel model;
  double h[9];
};

// Rotation by a about the level centre plus a shift.
Case euclidean(const char* name, double degrees, double tx, double ty) {
  const double a = degrees * 3.141592653589793 / 180.0;
  const double c = std::cos(a), s = std::sin(a);
  const double cx = (kWidth - 1) * 0.5, cy = (kHeight - 1) * 0.5;
  // The shift column is centre - R * centre + (tx, ty), so the centre (255.5, 191.5) itself moves
  // by exactly (tx, ty).
  return {name, kMotionEuclidean, {c, -s, cx - c * cx + s * cy + tx, s, c, cy - s * cx - c * cy + ty, 0, 0, 1}};
}

class AlignEndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(AlignEndToEnd, RecoversTheTransformAtTheCorners) {
  const Case& c = GetParam();
  const Texture texture(7);
  Pyramid key = motion_test::renderPyramid(texture, kWidth, kHeight, kLevels, [](double x, double y, double* kx, double* ky) {
    *kx = x;
    *ky = y;
  });
  Pyramid frame = motion_test::renderWarped(texture, kWidth, kHeight, kLevels, c.h);
  MotionResult result;
  alignGlobalMotion(c.model, kLevels, motion_test::views(key), motion_test::views(frame), result);
  EXPECT_FALSE(result.failed);
  EXPECT_LT(motion_test::cornerError(result.h, c.h, kWidth, kHeight), 0.1) << c.name;
  // Models other than the homography must end with an exact 0, 0, 1 row. The unknown model 7 is
  // held to this as well.
  if (c.model != kMotionHomography) {
    EXPECT_EQ(result.h[6], 0.0f);
    EXPECT_EQ(result.h[7], 0.0f);
    EXPECT_EQ(result.h[8], 1.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Models, AlignEndToEnd,
    ::testing::Values(Case{"translation", kMotionTranslation, {1, 0, 5.25, 0, 1, -3.5, 0, 0, 1}},
                      Case{"negative translation", kMotionTranslation, {1, 0, -7.75, 0, 1, -2.25, 0, 0, 1}},
                      euclidean("euclidean", 1.5, 4.0, -2.5),
                      Case{"affine", kMotionAffine, {1.01, 0.015, -3.0, -0.012, 0.995, 2.5, 0, 0, 1}},
                      Case{"homography", kMotionHomography, {1.005, 0.01, -2.0, -0.008, 0.998, 3.0, 2e-5, -1.5e-5, 1}},
                      Case{"unknown model aligns affine", 7, {1.008, 0.0, 2.0, 0.0, 0.992, -1.0, 0, 0, 1}}),
    [](const ::testing::TestParamInfo<Case>& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so "negative
      // translation" becomes "negative_translation". The names must also stay unique.
      std::string name = info.param.name;
      for (char& ch : name) {
        if (ch == ' ') ch = '_';
      }
      return name;
    });

// A plain TEST registers under AlignEndToEnd, while the parameterised cases run as
// Models/AlignEndToEnd, so the two do not clash.
TEST(AlignEndToEnd, PresearchStartAlignsAtThePickedPoints) {
  const Texture texture(11);
  const double h[9] = {1, 0, 3.5, 0, 1, -2.0, 0, 0, 1};
  Pyramid key = motion_test::renderPyramid(texture, kWidth, kHeight, kLevels, [](double x, double y, double* kx, double* ky) {
    *kx = x;
    *ky = y;
  });
  Pyramid frame = motion_test::renderWarped(texture, kWidth, kHeight, kLevels, h);
  auto keyViews = motion_test::views(key);
  auto frameViews = motion_test::views(frame);
  const uint8_t* keyLevels[kLevels];
  const uint8_t* frameLevels[kLevels];
  int32_t keyPitches[kLevels];
  int32_t framePitches[kLevels];
  SpxSize sizes[kLevels];
  for (int l = 0; l < kLevels; ++l) {
    keyLevels[l] = keyViews[l].data;
    frameLevels[l] = frameViews[l].data;
    keyPitches[l] = keyViews[l].pitch;
    framePitches[l] = frameViews[l].pitch;
    // One size array serves both pyramids, so key and frame must have equal dimensions at each
    // level.
    sizes[l] = {keyViews[l].width, keyViews[l].height};
  }
  AlignParams params;
  params.levelCount = kLevels;
  params.levelsToProcess = kLevels;
  params.initMethod = 2;
  // 400 is the smallest count accepted; 399 is refused. The range 0 to 255 below covers every
  // 8-bit value, so no point is dropped for its brightness.
  params.samplesWanted = 400;
  params.sampleRangeLow = 0;
  params.sampleRangeHigh = 255;
  double A[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  double B[3][3] = {};
  ASSERT_EQ(alignPyramids(kAlignAffine, keyLevels, keyPitches, frameLevels, framePitches, sizes, &params, 1, 0.0f, 0,
                          A, B),
            0);
  // The affine result is in the first two rows of A. The last row is filled in here to make a full
  // 3x3 for cornerError.
  const float got[9] = {float(A[0][0]), float(A[0][1]), float(A[0][2]), float(A[1][0]), float(A[1][1]),
                        float(A[1][2]), 0, 0, 1};
  EXPECT_LT(motion_test::cornerError(got, h, kWidth, kHeight), 0.1);
}

}  // namespace
