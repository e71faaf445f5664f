// Element-wise arithmetic of vectors and images: one IEEE single-precision
// operation per element at every level; the levels differ only in vector
// width, prefetching and their rules for non-temporal stores.
#include "levels/level.h"

namespace SPX_LEVEL_NS {

namespace {

using spx::core::note_stream;

struct Add {
    template <typename T> T operator()(T a, T b) const { return a + b; }
};
struct Mul {
    template <typename T> T operator()(T a, T b) const { return a * b; }
};
struct Sqr {
    template <typename T> T operator()(T a, T) const { return a * a; }
};
struct Abs {
    float operator()(float a, float) const { return float_of(bits_of(a) & 0x7FFFFFFFu); }
    vf operator()(vf a, vf) const { return (vf)((vi)a & 0x7FFFFFFF); }
};
struct AddConst {
    float v;
    template <typename T> T operator()(T a, T) const { return a + v; }
};
struct SubConst {
    float v;
    template <typename T> T operator()(T a, T) const { return a - v; }
};
struct MulConst {
    float v;
    template <typename T> T operator()(T a, T) const { return a * v; }
};

#if SPX_LEVEL >= 1 && SPX_LEVEL <= 3
// Blocks of 8 elements left once the destination is 16-byte aligned.
size_t blocks8_after_align(const float* d, size_t n) {
    const size_t head = ((16 - (addr(d) & 15)) & 15) / 4;
    return n > head ? (n - head) / 8 : 0;
}
#endif

// One row: dst[i] = op(a[i], b[i]). Each vector of elements is read before its
// results are stored, so dst may be a or b. stream asks for non-temporal
// stores, granted only for a 4-byte-aligned destination (ending with a fence);
// prefetch, when not 0, is the distance in bytes at which a is prefetched.
template <typename Op>
bool row_op(const float* a, const float* b, float* d, size_t n, Op op, bool stream, size_t prefetch = 0) {
    size_t i = 0;
    if ((addr(d) & 3) == 0) {
        for (; i < n && (addr(d + i) & (SPX_VBYTES - 1)); ++i) d[i] = op(a[i], b[i]);
    } else {
        stream = false;
    }
    if (stream) {
        for (; i + kLanes <= n; i += kLanes) {
            if (prefetch) _mm_prefetch(reinterpret_cast<const char*>(addr(a + i) + prefetch), _MM_HINT_T0);
            stream_vec(d + i, (vi)op(loadu<vf>(a + i), loadu<vf>(b + i)));
        }
        store_fence();
    } else {
        for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
            if (prefetch) _mm_prefetch(reinterpret_cast<const char*>(addr(a + i) + prefetch), _MM_HINT_T0);
            const vf r0 = op(loadu<vf>(a + i), loadu<vf>(b + i));
            const vf r1 = op(loadu<vf>(a + i + kLanes), loadu<vf>(b + i + kLanes));
            storeu(d + i, r0);
            storeu(d + i + kLanes, r1);
        }
        for (; i + kLanes <= n; i += kLanes) storeu(d + i, op(loadu<vf>(a + i), loadu<vf>(b + i)));
    }
    for (; i < n; ++i) d[i] = op(a[i], b[i]);
    return stream;
}

template <typename Op> void row_plain(const float* a, const float* b, float* d, size_t n, Op op) {
    row_op(a, b, d, n, op, false);
}

#if SPX_LEVEL >= 4
// The square of levels 4 to 7: non-temporal stores only with the stream flag,
// out of place and on a 4-byte-aligned destination.
void row_sqr_nt(const float* src, float* dst, size_t n, bool stream, size_t prefetch) {
    const bool nt = stream && src != dst && (addr(dst) & 3) == 0;
    if (row_op(src, src, dst, n, Sqr{}, nt, prefetch)) note_stream();
}

void img_sqr_rows(const float* src, int32_t srcStep, float* dst, int32_t dstStep, int32_t width, int32_t height) {
    const int64_t rowBytes = int64_t(width) * 4;
    const bool contiguous = srcStep == dstStep && srcStep == rowBytes;
    const int64_t b = int64_t(width) * height * 8;
    const bool oneRow = contiguous || height == 1;
    bool stream = false;
    size_t prefetch = 0;
    if (b > 0x600000) {
        stream = true;
        prefetch = size_t(uint32_t(srcStep));
    } else if (b > 0x8000) {
        prefetch = oneRow ? 256 : size_t(uint32_t(srcStep));
    }
    if (contiguous) {
        row_sqr_nt(src, dst, size_t(width) * size_t(height), stream, prefetch);
        return;
    }
    for (int32_t r = 0; r < height; ++r)
        row_sqr_nt(reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(src) + int64_t(srcStep) * r),
                   reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(dst) + int64_t(dstStep) * r), size_t(width),
                   stream, prefetch);
}
#endif

