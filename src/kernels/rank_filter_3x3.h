/* The 3 x 3 rank filter of a 16-bit ghost map, shared by max_filter and
 * min_filter: the including kernel defines pick(a, b) (the larger or the
 * smaller of two samples) before including it.
 *
 * Arguments: 0 in (16-bit unsigned, W x H), 1 out (16-bit unsigned, W x H),
 * 2 u16 w, 3 u16 h. Windows are clamped at the borders.
 *
 * max_filter then min_filter close the ghost map: a sample between rejected
 * samples is rejected too (no merged pinholes inside a moving object), while a
 * rejected region keeps its outline and isolated outliers stay single.
 * Each thread writes 8 x 8 samples: the thread space is
 * ((W + 7) / 8) x ((H + 7) / 8). */
#ifndef RANK_FILTER_3X3_H
#define RANK_FILTER_3X3_H

#include "gk/gk_kernel_abi.h"

#define SAMPLES_PER_THREAD 8u

static inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

static inline void rank_filter_3x3(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* in = gk_arg_surface(launch, 0);
    const GkSurface* out = gk_arg_surface(launch, 1);
    if (!in->base || !out->base) return;
    const uint32_t W = min_u32(min_u32(gk_arg_u16(launch, 2), in->width), out->width);
    const uint32_t H = min_u32(min_u32(gk_arg_u16(launch, 3), in->height), out->height);
    const uint32_t y0 = run->y * SAMPLES_PER_THREAD, x0 = run->x0 * SAMPLES_PER_THREAD;
    if (y0 >= H || x0 >= W) return;
    const uint32_t y1 = min_u32(y0 + SAMPLES_PER_THREAD, H), x1 = min_u32(run->x1 * SAMPLES_PER_THREAD, W);
    for (uint32_t y = y0; y < y1; ++y) {
        const uint16_t* a = gk_row_u16(in, y > 0 ? y - 1 : 0);
        const uint16_t* b = gk_row_u16(in, y);
        const uint16_t* c = gk_row_u16(in, y + 1 < H ? y + 1 : H - 1);
        uint16_t* o = gk_row_u16(out, y);
        /* Interior columns without border logic; the two edge columns clamp. */
        const uint32_t i0 = x0 > 1 ? x0 : 1, i1 = x1 < W - 1 ? x1 : W - 1;
        for (uint32_t x = x0; x < x1; ++x) {
            if (x == i0 && i0 < i1) {
                for (; x < i1; ++x) {
                    const uint16_t l = pick(pick(a[x - 1], b[x - 1]), c[x - 1]);
                    const uint16_t m = pick(pick(a[x], b[x]), c[x]);
                    const uint16_t r = pick(pick(a[x + 1], b[x + 1]), c[x + 1]);
                    o[x] = pick(pick(l, m), r);
                }
                if (x >= x1) break;
            }
            const uint32_t l = x > 0 ? x - 1 : 0, r = x + 1 < W ? x + 1 : W - 1;
            uint16_t v = pick(pick(a[l], a[x]), a[r]);
            v = pick(v, pick(pick(b[l], b[x]), b[r]));
            v = pick(v, pick(pick(c[l], c[x]), c[r]));
            o[x] = v;
        }
    }
}

#endif
