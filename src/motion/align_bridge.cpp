/*
 * Aligns one frame pyramid to a key pyramid by repacking both for alignPyramids and copying the
 * resulting 3x3 transform out as floats. The motion model is first mapped to the aligner's own
 * number, then the level views are split into parallel arrays that live for one call. The level
 * count is checked against both pyramids before any level is read.
 */
#include "motion/align_bridge.h"

#include <cstdio>
#include <cstdlib>

#include "motion/align_pyramids.h"
#include "spx/spx_core.h"

const std::map<int32_t, std::pair<int32_t, int32_t>> gMotionModelMap = {
    {0, {kAlignTranslation, 2}},
    {1, {kAlignEuclidean, 1}},
    {2, {kAlignAffine, 0}},
    {3, {kAlignHomography, 3}},
};

// Values above INT32_MAX turn negative in the cast, match no key and so take the affine fallback.
std::pair<int32_t, int32_t> lookupMotionModel(uint32_t motionModel) {
  const auto it = gMotionModelMap.find(static_cast<int32_t>(motionModel));
  return it == gMotionModelMap.end() ? std::pair<int32_t, int32_t>{kAlignAffine, 0} : it->second;
}

namespace {

// The five per-level arrays of one call, zero-filled, released on every exit.
struct LevelArrays {
  int32_t* keyPitches = nullptr;
  const uint8_t** keyLevels = nullptr;
  int32_t* framePitches = nullptr;
  const uint8_t** frameLevels = nullptr;
  SpxSize* sizes = nullptr;

  // After a partial failure the pointers already obtained stay set, and the destructor frees them;
  // free accepts the null ones.
  bool allocate(size_t n) {
    keyPitches = static_cast<int32_t*>(std::calloc(n, sizeof(int32_t)));
    keyLevels = static_cast<const uint8_t**>(std::calloc(n, sizeof(const uint8_t*)));
    framePitches = static_cast<int32_t*>(std::calloc(n, sizeof(int32_t)));
    frameLevels = static_cast<const uint8_t**>(std::calloc(n, sizeof(const uint8_t*)));
    sizes = static_cast<SpxSize*>(std::calloc(n, sizeof(SpxSize)));
    return keyPitches && keyLevels && framePitches && frameLevels && sizes;
  }
  ~LevelArrays() {
    std::free(keyPitches);
    std::free(keyLevels);
    std::free(framePitches);
    std::free(frameLevels);
    std::free(sizes);
  }
};

}  // namespace

void alignGlobalMotion(uint32_t model, uint32_t levels, const std::vector<PyramidLevelView>& keyPyramid,
                       const std::vector<PyramidLevelView>& framePyramid, MotionResult& result) {
  const auto [alignModel, extra] = lookupMotionModel(model);

  // Reading levels the pyramids do not hold would run past their vectors.
  if (keyPyramid.size() < levels || framePyramid.size() < levels) {
    result.failed = true;
    return;
  }

  // With no level the arrays stay empty; alignPyramids rejects the count
  // before it reads them.
  LevelArrays arrays;
  // calloc may return null for zero elements, which would look like a failed allocation, hence the
  // test on levels.
  if (levels > 0 && !arrays.allocate(levels)) {
    std::fputs("Failed to allocate internal array buffer", stderr);
    return;
  }
  for (uint32_t l = 0; l < levels; ++l) {
    // The aligner gets one size per level, the key's; the frame's width and height are not read
    // here.
    arrays.sizes[l] = SpxSize{keyPyramid[l].width, keyPyramid[l].height};
    arrays.keyPitches[l] = keyPyramid[l].pitch;
    arrays.keyLevels[l] = keyPyramid[l].data;
    arrays.framePitches[l] = framePyramid[l].pitch;
    arrays.frameLevels[l] = framePyramid[l].data;
  }

  AlignParams params;
  params.levelCount = static_cast<int32_t>(levels);
  params.levelsToProcess = static_cast<int32_t>(levels);
  params.modelExtra = extra;

  double A[3][3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
  double B[3][3] = {};
  const int32_t status = alignPyramids(alignModel, arrays.keyLevels, arrays.keyPitches, arrays.frameLevels,
                                       arrays.framePitches, arrays.sizes, &params, 1, 0.0f, 0, A, B);
  result.failed = status != 0;
  // Homography is the only table entry that updates B; the others, and the affine fallback, update
  // A.
  const double(*h)[3] = model == kMotionHomography ? B : A;
  // Row-major: i = 5 reads h[1][2].
  for (int i = 0; i < 9; ++i) result.h[i] = static_cast<float>(h[i / 3][i % 3]);
}
