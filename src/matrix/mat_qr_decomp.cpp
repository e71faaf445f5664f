// Householder QR decomposition: the level's variant and its packed and strided
// kernels. The result layout: R on and above the diagonal, the tail of
// reflector k below the diagonal of column k (its leading 1 implicit).
#include "mat_level_common.h"

namespace SPX_MAT_NS {
namespace {

// Squared norm below which a column is too small to reflect: FLT_EPSILON,
// an absolute bound not scaled by the size of the matrix.
constexpr float kMinColumnNormSq = 1.1920928955078125e-7f;

// Sum of term(i) for i in [begin, end) in four interleaved partial sums.
template <class Term>
inline float sum4(int32_t begin, int32_t end, float start, Term term) {
    float p0 = start, p1 = 0.0f, p2 = 0.0f, p3 = 0.0f;
    int32_t i = begin;
    for (; i + 4 <= end; i += 4) {
        p0 = term(i, p0);
        p1 = term(i + 1, p1);
        p2 = term(i + 2, p2);
        p3 = term(i + 3, p3);
    }
    for (; i < end; ++i) p0 = term(i, p0);
    return (p0 + p1) + (p2 + p3);
}

// Steps common to both kernels for reflection k: the column norm test, the
// reflector tail into buffer[k+1 .. h-1] and beta. col(i) addresses a(i, k).
// Returns false when the column is too small to reflect.
template <class Col>
inline bool make_reflector(Col col, int32_t k, int32_t h, float* buffer, float* beta) {
    const float s = sum4(k, h, 0.0f, [&](int32_t i, float acc) {
        const float a = *col(i);
        return madd(a, a, acc);
    });
    if (s < kMinColumnNormSq) return false;  // a NaN passes
    const float akk = *col(k);
    const float root = __builtin_sqrtf(s);
    const float alpha = akk > 0.0f ? root : -root;
    const float c = 1.0f / (akk + alpha);
    buffer[k] = 1.0f;
    for (int32_t i = k + 1; i < h; ++i) buffer[i] = *col(i) * c;
    const float q = sum4(k + 1, h, 1.0f, [&](int32_t i, float acc) {
        return madd(buffer[i], buffer[i], acc);
    });
    *beta = -2.0f / q;
    return true;
}

// Step 3g on one column j (element(i) addresses a(i, j)), scalar.
template <class Elem>
inline void reflect_column(Elem elem, int32_t k, int32_t h, const float* buffer, float beta) {
    const float d = *elem(k) + sum4(k + 1, h, 0.0f, [&](int32_t i, float acc) {
        return madd(*elem(i), buffer[i], acc);
    });
    const float t = beta * d;
    for (int32_t i = k; i < h; ++i) *elem(i) = madd(t, buffer[i], *elem(i));
}

// Step 3g on `count` contiguous columns starting at column j0 of rows k .. h-1
// (row(i) addresses a(i, j0)), in vector lanes. At levels 5 and 6 a short
// chunk is loaded and stored with a lane mask; below, count is always kLanes.
template <class Row>
inline void reflect_chunk(Row row, int32_t k, int32_t h, const float* buffer, float beta,
                          int count) {
#if SPX_MAT_LEVEL >= 5
    const __m256i mask = vmask(count);
    auto load = [&](const float* p) { return _mm256_maskload_ps(p, mask); };
    auto store = [&](float* p, vreg v) { _mm256_maskstore_ps(p, mask, v); };
#else
    (void)count;
    auto load = [](const float* p) { return vload(p); };
    auto store = [](float* p, vreg v) { vstore(p, v); };
#endif
    vreg a0 = vzero(), a1 = vzero(), a2 = vzero(), a3 = vzero();
    int32_t i = k + 1;
    for (; i + 4 <= h; i += 4) {
        a0 = vmadd(load(row(i)), vset1(buffer[i]), a0);
        a1 = vmadd(load(row(i + 1)), vset1(buffer[i + 1]), a1);
        a2 = vmadd(load(row(i + 2)), vset1(buffer[i + 2]), a2);
        a3 = vmadd(load(row(i + 3)), vset1(buffer[i + 3]), a3);
    }
    for (; i < h; ++i) a0 = vmadd(load(row(i)), vset1(buffer[i]), a0);
    const vreg d = vadd(load(row(k)), vadd(vadd(a0, a1), vadd(a2, a3)));
    const vreg t = vmul(vset1(beta), d);
    for (i = k; i < h; ++i) store(row(i), vmadd(t, vset1(buffer[i]), load(row(i))));
}

}  // namespace

// Element strides 4: rows of contiguous elements, rowStride bytes apart.
SpxStatus spx_k_mat_qr_decomp_packed_f32(const float* src, int32_t srcRowStride, float* buffer,
                                         float* dst, int32_t dstRowStride, int32_t width,
                                         int32_t height) {
    const int32_t w = width, h = height;
    for (int32_t i = 0; i < h; ++i)
        std::memcpy(at(dst, int64_t(i) * dstRowStride), at(src, int64_t(i) * srcRowStride),
                    size_t(w) * sizeof(float));
    const int32_t n = w < h ? w : w - 1;
    auto row = [&](int32_t i) { return at(dst, int64_t(i) * dstRowStride); };
    for (int32_t k = 0; k < n; ++k) {
        float beta;
        if (!make_reflector([&](int32_t i) { return row(i) + k; }, k, h, buffer, &beta))
            return SPX_ERR_DIV_BY_ZERO;
        int32_t j = k;
        for (; j + kLanes <= w; j += kLanes)
            reflect_chunk([&](int32_t i) { return row(i) + j; }, k, h, buffer, beta, kLanes);
#if SPX_MAT_LEVEL >= 5
        if (j < w) reflect_chunk([&](int32_t i) { return row(i) + j; }, k, h, buffer, beta, w - j);
#else
        for (; j < w; ++j) reflect_column([&](int32_t i) { return row(i) + j; }, k, h, buffer, beta);
#endif
        for (int32_t i = k + 1; i < h; ++i) row(i)[k] = buffer[i];
    }
    return SPX_OK;
}

// Any element strides: scalar loops.
SpxStatus spx_k_mat_qr_decomp_strided_f32(SPX_MAT_QR_DECOMP_ARGS) {
    const int32_t w = width, h = height;
    auto s_el = [&](int32_t i, int32_t j) {
        return at(src, int64_t(i) * srcRowStride + int64_t(j) * srcElemStride);
    };
    auto d_el = [&](int32_t i, int32_t j) {
        return at(dst, int64_t(i) * dstRowStride + int64_t(j) * dstElemStride);
    };
    for (int32_t i = 0; i < h; ++i)
        for (int32_t j = 0; j < w; ++j) std::memcpy(d_el(i, j), s_el(i, j), sizeof(float));
    const int32_t n = w < h ? w : w - 1;
    for (int32_t k = 0; k < n; ++k) {
        float beta;
        if (!make_reflector([&](int32_t i) { return d_el(i, k); }, k, h, buffer, &beta))
            return SPX_ERR_DIV_BY_ZERO;
        for (int32_t j = k; j < w; ++j)
            reflect_column([&](int32_t i) { return d_el(i, j); }, k, h, buffer, beta);
        for (int32_t i = k + 1; i < h; ++i) *d_el(i, k) = buffer[i];
    }
    return SPX_OK;
}

SpxStatus SPX_MAT_VARIANT(spx_mat_qr_decomp_f32)(SPX_MAT_QR_DECOMP_ARGS) {
    mark_variant();
    if (!src || !dst || !buffer) return SPX_ERR_NULL_PTR;
    if (width < 1 || height < 1) return SPX_ERR_SIZE;
    if (!stride_ok(srcRowStride) || !stride_ok(srcElemStride) || !stride_ok(dstRowStride) ||
        !stride_ok(dstElemStride))
        return SPX_ERR_STRIDE;
    if (width > height) return SPX_ERR_SIZE_MISMATCH;
    if (srcElemStride == 4 && dstElemStride == 4)
        return spx_k_mat_qr_decomp_packed_f32(src, srcRowStride, buffer, dst, dstRowStride, width,
                                              height);
    return spx_k_mat_qr_decomp_strided_f32(src, srcRowStride, srcElemStride, buffer, dst,
                                           dstRowStride, dstElemStride, width, height);
}

}  // namespace SPX_MAT_NS
