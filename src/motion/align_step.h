// One Gauss-Newton step of the global alignment at one pyramid level.
#pragma once

#include <cstdint>

#include "motion/align_model.h"
#include "spx/spx_core.h"

// Samples the overlap of key and warped frame on a grid of about sampleCount
// points (grid mode) or at the listed points scaled by 2^shift (list mode),
// solves for the parameter step (robust = 1: IRLS with the Tukey loss) and
// writes the increment to U1 (models 0-2) or U2 (models 3, 4). 0 on success;
// 1 for a model outside 0-4, no samples, missing memory or a failed solve, in
// which case U1 and U2 are not written.
int32_t alignStep(const uint8_t* key, int32_t keyStride, const uint8_t* frame, int32_t frameStride, SpxSize size,
                  AlignModel model, int32_t robust, float lossConstant, const double A[2][3], const double B[3][3],
                  double U1[2][3], double U2[3][3], int32_t sampleCount, const int32_t* xs, const int32_t* ys,
                  int32_t shift, const float focal[2], int32_t photometric, int32_t irlsMaxIterations,
                  int32_t listMode);

// The grid-mode sample positions of a step: x from xStart below xEnd and y
// from yStart below yEnd in strides of step; nx * ny samples.
struct SampleGrid {
  int32_t xStart = 0;
  int32_t xEnd = 0;
  int32_t yStart = 0;
  int32_t yEnd = 0;
  int32_t step = 1;
  int32_t nx = 0;
  int32_t ny = 0;
};

// Grid over the overlap of key and warped frame with a margin for the 5x5
// filters, spaced for about samplesWanted points.
SampleGrid alignSampleGrid(SpxSize size, AlignModel model, const double A[2][3], const double B[3][3],
                           int32_t samplesWanted);

// A listed coordinate scaled to the current level: c << shift, or c >> -shift
// (rounding toward minus infinity).
int32_t shiftSampleCoordinate(int32_t c, int32_t shift);
