// Matrix times vector, y = M * v: the level's variant and its packed and
// strided kernels. Every output is the float dot product of one row with v;
// the kernels differ only in how the terms of a row are grouped.
#include "mat_level_common.h"

namespace SPX_MAT_NS {
namespace {

// Square cases 3 to 6: straight-line code, v read once. Levels 0 to 4 (and the
// strided kernel of level 5) add a row's products in column order from the
// first product, level 5's packed kernel sums the first four as one four-lane
// dot product, level 6 fuses the products after the first into the sum.
template <int K, bool Packed>
void square_case(const float* m, int32_t rs, int32_t es, const float* v, int32_t vs, float* y,
                 int32_t ys) {
    float vv[K];
#pragma GCC unroll 8
    for (int j = 0; j < K; ++j) vv[j] = *at(v, int64_t(j) * vs);
#pragma GCC unroll 8
    for (int i = 0; i < K; ++i) {
        const float* row = at(m, int64_t(i) * rs);
        float p[K];
#pragma GCC unroll 8
        for (int j = 0; j < K; ++j) p[j] = *at(row, int64_t(j) * es);
        float s;
        if constexpr (kFused) {
            s = p[0] * vv[0];
#pragma GCC unroll 8
            for (int j = 1; j < K; ++j) s = madd(p[j], vv[j], s);
        } else if constexpr (kLevel == 5 && Packed && K >= 4) {
            s = (p[0] * vv[0] + p[1] * vv[1]) + (p[2] * vv[2] + p[3] * vv[3]);
#pragma GCC unroll 8
            for (int j = 4; j < K; ++j) s = s + p[j] * vv[j];
        } else {
            s = p[0] * vv[0];
#pragma GCC unroll 8
            for (int j = 1; j < K; ++j) s = s + p[j] * vv[j];
        }
        *at(y, int64_t(i) * ys) = s;
    }
}

template <bool Packed>
bool try_square(const float* m, int32_t rs, int32_t es, int32_t w, int32_t h, const float* v,
                int32_t vs, int32_t vlen, float* y, int32_t ys) {
    if (w != h || w != vlen) return false;
    switch (w) {
    case 3: square_case<3, Packed>(m, rs, es, v, vs, y, ys); return true;
    case 4: square_case<4, Packed>(m, rs, es, v, vs, y, ys); return true;
    case 5: square_case<5, Packed>(m, rs, es, v, vs, y, ys); return true;
    case 6: square_case<6, Packed>(m, rs, es, v, vs, y, ys); return true;
    default: return false;
    }
}

// R rows (1 to 8) side by side: each element of v is loaded once for the
// group; each row is summed in vector partial sums starting at +0.0, which
// are added together at the end, then the leftover columns one by one.
template <int R>
void row_group(const float* m, int32_t rs, int32_t w, const float* v, float* y) {
    const float* row[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) row[r] = at(m, int64_t(r) * rs);
    vreg acc[8];
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) acc[r] = vzero();
    int32_t j = 0;
    for (; j + kLanes <= w; j += kLanes) {
        const vreg vv = vload(v + j);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) acc[r] = vmadd(vload(row[r] + j), vv, acc[r]);
    }
    float s[8];
    _mm_storeu_ps(s, hsum4x4(vfold(acc[0]), vfold(acc[1]), vfold(acc[2]), vfold(acc[3])));
    if constexpr (R > 4)
        _mm_storeu_ps(s + 4, hsum4x4(vfold(acc[4]), vfold(acc[5]), vfold(acc[6]), vfold(acc[7])));
    for (; j < w; ++j) {
        const float vj = v[j];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) s[r] = madd(row[r][j], vj, s[r]);
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) y[r] = s[r];
}

}  // namespace

// Element, vector and output strides all 4; rows rowStride bytes apart.
SpxStatus spx_k_mat_mul_vec_packed_f32(const float* m, int32_t rs, int32_t w, int32_t h,
                                       const float* v, int32_t vlen, float* y) {
    if (try_square<true>(m, rs, 4, w, h, v, 4, vlen, y, 4)) return SPX_OK;
    int32_t i = 0;
    for (; i + 8 <= h; i += 8) row_group<8>(at(m, int64_t(i) * rs), rs, w, v, y + i);
    const float* rest = at(m, int64_t(i) * rs);
    switch (h - i) {
    case 1: row_group<1>(rest, rs, w, v, y + i); break;
    case 2: row_group<2>(rest, rs, w, v, y + i); break;
    case 3: row_group<3>(rest, rs, w, v, y + i); break;
    case 4: row_group<4>(rest, rs, w, v, y + i); break;
    case 5: row_group<5>(rest, rs, w, v, y + i); break;
    case 6: row_group<6>(rest, rs, w, v, y + i); break;
    case 7: row_group<7>(rest, rs, w, v, y + i); break;
    default: break;
    }
    return SPX_OK;
}

// Any strides: one row at a time, its products added in column order from +0.0.
SpxStatus spx_k_mat_mul_vec_strided_f32(const float* m, int32_t rs, int32_t es, int32_t w,
                                        int32_t h, const float* v, int32_t vs, int32_t vlen,
                                        float* y, int32_t ys) {
    if (try_square<false>(m, rs, es, w, h, v, vs, vlen, y, ys)) return SPX_OK;
    for (int32_t i = 0; i < h; ++i) {
        const float* row = at(m, int64_t(i) * rs);
        float s = 0.0f;
        for (int32_t j = 0; j < w; ++j) s = madd(*at(row, int64_t(j) * es), *at(v, int64_t(j) * vs), s);
        *at(y, int64_t(i) * ys) = s;
    }
    return SPX_OK;
}

SpxStatus SPX_MAT_VARIANT(spx_mat_mul_vec_f32)(SPX_MAT_MUL_VEC_ARGS) {
    mark_variant();
    if (!matrix || !vec || !out) return SPX_ERR_NULL_PTR;
    if (vecLen < 1 || width < 1 || height < 1) return SPX_ERR_SIZE;
    if (width != vecLen) return SPX_ERR_SIZE_MISMATCH;
    if (!stride_ok(rowStride) || !stride_ok(elemStride) || !stride_ok(vecStride) ||
        !stride_ok(outStride))
        return SPX_ERR_STRIDE;
    if (elemStride == 4 && vecStride == 4 && outStride == 4)
        return spx_k_mat_mul_vec_packed_f32(matrix, rowStride, width, height, vec, vecLen, out);
    return spx_k_mat_mul_vec_strided_f32(matrix, rowStride, elemStride, width, height, vec,
                                         vecStride, vecLen, out, outStride);
}

}  // namespace SPX_MAT_NS
