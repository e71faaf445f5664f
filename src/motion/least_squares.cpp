#include "motion/least_squares.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "motion/spx_includes.h"

namespace {

using Floats4 = float __attribute__((vector_size(16)));

constexpr float kHuberDefault = 1.345f;
constexpr float kTukeyDefault = 4.685f;
constexpr float kCauchyDefault = 2.385f;

float lossConstant(float c, float fallback) {
    return c == 0.0f ? fallback : c;
}

// 1 / sigma^2 with the division in double, as the Tukey and Cauchy weights form it.
float inverseSquare(float sigma) {
    return static_cast<float>(1.0 / static_cast<double>(sigma * sigma));
}

float* row(float* values, int32_t step, int32_t y) {
    return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(values) + static_cast<intptr_t>(y) * step);
}

const float* row(const float* values, int32_t step, int32_t y) {
    return reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(values) + static_cast<intptr_t>(y) * step);
}

}  // namespace

int32_t linearWeights(float* values, int32_t step, SpxSize size, float sigma, float) {
    spx_img_set_f32(1.0f / (sigma * sigma), values, step, size);
    return 0;
}

int32_t huberWeights(float* values, int32_t step, SpxSize size, float sigma, float c) {
    const float t = lossConstant(c, kHuberDefault) * sigma;
    const float s = 1.0f / (sigma * sigma);
    const float k = t * s;
    for (int32_t y = 0; y < size.height; ++y) {
        float* v = row(values, step, y);
        for (int32_t x = 0; x < size.width; ++x) {
            const float a = std::fabs(v[x]);
            v[x] = a > t ? k / a : s;
        }
    }
    return 0;
}

int32_t tukeyWeights(float* values, int32_t step, SpxSize size, float sigma, float c) {
    const float a = 1.0f / (lossConstant(c, kTukeyDefault) * sigma);
    const float s = inverseSquare(sigma);
    for (int32_t y = 0; y < size.height; ++y) {
        float* v = row(values, step, y);
        for (int32_t x = 0; x < size.width; ++x) {
            const float u = v[x] * a;
            const float d = u * u - 1.0f;
            // The comparison is false for NaN, which therefore gets weight 0.
            v[x] = (u >= -1.0f && u < 1.0f) ? d * d * s : 0.0f;
        }
    }
    return 0;
}

int32_t cauchyWeights(float* values, int32_t step, SpxSize size, float sigma, float c) {
    int32_t scratchStep = 0;
    float* scratch = spx_img_malloc_f32(size.width, size.height, &scratchStep);
    if (scratch == nullptr) return 1;
    const float s = inverseSquare(sigma);
    spx_img_div_const_f32(values, step, lossConstant(c, kCauchyDefault) * sigma, values, step, size);
    spx_img_sqr_f32(values, step, scratch, scratchStep, size);
    spx_img_add_const_f32(scratch, scratchStep, 1.0f, scratch, scratchStep, size);
    spx_img_set_f32(1.0f, values, step, size);
    spx_img_div_f32(scratch, scratchStep, values, step, values, step, size);
    spx_img_mul_const_f32(values, step, s, values, step, size);
    spx_img_free(scratch);
    return 0;
}

int32_t l1Weights(float* values, int32_t step, SpxSize size, float sigma, float) {
    int32_t scratchStep = 0;
    float* scratch = spx_img_malloc_f32(size.width, size.height, &scratchStep);
    if (scratch == nullptr) return 1;
    const float h = static_cast<float>(1.0 / static_cast<double>((sigma + sigma) * sigma));
    spx_img_threshold_two_sided_f32(values, step, scratch, scratchStep, size, 0.0f, -h, 0.0f, h);
    spx_img_div_f32(values, step, scratch, scratchStep, scratch, scratchStep, size);
    // A residual of exactly 0 would give 0 / 0. It is weighted as a residual of
    // FLT_EPSILON * sigma instead, so the weights stay finite and non-negative.
    const float zeroWeight = h / (FLT_EPSILON * sigma);
    for (int32_t y = 0; y < size.height; ++y) {
        const float* r = row(values, step, y);
        float* w = row(scratch, scratchStep, y);
        for (int32_t x = 0; x < size.width; ++x) {
            if (r[x] == 0.0f) w[x] = zeroWeight;
        }
    }
    spx_img_copy_f32(scratch, scratchStep, values, step, size);
    spx_img_free(scratch);
    return 0;
}

LossWeightFunction selectLossWeights(const char* name) {
    if (name == nullptr) return linearWeights;
    if (std::strcmp(name, "linear") == 0) return linearWeights;
    if (std::strcmp(name, "huber") == 0) return huberWeights;
    if (std::strcmp(name, "tukey") == 0) return tukeyWeights;
    if (std::strcmp(name, "cauchy") == 0) return cauchyWeights;
    if (std::strcmp(name, "L1") == 0) return l1Weights;
    return linearWeights;
}

