// Quadrangle of a rectangle under a projective or affine transform, and its
// convexity test. Levels 0-1, 2-4 and 5-7 group the arithmetic differently.
#include "levels/level.h"

namespace SPX_LEVEL_NS {

namespace {

// Inclusive corners: x = 2 with width 5 gives x0 = 2 and x1 = 6, the last column and not one past
// it.
struct Box {
    double x0, y0, x1, y1;
};

// Corners with 32-bit wrap-around (no signed overflow), then exactly as doubles.
Box corner_box(SpxRect r) {
    const int32_t x1 = int32_t(uint32_t(r.x) + uint32_t(r.width) - 1u);
    const int32_t y1 = int32_t(uint32_t(r.y) + uint32_t(r.height) - 1u);
    return {double(r.x), double(r.y), double(x1), double(y1)};
}

// Corners go round the perimeter as (x0,y0), (x1,y0), (x1,y1), (x0,y1); spx_quad_check_convex
// relies on this order.
void spx_quad_map_homography(const double h[3][3], Box b, double quad[4][2]) {
    const double u[4] = {b.x0, b.x1, b.x1, b.x0}, v[4] = {b.y0, b.y0, b.y1, b.y1};
    for (int c = 0; c < 4; ++c) {
#if SPX_LEVEL <= 1
        quad[c][0] = ((h[0][0] * u[c] + h[0][2]) + h[0][1] * v[c]) / ((h[2][0] * u[c] + h[2][2]) + h[2][1] * v[c]);
        quad[c][1] = ((h[1][0] * u[c] + h[1][2]) + h[1][1] * v[c]) / ((h[2][0] * u[c] + h[2][2]) + h[2][1] * v[c]);
#else
        // One rounded reciprocal serves both coordinates, so the last bits can differ from the two
        // divisions of levels 0 and 1.
        const double r = 1.0 / ((h[2][0] * u[c] + h[2][1] * v[c]) + h[2][2]);
        quad[c][0] = ((h[0][0] * u[c] + h[0][1] * v[c]) + h[0][2]) * r;
        quad[c][1] = ((h[1][0] * u[c] + h[1][1] * v[c]) + h[1][2]) * r;
#endif
    }
}

void spx_quad_map_affine(const double a[2][3], Box b, double quad[4][2]) {
    const double u[4] = {b.x0, b.x1, b.x1, b.x0}, v[4] = {b.y0, b.y0, b.y1, b.y1};
    for (int c = 0; c < 4; ++c) {
        for (int row = 0; row < 2; ++row) {
#if SPX_LEVEL <= 4
            quad[c][row] = (a[row][0] * u[c] + a[row][1] * v[c]) + a[row][2];
#else
            // Each fma rounds once, so the term added first affects the last bits: x for the y0
            // corners, y for the y1 corners.
            quad[c][row] = c < 2 ? __builtin_fma(a[row][1], v[c], __builtin_fma(a[row][0], u[c], a[row][2]))
                                 : __builtin_fma(a[row][0], u[c], __builtin_fma(a[row][1], v[c], a[row][2]));
#endif
        }
    }
}

inline double cross(double ax, double ay, double bx, double by) {
#if SPX_LEVEL <= 4
    return ax * by - ay * bx;
#else
    // Only ay * bx is rounded before the fma, so nearly parallel edges can leave a tiny nonzero
    // result where the plain form gives 0.
    return __builtin_fma(ax, by, -(ay * bx));
#endif
}

// -5 degenerate, -4 not convex, 1 all turns positive, 0 all negative or NaN.
int spx_quad_check_convex(const double q[4][2]) {
    double e[4][2];
    for (int k = 0; k < 4; ++k) {
        // The mask wraps the index, so edge 3 runs from corner 3 back to corner 0.
        e[k][0] = q[(k + 1) & 3][0] - q[k][0];
        e[k][1] = q[(k + 1) & 3][1] - q[k][1];
    }
    // zk is the turn at corner k, from the edge arriving there to the edge leaving it. An
    // unchanged 4 by 2 box gives 8 at all four.
    const double z0 = cross(e[3][0], e[3][1], e[0][0], e[0][1]);
    const double z1 = cross(e[0][0], e[0][1], e[1][0], e[1][1]);
    const double z2 = cross(e[1][0], e[1][1], e[2][0], e[2][1]);
    const double z3 = cross(e[2][0], e[2][1], e[3][0], e[3][1]);
    // Zero must be ruled out first, as the sign tests below would count it as negative.
    if (z3 == 0.0 || z0 == 0.0 || z1 == 0.0 || z2 == 0.0) return -5;
    const bool s3 = 0.0 < z3;
    if ((0.0 < z0) != s3 || (0.0 < z1) != s3 || (0.0 < z2) != s3) return -4;
    return s3 ? 1 : 0;
}

// Width 1 passes here, but corners 0 and 1 then coincide and, if finite, end as SPX_ERR_QUAD.
SpxStatus check_rect(const void* quad, const void* coeffs, SpxRect r) {
    if (!quad || !coeffs) return SPX_ERR_NULL_PTR;
    if (r.x < 0 || r.y < 0 || r.width < 1 || r.height < 1) return SPX_ERR_SIZE;
    return SPX_OK;
}

} // namespace

SpxStatus spx_img_quad_from_homography(SpxRect rect, double quad[4][2], const double coeffs[3][3]) {
    if (const SpxStatus s = check_rect(quad, coeffs, rect)) return s;
    spx_quad_map_homography(coeffs, corner_box(rect), quad);
    // Both windings are accepted, so a mirroring transform succeeds. quad is already written when
    // SPX_ERR_QUAD is returned.
    return spx_quad_check_convex(quad) < 0 ? SPX_ERR_QUAD : SPX_OK;
}

SpxStatus spx_img_quad_from_affine(SpxRect rect, double quad[4][2], const double coeffs[2][3]) {
    if (const SpxStatus s = check_rect(quad, coeffs, rect)) return s;
    spx_quad_map_affine(coeffs, corner_box(rect), quad);
    return spx_quad_check_convex(quad) < 0 ? SPX_ERR_QUAD : SPX_OK;
}

} // namespace SPX_LEVEL_NS
