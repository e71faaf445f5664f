// Where the key level still has a counterpart in the frame under the current
// transform: the frame rectangle mapped into key coordinates, clipped against
// the key rectangle [0, w-1] x [0, h-1], measured by area and bounding box.
#pragma once

#include <cstdint>

#include "motion/align_model.h"
#include "spx/spx_core.h"

// Polygon capacity: four points per clipped edge and the four corners.
inline constexpr int32_t kOverlapMaxVertices = 20;

// Area (whole square pixels) and integer bounding box of the overlap, in key
// pixels of the level. A transform that cannot be inverted gives area 0 and
// the empty box (x0 = w, x1 = 0, y0 = h, y1 = 0).
void computeOverlapRegion(SpxSize size, AlignModel model, const double A[2][3], const double B[3][3], double* area,
                          int32_t* x0, int32_t* x1, int32_t* y0, int32_t* y1);

// Clips the quadrangle against the key rectangle; returns the vertex count
// written to xs and ys (each of kOverlapMaxVertices doubles).
int32_t clipQuadToRect(SpxSize size, const double quad[4][2], double* xs, double* ys);

// Appends the border crossings of the edge (xa, ya) -> (xb, yb), in the order
// of their parameters, and its end point when strictly inside.
void segmentIntersection(double xa, double ya, double xb, double yb, double* xs, double* ys, int32_t* count,
                         SpxSize size);

// 1 when the angles from the point to the quadrangle's corners sum to 2*pi (to
// five decimals), else 0.
int32_t isPointInQuad(const double point[2], const double quad[4][2]);

void polygonBoundingBox(const double* xs, const double* ys, int32_t n, SpxSize size, int32_t* x0, int32_t* x1,
                        int32_t* y0, int32_t* y1);
