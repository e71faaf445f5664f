// Vector and image functions of the performance primitives. Every entry runs
// the variant of the processor level chosen at the first call of any entry.
//
// Images: a pointer to the first pixel of the first row, a row step in bytes
// and an SpxSize. Unless said otherwise, checks run null pointers first, then
// sizes, then steps, then values; the first failure returns with nothing
// written.
#pragma once

#include <cstdint>

#include "spx/spx_core.h"

// The allocator under the entries below: null for size < 1 or above
// 2147483575 or when the heap fails; spx_aligned_free ignores null.
void* spx_aligned_alloc(int32_t size);
void spx_aligned_free(void* p);

// Allocation: 64-byte-aligned blocks (contents undefined); images get a row
// step, a multiple of 64 bytes, through step. Null on failure.
float* spx_vec_malloc_f32(int32_t n);
uint8_t* spx_vec_malloc_u8(int32_t n);
float* spx_img_malloc_f32(int32_t width, int32_t height, int32_t* step);
uint8_t* spx_img_malloc_u8(int32_t width, int32_t height, int32_t* step);
// Either frees a block of any of the four allocators; null is ignored.
void spx_vec_free(void* p);
void spx_img_free(void* p);

// Vector memory: copy (no overlap, except src == dst), fills.
SpxStatus spx_vec_copy_f32(const float* src, float* dst, int32_t n);
SpxStatus spx_vec_set_f32(float value, float* dst, int32_t n);
SpxStatus spx_vec_set_u8(uint8_t value, uint8_t* dst, int32_t n);

// Image memory: copy and fills; steps are not checked.
SpxStatus spx_img_copy_f32(const float* src, int32_t srcStep, float* dst, int32_t dstStep, SpxSize size);
SpxStatus spx_img_set_f32(float value, float* dst, int32_t dstStep, SpxSize size);
SpxStatus spx_img_set_u8(uint8_t value, uint8_t* dst, int32_t dstStep, SpxSize size);

// dst = src2 / src1 (the divisor first); 6 when a divisor was +-0 (every pixel written).
SpxStatus spx_img_div_f32(const float* src1, int32_t src1Step, const float* src2, int32_t src2Step, float* dst,
                          int32_t dstStep, SpxSize size);
// dst = src * (1 / value); -10 for value +-0.
SpxStatus spx_img_div_const_f32(const float* src, int32_t srcStep, float value, float* dst, int32_t dstStep,
                                SpxSize size);

// Element-wise arithmetic; the destination may be a source.
SpxStatus spx_img_mul_f32(const float* src1, int32_t src1Step, const float* src2, int32_t src2Step, float* dst,
                          int32_t dstStep, SpxSize size);
SpxStatus spx_img_add_const_f32(const float* src, int32_t srcStep, float value, float* dst, int32_t dstStep,
                                SpxSize size);
SpxStatus spx_img_mul_const_f32(const float* src, int32_t srcStep, float value, float* dst, int32_t dstStep,
                                SpxSize size);
SpxStatus spx_img_sqr_f32(const float* src, int32_t srcStep, float* dst, int32_t dstStep, SpxSize size);
SpxStatus spx_vec_add_f32(const float* src1, const float* src2, float* dst, int32_t n);
SpxStatus spx_vec_mul_const_f32(const float* src, float value, float* dst, int32_t n);
SpxStatus spx_vec_mul_f32(const float* src1, const float* src2, float* dst, int32_t n);
SpxStatus spx_vec_sqr_f32(const float* src, float* dst, int32_t n);
SpxStatus spx_vec_sub_const_f32(const float* src, float value, float* dst, int32_t n);
SpxStatus spx_vec_abs_f32(const float* src, float* dst, int32_t n);

// x > upper gives upperValue, else x < lower gives lowerValue, else x.
SpxStatus spx_img_threshold_two_sided_f32(const float* src, int32_t srcStep, float* dst, int32_t dstStep,
                                          SpxSize size, float lower, float lowerValue, float upper,
                                          float upperValue);

// Square root (3 when an input was not >= 0), sum, L2 norms.
SpxStatus spx_vec_sqrt_f32(const float* src, float* dst, int32_t n);
SpxStatus spx_vec_sum_f32(const float* src, int32_t n, float* sum, SpxHint hint);
SpxStatus spx_vec_norm_l2_f32(const float* src, int32_t n, float* norm);
SpxStatus spx_vec_norm_diff_l2_f32(const float* src1, const float* src2, int32_t n, float* norm);

// Ascending sort in place.
SpxStatus spx_vec_sort_ascend_f32(float* data, int32_t n);

// The corners (x0, y0), (x1, y0), (x1, y1), (x0, y1) of rect mapped through the
// transform into quad; -56 (quad still written) when it is degenerate or not convex.
SpxStatus spx_img_quad_from_homography(SpxRect rect, double quad[4][2], const double coeffs[3][3]);
SpxStatus spx_img_quad_from_affine(SpxRect rect, double quad[4][2], const double coeffs[2][3]);

// The same with the rectangle passed by address; a null rect gives -8.
inline SpxStatus spx_img_quad_from_homography(const SpxRect* rect, double quad[4][2], const double coeffs[3][3]) {
    if (!quad || !coeffs || !rect) return SPX_ERR_NULL_PTR;
    return spx_img_quad_from_homography(*rect, quad, coeffs);
}
inline SpxStatus spx_img_quad_from_affine(const SpxRect* rect, double quad[4][2], const double coeffs[2][3]) {
    if (!quad || !coeffs || !rect) return SPX_ERR_NULL_PTR;
    return spx_img_quad_from_affine(*rect, quad, coeffs);
}
