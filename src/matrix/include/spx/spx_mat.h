// Small-matrix library: matrix times vector, Householder QR, least squares and
// inverse of small float matrices given by pointer and byte strides.
//
// A matrix is given by the address of element (0, 0), a row stride and an
// element stride in bytes: element (i, j) lies at i * rowStride + j * elemStride.
// A vector is given by its address and one stride in bytes. Strides are valid
// only when positive and a multiple of 4. The caller owns every array; no
// pointer is kept after a call returns.
//
// The first call of any entry chooses one of seven instruction-set levels;
// every call then runs the variant of that level.
#pragma once

#include <cstdint>

#include "spx/spx_core.h"

// Level of the small-matrix library: -1 until chosen, then 0 (SSE2) to 6 (AVX2 with FMA).
typedef int32_t SpxMatCpuLevel;

// y = M * v for a height x width matrix and a vector of width elements; writes
// the height elements of y. Checks: null pointers (-8), sizes below 1 (-6),
// width != vecLen (-204), strides (-182).
SpxStatus spx_mat_mul_vec_f32(const float* matrix, int32_t rowStride, int32_t elemStride,
                              int32_t width, int32_t height, const float* vec, int32_t vecStride,
                              int32_t vecLen, float* out, int32_t outStride);

// Householder QR of a height x width matrix (width <= height) into dst: R on and
// above the diagonal, reflector tails below it with an implicit leading 1.
// buffer: scratch of at least height floats. Checks: null pointers (-8),
// sizes (-6), strides (-182), width > height (-204); a column too small to
// reflect returns -10.
SpxStatus spx_mat_qr_decomp_f32(const float* src, int32_t srcRowStride, int32_t srcElemStride,
                                float* buffer, float* dst, int32_t dstRowStride,
                                int32_t dstElemStride, int32_t width, int32_t height);

// Least-squares solution x (width floats) of A x = b from the decomposition of
// spx_mat_qr_decomp_f32. buffer: scratch of at least height floats. Same checks
// as the decomposition; numerical trouble is not reported.
SpxStatus spx_mat_qr_solve_f32(const float* qr, int32_t qrRowStride, int32_t qrElemStride,
                               float* buffer, const float* b, int32_t bStride, float* x,
                               int32_t xStride, int32_t width, int32_t height);

// Inverse of a square matrix of order n into dst (distinct from src and buffer).
// buffer: (n * n + n) words for order 2 and orders 7 and above, unused (but not
// null) otherwise. Checks: null pointers (-8), n < 1 (-6), strides (-182);
// a singular matrix returns -195.
SpxStatus spx_mat_invert_f32(const float* src, int32_t srcRowStride, int32_t srcElemStride,
                             float* buffer, float* dst, int32_t dstRowStride,
                             int32_t dstElemStride, int32_t n);

// Chooses the level, records the enabled-feature mask and returns 20 for a
// processor of another maker, else the feature query's status. The entries
// call it on their first call and discard its status.
SpxStatus spx_mat_init();

// Writes the detected feature mask to *mask; with regs given, also runs one
// CPUID query into it (leaf regs[0] and sub-leaf regs[2] when *mask held the
// tag "getinfoa" on entry, else leaf 1). 36 when the processor cannot be queried.
SpxStatus spx_mat_get_cpu_features(uint64_t* mask, uint32_t* regs);

// Hands mask to the process-wide enabled-feature mask; returns SPX_OK.
SpxStatus spx_mat_store_feature_mask(uint64_t mask);

// Operating-system support query asked (with code 70) before the AVX levels; answers 1.
int32_t spx_mat_os_support(int32_t code);

// The level chosen for this process (-1 before the first call).
SpxMatCpuLevel spx_mat_get_cpu_level();
