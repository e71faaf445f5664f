/*
 * Finds which part of an image stays inside the image under a transform, as an area and an integer
 * bounding box. computeOverlapRegion inverts the transform, maps the image rectangle through the
 * inverse to a quadrangle, and has clipQuadToRect cut that quadrangle against the rectangle.
 * Clipping walks the quadrangle's edges and appends vertices to shared xs, ys and count, so the
 * order of the calls decides the order of the polygon. Coordinates run from 0 to size - 1, and a
 * transform that cannot be used gives an empty region.
 */
#include "motion/overlap_region.h"

#include <cmath>

#include "motion/spx_includes.h"

namespace {

void append(double x, double y, double* xs, double* ys, int32_t* count) {
  // Capacity is never reached by a quadrangle (four points per edge, four
  // corners); the test only keeps a broken input from writing past it.
  if (*count >= kOverlapMaxVertices) return;
  xs[*count] = x;
  ys[*count] = y;
  ++*count;
}

// The box is inverted, with x0 = width above x1 = 0, and equals what polygonBoundingBox leaves for
// zero vertices.
void emptyRegion(SpxSize size, double* area, int32_t* x0, int32_t* x1, int32_t* y0, int32_t* y1) {
  *area = 0.0;
  *x0 = size.width;
  *x1 = 0;
  *y0 = size.height;
  *y1 = 0;
}

}  // namespace

// Appends where the edge from a to b meets the four border lines, then b itself if it lies inside.
// The start point is not appended as a vertex, because it is the end of the previous edge.
void segmentIntersection(double xa, double ya, double xb, double yb, double* xs, double* ys, int32_t* count,
                         SpxSize size) {
  const double W = static_cast<double>(size.width - 1);
  const double H = static_cast<double>(size.height - 1);
  const double dx = xb - xa;
  const double dy = yb - ya;
  double recorded[4];
  int recordedCount = 0;
  const auto tryCrossing = [&](double t, double x, double y, bool alongX) {
    // t is the position along the edge. Leaving out 1 hands a crossing at the very end to the next
    // edge, which meets it at t = 0. The negated test also drops NaN.
    if (!(t >= 0.0 && t < 1.0)) return;
    const double v = alongX ? x : y;
    const double limit = alongX ? W : H;
    if (!(v >= 0.0 && v <= limit)) return;
    append(x, y, xs, ys, count);
    recorded[recordedCount++] = t;
  };
  // An edge parallel to a pair of borders has no single crossing with them, and skipping it avoids
  // a division by zero.
  if (dy != 0.0) {
    double t = -(ya / dy);
    tryCrossing(t, dx * t + xa, 0.0, true);
    t = (H - ya) / dy;
    tryCrossing(t, dx * t + xa, H, true);
  }
  if (dx != 0.0) {
    double t = -(xa / dx);
    tryCrossing(t, 0.0, dy * t + ya, false);
    t = (W - xa) / dx;
    tryCrossing(t, W, dy * t + ya, false);
  }
  // Crossings are found in border order, not in travel order. With W = 100, an edge from (150, 50)
  // to (-50, 50) records x = 0 at t = 0.75 first and x = 100 at t = 0.25 second; the swap puts x =
  // 100 first, as the edge meets it.
  if (recordedCount >= 2 && recorded[0] > recorded[1] && *count >= 2) {
    const int32_t a = *count - 2;
    const int32_t b = *count - 1;
    const double tx = xs[a];
    const double ty = ys[a];
    xs[a] = xs[b];
    ys[a] = ys[b];
    xs[b] = tx;
    ys[b] = ty;
  }
  if (xb >= 0.0 && xb < W && yb >= 0.0 && yb < H) append(xb, yb, xs, ys, count);
}

// Adds up the angles under which the point sees the four edges. Inside a convex quadrangle, or on
// an edge between its vertices, they total 2 pi; outside they total less. A point equal to a
// vertex has length 0, and the resulting NaN returns 0.
int32_t isPointInQuad(const double point[2], const double quad[4][2]) {
  double d[4][2];
  double length[4];
  for (int i = 0; i < 4; ++i) {
    d[i][0] = quad[i][0] - point[0];
    d[i][1] = quad[i][1] - point[1];
    length[i] = std::sqrt(d[i][0] * d[i][0] + d[i][1] * d[i][1]);
  }
  double s = 0.0;
  for (int i = 0; i < 4; ++i) {
    const int j = (i + 1) % 4;
    s += std::acos((d[i][0] * d[j][0] + d[i][1] * d[j][1]) / (length[i] * length[j]));
  }
  // Both sides are scaled by 100000 and rounded up to 628319, so a sum above 6.28318 and up to
  // 6.28319 counts as 2 pi. This absorbs small rounding errors of acos.
  return std::ceil(s * 100000.0) == std::ceil(628318.5307179586) ? 1 : 0;
}

