// Bridge from the motion estimator to the coarse-to-fine aligner: one frame's
// pyramid aligned to the key pyramid under the configured motion model.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "motion/align_model.h"
#include "motion/motion_types.h"

// MotionModel -> (AlignModel, model extra value). Built at load time and only
// read afterwards.
extern const std::map<int32_t, std::pair<int32_t, int32_t>> gMotionModelMap;

// The model table's entry for a motion model; a model it does not hold is
// aligned as affine, (0, 0). The table is never written, so concurrent lookups
// are safe.
std::pair<int32_t, int32_t> lookupMotionModel(uint32_t motionModel);

// One pyramid level as the aligner reads it: host pixels, row pitch in bytes, size.
struct PyramidLevelView {
  const uint8_t* data = nullptr;
  int32_t pitch = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Aligns the frame pyramid to the key pyramid and writes the level-0
// transform and the failed flag into result. A pyramid with fewer than
// levels entries counts as a failed alignment.
void alignGlobalMotion(uint32_t model, uint32_t levels, const std::vector<PyramidLevelView>& keyPyramid,
                       const std::vector<PyramidLevelView>& framePyramid, MotionResult& result);
