/* llf_outGPyramidN_0: one collapse step, output level l from the collapsed
 * level l + 1 and the output Laplacian of level l.
 *
 * Arguments: 0 collapsed level l + 1 (16-bit), 1 i32 startX, 2 i32 startY of
 * its layout, 3 output Laplacian of level l (float when argument 7 is 1, the
 * level 0 case, else 16-bit), 4 output level l (16-bit, written; for l >= 1
 * the host passes the same buffer as argument 3), 5 i32 startX, 6 i32 startY
 * of level l's layout, 7 i32 1 for level 0, else 0.
 *
 * At image position (x, y), x, y >= 0:
 *   E = (float(c(x0, y0) + c(x1, y0)) * 0.5 + float(c(x0, y1) + c(x1, y1)) * 0.5) * 0.5,
 *   out = the Laplacian + E, truncated and limited to 16 bits;
 * every sum is exact, as in the host reference.
 *
 * Thread space ((w + 7) / 8) x ((h + 7) / 8) over the output layout region:
 * 8 x 8 blocks of buffer positions, cut to the output buffer; the margin left
 * of and above the image is left as it is. */
#include "gk/gk_kernel_abi.h"
#include "gk/gk_portable_math.h"
#include "pair_sums.h"

#define BLOCK 8
#define CHUNK 4096 /* columns of one pass */

static inline int32_t clamp_i32(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
static inline int32_t min_i32(int32_t a, int32_t b) { return a < b ? a : b; }
static inline int32_t max_i32(int32_t a, int32_t b) { return a > b ? a : b; }

/* v truncated and limited to 16 bits, NaN to 0, without branches. */
static inline int16_t saturate16(float v)
{
    float c = gk_pick_f(v <= -32768.0f, -32768.0f, v);
    c = gk_pick_f(v >= 32767.0f, 32767.0f, c);
    return (int16_t)(int32_t)gk_pick_f(v != v, 0.0f, c);
}

GK_KERNEL(llf_outGPyramidN_0, GK_ARG_SURFACE, GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SURFACE,
          GK_ARG_SURFACE, GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t))
static void llf_outGPyramidN_0(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* coarse = gk_arg_surface(launch, 0);
    const int32_t csx = gk_arg_i32(launch, 1), csy = gk_arg_i32(launch, 2);
    const GkSurface* lap = gk_arg_surface(launch, 3);
    const GkSurface* out = gk_arg_surface(launch, 4);
    const int32_t osx = gk_arg_i32(launch, 5), osy = gk_arg_i32(launch, 6);
    const int32_t floatLaplacian = gk_arg_i32(launch, 7);
    if (!coarse->base || !lap->base || !out->base || coarse->width == 0 || coarse->height == 0 ||
        lap->elementSize != (floatLaplacian ? 4u : 2u))
        return;
    const int32_t cw = (int32_t)coarse->width, ch = (int32_t)coarse->height;
    /* The Laplacian shares the output level's layout start. */
    const int32_t bw = min_i32((int32_t)out->width, (int32_t)lap->width);
    const int32_t bh = min_i32((int32_t)out->height, (int32_t)lap->height);

    const int32_t ya = max_i32(osy + (int32_t)run->y * BLOCK, 0);
    const int32_t yb = osy + min_i32(((int32_t)run->y + 1) * BLOCK, bh);
    const int32_t xa = max_i32(osx + (int32_t)run->x0 * BLOCK, 0);
    const int32_t xb = osx + min_i32((int32_t)run->x1 * BLOCK, bw);
    /* Scratch: the pair sums of both coarse rows over a chunk of columns. */
    int32_t* h0 = (int32_t*)run->scratch;
    int32_t* h1 = h0 + CHUNK;
    for (int32_t y = ya; y < yb; ++y) {
        const int16_t* c0 = gk_row_i16(coarse, (uint32_t)clamp_i32(y / 2 - csy, 0, ch - 1));
        const int16_t* c1 = gk_row_i16(coarse, (uint32_t)clamp_i32((y + 1) / 2 - csy, 0, ch - 1));
        int16_t* dst = gk_row_i16(out, (uint32_t)(y - osy));
        for (int32_t xc = xa; xc < xb; xc += CHUNK) {
            const int32_t xd = min_i32(xc + CHUNK, xb), n = xd - xc;
            pair_sums(c0, cw, csx, xc, xd, h0);
            pair_sums(c1, cw, csx, xc, xd, h1);
            int16_t* o = dst + (xc - osx);
            if (floatLaplacian) {
                const float* lf = gk_row_f32(lap, (uint32_t)(y - osy)) + (xc - osx);
                for (int32_t i = 0; i < n; ++i)
                    o[i] = saturate16(((float)h0[i] * 0.5f + (float)h1[i] * 0.5f) * 0.5f + lf[i]);
            } else {
                /* The Laplacian may be the output itself: each sample is read before it is written. */
                const int16_t* ls = gk_row_i16(lap, (uint32_t)(y - osy)) + (xc - osx);
                for (int32_t i = 0; i < n; ++i)
                    o[i] = saturate16((float)ls[i] + ((float)h0[i] * 0.5f + (float)h1[i] * 0.5f) * 0.5f);
            }
        }
    }
}
