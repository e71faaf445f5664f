/*
 * Runs one Gauss-Newton step of the alignment: choose sample points, build a Jacobian row and a
 * residual for each, solve for the parameter step and turn that into an update transform. The
 * points come from a regular grid over the overlap of key and frame, or from the caller's list.
 * Rows are filled in parallel, then packed serially so that the solver sees the usable samples
 * alone. The current transforms A and B are only read. Too few samples or an unsolvable system
 * still counts as success, with a step that changes nothing.
 */
#include "motion/align_step.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "motion/jacobian_rows.h"
#include "motion/least_squares.h"
#include "motion/overlap_region.h"
#include "motion/parameter_update.h"
#include "motion/spx_includes.h"
#include "platform/gk_instance.h"

namespace {

// Counts the values start, start + step, ... that stay below end, which is itself excluded. For
// start 3, end 10 and step 3 that is ceil(7 / 3) = 3: the values 3, 6 and 9.
int32_t positions(int32_t start, int32_t end, int32_t step) {
    if (end <= start) return 0;
    return static_cast<int32_t>(std::ceil(static_cast<double>(end - start) / static_cast<double>(step)));
}

// Saturating float -> int32 truncation for the photometric gains.
int32_t truncToInt(float v) {
    // NaN fails both comparisons, so it yields 0 as does a value outside the int32 range; casting
    // either would be undefined.
    if (!(v > -2147483648.0f && v < 2147483648.0f)) return 0;
    return static_cast<int32_t>(v);
}

// The step that leaves the transform as it is. For the homography the step is
// the incremental homography itself, so "no change" is the identity's entries,
// not zeros (all zeros would be a degenerate update that resets B).
void setNoChangeStep(AlignModel model, float* step, int32_t p) {
    spx_vec_set_f32(0.0f, step, p);
    // Entries 0 and 4 are the first two diagonal elements; the third is not among the 8
    // parameters, so nothing is set for it.
    if (model == kAlignHomography) {
        step[0] = 1.0f;
        step[4] = 1.0f;
    }
}

// Working buffers of one step, released on every exit.
struct StepStorage {
    float* J = nullptr;
    float* residuals = nullptr;
    float* step = nullptr;
    uint8_t* mask = nullptr;
    ~StepStorage() {
        spx_vec_free(J);
        spx_vec_free(residuals);
        spx_vec_free(step);
        spx_vec_free(mask);
    }
};

// Samples ahead whose rows are fetched while the current one is built.
constexpr int32_t kPrefetchAhead = 3;

// Hints the cache with the key rows and the frame rows around where the
// sample at (x, y) lands; reads nothing.
void prefetchSample(const uint8_t* key, int32_t keyStride, const uint8_t* frame, int32_t frameStride, SpxSize size,
                    AlignModel model, const double* a, const double* b, int32_t x, int32_t y) {
    // Looking ahead can run past the end of the row, where there is no sample to fetch for.
    if (x >= size.width - 2) return;
    for (int32_t r = -2; r <= 2; ++r) __builtin_prefetch(key + static_cast<intptr_t>(y + r) * keyStride + x - 2);
    double X = 0.0;
    double Y = 0.0;
    if (alignModelIsProjective(model)) {
        const double d = b[6] * x + b[7] * y + b[8];
        X = (b[0] * x + b[1] * y + b[2]) / d;
        Y = (b[3] * x + b[4] * y + b[5]) / d;
    } else {
        X = a[0] * x + a[1] * y + a[2];
        Y = a[3] * x + a[4] * y + a[5];
    }
    // Written as a negated conjunction so that a NaN, for instance from d = 0, also returns. The
    // bounds keep the 7 rows from Y - 3 to Y + 3 inside the frame and the casts below in range.
    if (!(X >= 3.0 && X < size.width - 4.0 && Y >= 3.0 && Y < size.height - 4.0)) return;
    const auto c = static_cast<intptr_t>(X) - 3;
    const auto r0 = static_cast<intptr_t>(Y) - 3;
    for (intptr_t r = 0; r < 7; ++r) __builtin_prefetch(frame + (r0 + r) * frameStride + c);
}

}  // namespace