namespace {

int32_t medianIndex(int32_t n) {
    return static_cast<int32_t>(std::floor(static_cast<double>(n) * 0.5));
}

// v := |v - median|.
void absoluteDeviations(float* v, int32_t n, float median) {
    spx_vec_sub_const_f32(v, median, v, n);
    spx_vec_abs_f32(v, v, n);
}

// Index of the q-quantile. q outside (0, 1) would index before or past the
// values; the index is kept inside them.
int32_t quantileIndex(int32_t n, float q) {
    const double position = std::floor(static_cast<double>(static_cast<float>(n) * q));
    if (position >= static_cast<double>(n)) return n - 1;
    if (position > 0.0) return static_cast<int32_t>(position);
    return 0;
}

// The bits of a value as an unsigned key that orders as the values do (no
// NaN), except that -0 comes before +0.
inline uint32_t orderKey(uint32_t bits) {
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

// The value at index k of the ascending order of v[0 .. n-1] (no NaN; of +0
// and -0 either may be returned), by the keys' bytes from the highest: each
// pass counts the remaining values per byte and moves those in the byte that
// holds index k to the front, without branching on the values. v is left
// permuted.
float selectByKeyBytes(float* v, int32_t n, int32_t k) {
    static_assert(sizeof(float) == sizeof(uint32_t));
    int32_t count = n;
    for (int shift = 24; shift >= 0; shift -= 8) {
        int32_t histogram[256] = {};
        for (int32_t i = 0; i < count; ++i) {
            uint32_t bits;
            std::memcpy(&bits, v + i, sizeof bits);
            ++histogram[(orderKey(bits) >> shift) & 0xFFu];
        }
        uint32_t byte = 0;
        while (k >= histogram[byte]) k -= histogram[byte++];
        if (histogram[byte] == count) continue;
        int32_t front = 0;
        for (int32_t i = 0; i < count; ++i) {
            uint32_t here;
            uint32_t there;
            std::memcpy(&here, v + i, sizeof here);
            std::memcpy(&there, v + front, sizeof there);
            const bool inByte = ((orderKey(here) >> shift) & 0xFFu) == byte;
            const uint32_t toFront = inByte ? here : there;
            const uint32_t toHere = inByte ? there : here;
            std::memcpy(v + front, &toFront, sizeof toFront);
            std::memcpy(v + i, &toHere, sizeof toHere);
            front += inByte ? 1 : 0;
        }
        count = front;
    }
    // Every value left has the key of index k.
    return v[0];
}

float scaleOfDeviation(float deviation, float q) {
    return static_cast<float>(static_cast<double>(deviation) * (0.7413 / static_cast<double>(q)));
}

}  // namespace

float robustScale(float* v, int32_t n, float q) {
    if (n < 1) return 0.0f;
    spx_vec_sort_ascend_f32(v, n);
    absoluteDeviations(v, n, v[medianIndex(n)]);
    spx_vec_sort_ascend_f32(v, n);
    return scaleOfDeviation(v[quantileIndex(n, q)], q);
}

float robustScaleUnordered(float* v, int32_t n, float q) {
    if (n < 1) return 0.0f;
    // Selection needs a strict order; with a NaN the sorted arrangement decides.
    for (int32_t i = 0; i < n; ++i) {
        if (std::isnan(v[i])) return robustScale(v, n, q);
    }
    // The values at the two indices are those of the sorted order; only +0 and
    // -0 may trade places, and their deviations are the same.
    const float median = selectByKeyBytes(v, n, medianIndex(n));
    absoluteDeviations(v, n, median);
    return scaleOfDeviation(selectByKeyBytes(v, n, quantileIndex(n, q)), q);
}

int32_t solveLeastSquares(int32_t p, int32_t n, const float* J, int32_t jRowStride, const float* r, float* x,
                          SpxStatus* status) {
    float* decomposition = spx_vec_malloc_f32(p * n);
    float* scratch = spx_vec_malloc_f32(n);
    if (decomposition == nullptr || scratch == nullptr) {
        spx_vec_free(decomposition);
        spx_vec_free(scratch);
        return 1;
    }
    SpxStatus result = spx_mat_qr_decomp_f32(J, jRowStride, 4, scratch, decomposition, p * 4, 4, p, n);
    if (result == SPX_OK) result = spx_mat_qr_solve_f32(decomposition, p * 4, 4, scratch, r, 4, x, 4, p, n);
    spx_vec_free(decomposition);
    spx_vec_free(scratch);
    *status = result;
    return 0;
}

namespace {

// Working storage of one robust solve, released on every exit.
struct RobustStorage {
    float* jw = nullptr;  // weighted J, p wide and n high
    int32_t jwStep = 0;
    float* rw = nullptr;       // weighted right-hand side; then -xCur for the residual product
    float* b = nullptr;        // residuals of the unweighted system
    float* scratch = nullptr;  // products for the cost
    float* xCur = nullptr;
    float* xPrev = nullptr;

