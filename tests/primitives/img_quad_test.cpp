// Quadrangles at every level: corners, convexity statuses, checks, and the
// arithmetic of each group of levels.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "level_test.h"

namespace {

// Maps the corners of an SpxRect through a 3x3 homography or a 2x3 affine matrix and compares the
// four results with exact doubles. Corners run clockwise on screen from the top left and name the
// first and last pixel, so a width of 640 ends at x = 639. LevelTest has forced a level before
// each body runs. The last test repeats that level's order of operations, because a different
// grouping of the same sum can round to another last bit.
class ImgQuad : public LevelTest {};

const double kIdentity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
const double kIdentityAffine[2][3] = {{1, 0, 0}, {0, 1, 0}};

TEST_P(ImgQuad, IdentityAndMirror) {
    double q[4][2];
    const SpxRect r{0, 0, 640, 480};
    const double want[4][2] = {{0, 0}, {639, 0}, {639, 479}, {0, 479}};
    EXPECT_EQ(spx_img_quad_from_homography(r, q, kIdentity), SPX_OK);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(q[c][0], want[c][0]);
        EXPECT_EQ(q[c][1], want[c][1]);
    }
    EXPECT_EQ(spx_img_quad_from_affine(r, q, kIdentityAffine), SPX_OK);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(q[c][0], want[c][0]);
        EXPECT_EQ(q[c][1], want[c][1]);
    }
    // The rectangle by address gives the same.
    EXPECT_EQ(spx_img_quad_from_homography(&r, q, kIdentity), SPX_OK);
    EXPECT_EQ(q[2][0], 639.0);
    const double mirror[3][3] = {{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // Negating x reverses the winding of the corners and the status stays SPX_OK, so both turning
    // directions count as convex.
    EXPECT_EQ(spx_img_quad_from_homography(r, q, mirror), SPX_OK);
    EXPECT_EQ(q[1][0], -639.0);
}

TEST_P(ImgQuad, DegenerateAndFoldedQuadranglesAreWritten) {
    double q[4][2] = {};
    // A width of 1 puts left and right corners on x = 0. The status reports the collapsed shape,
    // yet the corners are still stored, as the next check shows.
    EXPECT_EQ(spx_img_quad_from_homography(SpxRect{0, 0, 1, 480}, q, kIdentity), SPX_ERR_QUAD);
    EXPECT_EQ(q[2][1], 479.0);
    EXPECT_EQ(spx_img_quad_from_affine(SpxRect{5, 5, 100, 1}, q, kIdentityAffine), SPX_ERR_QUAD);
    EXPECT_EQ(q[1][0], 104.0);
    const double line[3][3] = {{0, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    EXPECT_EQ(spx_img_quad_from_homography(SpxRect{0, 0, 640, 480}, q, line), SPX_ERR_QUAD);
    // The horizon crosses the rectangle: w changes sign between the corners.
    const double horizon[3][3] = {{1, 0, 0}, {0, 1, 0}, {-0.002, 0, 1}};
    // At the right corners w = 1 - 0.002 * 639 = -0.278, so they land at negative x while the left
    // ones stay at 0, and the turns no longer share one sign.
    EXPECT_EQ(spx_img_quad_from_homography(SpxRect{0, 0, 640, 480}, q, horizon), SPX_ERR_QUAD);
    // All turn values NaN count as convex, as specified.
    const double nan = std::nan("");
    const double nans[3][3] = {{nan, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    EXPECT_EQ(spx_img_quad_from_homography(SpxRect{0, 0, 640, 480}, q, nans), SPX_OK);
}

TEST_P(ImgQuad, Checks) {
    double q[4][2] = {{7, 7}, {7, 7}, {7, 7}, {7, 7}};
    // The rectangle is bad too, so this fixes the order: null pointers are reported before sizes.
    EXPECT_EQ(spx_img_quad_from_homography(SpxRect{-1, 0, 0, 0}, nullptr, kIdentity), SPX_ERR_NULL_PTR);
    EXPECT_EQ(spx_img_quad_from_affine(SpxRect{0, 0, 10, 10}, q, nullptr), SPX_ERR_NULL_PTR);
    EXPECT_EQ(spx_img_quad_from_homography(SpxRect{-1, 0, 10, 10}, q, kIdentity), SPX_ERR_SIZE);
    EXPECT_EQ(spx_img_quad_from_homography(SpxRect{0, -1, 10, 10}, q, kIdentity), SPX_ERR_SIZE);
    EXPECT_EQ(spx_img_quad_from_affine(SpxRect{0, 0, 10, 0}, q, kIdentityAffine), SPX_ERR_SIZE);
    EXPECT_EQ(spx_img_quad_from_affine(SpxRect{0, 0, 0, 10}, q, kIdentityAffine), SPX_ERR_SIZE);
    EXPECT_EQ(spx_img_quad_from_homography(static_cast<const SpxRect*>(nullptr), q, kIdentity), SPX_ERR_NULL_PTR);
    // Unlike SPX_ERR_QUAD, the rejections above leave the output as it was.
    EXPECT_EQ(q[0][0], 7.0);
}

TEST_P(ImgQuad, CornersWrapWithoutOverflow) {
    double q[4][2];
    spx_img_quad_from_affine(SpxRect{INT_MAX - 2, 0, 10, 1}, q, kIdentityAffine);
    // The right corner is INT_MAX - 2 + 10 - 1, which wraps to INT_MIN + 6. The status is not
    // compared, since a height of 1 is degenerate anyway.
    EXPECT_EQ(q[1][0], double(INT_MIN + 6));
}

TEST_P(ImgQuad, ArithmeticOfEachLevelGroup) {
    const double h[3][3] = {{1.01, 0.02, 3.3}, {-0.013, 0.99, -2.7}, {1.3e-5, -2.1e-5, 1.0007}};
    const double a[2][3] = {{1.01, 0.02, 3.3}, {-0.013, 0.99, -2.7}};
    double q[4][2], qa[4][2];
    ASSERT_EQ(spx_img_quad_from_homography(SpxRect{3, 4, 1000, 700}, q, h), SPX_OK);
    ASSERT_EQ(spx_img_quad_from_affine(SpxRect{3, 4, 1000, 700}, qa, a), SPX_OK);
    const double u[4] = {3, 1002, 1002, 3}, v[4] = {4, 4, 703, 703};
    for (int c = 0; c < 4; ++c) {
        double x, y, ax, ay;
        // Levels 0 and 1 add the constant term before the v product and divide. The others add it
        // last and multiply by a rounded reciprocal.
        if (level_ <= 1) {
            x = ((h[0][0] * u[c] + h[0][2]) + h[0][1] * v[c]) / ((h[2][0] * u[c] + h[2][2]) + h[2][1] * v[c]);
            y = ((h[1][0] * u[c] + h[1][2]) + h[1][1] * v[c]) / ((h[2][0] * u[c] + h[2][2]) + h[2][1] * v[c]);
        } else {
            const double r = 1.0 / ((h[2][0] * u[c] + h[2][1] * v[c]) + h[2][2]);
            x = ((h[0][0] * u[c] + h[0][1] * v[c]) + h[0][2]) * r;
            y = ((h[1][0] * u[c] + h[1][1] * v[c]) + h[1][2]) * r;
        }
        if (level_ <= 4) {
            ax = (a[0][0] * u[c] + a[0][1] * v[c]) + a[0][2];
            ay = (a[1][0] * u[c] + a[1][1] * v[c]) + a[1][2];
        } else if (c < 2) {
            // With fused operations the inner product is rounded together with the constant.
            // Corners 0 and 1 take u first, corners 2 and 3 take v first.
            ax = std::fma(a[0][1], v[c], std::fma(a[0][0], u[c], a[0][2]));
            ay = std::fma(a[1][1], v[c], std::fma(a[1][0], u[c], a[1][2]));
        } else {
            ax = std::fma(a[0][0], u[c], std::fma(a[0][1], v[c], a[0][2]));
            ay = std::fma(a[1][0], u[c], std::fma(a[1][1], v[c], a[1][2]));
        }
        EXPECT_EQ(q[c][0], x) << c;
        EXPECT_EQ(q[c][1], y) << c;
        EXPECT_EQ(qa[c][0], ax) << c;
        EXPECT_EQ(qa[c][1], ay) << c;
    }
}

SPX_ALL_LEVELS(ImgQuad);

} // namespace
