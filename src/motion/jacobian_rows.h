// Per-sample linearisation of the brightness difference between the key
// level and the warped frame level: 5x5 integer value and gradient filters,
// bilinear warp samplers, one Jacobian row and residual per sample, and the
// photometric statistics of a step.
#pragma once

#include <cstdint>

#include "motion/align_model.h"
#include "spx/spx_core.h"

// Value and d/dx, d/dy of the 5x5 neighbourhood centred on (x, y); the caller
// keeps x-2..x+2 and y-2..y+2 inside the image.
void filterValueGradient5x5(const uint8_t* image, int32_t stride, int32_t x, int32_t y, int16_t* value, int16_t* dx,
                            int16_t* dy);
// The same filter on a 25-byte patch stored row by row.
void filterPatch5x5(const uint8_t* patch, int16_t* value, int16_t* dx, int16_t* dy);

// Fused samplers: warp the 25 neighbourhood points of (x, y), sample the frame
// bilinearly and filter. 1 when every point lies in [0, w-2] x [0, h-2]
// (outputs written), else 0 (nothing written).
int32_t warpFilterAffine(const uint8_t* frame, SpxSize size, int32_t stride, int32_t x, int32_t y, int16_t* value,
                         int16_t* dx, int16_t* dy, const double* matrix);
int32_t warpFilterProjective(const uint8_t* frame, SpxSize size, int32_t stride, int32_t x, int32_t y,
                             int16_t* value, int16_t* dx, int16_t* dy, const double* matrix);
// Whole-pixel shift (ix, iy) with four bilinear weights; the caller has
// checked that the footprint lies inside the frame.
void warpFilterTranslation(const uint8_t* frame, int32_t stride, int32_t x, int32_t y, int16_t* value, int16_t* dx,
                           int16_t* dy, int32_t ix, int32_t iy, float w00, float w01, float w10, float w11);

// Patch samplers: the 25 warped samples into a patch (corners first).
// 1 when all points are inside, else 0.
int32_t warpPatchAffine(const uint8_t* frame, SpxSize size, int32_t stride, int32_t x, int32_t y,
                        const double* matrix, uint8_t* patch);
int32_t warpPatchProjective(const uint8_t* frame, SpxSize size, int32_t stride, int32_t x, int32_t y,
                            const double* matrix, uint8_t* patch);
void warpPatchTranslation(const uint8_t* frame, SpxSize size, int32_t stride, int32_t x, int32_t y, int32_t ix,
                          int32_t iy, float w00, float w01, float w10, float w11, uint8_t* patch);

// Nearest-pixel lookups (coordinates truncated toward zero): 1 and the byte in
// *out when the point lands inside the frame, else 0.
int32_t warpPixelAffine(const uint8_t* frame, int32_t stride, SpxSize size, int32_t x, int32_t y, uint8_t* out,
                        const double* matrix);
int32_t warpPixelProjective(const uint8_t* frame, int32_t stride, SpxSize size, int32_t x, int32_t y, uint8_t* out,
                            const double* matrix);

// Row builders: the model's row (p floats), residual and validity for the
// sample at key coordinates (x, y). For an invalid sample only *valid (0) is
// written.
void buildAffineRow(const AlignSampleContext* context, int32_t x, int32_t y, int32_t usePatch, const uint8_t* key,
                    int32_t keyStride, const uint8_t* frame, int32_t frameStride, SpxSize size, const double* affine,
                    float* row, float* residual, uint8_t* valid);
void buildEuclideanRow(const AlignSampleContext* context, int32_t x, int32_t y, int32_t usePatch, const uint8_t* key,
                       int32_t keyStride, const uint8_t* frame, int32_t frameStride, SpxSize size,
                       const double* affine, float* row, float* residual, uint8_t* valid);
void buildTranslationRow(const AlignSampleContext* context, int32_t x, int32_t y, int32_t usePatch,
                         const uint8_t* key, int32_t keyStride, const uint8_t* frame, int32_t frameStride,
                         SpxSize size, const double* affine, float* row, float* residual, uint8_t* valid);
void buildHomographyRow(const AlignSampleContext* context, int32_t x, int32_t y, int32_t usePatch,
                        const uint8_t* key, int32_t keyStride, const uint8_t* frame, int32_t frameStride,
                        SpxSize size, const double* projective, float* row, float* residual, uint8_t* valid);
void buildRotationRow(const AlignSampleContext* context, int32_t x, int32_t y, int32_t usePatch, const uint8_t* key,
                      int32_t keyStride, const uint8_t* frame, int32_t frameStride, SpxSize size,
                      const double* projective, float* row, float* residual, uint8_t* valid);

// Dispatch on the model; any other value does nothing.
void sampleJacobianRow(const AlignSampleContext* context, int32_t x, int32_t y, int32_t usePatch, int32_t model,
                       const uint8_t* key, int32_t keyStride, const uint8_t* frame, int32_t frameStride,
                       SpxSize size, const double* affine, const double* projective, float* row, float* residual,
                       uint8_t* valid);

// Mean and scale (standard deviation) of the key samples on a grid and of the
// frame pixels they map to.
void measurePhotometricStats(const uint8_t* key, int32_t keyStride, float* keyMean, float* keyScale,
                             const uint8_t* frame, int32_t frameStride, float* frameMean, float* frameScale,
                             SpxSize size, int32_t step, int32_t yBegin, int32_t yEnd, int32_t xBegin, int32_t xEnd,
                             int32_t model, const double* affine, const double* projective);
void measurePhotometricStatsAtPoints(const uint8_t* key, int32_t keyStride, float* keyMean, float* keyScale,
                                     const uint8_t* frame, int32_t frameStride, float* frameMean, float* frameScale,
                                     SpxSize size, int32_t count, const int32_t* xs, const int32_t* ys,
                                     int32_t model, const double* affine, const double* projective);
