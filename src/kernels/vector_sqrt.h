/* Square roots of a row of floats that vectorise. sqrtf may set errno, so
 * the compiler keeps it scalar; the processor's packed square root is
 * correctly rounded like sqrtf and so gives the same bits. */
#ifndef VECTOR_SQRT_H
#define VECTOR_SQRT_H

#include <immintrin.h>
#include <math.h>
#include <stdint.h>

/* out[i] = sqrtf(in[i]) for i < n; out may be in. */
static inline void sqrt_row(float* out, const float* in, uint32_t n)
{
    uint32_t i = 0;
#if defined(__AVX__)
    for (; i + 8u <= n; i += 8u) _mm256_storeu_ps(out + i, _mm256_sqrt_ps(_mm256_loadu_ps(in + i)));
#endif
    for (; i + 4u <= n; i += 4u) _mm_storeu_ps(out + i, _mm_sqrt_ps(_mm_loadu_ps(in + i)));
    for (; i < n; ++i) out[i] = sqrtf(in[i]);
}

#endif
