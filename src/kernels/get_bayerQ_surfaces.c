/* get_bayerQ_surfaces: a Bayer frame reduced to one value per 2 x 2 quad.
 *
 * Arguments: 0 frame (16-bit, W x H), 1 quads (out, float, (W / 2) x (H / 2)).
 *
 * Quad (qx, qy) is the mean of samples (2qx .. 2qx + 1, 2qy .. 2qy + 1): one
 * Gr, R, B and Gb each, so the quad image is a half-resolution luminance in
 * sample units, blind to the colour phase. An odd last row or column has no
 * quad. Each thread writes 8 x 8 quads (16 x 16 samples): the thread space is
 * ((W + 15) / 16) x ((H + 15) / 16). */
#include "gk/gk_kernel_abi.h"

#define QUADS_PER_THREAD 8u

static inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

GK_KERNEL(get_bayerQ_surfaces, GK_ARG_SURFACE, GK_ARG_SURFACE)
static void get_bayerQ_surfaces(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* in = gk_arg_surface(launch, 0);
    const GkSurface* out = gk_arg_surface(launch, 1);
    if (!in->base || !out->base) return;
    const uint32_t qw = min_u32(out->width, in->width / 2), qh = min_u32(out->height, in->height / 2);
    const uint32_t qy0 = run->y * QUADS_PER_THREAD, qx0 = run->x0 * QUADS_PER_THREAD;
    if (qy0 >= qh || qx0 >= qw) return;
    const uint32_t qy1 = min_u32(qy0 + QUADS_PER_THREAD, qh), qx1 = min_u32(run->x1 * QUADS_PER_THREAD, qw);
    for (uint32_t qy = qy0; qy < qy1; ++qy) {
        const int16_t* r0 = gk_row_i16(in, 2 * qy);
        const int16_t* r1 = gk_row_i16(in, 2 * qy + 1);
        float* o = gk_row_f32(out, qy);
        for (uint32_t qx = qx0; qx < qx1; ++qx)
            o[qx] = 0.25f * (float)((int32_t)r0[2 * qx] + r0[2 * qx + 1] + r1[2 * qx] + r1[2 * qx + 1]);
    }
}
