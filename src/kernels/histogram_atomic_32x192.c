/* histogram_atomic_32x192: luminance histogram and per-tile log sums of the
 * padded statistics image.
 *
 * Arguments: 0 padded statistics image (16-bit, a whole number of 32 x 192
 * tiles), 1 histogram (linear buffer of 4096 u32, added to atomically), 2 tile
 * log sums (linear buffer of one float per tile, assigned).
 *
 * One group per 32 x 192 tile (group (gx, gy), tile gy * groupsAcross + gx);
 * the group does its tile's 6144 samples itself, counting them in a private
 * histogram in the worker's scratch and adding that to the shared bins once.
 *
 * A statistics value v is a luminance in codes of 1/32767 (compute_stat_y):
 * limited to 0 .. 32767 it is the luminance fraction v / 32767, and its bin is
 * that fraction times 4095 rounded to the nearest bin, so that bin b reads as
 * the fraction b / 4095. Bin 0 is never used: the darkest values, zero
 * included, count in bin 1. Every zero sample of the pad area thus lands in
 * bin 1, where the host removes the pad count, and that bin always holds at
 * least the pad samples, so the subtraction cannot wrap.
 *
 * The tile's log sum is the sum, in row order in single precision, of
 * ln(v / 32767 + 1.19209e-7): a zero sample contributes ln(1.19209e-7). */
#include <math.h>

#include "gk/gk_kernel_abi.h"
#include "gk/gk_portable_math.h"
#include "sample_range.h"

#define TILE_W 32u
#define TILE_H 192u
#define BINS 4096u
#define LUMA_OFFSET 1.19209e-7f

GK_GROUP_KERNEL(histogram_atomic_32x192, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE)
static void histogram_atomic_32x192(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* stats = gk_arg_surface(launch, 0);
    const GkSurface* hist = gk_arg_surface(launch, 1);
    const GkSurface* sums = gk_arg_surface(launch, 2);
    if (!stats->base || !hist->base || !sums->base || hist->size < BINS * sizeof(uint32_t)) return;
    const uint32_t gx = run->x0, gy = run->y;
    const uint32_t tile = gy * launch->width + gx;
    if ((uint64_t)(tile + 1) * sizeof(float) > sums->size) return;

    uint32_t* local = (uint32_t*)run->scratch;
    memset(local, 0, BINS * sizeof *local);
    const uint32_t xs = gx * TILE_W, ys = gy * TILE_H;
    const uint32_t xe = xs + TILE_W < stats->width ? xs + TILE_W : stats->width;
    const uint32_t ye = ys + TILE_H < stats->height ? ys + TILE_H : stats->height;
    float logSum = 0.0f;
    for (uint32_t y = ys; y < ye; ++y) {
        const int16_t* row = gk_row_i16(stats, y);
        for (uint32_t x = xs; x < xe; ++x) {
            int32_t v = row[x];
            if (v < 0) v = 0;
            int32_t bin = (v * 4095 + STRELL_FULL_SCALE / 2) / STRELL_FULL_SCALE;
            if (bin < 1) bin = 1;
            ++local[bin];
            logSum += gk_logf((float)v * (1.0f / STRELL_FULL_SCALE_F) + LUMA_OFFSET);
        }
    }
    uint32_t* bins = (uint32_t*)(void*)hist->base;
    for (uint32_t b = 0; b < BINS; ++b)
        if (local[b]) gk_atomic_add_u32(&bins[b], local[b]);
    ((float*)(void*)sums->base)[tile] = logSum;
}
