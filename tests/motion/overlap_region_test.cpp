// Overlap of the key level with the warped frame, at 256 x 192 unless said.
#include "motion/overlap_region.h"

#include <gtest/gtest.h>

#include <cmath>

#include "spx/spx_mat_testing.h"

namespace {

// Checks which part of the key level a warped frame covers, as an area and an integer box.
// computeOverlapRegion receives the key-to-frame transform and inverts it, so its cases state
// inverses, while the clipping tests pass the already mapped corners of the frame. Coordinates run
// to size - 1, which makes full coverage 255 x 191 = 48705. The exact figures hold only with the
// inverse pinned to level 0, a process-wide setting that the fixtures set and undo.
constexpr SpxSize kLevel = {256, 192};

// The fields start at -1, which no case expects, so an output that was left unwritten fails the
// comparison.
struct Region {
  double area = -1.0;
  int32_t x0 = -1, x1 = -1, y0 = -1, y1 = -1;
};

Region affineRegion(const double A[2][3], SpxSize size = kLevel) {
  const double B[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  Region r;
  computeOverlapRegion(size, kAlignAffine, A, B, &r.area, &r.x0, &r.x1, &r.y0, &r.y1);
  return r;
}

// The current transform is the inverse of the frame-to-key mapping a case names.
struct AffineCase {
  const char* name;
  double A[2][3];
  // Fractions are cut off, in the area as in the box. The shift by (+10.5, -7.25) leaves 244.5 x
  // 183.75 = 44926.875, stored as 44926, with x from 10 to 255 and y from 0 to 183.
  double area;
  int32_t x0, x1, y0, y1;
};

// The vector inverses replace the division by a refined reciprocal estimate,
// whose last bit depends on the processor: the identity may come back as
// 0.99999994 and its box end one pixel short. The exact figures are checked
// at level 0, whose closed form divides exactly.
class ExactInverse {
 protected:
  ExactInverse() { spx_mat_testing_set_level(0); }
  // The level is global, so without this later tests in the same process would keep running at
  // level 0.
  ~ExactInverse() { spx_mat_testing_set_level(-1); }
};

// As a base class, ExactInverse is constructed before the test body runs and destroyed after it,
// so the whole body sees level 0.
class OverlapTable : public ::testing::TestWithParam<AffineCase>, ExactInverse {};
class OverlapRegion : public ::testing::Test, ExactInverse {};

TEST_P(OverlapTable, AreaAndBox) {
  const AffineCase& c = GetParam();
  const Region r = affineRegion(c.A);
  EXPECT_EQ(r.area, c.area) << c.name;
  EXPECT_EQ(r.x0, c.x0) << c.name;
  EXPECT_EQ(r.x1, c.x1) << c.name;
  EXPECT_EQ(r.y0, c.y0) << c.name;
  EXPECT_EQ(r.y1, c.y1) << c.name;
}

AffineCase rotation10() {
  const double a = -10.0 * 3.141592653589793 / 180.0;  // inverse of the 10 degree mapping
  const double c = std::cos(a), s = std::sin(a);
  // The pivot (127.5, 95.5) is the centre of the corner coordinates 0..255 and 0..191. The turned
  // frame still touches all four sides, so the box stays full while the area loses the cut
  // corners.
  return {"rotation by 10 degrees about the centre",
          {{c, -s, 127.5 - c * 127.5 + s * 95.5}, {s, c, 95.5 - s * 127.5 - c * 95.5}},
          44947.0, 0, 255, 0, 191};
}

// A shift by (+60, +40) leaves 195 x 151 = 29445. A miss and a singular transform both give area 0
// and a box that starts at the level size and ends at 0, so a loop from start to end runs no
// iteration.
INSTANTIATE_TEST_SUITE_P(
    Cases, OverlapTable,
    ::testing::Values(AffineCase{"identity", {{1, 0, 0}, {0, 1, 0}}, 48705.0, 0, 255, 0, 191},
                      AffineCase{"shift (+10.5, -7.25)", {{1, 0, -10.5}, {0, 1, 7.25}}, 44926.0, 10, 255, 0, 183},
                      AffineCase{"shift (+60, +40)", {{1, 0, -60}, {0, 1, -40}}, 29445.0, 60, 255, 40, 191},
                      AffineCase{"zoom enclosing the key", {{0.5, 0, 64}, {0, 0.5, 48}}, 48705.0, 0, 255, 0, 191},
                      rotation10(),
                      AffineCase{"shift (+400, 0) misses", {{1, 0, -400}, {0, 1, 0}}, 0.0, 256, 0, 192, 0},
                      // Regression: a singular transform left the inverse unwritten and it was read anyway.
                      AffineCase{"singular", {{0, 0, 5}, {0, 0, 3}}, 0.0, 256, 0, 192, 0}));

TEST_F(OverlapRegion, IdentityAtFullLevelSize) {
  const double A[2][3] = {{1, 0, 0}, {0, 1, 0}};
  const Region r = affineRegion(A, {2048, 1536});
  // 2047 * 1535 = 3142145.
  EXPECT_EQ(r.area, 3142145.0);
  EXPECT_EQ(r.x1, 2047);
  EXPECT_EQ(r.y1, 1535);
}

TEST_F(OverlapRegion, HomographyUsesB) {
  // Zeros would be singular and give the empty region, so the expected overlap also proves that A
  // is ignored for this model.
  const double A[2][3] = {{0, 0, 0}, {0, 0, 0}};  // not read
  const double B[3][3] = {{1, 0, -60}, {0, 1, -40}, {0, 0, 1}};
  Region r;
  computeOverlapRegion(kLevel, kAlignHomography, A, B, &r.area, &r.x0, &r.x1, &r.y0, &r.y1);
  EXPECT_EQ(r.area, 29445.0);
  EXPECT_EQ(r.x0, 60);
  EXPECT_EQ(r.y0, 40);
}

// Uses no fixture on purpose, so the inverse runs at the level the processor selects. An end at
// 254.99998 is cut to 254, hence the lower bounds.
TEST(OverlapRegionAtTheProcessorsLevel, IdentityIsWithinOnePixelOfTheExactBox) {
  const double A[2][3] = {{1, 0, 0}, {0, 1, 0}};
  const Region r = affineRegion(A);
  EXPECT_NEAR(r.area, 48705.0, 2.0);
  EXPECT_EQ(r.x0, 0);
  EXPECT_GE(r.x1, 254);
  EXPECT_EQ(r.y0, 0);
  EXPECT_GE(r.y1, 190);
}

TEST(ClipQuadToRect, IdentityGivesFiveVertices) {
  const double quad[4][2] = {{0, 0}, {255, 0}, {255, 191}, {0, 191}};
  double xs[kOverlapMaxVertices], ys[kOverlapMaxVertices];
  // The fifth vertex repeats the first. A repeated point adds nothing to the area, but the arrays
  // must have room for it.
  ASSERT_EQ(clipQuadToRect(kLevel, quad, xs, ys), 5);
  const double ex[5] = {0, 255, 255, 0, 0};
  const double ey[5] = {0, 0, 191, 191, 0};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(xs[i], ex[i]) << i;
    EXPECT_EQ(ys[i], ey[i]) << i;
  }
}

TEST(ClipQuadToRect, ShiftedQuadEndsWithTheCornerItCompletes) {
  const double quad[4][2] = {{10.5, -7.25}, {265.5, -7.25}, {265.5, 183.75}, {10.5, 183.75}};
  double xs[kOverlapMaxVertices], ys[kOverlapMaxVertices];
  // One frame corner, (10.5, 183.75), lies inside the level. Two vertices are crossings with its
  // border, and the last, (255, 0), is the level corner that the frame covers.
  ASSERT_EQ(clipQuadToRect(kLevel, quad, xs, ys), 4);
  const double ex[4] = {255, 10.5, 10.5, 255};
  const double ey[4] = {183.75, 183.75, 0, 0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(xs[i], ex[i]) << i;
    EXPECT_EQ(ys[i], ey[i]) << i;
  }
}

TEST(ClipQuadToRect, RotatedQuadHasEightVertices) {
  const double a = 10.0 * 3.141592653589793 / 180.0;
  const double c = std::cos(a), s = std::sin(a);
  double quad[4][2];
  const double corners[4][2] = {{0, 0}, {255, 0}, {255, 191}, {0, 191}};
  for (int i = 0; i < 4; ++i) {
    const double x = corners[i][0] - 127.5, y = corners[i][1] - 95.5;
    quad[i][0] = 127.5 + c * x - s * y;
    quad[i][1] = 95.5 + s * x + c * y;
  }
  double xs[kOverlapMaxVertices], ys[kOverlapMaxVertices];
  // All four frame corners fall outside the level and all four level corners outside the frame, so
  // the polygon consists purely of crossings, two on each side.
  ASSERT_EQ(clipQuadToRect(kLevel, quad, xs, ys), 8);
  EXPECT_NEAR(xs[0], 135.855, 1e-3);
  EXPECT_EQ(ys[0], 0.0);
  EXPECT_EQ(xs[1], 255.0);
  EXPECT_NEAR(ys[1], 21.008, 1e-3);
  EXPECT_NEAR(xs[7], 14.872, 1e-3);
}

TEST(ClipQuadToRect, ZoomedRotatedQuadExchangesItsCrossings) {
  const double a = 5.0 * 3.141592653589793 / 180.0;
  const double c = 1.5 * std::cos(a), s = 1.5 * std::sin(a);
  double quad[4][2];
  const double corners[4][2] = {{0, 0}, {255, 0}, {255, 191}, {0, 191}};
  for (int i = 0; i < 4; ++i) {
    const double x = corners[i][0] - 127.5, y = corners[i][1] - 95.5;
    quad[i][0] = 127.5 + c * x - s * y + 100.0;
    quad[i][1] = 95.5 + s * x + c * y;
  }
  EXPECT_NEAR(quad[0][0], 49.463, 1e-3);
  EXPECT_NEAR(quad[0][1], -63.873, 1e-3);
  double xs[kOverlapMaxVertices], ys[kOverlapMaxVertices];
  // Only the edge from quad[3] to quad[0] crosses the level. It runs from y = 221.5 to y = -63.9,
  // so its crossing at 191 comes before the one at 0; the other order would make the outline cross
  // itself on its way through the two right-hand corners.
  ASSERT_EQ(clipQuadToRect(kLevel, quad, xs, ys), 4);
  EXPECT_NEAR(xs[0], 27.164, 1e-3);
  EXPECT_EQ(ys[0], 191.0);
  EXPECT_NEAR(xs[1], 43.875, 1e-3);
  EXPECT_EQ(ys[1], 0.0);
  EXPECT_EQ(xs[2], 255.0);
  EXPECT_EQ(ys[2], 0.0);
  EXPECT_EQ(xs[3], 255.0);
  EXPECT_EQ(ys[3], 191.0);
  // The same mapping through computeOverlapRegion (its inverse as the transform).
  const double det = c * c + s * s;
  const double ic = c / det, is = s / det;
  const double tx = 127.5 + 100.0, ty = 95.5;
  // The mapping takes the centre (127.5, 95.5) to (227.5, 95.5), and the last column is chosen so
  // that A brings that point back. The determinant is 1.5 squared, 2.25.
  const double A[2][3] = {{ic, is, 127.5 - (ic * tx + is * ty)}, {-is, ic, 95.5 - (-is * tx + ic * ty)}};
  const Region r = affineRegion(A);
  EXPECT_EQ(r.area, 41920.0);
  EXPECT_EQ(r.x0, 27);
  EXPECT_EQ(r.x1, 255);
  EXPECT_EQ(r.y0, 0);
  EXPECT_EQ(r.y1, 191);
}

TEST(SegmentIntersection, HorizontalEdgeAcrossTheKey) {
  double xs[kOverlapMaxVertices], ys[kOverlapMaxVertices];
  int32_t count = 0;
  segmentIntersection(-10, 50, 300, 50, xs, ys, &count, kLevel);
  // Both ends lie outside, so the edge yields two points. The right border is at 255, the last
  // pixel, not at the width of 256.
  ASSERT_EQ(count, 2);
  EXPECT_EQ(xs[0], 0.0);
  EXPECT_EQ(ys[0], 50.0);
  EXPECT_EQ(xs[1], 255.0);
  EXPECT_EQ(ys[1], 50.0);
}

TEST(IsPointInQuad, InsideOutsideAndOnACorner) {
  const double square[4][2] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const double inside[2] = {5, 5}, outside[2] = {20, 5}, corner[2] = {0, 0};
  EXPECT_EQ(isPointInQuad(inside, square), 1);
  EXPECT_EQ(isPointInQuad(outside, square), 0);
  // A point on a corner counts as outside, so this test alone cannot be used to keep coinciding
  // corners.
  EXPECT_EQ(isPointInQuad(corner, square), 0);
}

TEST(PolygonBoundingBox, NoVerticesGiveTheEmptyBox) {
  int32_t x0, x1, y0, y1;
  // With a count of 0 the null arrays are not read. The result is the same inverted box that a
  // miss produces.
  polygonBoundingBox(nullptr, nullptr, 0, kLevel, &x0, &x1, &y0, &y1);
  EXPECT_EQ(x0, 256);
  EXPECT_EQ(x1, 0);
  EXPECT_EQ(y0, 192);
  EXPECT_EQ(y1, 0);
}

}  // namespace
