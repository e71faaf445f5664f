// Coarse-to-fine alignment of one frame pyramid to the key pyramid.
#pragma once

#include <cstdint>

#include "motion/align_model.h"
#include "spx/spx_core.h"

// Most sample points the pre-search keeps.
inline constexpr int32_t kPresearchMaxPoints = 1200;

// Aligns from level levelsToProcess - 1 down to level 0 and leaves the level-0
// transforms in A (rows 0 and 1, models 0-2) and B (models 3, 4). The arrays
// hold levelCount entries, level 0 first. 0 on success, 1 on failure.
int32_t alignPyramids(AlignModel model, const uint8_t* const* keyLevels, const int32_t* keyPitches,
                      const uint8_t* const* frameLevels, const int32_t* framePitches, const SpxSize* sizes,
                      const AlignParams* params, int32_t robust, float lossConstant, int32_t photometric,
                      double A[][3], double B[3][3]);

// Gauss-Newton steps at one level until the update moves no corner by more
// than 0.01 pixel or the budget is spent. notFirstLevel 0 starts A and B from
// the identity.
int32_t alignLevel(AlignModel model, const uint8_t* key, int32_t keyPitch, const uint8_t* frame, int32_t framePitch,
                   SpxSize size, int32_t budget, int32_t samplesWanted, int32_t robust, float lossConstant,
                   int32_t photometric, int32_t notFirstLevel, const float* focal, int32_t irlsMaxIterations,
                   double A[][3], double B[3][3]);

// alignLevel at the pre-searched points, scaled to this level by 2^shift.
int32_t alignLevelPresearch(AlignModel model, const uint8_t* key, int32_t keyPitch, const uint8_t* frame,
                            int32_t framePitch, SpxSize size, int32_t budget, int32_t pointCount, const int32_t* xs,
                            const int32_t* ys, int32_t shift, int32_t robust, float lossConstant, int32_t photometric,
                            int32_t notFirstLevel, const float* focal, int32_t irlsMaxIterations, double A[][3],
                            double B[3][3]);

// Picks up to wanted points (at most kPresearchMaxPoints) on a regular grid of
// the image whose value lies in range[0] .. range[1]. 0 on success, 1 when the
// mask cannot be allocated, presearchMode is not 0, or the image is smaller
// than 4 x 4.
int32_t presearchAlignment(const uint8_t* image, int32_t pitch, SpxSize size, int32_t wanted, const uint8_t* range,
                           int32_t presearchMode, int32_t* xs, int32_t* ys, int32_t* count);

// H := T(c) * H * T(-c) / s with c the image centre, normalised to h22 = 1.
void centerScaleModel(double H[3][3], SpxSize size);
