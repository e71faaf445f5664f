// Steps turned into updates and composed into the transform, at 256 x 192.
#include "motion/parameter_update.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Turns solver steps into increments and folds them into the accumulated transform, starting from
// the identity. The affine, Euclidean and translation models work through U1 and A, homography and
// rotation through U2 and B. The measure returned is the largest distance an increment moves a
// corner of the level, with corners at 256 and 192 rather than 255 and 191.
constexpr SpxSize kLevel = {256, 192};
constexpr float kFocal[2] = {kAlignDefaultFocal, kAlignDefaultFocal};

struct Transforms {
  double A[2][3] = {{1, 0, 0}, {0, 1, 0}};
  double B[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  double U1[2][3] = {};
  double U2[3][3] = {};

  // The order matters: the first call writes the increment that the second one composes and
  // measures.
  double step(AlignModel model, const float* p) {
    applyParameterUpdate(model, U1, U2, p, kLevel, kFocal);
    return composeAndMeasureUpdate(model, A, U1, B, U2, kLevel);
  }
  bool bIsIdentity() const {
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        if (B[i][j] != (i == j ? 1.0 : 0.0)) return false;
      }
    }
    return true;
  }
};

TEST(ParameterUpdate, AffineStep) {
  Transforms t;
  const float p[6] = {0.01f, 0.0f, 2.0f, 0.0f, -0.01f, 1.0f};
  // The corner (256, 0) moves furthest, by (0.01 * 256 + 2, 1) = (4.56, 1), a length of 4.668.
  EXPECT_DOUBLE_EQ(t.step(kAlignAffine, p), 4.668361541070852);
  // The parameter is added to 1 after widening, so the rounding of the float 0.01 stays visible in
  // the double.
  EXPECT_DOUBLE_EQ(t.U1[0][0], 1.0099999997764826);
  EXPECT_DOUBLE_EQ(t.U1[1][1], 0.9900000002235174);
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_EQ(t.A[i][j], t.U1[i][j]);
  }
}

TEST(ParameterUpdate, EuclideanSteps) {
  Transforms shift;
  const float translate[3] = {1.0f, 2.0f, 0.0f};
  EXPECT_DOUBLE_EQ(shift.step(kAlignEuclidean, translate), 2.23606797749979);
  EXPECT_EQ(shift.A[0][2], 1.0);
  EXPECT_EQ(shift.A[1][2], 2.0);
  Transforms turn;
  const float rotate[3] = {0.0f, 0.0f, 0.01f};
  // This model turns about the origin: the far corner is 320 away, and 320 * 0.01 is about 3.2.
  EXPECT_DOUBLE_EQ(turn.step(kAlignEuclidean, rotate), 3.199986595158654);
}

TEST(ParameterUpdate, TranslationAndUnknownModelsShift) {
  // A model value outside the known ones, 9 here, is treated as a translation, which reads only
  // two parameters.
  for (AlignModel model : {kAlignTranslation, 9}) {
    Transforms t;
    const float p[2] = {3.0f, -4.0f};
    EXPECT_DOUBLE_EQ(t.step(model, p), 5.0);
    EXPECT_EQ(t.A[0][2], 3.0);
    EXPECT_EQ(t.A[1][2], -4.0);
  }
}

TEST(ParameterUpdate, HomographyStepIsTheIncrementItself) {
  Transforms t;
  // Unlike the affine step, these are the matrix entries themselves in row order, ones included;
  // the ninth is set to 1.
  const float half[8] = {1, 0, 0.5f, 0, 1, 0, 0, 0};
  EXPECT_DOUBLE_EQ(t.step(kAlignHomography, half), 0.5);
  EXPECT_EQ(t.B[0][2], 0.5);
  EXPECT_EQ(t.B[0][0], 1.0);
  EXPECT_EQ(t.B[2][2], 1.0);
}

TEST(ParameterUpdate, DegenerateOrNanHomographyResetsB) {
  Transforms zeros;
  zeros.B[0][2] = 4.0;  // something accumulated before
  const float p[8] = {};
  // A degenerate step also discards what B had accumulated, here the shift of 4, and measures 0.
  EXPECT_EQ(zeros.step(kAlignHomography, p), 0.0);
  EXPECT_EQ(zeros.U2[2][2], 1.0);
  EXPECT_TRUE(zeros.bIsIdentity());

  Transforms nan;
  const float q[8] = {1, 0, NAN, 0, 1, 0, 0, 0};
  // The measure is 0 rather than NaN, which would make comparisons with a limit false.
  EXPECT_EQ(nan.step(kAlignHomography, q), 0.0);
  EXPECT_TRUE(nan.bIsIdentity());
}

TEST(ParameterUpdate, RotationAboutTheLevelCentre) {
  Transforms t;
  const float p[3] = {0.0f, 0.0f, 0.01f};
  // The pivot is (127.5, 95.5), so the far corner is about 160.7 away and moves 1.607. The offset
  // in x is 127.5 * (1 - cos) + 95.5 * sin = 0.9614.
  EXPECT_DOUBLE_EQ(t.step(kAlignRotation, p), 1.6069935793939039);
  EXPECT_NEAR(t.U2[0][0], 0.99995000, 1e-8);
  EXPECT_NEAR(t.U2[0][1], -0.00999983, 1e-8);
  EXPECT_NEAR(t.U2[0][2], 0.96135900, 1e-8);
  EXPECT_NEAR(t.U2[1][0], 0.00999983, 1e-8);
  EXPECT_NEAR(t.U2[1][2], -1.27020376, 1e-8);
  EXPECT_EQ(t.U2[2][0], 0.0);
  EXPECT_EQ(t.U2[2][1], 0.0);

  Transforms still;
  const float zero[3] = {0.0f, 0.0f, 0.0f};
  EXPECT_EQ(still.step(kAlignRotation, zero), 0.0);
  EXPECT_TRUE(still.bIsIdentity());
}

}  // namespace
