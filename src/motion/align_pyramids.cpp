/*
 * Refines a transform level by level, from the coarsest processed pyramid level down to level 0.
 * alignPyramids owns the running state, which is A, B and the two focal lengths, and rescales it
 * between levels because each level measures in its own pixels. A level goes through alignLevel or
 * alignLevelPresearch into runLevel, which alternates alignStep, to get an increment, with
 * composeAndMeasureUpdate, to merge it. The levels must run in descending order: the first resets
 * the transforms and the later ones start from what the level above left.
 */
#include "motion/align_pyramids.h"

#include <cmath>
#include <cstring>

#include "motion/align_step.h"
#include "motion/parameter_update.h"
#include "motion/spx_includes.h"

namespace {

// Measured in the pixels of the level being aligned, so 0.01 at level 2 spans 0.04 pixel at level
// 0.
constexpr double kConvergedDisplacement = 0.01;

// The factors used are 0.5 and 2, which are exact for normal floats, so halving and doubling
// equally often gives back the original value.
float scaledFocal(float f, double factor) { return static_cast<float>(static_cast<double>(f) * factor); }

// Defaults select grid mode, where alignStep lays out its own samples. With listMode set,
// pointCount, xs, ys and shift apply instead and samplesWanted is ignored. The arrays are borrowed
// and must outlive the level's steps.
struct LevelSamples {
  int32_t samplesWanted = 0;     // grid mode
  int32_t pointCount = 0;        // list mode
  const int32_t* xs = nullptr;
  const int32_t* ys = nullptr;
  int32_t shift = 0;
  int32_t listMode = 0;
};

// A and B are updated in place after each successful step. A failing step returns 1 and leaves
// them as the steps before it made them. A spent budget still counts as success, and a budget of 0
// keeps the starting transforms.
int32_t runLevel(AlignModel model, const uint8_t* key, int32_t keyPitch, const uint8_t* frame, int32_t framePitch,
                 SpxSize size, int32_t budget, const LevelSamples& samples, int32_t robust, float lossConstant,
                 int32_t photometric, int32_t notFirstLevel, const float* focal, int32_t irlsMaxIterations,
                 double A[][3], double B[3][3]) {
  // Zeroed because alignStep fills just the increment its model uses, while both are passed on to
  // the composition.
  double U1[2][3] = {};
  double U2[3][3] = {};
  if (notFirstLevel == 0) {
    A[0][0] = 1.0, A[0][1] = 0.0, A[0][2] = 0.0;
    A[1][0] = 0.0, A[1][1] = 1.0, A[1][2] = 0.0;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) B[i][j] = i == j ? 1.0 : 0.0;
    }
    // Starts from a zoom about the image centre rather than the top left pixel. With focal lengths
    // 500 and 550 the zoom is 1.1; at width 641 the centre is 320 and B[0][2] becomes 320 - 1.1 *
    // 320 = -32, so x = 320 maps to itself.
    if (model == kAlignRotation) {
      const double zoom = focal[1] / focal[0];
      B[0][0] = zoom;
      B[1][1] = zoom;
      centerScaleModel(B, size);
    }
  }
  // A copy, since the loop changes the second entry and the caller goes on scaling its own pair.
  // Equal entries make the focal ratio in alignStep about 1, which removes the ratio term from the
  // rotation residual.
  float local[2] = {focal[0], focal[1]};
  const int32_t sampleCount = samples.listMode != 0 ? samples.pointCount : samples.samplesWanted;
  for (int32_t done = 0; done < budget; ++done) {
    // The frame's own focal length serves only the very first step.
    if (done != 0 || notFirstLevel != 0) local[1] = local[0];
    if (alignStep(key, keyPitch, frame, framePitch, size, model, robust, lossConstant, A, B, U1, U2, sampleCount,
                  samples.xs, samples.ys, samples.shift, local, photometric, irlsMaxIterations,
                  samples.listMode) != 0) {
      return 1;
    }
    const double d = composeAndMeasureUpdate(model, A, U1, B, U2, size);
    // The negated test also stops the loop when the displacement is NaN.
    if (!(d > kConvergedDisplacement)) break;
  }
  return 0;
}

