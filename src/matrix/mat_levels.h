// The seven instruction-set levels and the per-level functions that each
// level's translation units define. This is the one list of levels that the
// dispatch tables are built from (mat_dispatch.cpp); every per-level source is
// compiled once per level with SPX_MAT_LEVEL set (see CMakeLists.txt).
#pragma once

#include <cstdint>

#include "spx/spx_core.h"

// X(N) for every level, lowest first.
#define SPX_MAT_LEVELS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6)
#define SPX_MAT_LEVEL_COUNT 7

// Signatures of the four entries (and of their variants).
#define SPX_MAT_MUL_VEC_ARGS                                                               \
    const float *matrix, int32_t rowStride, int32_t elemStride, int32_t width,             \
        int32_t height, const float *vec, int32_t vecStride, int32_t vecLen, float *out,   \
        int32_t outStride
#define SPX_MAT_QR_DECOMP_ARGS                                                             \
    const float *src, int32_t srcRowStride, int32_t srcElemStride, float *buffer,         \
        float *dst, int32_t dstRowStride, int32_t dstElemStride, int32_t width,            \
        int32_t height
#define SPX_MAT_QR_SOLVE_ARGS                                                              \
    const float *qr, int32_t qrRowStride, int32_t qrElemStride, float *buffer,            \
        const float *b, int32_t bStride, float *x, int32_t xStride, int32_t width,         \
        int32_t height
#define SPX_MAT_INVERT_ARGS                                                                \
    const float *src, int32_t srcRowStride, int32_t srcElemStride, float *buffer,         \
        float *dst, int32_t dstRowStride, int32_t dstElemStride, int32_t n

#define SPX_MAT_DECLARE_LEVEL(N)                                                           \
    namespace spx_mat_l##N {                                                               \
    SpxStatus spx_mat_mul_vec_f32_l##N(SPX_MAT_MUL_VEC_ARGS);                              \
    SpxStatus spx_mat_qr_decomp_f32_l##N(SPX_MAT_QR_DECOMP_ARGS);                          \
    SpxStatus spx_mat_qr_solve_f32_l##N(SPX_MAT_QR_SOLVE_ARGS);                            \
    SpxStatus spx_mat_invert_f32_l##N(SPX_MAT_INVERT_ARGS);                                \
    }
SPX_MAT_LEVELS(SPX_MAT_DECLARE_LEVEL)

namespace spx_mat {
// Records which level's variant ran last on this thread (read by the tests).
extern thread_local constinit int32_t last_variant_level;
}  // namespace spx_mat
