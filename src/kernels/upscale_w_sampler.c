/* upscale_w_sampler: the gain grid upscaled to half resolution.
 *
 * Arguments: 0 sampler, 1 sampler surface over the gain grid, 2 the gain grid
 * itself (not read: the sampler surface shows the same memory), 3 halfGainMap
 * (out, float, (W / 2) x (H / 2)), 4 f32 1 / (0.5 W), 5 f32 1 / (0.5 H).
 *
 * The grid covers the whole frame with its cells side by side: grid value
 * (i, j) of a gw x gh grid stands for the centre of cell i, j, at normalised
 * position ((i + 0.5) / gw, (j + 0.5) / gh) - exactly where the sampler puts
 * texel centres. Half-resolution sample (x, y) covers full-resolution samples
 * 2x .. 2x + 1, so its centre is at normalised ((x + 0.5) / (W / 2),
 * (y + 0.5) / (H / 2)); the bilinear sampler with clamped addressing gives its
 * gain, flat beyond the outermost cell centres. W / 2 is the fractional half,
 * so an odd frame's grid still spans the whole frame.
 *
 * Each thread writes 16 columns of 2 rows: the thread space is
 * ((W + 31) / 32) x ((H + 3) / 4); threads beyond the map write nothing. */
#include "gk/gk_kernel_abi.h"

#define COLUMNS_PER_THREAD 16u
#define ROWS_PER_THREAD 2u

GK_KERNEL(upscale_w_sampler, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE,
          GK_ARG_SCALAR(float), GK_ARG_SCALAR(float))
static void upscale_w_sampler(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* sampler = gk_arg_surface(launch, 0);
    const GkSurface* gains = gk_arg_surface(launch, 1);
    const GkSurface* out = gk_arg_surface(launch, 3);
    const float invHalfWidth = gk_arg_f32(launch, 4);
    const float invHalfHeight = gk_arg_f32(launch, 5);
    if (out->kind != GK_SURFACE_KIND_2D && out->kind != GK_SURFACE_KIND_BUFFER) return;
    const uint32_t rows = out->height;
    const uint32_t cols = out->kind == GK_SURFACE_KIND_BUFFER ? (uint32_t)(out->size / sizeof(float)) : out->width;

    const uint32_t y0 = run->y * ROWS_PER_THREAD;
    const uint32_t x0 = run->x0 * COLUMNS_PER_THREAD;
    if (y0 >= rows || x0 >= cols) return;
    uint32_t x1 = run->x1 * COLUMNS_PER_THREAD;
    if (x1 > cols) x1 = cols;
    const uint32_t y1 = y0 + ROWS_PER_THREAD < rows ? y0 + ROWS_PER_THREAD : rows;

    for (uint32_t y = y0; y < y1; ++y) {
        const float v = ((float)y + 0.5f) * invHalfHeight;
        float* row = gk_row_f32(out, y);
        for (uint32_t x = x0; x < x1; ++x)
            row[x] = gk_sample(launch, gains, sampler, ((float)x + 0.5f) * invHalfWidth, v);
    }
}