// Offsets inside a pre-search cell, each a cell position plus 2.
int32_t presearchOffsets(int32_t cell, uint8_t* mask, int32_t maskStep, int32_t offsets[10][2]) {
  int32_t n = 0;
  // Halving would reach just six of the nine positions here: (0, 0), the centre and the four edge
  // midpoints. The table lists all nine.
  if (cell == 3) {
    constexpr int32_t kFixed[9][2] = {{2, 2}, {3, 3}, {4, 4}, {3, 4}, {4, 3}, {3, 2}, {2, 3}, {4, 2}, {2, 4}};
    for (const auto& o : kFixed) {
      offsets[n][0] = o[0];
      offsets[n][1] = o[1];
      ++n;
    }
    return n;
  }
  int32_t taken = 0;
  // Needs a mask cleared by the caller: a set mark is what keeps a position from being listed
  // twice. Positions outside the cell are dropped, as the edge pass steps past it: in a cell of 4,
  // c = 2 plus half = 2 gives 4.
  auto offer = [&](int32_t c, int32_t r) {
    if (c < 0 || c >= cell || r < 0 || r >= cell) return;
    uint8_t& mark = mask[static_cast<intptr_t>(r) * maskStep + c];
    if (mark != 0) return;
    mark = 1;
    ++taken;
    if (n < 10) {
      offsets[n][0] = c + 2;
      offsets[n][1] = r + 2;
      ++n;
    }
  };
  offer(0, 0);
  int32_t half = cell / 2;
  int32_t spacing = cell;
  bool centrePass = true;
  // Subdivides the cell, centres first and edge midpoints second, so early offsets lie far apart.
  // For a cell of 4 the list grows from 1 to 2, 4 and 8 entries, then fills up at 10. A cell of 1
  // has half = 0 and keeps just (0, 0).
  while (n < 10 && half > 0 && taken < cell * cell) {
    for (int32_t r = half; r < cell; r += spacing) {
      for (int32_t c = half; c < cell; c += spacing) {
        if (centrePass) {
          offer(c, r);
        } else {
          offer(c, r - half);
          offer(c + half, r);
          offer(c, r + half);
          offer(c - half, r);
        }
      }
    }
    if (centrePass) {
      centrePass = false;
    } else {
      spacing = half;
      half = half / 2;
      centrePass = true;
    }
  }
  return n;
}

}  // namespace

void centerScaleModel(double H[3][3], SpxSize size) {
  const double cx = static_cast<double>(size.width - 1) * 0.5;
  const double cy = static_cast<double>(size.height - 1) * 0.5;
  // All entries are copied first because H is overwritten in place.
  const double h00 = H[0][0], h01 = H[0][1], h02 = H[0][2];
  const double h10 = H[1][0], h11 = H[1][1], h12 = H[1][2];
  const double h20 = H[2][0], h21 = H[2][1], h22 = H[2][2];
  // The bottom right entry of the shifted product. It must not be zero, as the other entries are
  // divided by it.
  const double s = h22 - cx * h20 - cy * h21;
  H[0][0] = (h00 + cx * h20) / s;
  H[0][1] = (h01 + cx * h21) / s;
  H[0][2] = (h02 - cx * h00 - cy * h01 + cx * s) / s;
  H[1][0] = (h10 + cy * h20) / s;
  H[1][1] = (h11 + cy * h21) / s;
  H[1][2] = (h12 - cx * h10 - cy * h11 + cy * s) / s;
  H[2][0] = h20 / s;
  H[2][1] = h21 / s;
  H[2][2] = 1.0;
}

