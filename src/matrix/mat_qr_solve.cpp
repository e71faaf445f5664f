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
    const int32_t n = w < h ? w : w - 1;
    // q_k = 1 + sum of u_k(i)^2 and s_k = buf[k] + sum of u_k(i) buf[i], each in four
    // partial sums. The copy of b yields q_0 and s_0; the update of reflection k
    // yields q_{k+1} and s_{k+1} from the values it writes: one pass per reflection.
    float q0, q1, q2, q3, s0, s1, s2, s3;
    // Partial sums over rows [from, h) of column c against the buffer values
    // that step(i) writes (and returns) for row i.
    auto sums = [&](int32_t from, int32_t c, auto step) {
        int32_t i = from;
        for (; i + 4 <= h; i += 4) {
            const float b0 = step(i), b1 = step(i + 1), b2 = step(i + 2), b3 = step(i + 3);
            const float u0 = *qr(i, c), u1 = *qr(i + 1, c), u2 = *qr(i + 2, c), u3 = *qr(i + 3, c);
            q0 = madd(u0, u0, q0);
            q1 = madd(u1, u1, q1);
            q2 = madd(u2, u2, q2);
            q3 = madd(u3, u3, q3);
            s0 = madd(u0, b0, s0);
            s1 = madd(u1, b1, s1);
            s2 = madd(u2, b2, s2);
            s3 = madd(u3, b3, s3);
        }
        for (; i < h; ++i) {
            const float bi = step(i), u = *qr(i, c);
            q0 = madd(u, u, q0);
            s0 = madd(u, bi, s0);
        }
    };
    auto reset = [&](float start) {
        q0 = 1.0f;
        s0 = start;
        q1 = q2 = q3 = s1 = s2 = s3 = 0.0f;
    };
    for (int32_t i = 0; i < h; ++i) buffer[i] = *b(i);
    if (n > 0) {
        reset(buffer[0]);
        sums(1, 0, [&](int32_t i) { return buffer[i]; });
    }
    for (int32_t k = 0; k < n; ++k) {
        const float t = (-2.0f / ((q0 + q1) + (q2 + q3))) * ((s0 + s1) + (s2 + s3));
        buffer[k] = buffer[k] + t;
        buffer[k + 1] = madd(*qr(k + 1, k), t, buffer[k + 1]);  // k + 1 < h: k < n
        auto update = [&](int32_t i) { return buffer[i] = madd(*qr(i, k), t, buffer[i]); };
        if (k + 1 < n) {
            reset(buffer[k + 1]);
            sums(k + 2, k + 1, update);
        } else {
            for (int32_t i = k + 2; i < h; ++i) update(i);
        }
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
