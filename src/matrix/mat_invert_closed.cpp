// Scalar closed-form inverses of orders 3 to 6: the adjugate from cofactors,
// the determinant expanded down the first column in row order, one test
// against T(n) and one true division. The destination is written only after
// the test.
#include "mat_invert_kernels.h"

namespace SPX_MAT_NS {
namespace {

// x * y - z * w, both products rounded (level 6 fuses the first into the difference).
inline float det2(float x, float y, float z, float w) {
    if constexpr (kFused) return __builtin_fmaf(x, y, -(z * w));
    else return x * y - z * w;
}
#define SPX_DET2(x, y, z, w) det2(x, y, z, w)
#define SPX_MADD(x, y, acc) madd(x, y, acc)
#define SPX_MSUB(x, y, acc) nmadd(x, y, acc)

template <int N>
void cofactors(const float* a, float* c);
#include "mat_invert_cofactors.inc"
#undef SPX_DET2
#undef SPX_MADD
#undef SPX_MSUB

template <int N, class S, class D>
SpxStatus closed_form(S src_el, D dst_el) {
    float a[N * N], c[N * N];
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i)
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) a[i * N + j] = *src_el(i, j);
    cofactors<N>(a, c);
    float det = a[0] * c[0];
#pragma GCC unroll 8
    for (int i = 1; i < N; ++i) det = madd(a[i * N], c[i * N], det);
    if (fabs_f(det) < singular_threshold(N)) return SPX_ERR_SINGULAR;  // NaN passes
    const float q = 1.0f / det;
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i)
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) *dst_el(i, j) = c[j * N + i] * q;
    return SPX_OK;
}

template <class S, class D>
SpxStatus by_order(int32_t n, S s, D d) {
    switch (n) {
    case 3: return closed_form<3>(s, d);
    case 4: return closed_form<4>(s, d);
    case 5: return closed_form<5>(s, d);
    default: return closed_form<6>(s, d);
    }
}

}  // namespace

SpxStatus spx_k_mat_invert_closed_strided_f32(const float* src, int32_t srcRowStride,
                                              int32_t srcElemStride, int32_t n, float* dst,
                                              int32_t dstRowStride, int32_t dstElemStride) {
    return by_order(
        n,
        [&](int i, int j) {
            return at(src, int64_t(i) * srcRowStride + int64_t(j) * srcElemStride);
        },
        [&](int i, int j) {
            return at(dst, int64_t(i) * dstRowStride + int64_t(j) * dstElemStride);
        });
}

SpxStatus spx_k_mat_invert_closed_packed_f32(const float* src, int32_t srcRowStride, int32_t n,
                                             float* dst, int32_t dstRowStride) {
    return by_order(
        n, [&](int i, int j) { return at(src, int64_t(i) * srcRowStride) + j; },
        [&](int i, int j) { return at(dst, int64_t(i) * dstRowStride) + j; });
}

}  // namespace SPX_MAT_NS