int32_t presearchAlignment(const uint8_t* image, int32_t pitch, SpxSize size, int32_t wanted, const uint8_t* range,
                           int32_t presearchMode, int32_t* xs, int32_t* ys, int32_t* count) {
  *count = 0;
  // Below 4 x 4 the grid has no inner area (and its size product would be
  // negative or meaningless).
  if (size.width < 4 || size.height < 4 || wanted < 1) return 1;
  // Positions left inside a margin of 2 pixels on each side. A width or height of exactly 4 gives
  // 0, so no sweep runs and the call succeeds with a count of 0.
  const int32_t inner = (size.width - 4) * (size.height - 4);
  // Spacing at which one sweep yields about the wanted number: 160 x 120 has 156 * 116 = 18096
  // inner positions, and for 1000 wanted the root 4.25 rounds to 4.
  auto cell = static_cast<int32_t>(
      std::floor(std::sqrt(static_cast<double>(inner) / static_cast<double>(wanted)) + 0.5));
  if (cell < 1) cell = 1;

  int32_t maskStep = 0;
  uint8_t* mask = spx_img_malloc_u8(cell, cell, &maskStep);
  if (mask == nullptr) return 1;
  spx_img_set_u8(0, mask, maskStep, SpxSize{cell, cell});
  int32_t offsets[10][2];
  const int32_t offsetCount = presearchOffsets(cell, mask, maskStep, offsets);
  if (presearchMode != 0) {
    spx_img_free(mask);
    return 1;
  }

  const uint8_t low = range[0];
  const uint8_t high = range[1];
  int32_t stored = 0;
  int32_t visited = 0;
  // One sweep of the grid per offset. Offsets differ within the cell, so no pixel is visited
  // twice, and visited counts the rejected ones too.
  for (int32_t o = 0; o < offsetCount && stored < wanted && visited < inner; ++o) {
    bool enough = false;
    for (int32_t y = offsets[o][1]; y < size.height - 2 && !enough; y += cell) {
      const uint8_t* line = image + static_cast<intptr_t>(y) * pitch;
      for (int32_t x = offsets[o][0]; x < size.width - 2; x += cell) {
        ++visited;
        const uint8_t v = line[x];
        if (v >= low && v <= high) {
          // Once the arrays are full, later hits overwrite the last slot. The count can pass
          // wanted in the first sweep: the 160 x 120 example has 39 * 29 = 1131 grid points for
          // 1000 wanted.
          const int32_t slot = stored < kPresearchMaxPoints ? stored : kPresearchMaxPoints - 1;
          xs[slot] = x;
          ys[slot] = y;
          if (stored < kPresearchMaxPoints) ++stored;
        }
        // The first sweep always covers its whole grid.
        if (o > 0 && stored >= wanted) {
          enough = true;
          break;
        }
      }
    }
  }
  *count = stored;
  spx_img_free(mask);
  return 0;
}

int32_t alignLevel(AlignModel model, const uint8_t* key, int32_t keyPitch, const uint8_t* frame, int32_t framePitch,
                   SpxSize size, int32_t budget, int32_t samplesWanted, int32_t robust, float lossConstant,
                   int32_t photometric, int32_t notFirstLevel, const float* focal, int32_t irlsMaxIterations,
                   double A[][3], double B[3][3]) {
  // Leaves the list fields at their defaults, so alignStep lays a new grid over the current
  // overlap at each step.
  LevelSamples samples;
  samples.samplesWanted = samplesWanted;
  return runLevel(model, key, keyPitch, frame, framePitch, size, budget, samples, robust, lossConstant, photometric,
                  notFirstLevel, focal, irlsMaxIterations, A, B);
}

int32_t alignLevelPresearch(AlignModel model, const uint8_t* key, int32_t keyPitch, const uint8_t* frame,
                            int32_t framePitch, SpxSize size, int32_t budget, int32_t pointCount, const int32_t* xs,
                            const int32_t* ys, int32_t shift, int32_t robust, float lossConstant, int32_t photometric,
                            int32_t notFirstLevel, const float* focal, int32_t irlsMaxIterations, double A[][3],
                            double B[3][3]) {
  LevelSamples samples;
  samples.pointCount = pointCount;
  samples.xs = xs;
  samples.ys = ys;
  samples.shift = shift;
  samples.listMode = 1;
  return runLevel(model, key, keyPitch, frame, framePitch, size, budget, samples, robust, lossConstant, photometric,
                  notFirstLevel, focal, irlsMaxIterations, A, B);
}

