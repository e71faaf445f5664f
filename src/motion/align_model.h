// Shared types of the global alignment: the aligner's motion models, its
// parameter block and the per-step constants handed to every sample.
#pragma once

#include <cstdint>

// Aligner's motion model. Plain int32 so that any value can be passed on and
// rejected where it is met.
using AlignModel = int32_t;
inline constexpr AlignModel kAlignAffine = 0;       // 6 parameters, updates A
inline constexpr AlignModel kAlignEuclidean = 1;    // x, y translation and angle, updates A
inline constexpr AlignModel kAlignTranslation = 2;  // x, y translation, updates A
inline constexpr AlignModel kAlignHomography = 3;   // 8 entries of the update, updates B
inline constexpr AlignModel kAlignRotation = 4;     // rotation vector about the camera centre, updates B

// Number of parameters a step solves for; 0 for a value that is no model.
inline int32_t alignParamCount(AlignModel model) {
  switch (model) {
    case kAlignAffine: return 6;
    case kAlignEuclidean: return 3;
    case kAlignTranslation: return 2;
    case kAlignHomography: return 8;
    case kAlignRotation: return 3;
    default: return 0;
  }
}

// Models whose working transform is the projective B (the others use A).
inline bool alignModelIsProjective(AlignModel model) {
  return model == kAlignHomography || model == kAlignRotation;
}

// Focal length, in level-0 pixels, of key and frame for the rotation model:
// the float nearest to 3135.4397 (bits 0x4543F709).
inline constexpr float kAlignDefaultFocal = 3135.4397f;

// Parameter block of the aligner. The unnamed fields of the block are kept
// so that it has its full layout; no operation reads them.
struct AlignParams {
  int32_t unused0 = 0;
  int32_t unused1 = 1;
  int32_t initMethod = 0;         // 0 or 1: identity start; 2: sample pre-search first
  int32_t unused2 = 0;
  int32_t samplesWanted = 800;    // sample points a step aims for, 400 to 1200
  int32_t irlsMaxIterations = 5;  // reweighting iterations of the robust solve
  int32_t iterationsFinest = 5;   // Gauss-Newton steps at level 0
  int32_t iterationsCoarse = 3;   // Gauss-Newton steps at every coarser level
  int32_t levelCount = 0;         // levels in the pyramids, 1 to 16
  int32_t levelsToProcess = 0;    // levels aligned, from levelsToProcess - 1 down to 0
  int32_t presearchMode = 0;      // pre-search only: nonzero makes it fail
  float focalKey = kAlignDefaultFocal;    // rotation model only
  float focalFrame = kAlignDefaultFocal;  // rotation model only
  uint8_t unusedBytes[2] = {0, 255};
  uint8_t sampleRangeLow = 0;     // pre-search: lowest accepted pixel value
  uint8_t sampleRangeHigh = 255;  // pre-search: highest accepted pixel value
  int32_t modelExtra = 0;         // carried from the model table, read by nothing
};

// Constants computed once per Gauss-Newton step and read by every sample.
struct AlignSampleContext {
  int32_t paramCount = 0;
  int32_t keyGain = 1;
  int32_t frameGain = 1;
  int32_t offset = 0;
  float focalKey = 0.0f;
  float invFocalFrame = 0.0f;  // (float)(1.0 / focal length of the frame)
  float focalRatio = 0.0f;     // invFocalFrame * focalKey, in float
};
