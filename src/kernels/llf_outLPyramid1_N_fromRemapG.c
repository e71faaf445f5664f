/* llf_outLPyramid1_N_fromRemapG: output Laplacian of level l (1 .. N - 2),
 * blended per pixel from the remapped Laplacians of the two intensity layers
 * around the input code.
 *
 * Arguments: 0 surface list of remap level l + 1 (float layers, Gaussian),
 * 1 to 4 i32 start x, start y, alloc w, alloc h of its layout, 5 surface list
 * of remap level l, 6 to 9 the same, 10 input pyramid level l (16-bit codes),
 * 11 to 14 the same, 15 output level l (16-bit, written; the host passes the
 * same buffer as argument 10), 16 to 19 the same, 20 i32 K (layers).
 *
 * At image position (x, y), x, y >= 0, with q the input code:
 *   t = q * (K - 1) / 32767, k = trunc(t) limited to 0 .. K - 2, f = t - k;
 *   L_j = G_j(x, y) - ((G'_j(x1, y1) + G'_j(x0, y1)) * 0.5
 *                      + (G'_j(x1, y0) + G'_j(x0, y0)) * 0.5) * 0.5,
 *   out = f * L_(k+1) + (1 - f) * L_k truncated and limited to 16 bits
 * (G layer j of level l, G' of level l + 1, x0 = x / 2, x1 = (x + 1) / 2):
 * the remapped Laplacian is formed here from the two Gaussian levels, never
 * stored; every operation as the host reference does it. Each position reads
 * its input code and writes its output at the same place, so the in-place
 * update needs no ordering between threads.
 *
 * Thread space ((w + 7) / 8) x ((h + 7) / 8) over the output layout region:
 * 8 x 8 blocks of buffer positions, cut to the allocation; the margin left of
 * and above the image is left as it is. */
#include "gk/gk_kernel_abi.h"
#include "sample_range.h"

#define BLOCK 8

static inline int32_t clamp_i32(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
static inline int32_t min_i32(int32_t a, int32_t b) { return a < b ? a : b; }
static inline int32_t max_i32(int32_t a, int32_t b) { return a > b ? a : b; }

/* Limits to the 16-bit range; NaN gives 0. */
static inline int16_t saturate16(float v)
{
    if (v != v) return 0;
    if (v <= -32768.0f) return -32768;
    if (v >= 32767.0f) return 32767;
    return (int16_t)(int32_t)v;
}

static inline float at(const GkSurface* s, int32_t bx, int32_t by)
{
    if (!s->base) return 0.0f;
    bx = clamp_i32(bx, 0, (int32_t)s->width - 1);
    by = clamp_i32(by, 0, (int32_t)s->height - 1);
    return gk_row_f32(s, (uint32_t)by)[bx];
}

GK_KERNEL(llf_outLPyramid1_N_fromRemapG, GK_ARG_SURFACE_ARRAY, GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t),
          GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SURFACE_ARRAY, GK_ARG_SCALAR(int32_t),
          GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SURFACE,
          GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t),
          GK_ARG_SURFACE, GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t),
          GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t))
static void llf_outLPyramid1_N_fromRemapG(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* next = gk_arg_surface_array(launch, 0);
    const int32_t nsx = gk_arg_i32(launch, 1), nsy = gk_arg_i32(launch, 2);
    const GkSurface* cur = gk_arg_surface_array(launch, 5);
    const int32_t gsx = gk_arg_i32(launch, 6), gsy = gk_arg_i32(launch, 7);
    const GkSurface* in = gk_arg_surface(launch, 10);
    const int32_t isx = gk_arg_i32(launch, 11), isy = gk_arg_i32(launch, 12);
    const GkSurface* out = gk_arg_surface(launch, 15);
    const int32_t osx = gk_arg_i32(launch, 16), osy = gk_arg_i32(launch, 17);
    const int32_t oaw = gk_arg_i32(launch, 18), oah = gk_arg_i32(launch, 19);
    const int32_t K = gk_arg_i32(launch, 20);
    if (!in->base || !out->base || in->width == 0 || in->height == 0 || K < 2 ||
        K > (int32_t)GK_SURFACE_ARRAY_LENGTH)
        return;
    const float kCode = 1.0f / STRELL_FULL_SCALE_F;
    const float km1 = (float)(K - 1);

    const int32_t ya = max_i32(osy + (int32_t)run->y * BLOCK, 0);
    const int32_t yb = osy + min_i32(min_i32(((int32_t)run->y + 1) * BLOCK, oah), (int32_t)out->height);
    const int32_t xa = max_i32(osx + (int32_t)run->x0 * BLOCK, 0);
    const int32_t xb = osx + min_i32(min_i32((int32_t)run->x1 * BLOCK, oaw), (int32_t)out->width);
    for (int32_t y = ya; y < yb; ++y) {
        const int16_t* q = gk_row_i16(in, (uint32_t)clamp_i32(y - isy, 0, (int32_t)in->height - 1));
        int16_t* dst = gk_row_i16(out, (uint32_t)(y - osy));
        const int32_t y0 = y / 2 - nsy, y1 = (y + 1) / 2 - nsy;
        for (int32_t x = xa; x < xb; ++x) {
            const float t = (float)q[clamp_i32(x - isx, 0, (int32_t)in->width - 1)] * km1 * kCode;
            const int32_t k = clamp_i32((int32_t)t, 0, K - 2);
            const float f = t - (float)k;
            const int32_t x0 = x / 2 - nsx, x1 = (x + 1) / 2 - nsx;
            float L[2];
            for (int j = 0; j < 2; ++j) {
                const GkSurface* gn = &next[k + j];
                const float E = ((at(gn, x1, y1) + at(gn, x0, y1)) * 0.5f + (at(gn, x1, y0) + at(gn, x0, y0)) * 0.5f) *
                                0.5f;
                L[j] = at(&cur[k + j], x - gsx, y - gsy) - E;
            }
            dst[x - osx] = saturate16(f * L[1] + (1.0f - f) * L[0]);
        }
    }
}
