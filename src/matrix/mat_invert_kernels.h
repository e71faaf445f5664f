// Kernels of the inverse, declared for the level that includes this header.
#pragma once

#include "mat_level_common.h"

namespace SPX_MAT_NS {

// Singularity threshold T(n) = 2 n^3 FLT_MIN, formed in single precision (the
// product 2 n^3 is formed in 64 bits so that it cannot overflow for any order).
inline float singular_threshold(int32_t n) {
    return float(2 * int64_t(n) * n * n) * 0x1p-126f;
}

// Scalar closed forms of orders 3 to 6 (adjugate, one determinant test, one
// division). n must be 3, 4, 5 or 6.
SpxStatus spx_k_mat_invert_closed_strided_f32(const float* src, int32_t srcRowStride,
                                              int32_t srcElemStride, int32_t n, float* dst,
                                              int32_t dstRowStride, int32_t dstElemStride);
SpxStatus spx_k_mat_invert_closed_packed_f32(const float* src, int32_t srcRowStride, int32_t n,
                                             float* dst, int32_t dstRowStride);

#if SPX_MAT_LEVEL >= 1
// Vector kernels of levels 1 to 6 for packed calls (buffer not used).
SpxStatus spx_k_mat_invert3_f32(const float* src, int32_t srcRowStride, float* buffer,
                                float* dst, int32_t dstRowStride);
SpxStatus spx_k_mat_invert4_f32(const float* src, int32_t srcRowStride, float* buffer,
                                float* dst, int32_t dstRowStride);
SpxStatus spx_k_mat_invert5_f32(const float* src, int32_t srcRowStride, float* buffer,
                                float* dst, int32_t dstRowStride);
SpxStatus spx_k_mat_invert6_f32(const float* src, int32_t srcRowStride, float* buffer,
                                float* dst, int32_t dstRowStride);
#endif

// General inverse by cofactors (order 2 and orders 7 and above); buffer of n*n + n words.
SpxStatus spx_k_mat_invert_general_packed_f32(const float* src, int32_t srcRowStride, int32_t n,
                                              float* buffer, float* dst, int32_t dstRowStride);
SpxStatus spx_k_mat_invert_general_strided_f32(const float* src, int32_t srcRowStride,
                                               int32_t srcElemStride, int32_t n, float* buffer,
                                               float* dst, int32_t dstRowStride,
                                               int32_t dstElemStride);

}  // namespace SPX_MAT_NS
