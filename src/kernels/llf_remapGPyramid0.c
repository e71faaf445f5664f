/* llf_remapGPyramid0: remap level 1, the intensity layers lo .. hiEnd - 1.
 *
 * Arguments: 0 input pyramid level 1 (16-bit codes), 1 i32 startX, 2 i32
 * startY of its layout, 3 surface list of remap level 1 (float layers,
 * written), 4 to 7 i32 start x, start y, alloc w, alloc h of the remap level's
 * layout, 8 f32 K - 1, 9 f32 alpha, 10 f32 beta, 11 f32 sigma, 12 f32 c0
 * (sigma squared), 13 f32 c1 (unused: the edge branch is formed from sigma and
 * beta, as the host reference forms it), 14 i32 lo, 15 i32 hiEnd.
 *
 * Layer k at (x, y), with i = code / 32767, gk = k / (K - 1), d = i - gk:
 *   |d| < sigma: exp(-(d * d) / c0) * (d * alpha) + i     (detail)
 *   otherwise:   ((|d| - sigma) * beta + sigma) * sign(d) + gk   (edge)
 * times 32767, the host reference's operations in its order.
 *
 * Thread space ((w + 7) / 8) x ((h + 7) / 8) over the remap level's region:
 * each thread does an 8 x 8 block of buffer positions, cut to the allocation;
 * positions past the region (up to the block edge) are computed from
 * whatever the input holds there and never read. */
#include <math.h>

#include "gk/gk_kernel_abi.h"
#include "gk/gk_portable_math.h"
#include "sample_range.h"

#define BLOCK 8

static inline int32_t clamp_i32(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
static inline int32_t min_i32(int32_t a, int32_t b) { return a < b ? a : b; }
static inline int32_t max_i32(int32_t a, int32_t b) { return a > b ? a : b; }

GK_KERNEL(llf_remapGPyramid0, GK_ARG_SURFACE, GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SURFACE_ARRAY,
          GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t),
          GK_ARG_SCALAR(float), GK_ARG_SCALAR(float), GK_ARG_SCALAR(float), GK_ARG_SCALAR(float),
          GK_ARG_SCALAR(float), GK_ARG_SCALAR(float), GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t))
static void llf_remapGPyramid0(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* in = gk_arg_surface(launch, 0);
    const int32_t isx = gk_arg_i32(launch, 1), isy = gk_arg_i32(launch, 2);
    const GkSurface* layers = gk_arg_surface_array(launch, 3);
    const int32_t rsx = gk_arg_i32(launch, 4), rsy = gk_arg_i32(launch, 5);
    const int32_t aw = gk_arg_i32(launch, 6), ah = gk_arg_i32(launch, 7);
    const float km1 = gk_arg_f32(launch, 8), alpha = gk_arg_f32(launch, 9), beta = gk_arg_f32(launch, 10);
    const float sigma = gk_arg_f32(launch, 11), c0 = gk_arg_f32(launch, 12);
    const int32_t lo = max_i32(gk_arg_i32(launch, 14), 0);
    const int32_t hiEnd = min_i32(gk_arg_i32(launch, 15), (int32_t)GK_SURFACE_ARRAY_LENGTH);
    if (!in->base || in->width == 0 || in->height == 0) return;
    const float kCode = 1.0f / STRELL_FULL_SCALE_F;

    const int32_t by0 = (int32_t)run->y * BLOCK, bx0 = (int32_t)run->x0 * BLOCK;
    const int32_t bxLimit = min_i32((int32_t)run->x1 * BLOCK, aw);
    if (bxLimit <= bx0) return;
    /* The codes of one row of the run as i, once for all layers (scratch). */
    float* iv = (float*)run->scratch;
    const int32_t maxCols = (int32_t)(GK_WORKER_SCRATCH_BYTES / sizeof(float));
    for (int32_t by = by0; by < min_i32(by0 + BLOCK, ah); ++by) {
        const int32_t iy = clamp_i32(by + rsy - isy, 0, (int32_t)in->height - 1);
        const int16_t* src = gk_row_i16(in, (uint32_t)iy);
        for (int32_t xa = bx0; xa < bxLimit; xa += maxCols) {
            const int32_t xb = min_i32(xa + maxCols, bxLimit), n = xb - xa;
            const int32_t col0 = xa + rsx - isx;
            if (col0 >= 0 && col0 + n <= (int32_t)in->width)
                for (int32_t k = 0; k < n; ++k) iv[k] = (float)src[col0 + k] * kCode;
            else
                for (int32_t k = 0; k < n; ++k)
                    iv[k] = (float)src[clamp_i32(col0 + k, 0, (int32_t)in->width - 1)] * kCode;
            for (int32_t k = lo; k < hiEnd; ++k) {
                const GkSurface* layer = &layers[k];
                if (!layer->base || layer->elementSize != 4 || by >= (int32_t)layer->height) continue;
                const int32_t m = min_i32(xb, (int32_t)layer->width) - xa;
                if (m <= 0) continue;
                const float gk = (float)k / km1;
                float* dst = gk_row_f32(layer, (uint32_t)by) + xa;
                /* Both branches everywhere, then the one that holds (d is
                 * never -0: i - gk of finite values rounds to +0). */
                for (int32_t x = 0; x < m; ++x) {
                    const float i = iv[x];
                    const float d = i - gk;
                    const float edge = ((fabsf(d) - sigma) * beta + sigma) * copysignf(1.0f, d) + gk;
                    const float detail = gk_expf(-(d * d) / c0) * (d * alpha) + i;
                    dst[x] = gk_pick_f(fabsf(d) < sigma, detail, edge) * STRELL_FULL_SCALE_F;
                }
            }
        }
    }
}
