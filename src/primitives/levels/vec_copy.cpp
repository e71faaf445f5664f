// Vector copy, fills and the zero fill, with each level's rule for
// non-temporal stores.
#include "levels/mem_kernels.h"

namespace SPX_LEVEL_NS {

namespace {

using spx::core::note_stream;

#if SPX_LEVEL >= 4
constexpr size_t kCopyChunk = 0x7FFFFFE0; // bytes per run of the level 4 to 7 copy
#endif

#if SPX_LEVEL == 1 || SPX_LEVEL == 3
// The level 1 and 3 copies test for streaming only when the destination is
// 16-byte aligned on entry, or when the source is not 16-byte aligned once
// the destination has reached its 16-byte boundary.
bool copy_stream_tested(const uint8_t* s, uint8_t* d) {
    if ((addr(d) & 15) == 0) return true;
    const size_t head = 16 - (addr(d) & 15);
    return (addr(s + head) & 15) != 0;
}
#endif

#if SPX_LEVEL == 3
// Level 3 copies a 16-byte-aligned source from its end unless its page offset
// lies 1 to 160 bytes above the destination's or more than 3936 below it.
bool copy_backward(const uint8_t* s, const uint8_t* d) {
    if (addr(s) & 15) return false;
    const int64_t so = int64_t(addr(s) & 4095), dof = int64_t(addr(d) & 4095);
    const int64_t diff = so - dof;
    return !((diff >= 1 && diff <= 160) || -diff > 3936);
}
#endif

void copy_run(const uint8_t* s, uint8_t* d, size_t bytes) {
#if SPX_LEVEL == 0
    copy_bytes(s, d, bytes);
#elif SPX_LEVEL == 1 || SPX_LEVEL == 3
    constexpr size_t kMin = SPX_LEVEL == 1 ? 0x80000 : 0x100000;
    if (bytes >= kMin && copy_stream_tested(s, d)) {
        int64_t size = spx::core::descriptor_cache_size();
        if (SPX_LEVEL == 1 && size >= 0) size /= spx::core::core_count();
        if (size >= 0 && int64_t(bytes) >= size / 2) {
            note_stream();
            copy_stream(s, d, bytes, SPX_LEVEL == 1 ? 128 : 64);
            return;
        }
    }
#if SPX_LEVEL == 3
    if (copy_backward(s, d)) {
        copy_back64(s, d, bytes);
        return;
    }
#endif
    copy_bytes(s, d, bytes);
#elif SPX_LEVEL == 2
    if (bytes > 0x20000) {
        const int64_t size = spx::core::descriptor_cache_size();
        if (size >= 0 && int64_t(bytes) > size / 2) {
            note_stream();
            copy_stream(s, d, bytes, 0);
            return;
        }
    }
    copy_bytes(s, d, bytes);
#elif SPX_LEVEL == 4
    if (bytes < 32768)
        copy_bytes(s, d, bytes);
    else
        copy_rep(s, d, bytes);
#else
    if (bytes < 32768)
        copy_bytes(s, d, bytes);
    else
        spx_copy_large(s, d, int32_t(bytes));
#endif
}

} // namespace

#if SPX_LEVEL >= 5
void* spx_copy_large(const void* src, void* dst, int32_t bytes) {
    const uint8_t* s = static_cast<const uint8_t*>(src);
    uint8_t* d = static_cast<uint8_t*>(dst);
    const size_t n = size_t(uint32_t(bytes));
    if (n < 32768) {
        copy_bytes(s, d, n);
        return dst;
    }
    if (n > 0x400000) {
        const int64_t c = library_cache();
        if (c > 0 && int64_t(n) >= c / 2) {
            note_stream();
            copy_stream(s, d, n, 0);
            return dst;
        }
    }
    if (uint32_t((addr(d) & 4095) - (addr(s) & 4095)) < 160)
        copy_back64(s, d, n);
    else
        copy_rep(s, d, n);
    return dst;
}
#endif

SpxStatus spx_vec_copy_f32(const float* src, float* dst, int32_t n) {
    if (!src || !dst) return SPX_ERR_NULL_PTR;
    if (n < 1) return SPX_ERR_SIZE;
    if (src == dst) return SPX_OK; // a copy onto itself leaves the vector as it is
    const uint8_t* s = reinterpret_cast<const uint8_t*>(src);
    uint8_t* d = reinterpret_cast<uint8_t*>(dst);
    size_t bytes = size_t(n) * 4;
#if SPX_LEVEL >= 4
    while (bytes > size_t(0x1FFFFFFF) * 4) {
        copy_run(s, d, kCopyChunk);
        s += kCopyChunk;
        d += kCopyChunk;
        bytes -= kCopyChunk;
    }
#endif
    copy_run(s, d, bytes);
    return SPX_OK;
}

SpxStatus spx_vec_set_f32(float value, float* dst, int32_t n) {
    if (!dst) return SPX_ERR_NULL_PTR;
    if (n < 1) return SPX_ERR_SIZE;
    const uint32_t pattern = bits_of(value);
    uint8_t* d = reinterpret_cast<uint8_t*>(dst);
    const size_t bytes = size_t(n) * 4;
    bool stream = false;
#if SPX_LEVEL >= 1 && SPX_LEVEL <= 3
    // An odd destination is filled element by element; one 2 bytes off a
    // 4-byte boundary stores its first element singly before streaming.
    if ((addr(d) & 1) == 0) {
        const size_t elements = (addr(d) & 3) ? size_t(n) - 1 : size_t(n);
        if (elements > 0x40000) {
            const int64_t size = spx::core::descriptor_cache_size();
            stream = size >= 0 && int64_t(bytes) > size;
        }
    }
#elif SPX_LEVEL >= 4
    if (bytes > 0x200000 && (addr(d) & 3) == 0) {
        const int64_t c = library_cache();
        stream = c > 0 && int64_t(bytes) > c;
    }
#endif
    if (stream) note_stream();
    fill_pattern(d, bytes, pattern, stream);
    return SPX_OK;
}

SpxStatus spx_vec_set_u8(uint8_t value, uint8_t* dst, int32_t n) {
    if (!dst) return SPX_ERR_NULL_PTR;
    if (n < 1) return SPX_ERR_SIZE;
    const size_t bytes = size_t(n);
    bool stream = false;
#if SPX_LEVEL >= 1 && SPX_LEVEL <= 3
    if (bytes > 0x80000) {
        const int64_t size = spx::core::descriptor_cache_size();
        stream = size >= 0 && int64_t(bytes) >= size;
    }
#elif SPX_LEVEL >= 4
    if (bytes > 0x200000) {
        const int64_t c = library_cache();
        stream = c > 0 && int64_t(bytes) > c;
    }
#endif
    if (stream) note_stream();
    fill_pattern(dst, bytes, value * 0x01010101u, stream);
    return SPX_OK;
}

void spx_zero_f32(float* dst, int32_t n) {
    uint8_t* d = reinterpret_cast<uint8_t*>(dst);
    const size_t bytes = size_t(n) * 4;
#if SPX_LEVEL >= 1 && SPX_LEVEL <= 3
    if (bytes > 0x80000) {
        const int64_t size = spx::core::descriptor_cache_size();
        if (size >= 0 && int64_t(bytes) >= size) {
            note_stream();
            fill_pattern(d, bytes, 0, true);
            return;
        }
    }
#elif SPX_LEVEL >= 4
    if (bytes > 0x200000) {
        zero_rep(d, bytes);
        return;
    }
#endif
    fill_pattern(d, bytes, 0, false);
}

} // namespace SPX_LEVEL_NS