// Clips the overlap box to 2 pixels inside the image and then shrinks it by one more, so grid
// points keep at least 3 pixels from the border. The spacing is the side of the square each wanted
// sample would cover: area 480000 with 800 wanted gives floor(sqrt(600)) = 24. Rounding down makes
// the grid denser, so nx * ny can exceed samplesWanted.
SampleGrid alignSampleGrid(SpxSize size, AlignModel model, const double A[2][3], const double B[3][3],
                           int32_t samplesWanted) {
    double area = 0.0;
    int32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    computeOverlapRegion(size, model, A, B, &area, &x0, &x1, &y0, &y1);
    x0 = std::max(x0, 2);
    x1 = std::min(x1, size.width - 2);
    y0 = std::max(y0, 2);
    y1 = std::min(y1, size.height - 2);
    SampleGrid g;
    g.xStart = x0 + 1;
    g.xEnd = x1 - 1;
    g.yStart = y0 + 1;
    g.yEnd = y1 - 1;
    if (samplesWanted < 1) return g;  // no grid: nx = ny = 0
    // The lower bound of 1 keeps positions() from dividing by zero when the area holds fewer
    // pixels than samples wanted.
    g.step = std::max(1, static_cast<int32_t>(std::floor(std::sqrt(area / static_cast<double>(samplesWanted)))));
    g.nx = positions(g.xStart, g.xEnd, g.step);
    g.ny = positions(g.yStart, g.yEnd, g.step);
    return g;
}

// Multiplies by 2^shift, or divides rounding down when shift is negative: 103 with shift -2 gives
// 25. The clamp keeps the shift count below the 32 bits of the type, and the unsigned cast avoids
// signed overflow.
int32_t shiftSampleCoordinate(int32_t c, int32_t shift) {
    shift = std::clamp(shift, -31, 31);
    if (shift > 0) return static_cast<int32_t>(static_cast<uint32_t>(c) << shift);
    return c >> -shift;
}

