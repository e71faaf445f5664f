// Image copy and fills, with each level's fold of contiguous images and its
// rule for non-temporal stores.
#include "levels/mem_kernels.h"

namespace SPX_LEVEL_NS {

namespace {

using spx::core::note_stream;

// The product is formed in 64 bits because step times r can pass the int32 range: step 65536 at
// row 40000 is 2621440000.
inline uint8_t* row_of(void* base, int32_t step, int32_t r) {
    return static_cast<uint8_t*>(base) + int64_t(step) * r;
}
inline const uint8_t* row_of(const void* base, int32_t step, int32_t r) {
    return static_cast<const uint8_t*>(base) + int64_t(step) * r;
}

// Fills height rows of rowBytes bytes with the 4-byte pattern.
void fill_rows(uint8_t* d, int32_t step, size_t rowBytes, int32_t height, uint32_t pattern, bool stream) {
    // Counted once per call, not once per row, so the counter tells how many fills chose
    // streaming.
    if (stream) note_stream();
    for (int32_t r = 0; r < height; ++r) fill_pattern(row_of(d, step, r), rowBytes, pattern, stream);
}

#if SPX_LEVEL >= 1 && SPX_LEVEL <= 4
// Fills of levels 1 to 4: a contiguous image is one row; rule A decides on
// non-temporal stores for every row alike.
void fill_levels_1_4(uint8_t* d, int32_t step, size_t rowBytes, int32_t height, uint32_t pattern) {
    // Feeds only the streaming choice; the length that is filled is computed in size_t below.
    const uint32_t total = uint32_t(rowBytes) * uint32_t(height);
    // Merging rows keeps the pattern in phase, since a row is a multiple of 4 bytes or all pattern
    // bytes are equal. A negative step turns into a huge size_t and never matches.
    if (rowBytes == size_t(step) || height == 1) {
        rowBytes = size_t(rowBytes) * size_t(height);
        height = 1;
    }
    bool stream = false;
    // Up to 512 KiB the cache size is not even asked for.
    if (total > 0x80000) {
        const int64_t c = library_cache();
        stream = c > 0 && int64_t(total) >= c;
    }
    fill_rows(d, step, rowBytes, height, pattern, stream);
}
#endif

#if SPX_LEVEL >= 5
// Count of significant bits, e.g. 10 for 640. Zero is handled apart because __builtin_clz(0) is
// undefined.
int bits(int32_t x) { return x > 0 ? 32 - __builtin_clz(uint32_t(x)) : 0; }

// Fill engines of levels 5 to 7; pixel is 1 or 4 bytes.
void fill_engine(uint8_t* d, int32_t step, SpxSize size, uint32_t pattern, int pixel) {
    const size_t rowBytes = size_t(size.width) * pixel;
    // A bit sum of 32 or more means at least 2^30 pixels (32768 x 32768 gives 16 + 16), which
    // stream whatever the cache size. Below that the count stays under 2^31.
    if (bits(size.width) + bits(size.height) >= 32) {
        fill_rows(d, step, rowBytes, size.height, pattern, true);
        return;
    }
    const int64_t count = int64_t(size.width) * size.height;
    size_t bytes = rowBytes;
    int32_t height = size.height;
    if (int64_t(rowBytes) == step) {
        bytes = size_t(count) * pixel;
        height = 1;
    }
    bool stream = false;
    // Both limits are 6 MiB, counted in pixels: 0x180000 floats of 4 bytes are 0x600000 bytes.
    if (count > (pixel == 1 ? 0x600000 : 0x180000)) {
        int32_t c = 0;
        // With an 8 MiB cache, float fills stream from 2097152 pixels, e.g. 2048 x 1024. When the
        // query does not succeed, ordinary stores are used.
        if (spx_get_cache_size(&c) == SPX_OK) stream = count >= (pixel == 1 ? c : c >> 2);
    }
    fill_rows(d, step, bytes, height, pattern, stream);
}

// Per-row copy kernels of the level 5 to 7 engine. Rows shorter than 512
// bytes go to the small-row kernel; the others are moved in whole blocks.
void copy2d_rows(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, size_t rowBytes, int32_t height) {
    for (int32_t r = 0; r < height; ++r) copy_bytes(row_of(s, ss, r), row_of(d, ds, r), rowBytes);
}

// Walks from the last block of the last row to the first. rowBytes must be a multiple of 32, or
// the first bytes of each row would be left uncopied; the caller checks this.
void copy2d_backward(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, size_t rowBytes, int32_t height) {
    for (int32_t r = height; r-- > 0;) {
        const uint8_t* sr = row_of(s, ss, r);
        uint8_t* dr = row_of(d, ds, r);
        for (size_t o = rowBytes; o >= 32; o -= 32) storeu(dr + o - 32, loadu<v4i>(sr + o - 32)), storeu(dr + o - 16, loadu<v4i>(sr + o - 16));
    }
}

void copy2d_stream(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, size_t rowBytes, int32_t height) {
    note_stream();
    for (int32_t r = 0; r < height; ++r) copy_stream(row_of(s, ss, r), row_of(d, ds, r), rowBytes, 0);
}
#endif

} // namespace

SpxStatus spx_img_set_u8(uint8_t value, uint8_t* dst, int32_t dstStep, SpxSize size) {
    if (!dst) return SPX_ERR_NULL_PTR;
    if (size.width < 1 || size.height < 1) return SPX_ERR_SIZE;
    // Repeats the byte four times: 0x2A becomes 0x2A2A2A2A.
    const uint32_t pattern = value * 0x01010101u;
#if SPX_LEVEL == 0
    fill_rows(dst, dstStep, size_t(size.width), size.height, pattern, false);
#elif SPX_LEVEL <= 4
    fill_levels_1_4(dst, dstStep, size_t(size.width), size.height, pattern);
#else
    fill_engine(dst, dstStep, size, pattern, 1);
#endif
    return SPX_OK;
}

SpxStatus spx_img_set_f32(float value, float* dst, int32_t dstStep, SpxSize size) {
    if (!dst) return SPX_ERR_NULL_PTR;
    if (size.width < 1 || size.height < 1) return SPX_ERR_SIZE;
    uint8_t* d = reinterpret_cast<uint8_t*>(dst);
    // Works on the raw bits, so 1.0f is filled as 0x3F800000.
    const uint32_t pattern = bits_of(value);
#if SPX_LEVEL == 0
    fill_rows(d, dstStep, size_t(size.width) * 4, size.height, pattern, false);
#elif SPX_LEVEL <= 4
    fill_levels_1_4(d, dstStep, size_t(size.width) * 4, size.height, pattern);
#else
    fill_engine(d, dstStep, size, pattern, 4);
#endif
    return SPX_OK;
}

SpxStatus spx_img_copy_f32(const float* src, int32_t srcStep, float* dst, int32_t dstStep, SpxSize size) {
    if (!src || !dst) return SPX_ERR_NULL_PTR;
    if (size.width < 1 || size.height < 1) return SPX_ERR_SIZE;
    if (src == dst && srcStep == dstStep) return SPX_OK; // the image onto itself stays as it is
    const uint8_t* s = reinterpret_cast<const uint8_t*>(src);
    uint8_t* d = reinterpret_cast<uint8_t*>(dst);
    size_t rowBytes = size_t(size.width) * 4;
    int32_t height = size.height;
#if SPX_LEVEL == 0
    for (int32_t r = 0; r < height; ++r) copy_bytes(row_of(s, srcStep, r), row_of(d, dstStep, r), rowBytes);
#else
    const int64_t total = int64_t(rowBytes) * height;
    const bool contiguous = int64_t(rowBytes) == srcStep && int64_t(rowBytes) == dstStep;
#endif
#if SPX_LEVEL == 0
#elif SPX_LEVEL <= 4
    // Merging comes before the streaming test, so a contiguous image with 16-byte rows still
    // passes the 64-byte minimum below, while a padded one does not.
    if (contiguous) {
        rowBytes = size_t(total);
        height = 1;
    }
    bool stream = false;
#if SPX_LEVEL == 1
    // Fixed limit of 1 MiB, with no cache query.
    stream = total > 0x100000;
#else
    if (rowBytes >= 64 && total > 0x20000) {
        const int64_t size2 = spx::core::descriptor_cache_size();
        // The sign test matters: -1 / 2 is 0 in integer division, so without it an undetermined
        // size would make each copy that gets here stream.
        stream = size2 >= 0 && total > size2 / 2;
    }
#endif
    if (stream) note_stream();
    for (int32_t r = 0; r < height; ++r) {
        if (stream)
            copy_stream(row_of(s, srcStep, r), row_of(d, dstStep, r), rowBytes, 0);
        else
            copy_bytes(row_of(s, srcStep, r), row_of(d, dstStep, r), rowBytes);
    }
#else
    // Must precede the contiguous path, which narrows total to int32_t.
    if (total > 0x7FFFFFFF) {
        if (rowBytes >= 512)
            copy2d_stream(s, srcStep, d, dstStep, rowBytes, height);
        else
            copy2d_rows(s, srcStep, d, dstStep, rowBytes, height);
        return SPX_OK;
    }
    if (contiguous) {
        spx_copy_large(s, d, int32_t(total));
        return SPX_OK;
    }
    // Rows this short are never streamed, however large the image.
    if (rowBytes < 512) {
        copy2d_rows(s, srcStep, d, dstStep, rowBytes, height);
        return SPX_OK;
    }
    if (total > 0x300000) {
        int32_t c = 0;
        // Streams from half the cache size, but only above 3 MiB: an 8 MiB cache gives 4 MiB,
        // while for a 2 MiB cache the 3 MiB floor decides.
        if (spx_get_cache_size(&c) == SPX_OK && total >= (c >> 1)) {
            copy2d_stream(s, srcStep, d, dstStep, rowBytes, height);
            return SPX_OK;
        }
    }
    // Together these put each destination row on a 32-byte boundary and make it whole 32-byte
    // blocks, as copy2d_backward needs.
    if (dstStep % 32 == 0 && addr(d) % 32 == 0 && rowBytes % 32 == 0) {
        // Compares positions within a 4096-byte page. On x86 a load can be delayed by an earlier
        // store with the same low 12 address bits, which a forward copy meets when the destination
        // lies slightly higher, e.g. 0x140 against 0x100 (off = 64). Equal steps keep this
        // distance the same in every row.
        const int64_t off = int64_t(addr(d) % 4096) - int64_t(addr(s) % 4096);
        if (srcStep == dstStep && off >= 0 && off < 160)
            copy2d_backward(s, srcStep, d, dstStep, rowBytes, height);
        else
            copy2d_rows(s, srcStep, d, dstStep, rowBytes, height);
    } else {
        copy2d_rows(s, srcStep, d, dstStep, rowBytes, height);
    }
#endif
    return SPX_OK;
}

} // namespace SPX_LEVEL_NS
