// The pipeline's view of motion estimation: its configuration record, the
// motion model code and the per-frame result.
#pragma once

#include <cstdint>

// Global motion model as configured (tuning word): 0 translation, 1 Euclidean,
// 2 affine, 3 homography. Any other value is aligned as affine.
using MotionModel = uint32_t;
inline constexpr MotionModel kMotionTranslation = 0;
inline constexpr MotionModel kMotionEuclidean = 1;
inline constexpr MotionModel kMotionAffine = 2;
inline constexpr MotionModel kMotionHomography = 3;

// Motion configuration; copied whole wherever it is passed or stored.
struct MotionEstimationConfig {
  bool dumpAll = false;                  // append every frame's transform to "homography.txt"
  bool profiling = false;                // force the estimator's timers on
  uint8_t mNumFrames = 8;                // frames in the burst, 2 to 8
  int8_t mKeyFrame = -1;                 // key-frame index, -1 automatic
  uint32_t mWidth = 4096;                // frame width in Bayer samples
  uint32_t mHeight = 3072;               // frame height in Bayer samples
  bool mBypassMotionEstimation = false;  // align no frame
  MotionModel mMotionModel = kMotionHomography;
  uint8_t mPyramidDepth = 4;             // levels per pyramid
  bool mUseTranslationOnly = false;      // carried and printed; no motion operation reads it

  MotionEstimationConfig() = default;
};

// Per frame: row-major 3x3 transform from key-frame level-0 coordinates (one
// pixel per 2x2 Bayer quad) to the same point of this frame's level 0.
struct MotionResult {
  float h[9] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
  bool failed = false;  // set by the alignment on failure; the estimator clears it again
};
