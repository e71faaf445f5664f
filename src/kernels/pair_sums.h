/* The horizontal half of the collapse's 2x upsampling, shared by
 * llf_outLPyramid0 and llf_outGPyramidN_0: at image column x >= 0 of the
 * finer level, c(x / 2) + c((x + 1) / 2) of a coarser row c whose layout
 * starts at column csx, both taps clamped to the row's cw samples. The sums
 * are exact integers. */
#ifndef PAIR_SUMS_H
#define PAIR_SUMS_H

#include <stdint.h>

static inline int32_t pair_sum_clamped(const int16_t* c, int32_t cw, int32_t csx, int32_t x)
{
    int32_t a = x / 2 - csx, b = (x + 1) / 2 - csx;
    a = a < 0 ? 0 : (a > cw - 1 ? cw - 1 : a);
    b = b < 0 ? 0 : (b > cw - 1 ? cw - 1 : b);
    return c[a] + c[b];
}

/* h[x - xa] for columns xa <= x < xb (xa >= 0): where both taps lie inside
 * the row, pairs of columns 2m, 2m + 1 read c[m] twice and c[m], c[m + 1]
 * (a loop that vectorises); the clamped form elsewhere. */
static inline void pair_sums(const int16_t* c, int32_t cw, int32_t csx, int32_t xa, int32_t xb, int32_t* h)
{
    int32_t xs = xa > 2 * csx ? xa : 2 * csx;
    xs += xs & 1;
    int32_t pairs = (xb - xs) / 2;
    const int32_t inside = cw - 1 - (xs / 2 - csx); /* pairs whose m + 1 is in the row */
    pairs = pairs < inside ? pairs : inside;
    if (pairs < 0) pairs = 0;
    const int32_t xe = pairs > 0 ? xs + 2 * pairs : xb;
    for (int32_t x = xa; x < (pairs > 0 ? xs : xb); ++x) h[x - xa] = pair_sum_clamped(c, cw, csx, x);
    if (pairs > 0) {
        const int16_t* cm = c + (xs / 2 - csx);
        int32_t* hp = h + (xs - xa);
        for (int32_t k = 0; k < pairs; ++k) {
            hp[2 * k] = 2 * cm[k];
            hp[2 * k + 1] = cm[k] + cm[k + 1];
        }
        for (int32_t x = xe; x < xb; ++x) h[x - xa] = pair_sum_clamped(c, cw, csx, x);
    }
}

#endif