// In grid mode (listMode 0) sampleCount is a target for the spacing; otherwise it is the exact
// number of entries read from xs and ys. Returns 0 once the update is applied, 1 for bad input or
// a failed allocation, and otherwise the solver's own nonzero result.
int32_t alignStep(const uint8_t* key, int32_t keyStride, const uint8_t* frame, int32_t frameStride, SpxSize size,
                  AlignModel model, int32_t robust, float lossConstant, const double A[2][3], const double B[3][3],
                  double U1[2][3], double U2[3][3], int32_t sampleCount, const int32_t* xs, const int32_t* ys,
                  int32_t shift, const float focal[2], int32_t photometric, int32_t irlsMaxIterations,
                  int32_t listMode) {
    AlignSampleContext context;
    context.invFocalFrame = static_cast<float>(1.0 / static_cast<double>(focal[1]));
    context.focalRatio = context.invFocalFrame * focal[0];
    context.focalKey = focal[0];

    SampleGrid grid;
    int32_t count = 0;
    if (listMode == 0) {
        grid = alignSampleGrid(size, model, A, B, sampleCount);
        count = grid.nx * grid.ny;
    } else {
        if (xs == nullptr || ys == nullptr) return 1;
        count = sampleCount;
    }

    const int32_t p = alignParamCount(model);
    if (p == 0) return 1;
    context.paramCount = p;

    float keyMean = 0.0f, keyScale = 1.0f, frameMean = 0.0f, frameScale = 1.0f;
    if (photometric != 0) {
        const double* affine = &A[0][0];
        const double* projective = &B[0][0];
        if (listMode == 0) {
            measurePhotometricStats(key, keyStride, &keyMean, &keyScale, frame, frameStride, &frameMean, &frameScale,
                                    size, grid.step, grid.yStart, grid.yEnd, grid.xStart, grid.xEnd, model, affine,
                                    projective);
        } else {
            measurePhotometricStatsAtPoints(key, keyStride, &keyMean, &keyScale, frame, frameStride, &frameMean,
                                            &frameScale, size, count, xs, ys, model, affine, projective);
        }
    }
    // The gains lose their fraction, but the offset is computed from the full scales and truncated
    // last. Key scale 2.5 and mean 10 with frame scale 1.5 and mean 14 give gains 2 and 1 and
    // offset 25 - 21 = 4.
    context.keyGain = truncToInt(keyScale);
    context.frameGain = truncToInt(frameScale);
    context.offset = truncToInt(keyScale * keyMean - frameScale * frameMean);

    // An empty grid ends here. The product is formed in 64 bits because p * count sizes J as an
    // int32 below.
    if (count < 1 || static_cast<int64_t>(p) * count > INT32_MAX) return 1;
    StepStorage s;
    s.J = spx_vec_malloc_f32(p * count);
    s.residuals = spx_vec_malloc_f32(count);
    s.step = spx_vec_malloc_f32(p);
    s.mask = spx_vec_malloc_u8(count);
    if (s.J == nullptr || s.residuals == nullptr || s.step == nullptr || s.mask == nullptr) return 1;
    if (spx_vec_set_u8(1, s.mask, count) != SPX_OK) return 1;

    const double* affine = &A[0][0];
    const double* projective = &B[0][0];
    // Each sample's row, residual and mask depend on that sample alone, so the
    // samples (row-major over the grid, or the listed points) are spread over
    // the device's workers in ranges.
    if (listMode == 0) {
        parallelFor(static_cast<uint32_t>(count), [&](uint32_t first, uint32_t last) {
            for (int32_t k = static_cast<int32_t>(first); k < static_cast<int32_t>(last); ++k) {
                // Index k runs along x first: with nx = 4, k = 6 is column 2 of row 1.
                const int32_t x = grid.xStart + (k % grid.nx) * grid.step;
                const int32_t y = grid.yStart + (k / grid.nx) * grid.step;
                prefetchSample(key, keyStride, frame, frameStride, size, model, affine, projective,
                               x + kPrefetchAhead * grid.step, y);
                sampleJacobianRow(&context, x, y, 0, model, key, keyStride, frame, frameStride, size, affine,
                                  projective, s.J + static_cast<intptr_t>(k) * p, s.residuals + k, s.mask + k);
            }
        });
    } else {
        parallelFor(static_cast<uint32_t>(count), [&](uint32_t first, uint32_t last) {
            for (int32_t i = static_cast<int32_t>(first); i < static_cast<int32_t>(last); ++i) {
                sampleJacobianRow(&context, shiftSampleCoordinate(xs[i], shift), shiftSampleCoordinate(ys[i], shift),
                                  0, model, key, keyStride, frame, frameStride, size, affine, projective,
                                  s.J + static_cast<intptr_t>(i) * p, s.residuals + i, s.mask + i);
            }
        });
    }

    int32_t valid = 0;
    // Packs the usable rows to the front in place, keeping their order. Since valid never exceeds
    // k, no unread row is overwritten: mask 1, 0, 1, 1 moves row 2 to 1 and row 3 to 2.
    for (int32_t k = 0; k < count; ++k) {
        if (s.mask[k] == 0) continue;
        if (k != valid) {
            std::memcpy(s.J + static_cast<intptr_t>(valid) * p, s.J + static_cast<intptr_t>(k) * p,
                        static_cast<size_t>(p) * sizeof(float));
            s.residuals[valid] = s.residuals[k];
        }
        ++valid;
    }

    // A solve needs more samples than parameters, so the affine model needs at least 7.
    if (valid <= p) {
        setNoChangeStep(model, s.step, p);
    } else if (robust == 1) {
        float* weights = spx_vec_malloc_f32(valid + 4);
        if (weights == nullptr) return 1;
        int32_t iterations = 0;
        const int32_t result =
            solveRobustLeastSquares(p, valid, s.J, p * 4, s.residuals, s.step, weights, selectLossWeights("tukey"),
                                    lossConstant, irlsMaxIterations, &iterations);
        // StepStorage does not own the weights, so they are released before the result is tested.
        spx_vec_free(weights);
        if (result != 0) return result;
    } else {
        SpxStatus status = SPX_OK;
        // A nonzero result aborts the step, while a bad status alone falls back to the no-change
        // step.
        const int32_t result = solveLeastSquares(p, valid, s.J, p * 4, s.residuals, s.step, &status);
        if (result != 0) return result;
        if (status != SPX_OK) setNoChangeStep(model, s.step, p);
    }

    applyParameterUpdate(model, U1, U2, s.step, size, focal);
    return 0;
}
