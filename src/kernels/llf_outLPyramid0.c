/* llf_outLPyramid0: output Laplacian of level 0, the input's own detail.
 *
 * Arguments: 0 input pyramid level 1 (16-bit codes), 1 to 4 i32 start x,
 * start y, alloc w, alloc h of its layout, 5 input level 0 (16-bit codes),
 * 6 to 9 the same of its layout, 10 outLaplacian0 (float, written), 11 to 14
 * the same of its layout, 15 i32 (unused; the host passes 1).
 *
 * At image position (x, y), x, y >= 0:
 *   E = (float(c(x0, y0) + c(x1, y0)) * 0.5 + float(c(x0, y1) + c(x1, y1)) * 0.5) * 0.5
 * with c level 1, x0 = x / 2, x1 = (x + 1) / 2 (rows alike), and the output is
 * level 0 at (x, y) minus E: exact, and the host reference's operations.
 *
 * Thread space ((w + 7) / 8) x ((h + 7) / 8) over the output layout region:
 * each thread does an 8 x 8 block of buffer positions, cut to the allocation;
 * the margin left of and above the image is not written. Reads are limited to
 * the source buffers. */
#include "gk/gk_kernel_abi.h"
#include "pair_sums.h"

#define BLOCK 8
#define CHUNK 4096 /* columns of one pass */

static inline int32_t clamp_i32(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
static inline int32_t min_i32(int32_t a, int32_t b) { return a < b ? a : b; }
static inline int32_t max_i32(int32_t a, int32_t b) { return a > b ? a : b; }

GK_KERNEL(llf_outLPyramid0, GK_ARG_SURFACE, GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t),
          GK_ARG_SCALAR(int32_t), GK_ARG_SURFACE, GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t),
          GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SURFACE, GK_ARG_SCALAR(int32_t),
          GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t))
static void llf_outLPyramid0(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* coarse = gk_arg_surface(launch, 0);
    const int32_t csx = gk_arg_i32(launch, 1), csy = gk_arg_i32(launch, 2);
    const GkSurface* fine = gk_arg_surface(launch, 5);
    const int32_t fsx = gk_arg_i32(launch, 6), fsy = gk_arg_i32(launch, 7);
    const GkSurface* out = gk_arg_surface(launch, 10);
    const int32_t osx = gk_arg_i32(launch, 11), osy = gk_arg_i32(launch, 12);
    const int32_t oaw = gk_arg_i32(launch, 13), oah = gk_arg_i32(launch, 14);
    if (!coarse->base || !fine->base || !out->base || coarse->width == 0 || coarse->height == 0 ||
        fine->width == 0 || fine->height == 0)
        return;
    const int32_t cw = (int32_t)coarse->width, ch = (int32_t)coarse->height;
    const int32_t fw = (int32_t)fine->width, fh = (int32_t)fine->height;

    /* Image rows and columns of this run, from 0 on, cut to the allocation. */
    const int32_t ya = max_i32(osy + (int32_t)run->y * BLOCK, 0);
    const int32_t yb = osy + min_i32(min_i32(((int32_t)run->y + 1) * BLOCK, oah), (int32_t)out->height);
    const int32_t xa = max_i32(osx + (int32_t)run->x0 * BLOCK, 0);
    const int32_t xb = osx + min_i32(min_i32((int32_t)run->x1 * BLOCK, oaw), (int32_t)out->width);
    /* Scratch: the pair sums of both coarse rows over a chunk of columns. */
    int32_t* h0 = (int32_t*)run->scratch;
    int32_t* h1 = h0 + CHUNK;
    for (int32_t y = ya; y < yb; ++y) {
        const int16_t* c0 = gk_row_i16(coarse, (uint32_t)clamp_i32(y / 2 - csy, 0, ch - 1));
        const int16_t* c1 = gk_row_i16(coarse, (uint32_t)clamp_i32((y + 1) / 2 - csy, 0, ch - 1));
        const int16_t* f = gk_row_i16(fine, (uint32_t)clamp_i32(y - fsy, 0, fh - 1));
        float* dst = gk_row_f32(out, (uint32_t)(y - osy));
        for (int32_t xc = xa; xc < xb; xc += CHUNK) {
            const int32_t xd = min_i32(xc + CHUNK, xb), n = xd - xc;
            pair_sums(c0, cw, csx, xc, xd, h0);
            pair_sums(c1, cw, csx, xc, xd, h1);
            float* o = dst + (xc - osx);
            if (xc - fsx >= 0 && xd - fsx <= fw) {
                const int16_t* fr = f + (xc - fsx);
                for (int32_t i = 0; i < n; ++i)
                    o[i] = (float)fr[i] - ((float)h0[i] * 0.5f + (float)h1[i] * 0.5f) * 0.5f;
            } else {
                for (int32_t i = 0; i < n; ++i)
                    o[i] = (float)f[clamp_i32(xc + i - fsx, 0, fw - 1)] -
                           ((float)h0[i] * 0.5f + (float)h1[i] * 0.5f) * 0.5f;
            }
        }
    }
}
