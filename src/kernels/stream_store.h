/* Non-temporal stores for outputs a launch writes whole and does not read
 * back: the lines go to memory without being read into the cache first, which
 * a plain store does. A kernel computes a piece of a row into its scratch
 * (which stays in L1), streams the piece out with stream_row and calls
 * stream_fence before it returns, so that the next launch sees the stores. */
#ifndef STREAM_STORE_H
#define STREAM_STORE_H

#include <emmintrin.h>
#include <stddef.h>
#include <stdint.h>

/* Copies n bytes from src to dst: plain stores up to dst's first 16-byte
 * boundary and after its last, streaming stores between. */
static inline void stream_row(void* dst, const void* src, size_t n)
{
    unsigned char* d = (unsigned char*)dst;
    const unsigned char* s = (const unsigned char*)src;
    size_t head = (16u - ((uintptr_t)d & 15u)) & 15u;
    if (head > n) head = n;
    size_t i = 0;
    for (; i < head; ++i) d[i] = s[i];
    for (; i + 16u <= n; i += 16u)
        _mm_stream_si128((__m128i*)(d + i), _mm_loadu_si128((const __m128i*)(s + i)));
    for (; i < n; ++i) d[i] = s[i];
}

/* Orders the streaming stores before whatever follows the kernel. */
static inline void stream_fence(void) { _mm_sfence(); }

#endif