inline const float* row_at(const float* base, int64_t stepBytes, int32_t r) {
    return reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(base) + stepBytes * r);
}
inline float* row_at(float* base, int64_t stepBytes, int32_t r) {
    return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(base) + stepBytes * r);
}

} // namespace

SpxStatus spx_vec_add_f32(const float* src1, const float* src2, float* dst, int32_t n) {
    if (!src1 || !src2 || !dst) return SPX_ERR_NULL_PTR;
    if (n < 1) return SPX_ERR_SIZE;
    bool stream = false;
#if SPX_LEVEL >= 1 && SPX_LEVEL <= 3
    // More than 10922 blocks of 8: the three arrays exceed 1 MiB.
    stream = (addr(dst) & 3) == 0 && blocks8_after_align(dst, size_t(n)) > 10922;
#endif
    if (row_op(src1, src2, dst, size_t(n), Add{}, stream)) note_stream();
    return SPX_OK;
}

SpxStatus spx_vec_mul_f32(const float* src1, const float* src2, float* dst, int32_t n) {
    if (!src1 || !src2 || !dst) return SPX_ERR_NULL_PTR;
    if (n < 1) return SPX_ERR_SIZE;
    row_plain(src1, src2, dst, size_t(n), Mul{});
    return SPX_OK;
}

SpxStatus spx_vec_sub_const_f32(const float* src, float value, float* dst, int32_t n) {
    if (!src || !dst) return SPX_ERR_NULL_PTR;
    if (n < 1) return SPX_ERR_SIZE;
    if (value == 0.0f) return spx_vec_copy_f32(src, dst, n);
    row_plain(src, src, dst, size_t(n), SubConst{value});
    return SPX_OK;
}

namespace {

// The multiply by a constant of one row, with the level 1 to 3 streaming rule.
void row_mul_const(const float* src, float value, float* dst, size_t n) {
    bool stream = false;
#if SPX_LEVEL >= 1 && SPX_LEVEL <= 3
    // After the destination's head, the source 16-byte aligned as well and
    // more than 16384 blocks of 8 (the two arrays exceed 1 MiB).
    if ((addr(dst) & 3) == 0) {
        const size_t head = ((16 - (addr(dst) & 15)) & 15) / 4;
        stream = (addr(src + head) & 15) == 0 && blocks8_after_align(dst, n) > 16384;
    }
#endif
    if (row_op(src, src, dst, n, MulConst{value}, stream)) note_stream();
}

} // namespace

SpxStatus spx_vec_mul_const_f32(const float* src, float value, float* dst, int32_t n) {
    if (!src || !dst) return SPX_ERR_NULL_PTR;
    if (n < 1) return SPX_ERR_SIZE;
    if (value == 1.0f) return spx_vec_copy_f32(src, dst, n);
    if (value == 0.0f) {
        spx_zero_f32(dst, n);
        return SPX_OK;
    }
    row_mul_const(src, value, dst, size_t(n));
    return SPX_OK;
}