int32_t clipQuadToRect(SpxSize size, const double quad[4][2], double* xs, double* ys) {
  const double W = static_cast<double>(size.width - 1);
  const double H = static_cast<double>(size.height - 1);
  int32_t count = 0;

  int k = 0;
  // Looks for the first edge that contributes a vertex. The later corner tests read the last
  // vertex at count - 1, so they need at least one.
  for (; k < 4; ++k) {
    const int next = (k + 1) % 4;
    segmentIntersection(quad[k][0], quad[k][1], quad[next][0], quad[next][1], xs, ys, &count, size);
    if (count >= 1) break;
  }

  const double c00[2] = {0.0, 0.0};
  const double c0h[2] = {0.0, H};
  const double cwh[2] = {W, H};
  const double cw0[2] = {W, 0.0};
  // No edge touches the rectangle, so the quadrangle either encloses it or misses it entirely. One
  // corner is enough to tell which.
  if (count == 0) {
    if (isPointInQuad(c00, quad) == 0) return 0;
    const double* corners[4] = {c00, c0h, cwh, cw0};
    for (const double* c : corners) append(c[0], c[1], xs, ys, &count);
    return count;
  }

  bool added00 = false, added0h = false, addedwh = false, addedw0 = false;
  // Each corner is added at most once, which also guarantees that the loop below ends.
  const auto tryCorner = [&](const double* corner, bool& added) {
    if (added || isPointInQuad(corner, quad) == 0) return false;
    append(corner[0], corner[1], xs, ys, &count);
    added = true;
    return true;
  };
  for (int e = k + 1; e <= k + 3; ++e) {
    const int from = e % 4;
    const int to = (e + 1) % 4;
    segmentIntersection(quad[from][0], quad[from][1], quad[to][0], quad[to][1], xs, ys, &count, size);
    for (;;) {
      const int32_t before = count;
      // Exact comparison works here because crossings and corners store the border coordinate
      // itself, not a computed value. From a vertex on a border the polygon can continue to either
      // corner of that border, and the new corner may lead on to another, hence the repetition
      // until nothing is added.
      if (xs[count - 1] == 0.0) {
        if (!tryCorner(c00, added00)) tryCorner(c0h, added0h);
      }
      if (xs[count - 1] == W) {
        if (!tryCorner(cw0, addedw0)) tryCorner(cwh, addedwh);
      }
      if (ys[count - 1] == 0.0) {
        if (!tryCorner(c00, added00)) tryCorner(cw0, addedw0);
      }
      if (ys[count - 1] == H) {
        if (!tryCorner(c0h, added0h)) tryCorner(cwh, addedwh);
      }
      if (count == before) break;
    }
  }
  return count;
}

// Casting truncates, so a polygon spanning x = 3.7 to 90.2 gives x0 = 3 and x1 = 90.
void polygonBoundingBox(const double* xs, const double* ys, int32_t n, SpxSize size, int32_t* x0, int32_t* x1,
                        int32_t* y0, int32_t* y1) {
  *x0 = size.width;
  *x1 = 0;
  *y0 = size.height;
  *y1 = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (static_cast<double>(*x0) > xs[i]) *x0 = static_cast<int32_t>(xs[i]);
    if (xs[i] > static_cast<double>(*x1)) *x1 = static_cast<int32_t>(xs[i]);
    if (static_cast<double>(*y0) > ys[i]) *y0 = static_cast<int32_t>(ys[i]);
    if (ys[i] > static_cast<double>(*y1)) *y1 = static_cast<int32_t>(ys[i]);
  }
}

void computeOverlapRegion(SpxSize size, AlignModel model, const double A[2][3], const double B[3][3], double* area,
                          int32_t* x0, int32_t* x1, int32_t* y0, int32_t* y1) {
  const bool projective = alignModelIsProjective(model);
  float m[9];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (projective) {
        m[3 * i + j] = static_cast<float>(B[i][j]);
      } else {
        // An affine model gets the last row 0 0 1, so the same 3x3 inversion serves both kinds of
        // model.
        m[3 * i + j] = i < 2 ? static_cast<float>(A[i][j]) : (j == 2 ? 1.0f : 0.0f);
      }
    }
  }
  float work[12];
  float inverse[9];
  // A transform that cannot be inverted leaves no inverse to map with: the
  // overlap is then empty, so the step finds no samples and fails.
  if (spx_mat_invert_f32(m, 12, 4, work, inverse, 12, 4, 3) != SPX_OK) {
    emptyRegion(size, area, x0, x1, y0, y1);
    return;
  }

  const SpxRect rect = {0, 0, size.width, size.height};
  double quad[4][2];
  SpxStatus status = SPX_OK;
  if (projective) {
    double coeffs[3][3];
    for (int i = 0; i < 9; ++i) coeffs[i / 3][i % 3] = inverse[i];
    status = spx_img_quad_from_homography(&rect, quad, coeffs);
  } else {
    double coeffs[2][3];
    // The first six values are the upper two rows; the last row of an affine inverse carries no
    // information.
    for (int i = 0; i < 6; ++i) coeffs[i / 3][i % 3] = inverse[i];
    status = spx_img_quad_from_affine(&rect, quad, coeffs);
  }
  // A degenerate or non-convex quadrangle is used as written; a rectangle the
  // functions reject (a level below 1 x 1) leaves no quadrangle at all.
  if (status != SPX_OK && status != SPX_ERR_QUAD) {
    emptyRegion(size, area, x0, x1, y0, y1);
    return;
  }

  double xs[kOverlapMaxVertices];
  double ys[kOverlapMaxVertices];
  const int32_t n = clipQuadToRect(size, quad, xs, ys);
  if (n >= 4) {
    // Shoelace sum, starting with the closing edge from the last vertex to the first. Its sign
    // depends on the direction of travel, hence fabs. The corners (0,0), (0,99), (99,99), (99,0)
    // give s = -19602 and area 9801. Fewer than four vertices give area 0, though the box is still
    // computed.
    double s = ys[0] * xs[n - 1] - xs[0] * ys[n - 1];
    for (int32_t i = 0; i + 1 < n; ++i) s = s + (xs[i] * ys[i + 1] - xs[i + 1] * ys[i]);
    *area = std::fabs(static_cast<double>(static_cast<int32_t>(0.5 * s)));
  } else {
    *area = 0.0;
  }
  polygonBoundingBox(xs, ys, n, size, x0, x1, y0, y1);
}
