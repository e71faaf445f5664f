// Turning a solved parameter step into an incremental transform, and folding
// that increment into the current transform.
#pragma once

#include "motion/align_model.h"
#include "spx/spx_core.h"

// Writes U1 (affine, Euclidean, translation and any other value) or U2
// (homography, rotation) from the step's p values.
void applyParameterUpdate(AlignModel model, double U1[2][3], double U2[3][3], const float* step, SpxSize size,
                          const float focal[2]);

// A := U1 * A, or B := U2 * B normalised to b22 = 1 (reset to the identity when
// the result is NaN or maps the level rectangle to a degenerate or non-convex
// quadrangle). Returns the largest displacement of the level corners under the
// update, in pixels of the level (0.0 after a reset).
double composeAndMeasureUpdate(AlignModel model, double A[2][3], const double U1[2][3], double B[3][3],
                               const double U2[3][3], SpxSize size);