SpxStatus spx_vec_sqr_f32(const float* src, float* dst, int32_t n) {
    if (!src || !dst) return SPX_ERR_NULL_PTR;
    if (n < 1) return SPX_ERR_SIZE;
#if SPX_LEVEL == 2
    // Both 16-byte aligned and at least 4096 elements: prefetch 512 bytes ahead.
    const bool prefetch = (addr(src) & 15) == 0 && (addr(dst) & 15) == 0 && n >= 4096;
    row_op(src, src, dst, size_t(n), Sqr{}, false, prefetch ? 512 : 0);
#elif SPX_LEVEL == 4
    const uint64_t b = uint64_t(n) * 8;
    row_sqr_nt(src, dst, size_t(n), b > 0x400000, b > 0x8000 ? 256 : 0);
#else
    row_plain(src, src, dst, size_t(n), Sqr{});
#endif
    return SPX_OK;
}

SpxStatus spx_vec_abs_f32(const float* src, float* dst, int32_t n) {
    if (!src || !dst) return SPX_ERR_NULL_PTR;
    if (n < 1) return SPX_ERR_SIZE;
    row_plain(src, src, dst, size_t(n), Abs{});
    return SPX_OK;
}

SpxStatus spx_img_mul_f32(const float* src1, int32_t src1Step, const float* src2, int32_t src2Step, float* dst,
                          int32_t dstStep, SpxSize size) {
    if (!src1 || !src2 || !dst) return SPX_ERR_NULL_PTR;
    if (size.width < 1 || size.height < 1) return SPX_ERR_SIZE;
    for (int32_t r = 0; r < size.height; ++r)
        row_plain(row_at(src1, src1Step, r), row_at(src2, src2Step, r), row_at(dst, dstStep, r),
                  size_t(size.width), Mul{});
    return SPX_OK;
}

SpxStatus spx_img_add_const_f32(const float* src, int32_t srcStep, float value, float* dst, int32_t dstStep,
                                SpxSize size) {
    if (!src || !dst) return SPX_ERR_NULL_PTR;
    if (size.width < 1 || size.height < 1) return SPX_ERR_SIZE;
    for (int32_t r = 0; r < size.height; ++r) {
        const float* s = row_at(src, srcStep, r);
        row_plain(s, s, row_at(dst, dstStep, r), size_t(size.width), AddConst{value});
    }
    return SPX_OK;
}

SpxStatus spx_img_mul_const_f32(const float* src, int32_t srcStep, float value, float* dst, int32_t dstStep,
                                SpxSize size) {
    if (!src || !dst) return SPX_ERR_NULL_PTR;
    if (size.width < 1 || size.height < 1) return SPX_ERR_SIZE;
    for (int32_t r = 0; r < size.height; ++r)
        row_mul_const(row_at(src, srcStep, r), value, row_at(dst, dstStep, r), size_t(size.width));
    return SPX_OK;
}

SpxStatus spx_img_sqr_f32(const float* src, int32_t srcStep, float* dst, int32_t dstStep, SpxSize size) {
    if (!src || !dst) return SPX_ERR_NULL_PTR;
    if (size.width < 1 || size.height < 1) return SPX_ERR_SIZE;
    if (srcStep < 1 || dstStep < 1) return SPX_ERR_STEP;
#if SPX_LEVEL <= 3
    // Levels 0 to 3 advance the rows by the steps rounded down to whole floats.
    const int64_t ss = srcStep & ~3, ds = dstStep & ~3;
    for (int32_t r = 0; r < size.height; ++r)
        spx_vec_sqr_f32(row_at(src, ss, r), row_at(dst, ds, r), size.width);
#else
    img_sqr_rows(src, srcStep, dst, dstStep, size.width, size.height);
#endif
    return SPX_OK;
}

} // namespace SPX_LEVEL_NS
