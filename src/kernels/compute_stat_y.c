/* compute_stat_y: the statistics image of a Bayer frame.
 *
 * Arguments: 0 Bayer frame (16-bit, read as signed), 1 gains (linear buffer of
 * four floats: Gr, R, B, Gb), 2 statistics image (16-bit, written), 3 u16
 * frame width w, 4 u16 frame height h, 5 u16 level (>= 1).
 *
 * With B = 2^(level + 2), statistics pixel (i, j) is the mean of the
 * white-balanced samples in the window of columns i * B - B / 2 .. i * B +
 * B / 2 - 1 and rows j * B - B / 2 .. j * B + B / 2 - 1, cut to the frame: a
 * grid of block centres on multiples of B, which is why the image has
 * (w + B) / B columns (one more than the whole blocks when B divides w) and
 * every pixel, the last included, still has samples. The windows hold whole
 * GRBG quads (B / 2 is even), so the mean weighs R, the two greens and B as
 * 1 : 2 : 1, as a luminance of the mosaic does. The mean is rounded to the
 * nearest code and limited to 0 .. 32767: the statistics value is a
 * luminance in codes of 1/32767.
 *
 * Thread space (((w + B) / B + 3) / 4) x ((h + B) / B): each thread writes four
 * consecutive pixels of one row; only pixels inside both this frame's
 * statistics image and the output are written. */
#include "gk/gk_kernel_abi.h"
#include "sample_range.h"

#define PIXELS_PER_THREAD 4u

static inline int32_t max_i32(int32_t a, int32_t b) { return a > b ? a : b; }
static inline int32_t min_i32(int32_t a, int32_t b) { return a < b ? a : b; }

GK_KERNEL(compute_stat_y, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SCALAR(uint16_t),
          GK_ARG_SCALAR(uint16_t), GK_ARG_SCALAR(uint16_t))
static void compute_stat_y(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* in = gk_arg_surface(launch, 0);
    const GkSurface* gainBuf = gk_arg_surface(launch, 1);
    const GkSurface* out = gk_arg_surface(launch, 2);
    const uint16_t level = gk_arg_u16(launch, 5);
    if (!in->base || !gainBuf->base || !out->base || gainBuf->size < 4 * sizeof(float) || level < 1 || level > 12)
        return;
    const int32_t w = min_i32((int32_t)gk_arg_u16(launch, 3), (int32_t)in->width);
    const int32_t h = min_i32((int32_t)gk_arg_u16(launch, 4), (int32_t)in->height);
    const float* gains = (const float*)(const void*)gainBuf->base;
    const int32_t block = 4 << level, half = block / 2;
    /* Pixels of this frame's statistics image that the output holds. */
    const int32_t across = min_i32((w + block) / block, (int32_t)out->width);
    const int32_t down = min_i32((h + block) / block, (int32_t)out->height);
    const int32_t j = (int32_t)run->y;
    if (j >= down || w <= 0 || h <= 0) return;
    const int32_t y0 = max_i32(j * block - half, 0), y1 = min_i32(j * block + half, h);
    int16_t* dst = gk_row_i16(out, (uint32_t)j);

    for (uint32_t t = run->x0; t < run->x1; ++t) {
        for (uint32_t p = 0; p < PIXELS_PER_THREAD; ++p) {
            const int32_t i = (int32_t)(t * PIXELS_PER_THREAD + p);
            if (i >= across) break;
            const int32_t x0 = max_i32(i * block - half, 0), x1 = min_i32(i * block + half, w);
            double total = 0.0;
            int32_t count = 0;
            for (int32_t y = y0; y < y1; ++y) {
                const int16_t* row = gk_row_i16(in, (uint32_t)y);
                const float g0 = gains[2 * (y & 1)], g1 = gains[2 * (y & 1) + 1];
                float even = 0.0f, odd = 0.0f;
                int32_t x = x0;
                for (; x + 1 < x1; x += 2) {
                    even += (float)row[x];
                    odd += (float)row[x + 1];
                }
                if (x < x1) even += (float)row[x];
                total += (double)(even * g0) + (double)(odd * g1);
                count += x1 - x0;
            }
            double mean = count > 0 ? total / count : 0.0;
            if (mean < 0.0) mean = 0.0;
            if (mean > STRELL_FULL_SCALE) mean = STRELL_FULL_SCALE;
            dst[i] = (int16_t)(int32_t)(mean + 0.5);
        }
    }
}
