// Least squares and iteratively reweighted least squares for the alignment's
// over-determined systems J * x ~ r (one row per sample, one column per
// parameter), with the robust residual scale and the five loss weights.
#pragma once

#include <cstdint>

#include "spx/spx_core.h"

// Weight function of a loss: on entry values holds the residuals as a
// one-channel float image (rows step bytes apart); on return one weight per
// residual. c = 0 selects the loss's own constant. 0, or 1 when scratch memory
// cannot be allocated.
using LossWeightFunction = int32_t (*)(float* values, int32_t step, SpxSize size, float sigma, float c);

int32_t linearWeights(float* values, int32_t step, SpxSize size, float sigma, float c);
int32_t huberWeights(float* values, int32_t step, SpxSize size, float sigma, float c);
int32_t tukeyWeights(float* values, int32_t step, SpxSize size, float sigma, float c);
int32_t cauchyWeights(float* values, int32_t step, SpxSize size, float sigma, float c);
int32_t l1Weights(float* values, int32_t step, SpxSize size, float sigma, float c);

// Weight function by exact, case-sensitive loss name ("linear", "huber",
// "tukey", "cauchy", "L1"); anything else gives linearWeights.
LossWeightFunction selectLossWeights(const char* name);

// Robust scale of n values: the q-quantile of the absolute deviations from
// the median, times 0.7413 / q (1.4826 * MAD for q = 0.5). v is left holding
// the sorted absolute deviations.
float robustScale(float* v, int32_t n, float q);
// The same value by selection instead of two sorts; v is left in no
// particular order.
float robustScaleUnordered(float* v, int32_t n, float q);

// Plain solve by Householder QR. 0 when the matrix routines ran (their status
// in *status; x written only on success), 1 when working storage is missing.
int32_t solveLeastSquares(int32_t p, int32_t n, const float* J, int32_t jRowStride, const float* r, float* x,
                          SpxStatus* status);

// IRLS with the given loss. weights: caller's buffer of at least n + 4 floats.
// 0 when x was written; 1 when working storage is missing, the weight function
// failed, or no iteration solved a system (x untouched). *iterations receives
// the number of iterations that solved a system.
int32_t solveRobustLeastSquares(int32_t p, int32_t n, const float* J, int32_t jRowStride, const float* r, float* x,
                                float* weights, LossWeightFunction weightFn, float c, int32_t maxIterations,
                                int32_t* iterations);