// A and B need no initial values, because the first level sets them. After a failure they may hold
// the result of a coarser level, in that level's pixels.
int32_t alignPyramids(AlignModel model, const uint8_t* const* keyLevels, const int32_t* keyPitches,
                      const uint8_t* const* frameLevels, const int32_t* framePitches, const SpxSize* sizes,
                      const AlignParams* params, int32_t robust, float lossConstant, int32_t photometric,
                      double A[][3], double B[3][3]) {
  const AlignParams p = *params;
  if (p.levelCount < 1 || p.levelCount > 16) return 1;
  if (p.levelsToProcess < 1 || p.levelsToProcess > 16) return 1;
  if (p.samplesWanted < 400 || p.samplesWanted > 1200) return 1;
  // More levels to process than the arrays hold would read past them.
  if (p.levelsToProcess > p.levelCount) return 1;

  int32_t xs[kPresearchMaxPoints] = {};
  int32_t ys[kPresearchMaxPoints] = {};
  int32_t pointCount = 0;
  if (p.initMethod == 2) {
    // The search uses the top of the whole pyramid, even when fewer levels are processed; the
    // shift passed below bridges the gap. With 5 levels and 3 to process, level 2 gets shift 2 and
    // level 0 gets shift 4, so x = 10 becomes 40 and then 160.
    const int32_t top = p.levelCount - 1;
    const uint8_t range[2] = {p.sampleRangeLow, p.sampleRangeHigh};
    if (presearchAlignment(frameLevels[top], framePitches[top], sizes[top], p.samplesWanted, range, p.presearchMode,
                           xs, ys, &pointCount) != 0) {
      return 1;
    }
  }

  float focal[2] = {p.focalKey, p.focalFrame};
  // Brings the level 0 focal lengths to the starting level: with 3 levels to process, 800 becomes
  // 200.
  for (int32_t i = 0; i + 1 < p.levelsToProcess; ++i) {
    focal[0] = scaledFocal(focal[0], 0.5);
    focal[1] = scaledFocal(focal[1], 0.5);
  }

  for (int32_t l = p.levelsToProcess - 1; l >= 0; --l) {
    if (p.initMethod < 0 || p.initMethod > 2) return 1;
    const int32_t budget = l == 0 ? p.iterationsFinest : p.iterationsCoarse;
    const int32_t notFirst = l == p.levelsToProcess - 1 ? 0 : 1;
    int32_t result = 0;
    if (p.initMethod == 2) {
      result = alignLevelPresearch(model, keyLevels[l], keyPitches[l], frameLevels[l], framePitches[l], sizes[l],
                                   budget, pointCount, xs, ys, p.levelCount - 1 - l, robust, lossConstant,
                                   photometric, notFirst, focal, p.irlsMaxIterations, A, B);
    } else {
      result = alignLevel(model, keyLevels[l], keyPitches[l], frameLevels[l], framePitches[l], sizes[l], budget,
                          p.samplesWanted, robust, lossConstant, photometric, notFirst, focal, p.irlsMaxIterations,
                          A, B);
    }
    if (result != 0) return 1;
    if (l > 0) {
      // Coordinates double on the next level. A shift of 3 pixels becomes 6, the linear part
      // stays, and the bottom row halves so that its products keep their value: 0.001 * 100 equals
      // 0.0005 * 200. Both matrices can be scaled for any model, since the first level initialised
      // both.
      A[0][2] *= 2.0;
      A[1][2] *= 2.0;
      B[0][2] *= 2.0;
      B[1][2] *= 2.0;
      B[2][0] *= 0.5;
      B[2][1] *= 0.5;
      focal[0] = scaledFocal(focal[0], 2.0);
      focal[1] = scaledFocal(focal[1], 2.0);
    }
  }
  return 0;
}
