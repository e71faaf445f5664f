// Vector inverses of orders 5 and 6 for packed calls (levels 1 to 6): one
// (order 5) or two (order 6) pivots chosen from the first row or rows are
// eliminated, the remaining 4x4 block is inverted by the four-lane scheme,
// and the inverse is assembled from block formulas. The destination's first
// row (rows) serve as the working pivot rows from the start.
#include "mat_invert_lanes.h"

#if SPX_MAT_LEVEL >= 1
namespace SPX_MAT_NS {
namespace {

inline void swap_f(float& a, float& b) {
    const float t = a;
    a = b;
    b = t;
}

// Highest position in [first, last] whose magnitude equals the largest;
// `fallback` when none does (a NaN maximum).
inline int pivot_position(const float* v, int first, int last, int fallback) {
    float g = fabs_f(v[first]);
    for (int j = first + 1; j <= last; ++j) g = fabs_f(v[j]) > g ? fabs_f(v[j]) : g;
    int p = fallback;
    for (int j = first; j <= last; ++j)
        if (fabs_f(v[j]) == g) p = j;
    return p;
}

inline void unlanes(float* v, __m128 x) { _mm_storeu_ps(v, x); }

// Four-lane scheme on the 4x4 block s (s[i][j], row-major): x[k][l] = row k of
// the inverse = m_k * refine_b(det); also hands back the unscaled m_k. Returns
// false when |det| is below the threshold.
inline bool block_inverse(const float s[4][4], float threshold, float x[4][4], __m128 m[4],
                          float* recip) {
    const __m128 col0 = _mm_setr_ps(s[0][0], s[1][0], s[2][0], s[3][0]);
    const __m128 col1 = _mm_setr_ps(s[0][1], s[1][1], s[2][1], s[3][1]);
    const __m128 col2 = _mm_setr_ps(s[0][2], s[1][2], s[2][2], s[3][2]);
    const __m128 col3 = _mm_setr_ps(s[0][3], s[1][3], s[2][3], s[3][3]);
    const float det = four_lane(col0, lane_h(col1), col2, lane_h(col3), m);
    if (fabs_f(det) < threshold) return false;  // NaN passes
    const float r = refine_b(det);
    *recip = r;
    for (int k = 0; k < 4; ++k) unlanes(x[k], _mm_mul_ps(m[k], _mm_set1_ps(r)));
    return true;
}

}  // namespace

SpxStatus spx_k_mat_invert5_f32(const float* src, int32_t srcRowStride, float*, float* dst,
                                int32_t dstRowStride) {
    const float threshold = singular_threshold(5);
    float* work = dst;  // working pivot row: destination row 0
    for (int j = 0; j < 5; ++j) work[j] = src[j];
    int p = 4;
    {
        float g = fabs_f(work[0]);
        for (int j = 1; j < 5; ++j) g = fabs_f(work[j]) > g ? fabs_f(work[j]) : g;
        for (int j = 0; j < 4; ++j)
            if (fabs_f(work[j]) == g) p = j;
    }
    if (fabs_f(work[p]) < threshold) return SPX_ERR_SINGULAR;  // NaN passes
    // a': the source with columns 0 and p exchanged; rows 1 to 4 in a[0..3].
    float a[4][5];
    for (int i = 0; i < 4; ++i) {
        const float* row = at(src, int64_t(i + 1) * srcRowStride);
        for (int j = 0; j < 5; ++j) a[i][j] = row[j];
        swap_f(a[i][0], a[i][p]);
    }
    swap_f(work[0], work[p]);
    const float u[5] = {0.0f, work[1], work[2], work[3], work[4]};
    const float r1 = refine_b(work[0]);
    work[0] = r1;
    // Schur complement S = a'[1..4][1..4] - w u^T with w = a'[1..4][0] * R1.
    float w[4], s[4][4];
    for (int i = 0; i < 4; ++i) {
        w[i] = a[i][0] * r1;
        for (int j = 0; j < 4; ++j) s[i][j] = nmadd(u[j + 1], w[i], a[i][j + 1]);
    }
    float x[4][4], r2;
    __m128 m[4];
    if (!block_inverse(s, threshold, x, m, &r2)) return SPX_ERR_SINGULAR;
    // Column below the pivot: y = X (-w).
    float y[4];
    for (int i = 0; i < 4; ++i) {
        if constexpr (kFused) {
            float acc = x[i][0] * -w[0];
            for (int l = 1; l < 4; ++l) acc = madd(x[i][l], -w[l], acc);
            y[i] = acc;
        } else {
            y[i] = ((x[i][0] * -w[0] + x[i][1] * -w[1]) + x[i][2] * -w[2]) + x[i][3] * -w[3];
        }
    }
    // Corner.
    const float sc = ((y[0] * u[1] + y[1] * u[2]) + y[2] * u[3]) + y[3] * u[4];
    const float corner = r1 - sc * r1;
    // Row right of the pivot.
    float z[4];
    if constexpr (kFused) {
        float sigma[4];
        const __m128 sv = _mm_fmadd_ps(
            _mm_set1_ps(u[1]), m[0],
            _mm_fmadd_ps(_mm_set1_ps(u[2]), m[1],
                         _mm_fmadd_ps(_mm_set1_ps(u[3]), m[2], _mm_mul_ps(m[3], _mm_set1_ps(u[4])))));
        unlanes(sigma, sv);
        for (int j = 0; j < 4; ++j) z[j] = -((sigma[j] * r2) * r1);
    } else {
        for (int j = 0; j < 4; ++j)
            z[j] = -((((x[0][j] * u[1] + x[1][j] * u[2]) + x[2][j] * u[3]) + x[3][j] * u[4]) * r1);
    }
    // Inverse of a' with rows 0 and p exchanged.
    float inv[5][5];
    inv[0][0] = corner;
    for (int j = 0; j < 4; ++j) inv[0][j + 1] = z[j];
    for (int i = 0; i < 4; ++i) {
        inv[i + 1][0] = y[i];
        for (int j = 0; j < 4; ++j) inv[i + 1][j + 1] = x[i][j];
    }
    for (int i = 0; i < 5; ++i) {
        const int from = i == 0 ? p : (i == p ? 0 : i);
        float* row = at(dst, int64_t(i) * dstRowStride);
        for (int j = 0; j < 5; ++j) row[j] = inv[from][j];
    }
    return SPX_OK;
}

SpxStatus spx_k_mat_invert6_f32(const float* src, int32_t srcRowStride, float*, float* dst,
                                int32_t dstRowStride) {
    const float threshold = singular_threshold(6);
    float* w0 = dst;                         // working pivot row 0
    float* w1 = at(dst, dstRowStride);       // working pivot row 1
    const float* s1 = at(src, srcRowStride);
    float r0[6], r1row[6];
    for (int j = 0; j < 6; ++j) {
        r0[j] = src[j];
        r1row[j] = s1[j];
    }
    for (int j = 0; j < 6; ++j) {
        w0[j] = r0[j];
        w1[j] = r1row[j];
    }
    const int p = pivot_position(r0, 0, 5, 5);
    if (fabs_f(r0[p]) < threshold) return SPX_ERR_SINGULAR;
    // Rows 2 to 5 in b[0..3], columns 0 and p exchanged everywhere.
    float b[4][6];
    for (int i = 0; i < 4; ++i) {
        const float* row = at(src, int64_t(i + 2) * srcRowStride);
        for (int j = 0; j < 6; ++j) b[i][j] = row[j];
        swap_f(b[i][0], b[i][p]);
    }
    swap_f(r0[0], r0[p]);
    swap_f(r1row[0], r1row[p]);
    float u[6];
    for (int j = 1; j < 6; ++j) u[j] = r0[j];
    const float rc1 = refine_b(r0[0]);
    // Eliminate column 0.
    float w[4];
    for (int i = 0; i < 4; ++i) {
        w[i] = b[i][0] * rc1;
        for (int j = 1; j < 6; ++j) b[i][j] = nmadd(u[j], w[i], b[i][j]);
    }
    const float v = r1row[0] * rc1;
    float t[6];
    t[0] = v;
    t[1] = r1row[1] - u[1] * v;  // not fused at any level
    for (int j = 2; j < 6; ++j) t[j] = nmadd(u[j], v, r1row[j]);
    w0[0] = rc1;
    for (int j = 1; j < 6; ++j) w0[j] = u[j];
    for (int j = 0; j < 6; ++j) w1[j] = t[j];
    // Second pivot.
    const int q = pivot_position(t, 1, 5, 5);
    if (fabs_f(t[q]) < threshold) return SPX_ERR_SINGULAR;
    for (int i = 0; i < 4; ++i) swap_f(b[i][1], b[i][q]);
    swap_f(t[1], t[q]);
    swap_f(u[1], u[q]);
    const float rc2 = refine_b(t[1]);
    for (int j = 1; j < 6; ++j) w0[j] = u[j];
    w1[1] = rc2;
    for (int j = 2; j < 6; ++j) w1[j] = t[j];
    // Eliminate column 1; N has the rows (-c_i, -g_i).
    float nmat[4][2], s[4][4];
    for (int i = 0; i < 4; ++i) {
        const float g = rc2 * b[i][1];
        const float c = nmadd(v, g, w[i]);
        for (int j = 2; j < 6; ++j) s[i][j - 2] = nmadd(t[j], g, b[i][j]);
        nmat[i][0] = -c;
        nmat[i][1] = -g;
    }
    float x[4][4], rc3;
    __m128 m[4];
    if (!block_inverse(s, threshold, x, m, &rc3)) return SPX_ERR_SINGULAR;
    // Y = X N: rows 0 and 2 summed over l = 0, 1, 2, 3; rows 1 and 3 over l = 1, 2, 3, 0.
    float y[4][2];
    for (int k = 0; k < 4; ++k) {
        const int o = (k & 1) ? 1 : 0;
        for (int c = 0; c < 2; ++c) {
            const int l0 = o, l1 = (o + 1) & 3, l2 = (o + 2) & 3, l3 = (o + 3) & 3;
            float acc;
            if constexpr (kFused) {
                acc = x[k][l0] * nmat[l0][c];
                acc = madd(x[k][l1], nmat[l1][c], acc);
            } else {
                acc = x[k][l0] * nmat[l0][c] + x[k][l1] * nmat[l1][c];
            }
            acc = madd(x[k][l2], nmat[l2][c], acc);
            y[k][c] = madd(x[k][l3], nmat[l3][c], acc);
        }
    }
    // Second row h of the inverse of a''.
    float h[6];
    const float e[2] = {0.0f, 1.0f}, f[2] = {v, 0.0f};
    for (int c = 0; c < 2; ++c) {
        float acc = nmadd(y[0][c], t[2], e[c]);
        acc = nmadd(y[1][c], t[3], acc);
        acc = nmadd(y[2][c], t[4], acc);
        acc = nmadd(y[3][c], t[5], acc);
        h[c] = (acc - f[c]) * rc2;
    }
    for (int l = 0; l < 4; ++l) {
        float acc = -(t[2] * x[0][l]);
        acc = nmadd(t[3], x[1][l], acc);
        acc = nmadd(t[4], x[2][l], acc);
        acc = nmadd(t[5], x[3][l], acc);
        h[l + 2] = acc * rc2;
    }
    // First row.
    float g0[6];
    const float e1[2] = {1.0f, 0.0f};
    for (int c = 0; c < 2; ++c) {
        float acc = nmadd(u[1], h[c], e1[c]);
        for (int k = 0; k < 4; ++k) acc = nmadd(y[k][c], u[k + 2], acc);
        g0[c] = acc * rc1;
    }
    for (int l = 0; l < 4; ++l) {
        float acc = -(u[1] * h[l + 2]);
        for (int k = 0; k < 4; ++k) acc = nmadd(x[k][l], u[k + 2], acc);
        g0[l + 2] = acc * rc1;
    }
    // Rows of the inverse of a'', then rows 1 and q and rows 0 and p exchanged.
    float inv[6][6];
    for (int j = 0; j < 6; ++j) {
        inv[0][j] = g0[j];
        inv[1][j] = h[j];
    }
    for (int k = 0; k < 4; ++k) {
        inv[k + 2][0] = y[k][0];
        inv[k + 2][1] = y[k][1];
        for (int l = 0; l < 4; ++l) inv[k + 2][l + 2] = x[k][l];
    }
    int order[6] = {0, 1, 2, 3, 4, 5};
    {
        const int tq = order[1];
        order[1] = order[q];
        order[q] = tq;
        const int tp = order[0];
        order[0] = order[p];
        order[p] = tp;
    }
    for (int i = 0; i < 6; ++i) {
        float* row = at(dst, int64_t(i) * dstRowStride);
        for (int j = 0; j < 6; ++j) row[j] = inv[order[i]][j];
    }
    return SPX_OK;
}

}  // namespace SPX_MAT_NS
#endif
