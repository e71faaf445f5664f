// Byte-moving kernels of one level, shared by the vector and image memory
// functions of that level (included by their sources only).
#pragma once

#include "levels/level.h"

namespace SPX_LEVEL_NS {

// The library cache size when spx_get_cache_size answers 0, else -1.
inline int64_t library_cache() { return spx::core::library_cache_size(); }

// Regular forward copy in the level's vectors: the destination is brought to
// vector alignment first, so that the bulk stores are aligned.
inline void copy_bytes(const uint8_t* s, uint8_t* d, size_t n) {
    if (n >= SPX_VBYTES * 2) {
        const size_t head = (SPX_VBYTES - (addr(d) & (SPX_VBYTES - 1))) & (SPX_VBYTES - 1);
        storeu(d, loadu<vi>(s)); // covers the head
        s += head;
        d += head;
        n -= head;
        for (; n >= 4 * SPX_VBYTES; n -= 4 * SPX_VBYTES, s += 4 * SPX_VBYTES, d += 4 * SPX_VBYTES) {
            const vi a = loadu<vi>(s), b = loadu<vi>(s + SPX_VBYTES);
            const vi c = loadu<vi>(s + 2 * SPX_VBYTES), e = loadu<vi>(s + 3 * SPX_VBYTES);
            storeu(d, a);
            storeu(d + SPX_VBYTES, b);
            storeu(d + 2 * SPX_VBYTES, c);
            storeu(d + 3 * SPX_VBYTES, e);
        }
        for (; n >= SPX_VBYTES; n -= SPX_VBYTES, s += SPX_VBYTES, d += SPX_VBYTES) storeu(d, loadu<vi>(s));
        if (n) storeu(d + n - SPX_VBYTES, loadu<vi>(s + n - SPX_VBYTES)); // tail, overlapping
        return;
    }
    for (; n >= 8; n -= 8, s += 8, d += 8) std::memcpy(d, s, 8);
    for (; n; --n) *d++ = *s++;
}

// Copy with non-temporal stores of the level's vectors; ends with a fence.
// touch: when not 0, each block of 256 KiB of the source is first read at
// that pitch, then copied.
inline void copy_stream(const uint8_t* s, uint8_t* d, size_t n, size_t touch) {
    const size_t head = (SPX_VBYTES - (addr(d) & (SPX_VBYTES - 1))) & (SPX_VBYTES - 1);
    copy_bytes(s, d, head);
    s += head;
    d += head;
    n -= head;
    while (n >= SPX_VBYTES) {
        size_t block = n & ~size_t(SPX_VBYTES - 1);
        if (touch) {
            block = min_of<size_t>(block, 256 * 1024);
            volatile uint8_t sink = 0;
            for (size_t k = 0; k < block; k += touch) sink = sink + s[k];
            (void)sink;
        }
        for (size_t k = 0; k < block; k += SPX_VBYTES) stream_vec(d + k, loadu<vi>(s + k));
        s += block;
        d += block;
        n -= block;
    }
    store_fence();
    copy_bytes(s, d, n);
}

// Forward copy by repeated string moves of the widest unit that the common
// alignment of source and destination allows.
inline void copy_rep(const uint8_t* s, uint8_t* d, size_t n) {
    const uintptr_t x = addr(s) ^ addr(d);
    const size_t unit = (x & 7) == 0 ? 8 : (x & 3) == 0 ? 4 : (x & 1) == 0 ? 2 : 1;
    while (n && (addr(d) & (unit - 1))) {
        *d++ = *s++;
        --n;
    }
    size_t count = n / unit;
    n -= count * unit;
    switch (unit) {
    case 8: __asm__ volatile("cld\n\trep movsq" : "+D"(d), "+S"(s), "+c"(count) : : "memory"); break;
    case 4: __asm__ volatile("cld\n\trep movsl" : "+D"(d), "+S"(s), "+c"(count) : : "memory"); break;
    case 2: __asm__ volatile("cld\n\trep movsw" : "+D"(d), "+S"(s), "+c"(count) : : "memory"); break;
    default: __asm__ volatile("cld\n\trep movsb" : "+D"(d), "+S"(s), "+c"(count) : : "memory"); break;
    }
    __asm__ volatile("cld\n\trep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
}

// Backward copy in 64-byte blocks (for destinations just above the source
// within a page): the bytes after the last 64-byte boundary of the
// destination, the blocks from the last to the first, then the head.
inline void copy_back64(const uint8_t* s, uint8_t* d, size_t n) {
    const size_t head = min_of<size_t>((64 - (addr(d) & 63)) & 63, n);
    const size_t blocks = (n - head) / 64;
    const size_t tail = n - head - blocks * 64;
    copy_bytes(s + n - tail, d + n - tail, tail);
    for (size_t b = blocks; b-- > 0;) {
        const size_t o = head + b * 64;
        const vi a = loadu<vi>(s + o);
#if SPX_VBYTES < 64
        const vi c = loadu<vi>(s + o + SPX_VBYTES);
#if SPX_VBYTES == 16
        const vi e = loadu<vi>(s + o + 32), f = loadu<vi>(s + o + 48);
        storeu(d + o + 48, f);
        storeu(d + o + 32, e);
#endif
        storeu(d + o + SPX_VBYTES, c);
#endif
        storeu(d + o, a);
    }
    copy_bytes(s, d, head);
}

// The byte at offset k of a fill is byte (k & 3) of pattern; the vector
// written at an address a holds the pattern rotated to a's phase.
inline vi rotated_pattern(uint32_t pattern, uintptr_t phase) {
    const unsigned r = unsigned(phase & 3) * 8;
    const uint32_t rot = r ? (pattern >> r) | (pattern << (32 - r)) : pattern;
    vi v;
    for (int i = 0; i < kLanes; ++i) v[i] = int32_t(rot);
    return v;
}

// Fills n bytes from d with the 4-byte pattern repeated from d's first byte;
// with stream the aligned bulk goes by non-temporal stores and a fence follows.
inline void fill_pattern(uint8_t* d, size_t n, uint32_t pattern, bool stream) {
    uint8_t pb[4];
    std::memcpy(pb, &pattern, 4);
    size_t k = 0;
    const size_t head = min_of<size_t>((SPX_VBYTES - (addr(d) & (SPX_VBYTES - 1))) & (SPX_VBYTES - 1), n);
    for (; k < head; ++k) d[k] = pb[k & 3];
    const vi v = rotated_pattern(pattern, head);
    const size_t bulk = head + ((n - head) & ~size_t(SPX_VBYTES - 1));
    if (stream) {
        for (; k < bulk; k += SPX_VBYTES) stream_vec(d + k, v);
        store_fence();
    } else {
        for (; k + 4 * SPX_VBYTES <= bulk; k += 4 * SPX_VBYTES) {
            storeu(d + k, v);
            storeu(d + k + SPX_VBYTES, v);
            storeu(d + k + 2 * SPX_VBYTES, v);
            storeu(d + k + 3 * SPX_VBYTES, v);
        }
        for (; k < bulk; k += SPX_VBYTES) storeu(d + k, v);
    }
    for (; k < n; ++k) d[k] = pb[k & 3];
}

// Zero bytes by one repeated string store.
inline void zero_rep(uint8_t* d, size_t n) {
    __asm__ volatile("cld\n\trep stosb" : "+D"(d), "+c"(n) : "a"(0) : "memory");
}

} // namespace SPX_LEVEL_NS
