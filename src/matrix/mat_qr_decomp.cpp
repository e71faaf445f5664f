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

// Steps 3b to 3f for reflection k, given s (step 3a): the column norm test,
// the reflector tail into buffer[k+1 .. h-1] and beta. col(i) addresses
// a(i, k). Returns false when the column is too small to reflect.
template <class Col>
inline bool make_reflector(Col col, int32_t k, int32_t h, float s, float* buffer, float* beta) {
    if (s < kMinColumnNormSq) return false;  // a NaN passes
    const float akk = *col(k);
    const float root = __builtin_sqrtf(s);
    const float alpha = akk > 0.0f ? root : -root;
    const float c = 1.0f / (akk + alpha);
    buffer[k] = 1.0f;
    // Tail and q = 1 + sum of its squares in one pass.
    const float q = sum4(k + 1, h, 1.0f, [&](int32_t i, float acc) {
        const float u = *col(i) * c;
        buffer[i] = u;
        return madd(u, u, acc);
    });
    *beta = -2.0f / q;
    return true;
}

// Step 3a: the squared norm of column k from the diagonal down.
template <class Col>
inline float column_norm_sq(Col col, int32_t k, int32_t h) {
    return sum4(k, h, 0.0f, [&](int32_t i, float acc) {
        const float a = *col(i);
        return madd(a, a, acc);
    });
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

// Step 3g on the kLanes contiguous columns of a window (row(i) addresses the
// window's first column in row i), in vector lanes. Lanes below `first` belong
// to columns that are final or already reflected: they are stored back with
// the bits they were loaded with, so the window may start before column k.
// When the window holds column k (lane_k >= 0), the update also writes the
// tail into it (step 3h); when it holds column k + 1 (lane_next >= 0), it
// returns that column's squared norm from row k + 1 down (step 3a of the next
// reflection), else 0.
template <class Row>
inline float reflect_window(Row row, int32_t k, int32_t h, const float* buffer, float beta,
                            int first, int lane_k, int lane_next) {
    vreg a0 = vzero(), a1 = vzero(), a2 = vzero(), a3 = vzero();
    int32_t i = k + 1;
    for (; i + 4 <= h; i += 4) {
        a0 = vmadd(vload(row(i)), vset1(buffer[i]), a0);
        a1 = vmadd(vload(row(i + 1)), vset1(buffer[i + 1]), a1);
        a2 = vmadd(vload(row(i + 2)), vset1(buffer[i + 2]), a2);
        a3 = vmadd(vload(row(i + 3)), vset1(buffer[i + 3]), a3);
    }
    for (; i < h; ++i) a0 = vmadd(vload(row(i)), vset1(buffer[i]), a0);
    const vreg d = vadd(vload(row(k)), vadd(vadd(a0, a1), vadd(a2, a3)));
    const vreg t = vmul(vset1(beta), d);
    const vreg keep_new = lanes_from(first);
    {
        const vreg old = vload(row(k));
        vstore(row(k), vblend(old, vmadd(t, vset1(buffer[k]), old), keep_new));
    }
    // Rows below k: the update, the tail in lane k, the squares of lane k + 1.
    const vreg tail_lane = lane_k >= 0 ? vblend(lanes_from(lane_k), vzero(), lanes_from(lane_k + 1))
                                       : vzero();
    auto update = [&](int32_t r, vreg& sq) {
        const vreg old = vload(row(r));
        const vreg b = vset1(buffer[r]);
        const vreg v = vblend(vblend(old, vmadd(t, b, old), keep_new), b, tail_lane);
        vstore(row(r), v);
        sq = vmadd(v, v, sq);
    };
    vreg q0 = vzero(), q1 = vzero(), q2 = vzero(), q3 = vzero();
    for (i = k + 1; i + 4 <= h; i += 4) {
        update(i, q0);
        update(i + 1, q1);
        update(i + 2, q2);
        update(i + 3, q3);
    }
    for (; i < h; ++i) update(i, q0);
    if (lane_next < 0) return 0.0f;
    float lanes[kLanes];
    vstore(lanes, vadd(vadd(q0, q1), vadd(q2, q3)));
    return lanes[lane_next];
}

}  // namespace

// Element strides 4: rows of contiguous elements, rowStride bytes apart.
SpxStatus spx_k_mat_qr_decomp_packed_f32(const float* src, int32_t srcRowStride, float* buffer,
                                         float* dst, int32_t dstRowStride, int32_t width,
                                         int32_t height) {
    const int32_t w = width, h = height;
    if (srcRowStride == dstRowStride && srcRowStride == 4 * w) {
        std::memcpy(dst, src, size_t(h) * size_t(w) * sizeof(float));
    } else {
        for (int32_t i = 0; i < h; ++i)
            std::memcpy(at(dst, int64_t(i) * dstRowStride), at(src, int64_t(i) * srcRowStride),
                        size_t(w) * sizeof(float));
    }
    const int32_t n = w < h ? w : w - 1;
    auto row = [&](int32_t i) { return at(dst, int64_t(i) * dstRowStride); };
    float s = n > 0 ? column_norm_sq([&](int32_t i) { return row(i); }, 0, h) : 0.0f;
    for (int32_t k = 0; k < n; ++k) {
        float beta;
        if (!make_reflector([&](int32_t i) { return row(i) + k; }, k, h, s, buffer, &beta))
            return SPX_ERR_DIV_BY_ZERO;
        const int lane_next = k + 1 < w ? 1 : -1;
        if (w - k >= kLanes) {
            // Whole windows from column k (the first holds columns k and k + 1), then
            // the rest in one window ending at column w - 1.
            s = reflect_window([&](int32_t i) { return row(i) + k; }, k, h, buffer, beta, 0, 0, lane_next);
            int32_t j = k + kLanes;
            for (; j + kLanes <= w; j += kLanes)
                reflect_window([&](int32_t i) { return row(i) + j; }, k, h, buffer, beta, 0, -1, -1);
            if (j < w) {
                const int32_t start = w - kLanes;
                reflect_window([&](int32_t i) { return row(i) + start; }, k, h, buffer, beta,
                               j - start, -1, -1);
            }
        } else if (w >= kLanes) {
            // One window ending at column w - 1 holds all of columns k .. w - 1.
            const int32_t start = w - kLanes;
            const int lane_k = k - start;
            s = reflect_window([&](int32_t i) { return row(i) + start; }, k, h, buffer, beta, lane_k,
                               lane_k, k + 1 < w ? lane_k + 1 : -1);
        } else {
            // Rows narrower than a register: column by column.
            for (int32_t j = k; j < w; ++j)
                reflect_column([&](int32_t i) { return row(i) + j; }, k, h, buffer, beta);
            for (int32_t i = k + 1; i < h; ++i) row(i)[k] = buffer[i];
            if (k + 1 < n) s = column_norm_sq([&](int32_t i) { return row(i) + k + 1; }, k + 1, h);
        }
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
        const float s = column_norm_sq([&](int32_t i) { return d_el(i, k); }, k, h);
        if (!make_reflector([&](int32_t i) { return d_el(i, k); }, k, h, s, buffer, &beta))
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