    bool allocate(int32_t p, int32_t n) {
        jw = spx_img_malloc_f32(p, n, &jwStep);
        rw = spx_vec_malloc_f32(n);
        b = spx_vec_malloc_f32(n);
        scratch = spx_vec_malloc_f32(n);
        xCur = spx_vec_malloc_f32(p);
        xPrev = spx_vec_malloc_f32(p);
        return jw && rw && b && scratch && xCur && xPrev;
    }
    ~RobustStorage() {
        spx_img_free(jw);
        spx_vec_free(rw);
        spx_vec_free(b);
        spx_vec_free(scratch);
        spx_vec_free(xCur);
        spx_vec_free(xPrev);
    }
};

}  // namespace

int32_t solveRobustLeastSquares(int32_t p, int32_t n, const float* J, int32_t jRowStride, const float* r, float* x,
                                float* weights, LossWeightFunction weightFn, float c, int32_t maxIterations,
                                int32_t* iterations) {
    RobustStorage work;
    if (!work.allocate(p, n)) return 1;

    *iterations = 0;
    spx_vec_set_f32(1.0f, weights, n);
    spx_vec_set_f32(1.0f, work.xCur, p);
    float previousCost = FLT_MAX;
    float cost = FLT_MAX / 2.0f;
    float sigma = 1.0f;

    while (*iterations < maxIterations && previousCost > cost) {
        spx_vec_copy_f32(work.xCur, work.xPrev, p);
        previousCost = cost;
        if (*iterations > 0) {
            spx_vec_copy_f32(work.b, weights, n);
            sigma = robustScaleUnordered(work.b, n, 0.5f);
            if (weightFn(weights, n * 4, SpxSize{n, 1}, sigma, c) != 0) return 1;
            spx_vec_sqrt_f32(weights, weights, n);
        }
        if (!(sigma > 0.0f)) break;

        // Jw[i][k] := J[i][k] * w[i], row by row, four products at a time.
        for (int32_t i = 0; i < n; ++i) {
            const float* in = row(J, jRowStride, i);
            float* out = row(work.jw, work.jwStep, i);
            const float w = weights[i];
            int32_t k = 0;
            for (; k + 4 <= p; k += 4) {
                Floats4 v;
                std::memcpy(&v, in + k, sizeof v);
                v *= w;
                std::memcpy(out + k, &v, sizeof v);
            }
            for (; k < p; ++k) out[k] = in[k] * w;
        }
        spx_vec_mul_f32(r, weights, work.rw, n);

        float* decomposition = spx_vec_malloc_f32(p * n);
        float* qrScratch = spx_vec_malloc_f32(n);
        if (decomposition == nullptr || qrScratch == nullptr) {
            spx_vec_free(decomposition);
            spx_vec_free(qrScratch);
            return 1;
        }
        SpxStatus status = spx_mat_qr_decomp_f32(work.jw, work.jwStep, 4, qrScratch, decomposition, p * 4, 4, p, n);
        if (status == SPX_OK) {
            status = spx_mat_qr_solve_f32(decomposition, p * 4, 4, qrScratch, work.rw, 4, work.xCur, 4, p, n);
        }
        spx_vec_free(decomposition);
        spx_vec_free(qrScratch);
        if (status != SPX_OK) break;

        // b := r - J * xCur.
        spx_vec_mul_const_f32(work.xCur, -1.0f, work.rw, p);
        spx_mat_mul_vec_f32(J, jRowStride, 4, p, n, work.rw, 4, p, work.b, 4);
        spx_vec_add_f32(work.b, r, work.b, n);

        float weightedSquares = 0.0f;
        float squaredWeights = 0.0f;
        spx_vec_mul_f32(weights, work.b, work.scratch, n);
        spx_vec_sqr_f32(work.scratch, work.scratch, n);
        spx_vec_sum_f32(work.scratch, n, &weightedSquares, 2);
        spx_vec_sqr_f32(weights, work.scratch, n);
        spx_vec_sum_f32(work.scratch, n, &squaredWeights, 2);
        cost = weightedSquares / squaredWeights;

        float change = 0.0f;
        float norm = 0.0f;
        spx_vec_norm_diff_l2_f32(work.xCur, work.xPrev, p, &change);
        spx_vec_norm_l2_f32(work.xCur, p, &norm);
        ++*iterations;
        if (!(static_cast<double>(change) / (static_cast<double>(norm) + 1e-9) > 0.001 && cost > 1e-9)) break;
    }

    // Without a solved system there is no solution to hand back; the starting
    // vector of ones is no answer.
    if (*iterations == 0) return 1;
    spx_vec_copy_f32(cost > previousCost ? work.xPrev : work.xCur, x, p);
    return 0;
}
