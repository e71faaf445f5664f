// Inverse: the level's variant (checks, order 1) and the packed and strided
// routes that choose the kernel by order.
#include "mat_invert_kernels.h"

namespace SPX_MAT_NS {

// Picks the inverse kernel by order and by whether elements are contiguous. The public variant
// validates its arguments and solves order 1 itself, then passes larger orders to the packed or
// strided route, which rely on those checks and return the kernel's status unchanged.
SpxStatus spx_k_mat_invert_packed_f32(const float* src, int32_t srcRowStride, int32_t n,
                                      float* buffer, float* dst, int32_t dstRowStride) {
    switch (n) {
#if SPX_MAT_LEVEL == 0
    case 3:
    case 4:
    case 5:
    case 6: return spx_k_mat_invert_closed_packed_f32(src, srcRowStride, n, dst, dstRowStride);
#else
    case 3: return spx_k_mat_invert3_f32(src, srcRowStride, buffer, dst, dstRowStride);
    case 4: return spx_k_mat_invert4_f32(src, srcRowStride, buffer, dst, dstRowStride);
    // Orders 5 and 6 write pivot rows into dst before their singularity tests, so a singular
    // result still alters dst.
    case 5: return spx_k_mat_invert5_f32(src, srcRowStride, buffer, dst, dstRowStride);
    case 6: return spx_k_mat_invert6_f32(src, srcRowStride, buffer, dst, dstRowStride);
#endif
    default:
        // Order 2 also lands here. Each minor is reread from src while dst is being filled, so the
        // two must not overlap.
        return spx_k_mat_invert_general_packed_f32(src, srcRowStride, n, buffer, dst, dstRowStride);
    }
}

SpxStatus spx_k_mat_invert_strided_f32(const float* src, int32_t srcRowStride,
                                       int32_t srcElemStride, int32_t n, float* buffer,
                                       float* dst, int32_t dstRowStride, int32_t dstElemStride) {
    // The closed form treats any order outside 3 to 5 as 6, so this range test is essential.
    if (n >= 3 && n <= 6)
        return spx_k_mat_invert_closed_strided_f32(src, srcRowStride, srcElemStride, n, dst,
                                                   dstRowStride, dstElemStride);
    return spx_k_mat_invert_general_strided_f32(src, srcRowStride, srcElemStride, n, buffer, dst,
                                                dstRowStride, dstElemStride);
}

SpxStatus SPX_MAT_VARIANT(spx_mat_invert_f32)(SPX_MAT_INVERT_ARGS) {
    mark_variant();
    if (!src || !dst || !buffer) return SPX_ERR_NULL_PTR;
    if (n < 1) return SPX_ERR_SIZE;
    if (!stride_ok(srcRowStride) || !stride_ok(srcElemStride) || !stride_ok(dstRowStride) ||
        !stride_ok(dstElemStride))
        return SPX_ERR_STRIDE;
    // The general kernel needs n of at least 2, since it reads pivot position n - 2.
    if (n == 1) {
        const float a = *src;
        if (!(fabs_f(a) > singular_threshold(1))) return SPX_ERR_SINGULAR;  // NaN included
        *dst = 1.0f / a;
        return SPX_OK;
    }
    // Strides are in bytes, so 4 means adjacent floats.
    if (srcElemStride == 4 && dstElemStride == 4)
        return spx_k_mat_invert_packed_f32(src, srcRowStride, n, buffer, dst, dstRowStride);
    return spx_k_mat_invert_strided_f32(src, srcRowStride, srcElemStride, n, buffer, dst,
                                        dstRowStride, dstElemStride);
}

}  // namespace SPX_MAT_NS
