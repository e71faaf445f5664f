// General inverse by cofactors, for order 2 and orders 7 and above: the
// adjugate over the determinant, each obtained by Gaussian elimination with
// partial pivoting over a row-index array. Buffer layout: the working matrix
// W (n stored rows of n floats, never moved) in words 0 .. n*n-1, then the row
// index idx (n int32) in words n*n .. n*n+n-1; position p is stored row idx[p].
#include "mat_invert_kernels.h"

namespace SPX_MAT_NS {
namespace {

struct Work {
    float* w;
    float* idx_words;
    int32_t n;
    float threshold;

    int32_t idx(int32_t p) const {
        int32_t v;
        std::memcpy(&v, idx_words + p, sizeof v);
        return v;
    }
    void set_idx(int32_t p, int32_t v) const { std::memcpy(idx_words + p, &v, sizeof v); }
    float* row_at(int32_t p) const { return w + int64_t(idx(p)) * n; }

    // Elimination of the leading m x m block. Returns false at a pivot below
    // the threshold (the sign then includes that step's exchange).
    bool eliminate(int32_t m, float& product, int32_t& sign) const {
        for (int32_t k = 0; k + 1 < m; ++k) {
            int32_t best = k;
            float best_mag = fabs_f(row_at(k)[k]);
            for (int32_t p = k + 1; p < m; ++p) {
                const float mag = fabs_f(row_at(p)[k]);
                if (mag > best_mag) {
                    best = p;
                    best_mag = mag;
                }
            }
            if (best != k) {
                const int32_t t = idx(best);
                set_idx(best, idx(k));
                set_idx(k, t);
                sign = -sign;
            }
            float* pivot_row = row_at(k);
            const float pivot = pivot_row[k];
            if (fabs_f(pivot) < threshold) return false;  // NaN passes
            const float q = 1.0f / pivot;
            for (int32_t i = k + 1; i < m; ++i) {
                float* r = row_at(i);
                const float f = r[k] * q;
                for (int32_t j = k + 1; j < m; ++j) r[j] = nmadd(pivot_row[j], f, r[j]);
            }
            product = product * pivot;
        }
        return true;
    }
};

template <class S, class D>
SpxStatus general(S src_el, D dst_el, int32_t n, float* buffer) {
    const Work wk{buffer, buffer + int64_t(n) * n, n, singular_threshold(n)};
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) wk.w[int64_t(i) * n + j] = *src_el(i, j);
        wk.set_idx(i, i);
    }
    float product = 1.0f;
    int32_t sign = 1;
    if (!wk.eliminate(n, product, sign)) {
        buffer[0] = 0.0f;
        return SPX_ERR_SINGULAR;
    }
    const float det = (float(sign) * wk.row_at(n - 1)[n - 1]) * product;
    if (fabs_f(det) <= wk.threshold) return SPX_ERR_SINGULAR;  // exactly T fails, NaN passes
    const float invdet = 1.0f / det;
    for (int32_t r = 0; r < n; ++r) {
        for (int32_t c = 0; c < n; ++c) {
            // The minor without source row r and column c, built afresh from the source.
            for (int32_t i = 0, s = 0; i < n; ++i) {
                if (i == r) continue;
                float* out = wk.w + int64_t(s) * n;
                for (int32_t j = 0, t = 0; j < n; ++j)
                    if (j != c) out[t++] = *src_el(i, j);
                ++s;
            }
            for (int32_t p = 0; p < n; ++p) wk.set_idx(p, p);
            float mprod = 1.0f;
            int32_t msign = 1;
            if (!wk.eliminate(n - 1, mprod, msign)) mprod = wk.threshold;
            const float x = wk.row_at(n - 2)[n - 2];
            const float dm = fabs_f(x) > wk.threshold ? (x * float(msign)) * mprod : wk.threshold;
            const float v = dm * invdet;
            *dst_el(c, r) = ((r + c) & 1) ? -v : v;
        }
    }
    return SPX_OK;
}

}  // namespace

SpxStatus spx_k_mat_invert_general_packed_f32(const float* src, int32_t srcRowStride, int32_t n,
                                              float* buffer, float* dst, int32_t dstRowStride) {
    return general([&](int32_t i, int32_t j) { return at(src, int64_t(i) * srcRowStride) + j; },
                   [&](int32_t i, int32_t j) { return at(dst, int64_t(i) * dstRowStride) + j; },
                   n, buffer);
}

SpxStatus spx_k_mat_invert_general_strided_f32(const float* src, int32_t srcRowStride,
                                               int32_t srcElemStride, int32_t n, float* buffer,
                                               float* dst, int32_t dstRowStride,
                                               int32_t dstElemStride) {
    return general(
        [&](int32_t i, int32_t j) {
            return at(src, int64_t(i) * srcRowStride + int64_t(j) * srcElemStride);
        },
        [&](int32_t i, int32_t j) {
            return at(dst, int64_t(i) * dstRowStride + int64_t(j) * dstElemStride);
        },
        n, buffer);
}

}  // namespace SPX_MAT_NS
