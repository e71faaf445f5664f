// Least-squares solve from the QR decomposition: reflect b with the stored
// reflectors, then back-substitute R x = (Q^T b)[0 .. width-1]. The level's
// variant and its packed and strided kernels.
#include "mat_level_common.h"

namespace SPX_MAT_NS {
namespace {

// Square orders 3 to 6: the same reflections and back-substitution as straight-
// line code on values loaded from qr and b; the buffer is not touched.
template <int N, class El, class B, class X>
void square_form(El qr, B b, X x) {
    float r[N][N];
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i)
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) r[i][j] = *qr(i, j);
    float y[N];
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) y[i] = *b(i);
#pragma GCC unroll 8
    for (int k = 0; k < N - 1; ++k) {
        float q = 1.0f, s = y[k];
#pragma GCC unroll 8
        for (int i = k + 1; i < N; ++i) {
            q = madd(r[i][k], r[i][k], q);
            s = madd(r[i][k], y[i], s);
        }
        const float t = (-2.0f / q) * s;
        y[k] = y[k] + t;
#pragma GCC unroll 8
        for (int i = k + 1; i < N; ++i) y[i] = madd(r[i][k], t, y[i]);
    }
    float xs[N];
#pragma GCC unroll 8
    for (int rr = N - 1; rr >= 0; --rr) {
        float d = y[rr];
#pragma GCC unroll 8
        for (int j = rr + 1; j < N; ++j) d = nmadd(r[rr][j], xs[j], d);
        xs[rr] = d / r[rr][rr];
    }
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) *x(i) = xs[i];
}

// Four interleaved partial sums of term(i, acc) for i in [begin, end).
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

template <class El, class B, class X>
SpxStatus solve(El qr, float* buffer, B b, X x, int32_t w, int32_t h) {
    if (w == h) {
        switch (w) {
        case 3: square_form<3>(qr, b, x); return SPX_OK;
        case 4: square_form<4>(qr, b, x); return SPX_OK;
        case 5: square_form<5>(qr, b, x); return SPX_OK;
        case 6: square_form<6>(qr, b, x); return SPX_OK;
        default: break;
        }
    }
    for (int32_t i = 0; i < h; ++i) buffer[i] = *b(i);
    const int32_t n = w < h ? w : w - 1;
    for (int32_t k = 0; k < n; ++k) {
        // q = 1 + sum u^2 and s = buf[k] + sum u * buf, in one pass.
        float q0 = 1.0f, q1 = 0.0f, s0 = buffer[k], s1 = 0.0f;
        int32_t i = k + 1;
        for (; i + 2 <= h; i += 2) {
            const float u0 = *qr(i, k), u1 = *qr(i + 1, k);
            q0 = madd(u0, u0, q0);
            s0 = madd(u0, buffer[i], s0);
            q1 = madd(u1, u1, q1);
            s1 = madd(u1, buffer[i + 1], s1);
        }
        if (i < h) {
            const float u0 = *qr(i, k);
            q0 = madd(u0, u0, q0);
            s0 = madd(u0, buffer[i], s0);
        }
        const float t = (-2.0f / (q0 + q1)) * (s0 + s1);
        buffer[k] = buffer[k] + t;
        for (i = k + 1; i < h; ++i) buffer[i] = madd(*qr(i, k), t, buffer[i]);
    }
    *x(w - 1) = buffer[w - 1] / *qr(w - 1, w - 1);
    for (int32_t r = w - 2; r >= 0; --r) {
        const float d = sum4(r + 1, w, 0.0f, [&](int32_t j, float acc) {
            return madd(*qr(r, j), *x(j), acc);
        });
        *x(r) = (buffer[r] - d) / *qr(r, r);
    }
    return SPX_OK;
}

}  // namespace

// Element strides of qr, b and x all 4 (rows of qr qrRowStride bytes apart).
SpxStatus spx_k_mat_qr_solve_packed_f32(const float* qr, int32_t qrRowStride, float* buffer,
                                        const float* b, float* x, int32_t width, int32_t height) {
    return solve([&](int32_t i, int32_t j) { return at(qr, int64_t(i) * qrRowStride) + j; },
                 buffer, [&](int32_t i) { return b + i; }, [&](int32_t j) { return x + j; },
                 width, height);
}

SpxStatus spx_k_mat_qr_solve_strided_f32(SPX_MAT_QR_SOLVE_ARGS) {
    return solve(
        [&](int32_t i, int32_t j) {
            return at(qr, int64_t(i) * qrRowStride + int64_t(j) * qrElemStride);
        },
        buffer, [&](int32_t i) { return at(b, int64_t(i) * bStride); },
        [&](int32_t j) { return at(x, int64_t(j) * xStride); }, width, height);
}

SpxStatus SPX_MAT_VARIANT(spx_mat_qr_solve_f32)(SPX_MAT_QR_SOLVE_ARGS) {
    mark_variant();
    if (!qr || !b || !x || !buffer) return SPX_ERR_NULL_PTR;
    if (width < 1 || height < 1) return SPX_ERR_SIZE;
    if (!stride_ok(qrRowStride) || !stride_ok(qrElemStride) || !stride_ok(bStride) ||
        !stride_ok(xStride))
        return SPX_ERR_STRIDE;
    if (width > height) return SPX_ERR_SIZE_MISMATCH;
    if (qrElemStride == 4 && bStride == 4 && xStride == 4)
        return spx_k_mat_qr_solve_packed_f32(qr, qrRowStride, buffer, b, x, width, height);
    return spx_k_mat_qr_solve_strided_f32(qr, qrRowStride, qrElemStride, buffer, b, bStride, x,
                                          xStride, width, height);
}

}  // namespace SPX_MAT_NS
