/* llf_inGPyramid1_N: level l >= 1 of the input pyramid from level l - 1, and
 * optionally the smallest and largest code of level l - 1's image region.
 *
 * Arguments: 0 level l - 1 (16-bit), 1 to 4 i32 start x, end x, start y, end y
 * of its layout region, 5 level l (16-bit, written), 6 to 9 the same of level
 * l's region, 10 i32 min/max flag, 11 i32 last column and 12 i32 last row of
 * level l - 1's image region, 13 min/max buffer (linear, two i32: [0] min,
 * [1] max; the host presets 32767 and 0).
 *
 * Level l at (x, y) is the stride-2 3 x 3 binomial of level l - 1 around
 * (2x, 2y), truncated: (sum of (1 2 1) x (1 2 1) weighted codes) / 16. The
 * codes are integers of 0 .. 32767, so this integer form equals the host
 * reference's float form exactly.
 *
 * Thread space ((w + 5) / 6) x ((h + 2) / 3) over level l's region: each
 * thread does 6 columns of 3 rows. With the flag, the thread also takes the
 * minimum and maximum over the level l - 1 positions 2x, 2x + 1 and 2y, 2y + 1
 * of its own (x, y), within columns 0 .. arg 11 and rows 0 .. arg 12; the
 * threads together cover that image region, and each run adds its result with
 * one atomic min and max. */
#include "gk/gk_kernel_abi.h"
#include "sample_range.h"

#define COLS 6
#define ROWS 3

static inline int32_t clamp_i32(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
static inline int32_t min_i32(int32_t a, int32_t b) { return a < b ? a : b; }
static inline int32_t max_i32(int32_t a, int32_t b) { return a > b ? a : b; }

/* The truncated 3 x 3 binomial of rows r around column c, columns clamped to
 * the buffer's fw. */
static inline int16_t binomial_clamped(const int16_t* const r[3], int32_t c, int32_t fw)
{
    int32_t a[3][3];
    for (int q = 0; q < 3; ++q) {
        const int32_t cq = clamp_i32(c - 1 + q, 0, fw - 1);
        for (int i = 0; i < 3; ++i) a[i][q] = r[i][cq];
    }
    const int32_t sum = (2 * a[0][1] + a[0][0] + a[0][2]) + 2 * (2 * a[1][1] + a[1][0] + a[1][2]) +
                        (2 * a[2][1] + a[2][0] + a[2][2]);
    return (int16_t)(sum / 16);
}

GK_KERNEL(llf_inGPyramid1_N, GK_ARG_SURFACE, GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t),
          GK_ARG_SCALAR(int32_t), GK_ARG_SURFACE, GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t),
          GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t),
          GK_ARG_SCALAR(int32_t), GK_ARG_SURFACE)
static void llf_inGPyramid1_N(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* fine = gk_arg_surface(launch, 0);
    const int32_t fsx = gk_arg_i32(launch, 1), fsy = gk_arg_i32(launch, 3);
    const GkSurface* coarse = gk_arg_surface(launch, 5);
    const int32_t csx = gk_arg_i32(launch, 6), cex = gk_arg_i32(launch, 7);
    const int32_t csy = gk_arg_i32(launch, 8), cey = gk_arg_i32(launch, 9);
    const int32_t withMinMax = gk_arg_i32(launch, 10);
    const int32_t lastX = gk_arg_i32(launch, 11), lastY = gk_arg_i32(launch, 12);
    const GkSurface* minMax = gk_arg_surface(launch, 13);
    if (!fine->base || !coarse->base || fine->width == 0 || fine->height == 0) return;
    const int32_t fw = (int32_t)fine->width, fh = (int32_t)fine->height;

    const int32_t y0 = csy + (int32_t)run->y * ROWS;
    const int32_t yEnd = min_i32(min_i32(y0 + ROWS, cey + 1), csy + (int32_t)coarse->height);
    const int32_t x0 = csx + (int32_t)run->x0 * COLS;
    const int32_t xEnd = min_i32(min_i32(csx + (int32_t)run->x1 * COLS, cex + 1), csx + (int32_t)coarse->width);

    for (int32_t y = y0; y < yEnd; ++y) {
        const int16_t* r[3];
        for (int i = 0; i < 3; ++i) r[i] = gk_row_i16(fine, (uint32_t)clamp_i32(2 * y - 1 + i - fsy, 0, fh - 1));
        int16_t* dst = gk_row_i16(coarse, (uint32_t)(y - csy));
        /* Columns whose footprint lies inside the finer buffer (1 <= 2x - fsx
         * <= fw - 2) in a loop without clamping, the edge columns clamped. */
        int32_t xi0 = x0, xi1 = xEnd;
        while (xi0 < xEnd && 2 * xi0 - fsx < 1) ++xi0;
        while (xi1 > xi0 && 2 * (xi1 - 1) - fsx > fw - 2) --xi1;
        for (int32_t x = x0; x < xi0; ++x) dst[x - csx] = binomial_clamped(r, 2 * x - fsx, fw);
        const int16_t* r0 = r[0] + (2 * xi0 - fsx);
        const int16_t* r1 = r[1] + (2 * xi0 - fsx);
        const int16_t* r2 = r[2] + (2 * xi0 - fsx);
        int16_t* d = dst + (xi0 - csx);
        for (int32_t i = 0; i < xi1 - xi0; ++i) {
            const int32_t sum = (2 * r0[2 * i] + r0[2 * i - 1] + r0[2 * i + 1]) +
                                2 * (2 * r1[2 * i] + r1[2 * i - 1] + r1[2 * i + 1]) +
                                (2 * r2[2 * i] + r2[2 * i - 1] + r2[2 * i + 1]);
            d[i] = (int16_t)(sum / 16);
        }
        for (int32_t x = xi1 > xi0 ? xi1 : xi0; x < xEnd; ++x) dst[x - csx] = binomial_clamped(r, 2 * x - fsx, fw);
    }

    if (!withMinMax || !minMax->base || minMax->size < 2 * sizeof(int32_t)) return;
    /* The level l - 1 positions of this run's threads, cut to the image region. */
    const int32_t ma = max_i32(2 * x0, 0), mb = min_i32(2 * (csx + (int32_t)run->x1 * COLS), lastX + 1);
    const int32_t na = max_i32(2 * y0, 0), nb = min_i32(2 * (y0 + ROWS), lastY + 1);
    int32_t lo = STRELL_FULL_SCALE, hi = 0;
    int any = 0;
    for (int32_t y = na; y < nb; ++y) {
        const int32_t by = y - fsy;
        if (by < 0 || by >= fh) continue;
        const int16_t* row = gk_row_i16(fine, (uint32_t)by);
        const int32_t a = max_i32(ma - fsx, 0), b = min_i32(mb - fsx, fw);
        for (int32_t bx = a; bx < b; ++bx) {
            lo = row[bx] < lo ? row[bx] : lo;
            hi = row[bx] > hi ? row[bx] : hi;
            any = 1;
        }
    }
    if (!any) return;
    uint32_t* mm = (uint32_t*)(void*)minMax->base;
    gk_atomic_min_u32(&mm[0], (uint32_t)lo);
    gk_atomic_max_u32(&mm[1], (uint32_t)hi);
}
