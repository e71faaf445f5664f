/* llf_inGPyramid0: level 0 of the local Laplacian filter's input pyramid.
 *
 * Arguments: 0 input frame (16-bit, read as signed), 1 white-balance matrix
 * (float 64 x 64, the gain of each position by Bayer phase), 2 lumaBuffer
 * (16-bit, written), 3 pyramid level 0 (16-bit, written), 4 to 7 i32 start x,
 * end x, start y, end y of the level's layout region, 8 i32 frame width W,
 * 9 i32 frame height H.
 *
 * Over the whole layout region (margins included), position (x, y) is held at
 * buffer position (x - start x, y - start y) of both outputs:
 *   s(dx, dy) = round(in(clamp(x + dx), clamp(y + dy)) * gain(x + dx, y + dy))
 *     (the sample repeats the frame's edge, the gain follows the position);
 *   luma = (1 2 1; 2 4 2; 1 2 1) . s + 8, shifted right by 4, limited to 16 bits;
 *   code = trunc((ln(clamp(luma / 32767, eps, 1)) / 15.9424 + 1) * 32767).
 * The arithmetic is that of the host reference, operation for operation.
 *
 * Thread space ((w + 13) / 14) x ((h + 5) / 6) over the region's width w and
 * height h: each thread does 14 columns of 6 rows. */
#include <math.h>

#include "gk/gk_kernel_abi.h"
#include "sample_range.h"

#define COLS 14
#define ROWS 6
#define CHUNK 256 /* columns of one pass over a band of rows */

static inline int32_t clamp_i32(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
static inline int32_t min_i32(int32_t a, int32_t b) { return a < b ? a : b; }

GK_KERNEL(llf_inGPyramid0, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SCALAR(int32_t),
          GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t),
          GK_ARG_SCALAR(int32_t))
static void llf_inGPyramid0(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* in = gk_arg_surface(launch, 0);
    const GkSurface* wb = gk_arg_surface(launch, 1);
    const GkSurface* luma = gk_arg_surface(launch, 2);
    const GkSurface* level = gk_arg_surface(launch, 3);
    const int32_t sx = gk_arg_i32(launch, 4), ex = gk_arg_i32(launch, 5);
    const int32_t sy = gk_arg_i32(launch, 6), ey = gk_arg_i32(launch, 7);
    const int32_t W = min_i32(gk_arg_i32(launch, 8), (int32_t)in->width);
    const int32_t H = min_i32(gk_arg_i32(launch, 9), (int32_t)in->height);
    if (!in->base || !wb->base || !luma->base || !level->base || wb->width < 2 || wb->height < 2 || W <= 0 || H <= 0)
        return;
    const float kCode = 1.0f / STRELL_FULL_SCALE_F;
    const float kInvLogRange = 1.0f / (float)15.9424;
    const float eps = 1.19209e-7f;

    /* Columns and rows of this run, cut to the region and to both outputs. */
    const int32_t xEnd = min_i32(min_i32(ex + 1, sx + (int32_t)min_i32((int32_t)luma->width, (int32_t)level->width)),
                                 sx + (int32_t)run->x1 * COLS);
    const int32_t yEnd = min_i32(min_i32(ey + 1, sy + min_i32((int32_t)luma->height, (int32_t)level->height)),
                                 sy + ((int32_t)run->y + 1) * ROWS);
    const int32_t y0 = sy + (int32_t)run->y * ROWS;

    int32_t s[ROWS + 2][CHUNK + 2];
    for (int32_t xa = sx + (int32_t)run->x0 * COLS; xa < xEnd; xa += CHUNK) {
        const int32_t xb = min_i32(xa + CHUNK, xEnd);
        const int32_t n = xb - xa;
        /* White-balanced samples of rows y0 - 1 .. yEnd, columns xa - 1 .. xb. */
        for (int32_t r = 0; r < yEnd - y0 + 2; ++r) {
            const int32_t y = y0 - 1 + r;
            const int16_t* src = gk_row_i16(in, (uint32_t)clamp_i32(y, 0, H - 1));
            const float* g = gk_row_f32(wb, (uint32_t)(y & 1));
            for (int32_t i = 0; i < n + 2; ++i) {
                const int32_t x = xa - 1 + i;
                s[r][i] = (int32_t)roundf((float)src[clamp_i32(x, 0, W - 1)] * g[x & 1]);
            }
        }
        for (int32_t y = y0; y < yEnd; ++y) {
            const int32_t* a = s[y - y0];
            const int32_t* b = s[y - y0 + 1];
            const int32_t* c = s[y - y0 + 2];
            int16_t* lumaRow = gk_row_i16(luma, (uint32_t)(y - sy)) + (xa - sx);
            int16_t* codeRow = gk_row_i16(level, (uint32_t)(y - sy)) + (xa - sx);
            for (int32_t i = 0; i < n; ++i) {
                const int32_t sum = a[i] + a[i + 2] + c[i] + c[i + 2] + 2 * (a[i + 1] + b[i] + b[i + 2] + c[i + 1]) +
                                    4 * b[i + 1] + 8;
                const int32_t Y = clamp_i32(sum >> 4, -32768, 32767);
                lumaRow[i] = (int16_t)Y;
                float v = (float)Y * kCode;
                v = v < eps ? eps : (v > 1.0f ? 1.0f : v);
                codeRow[i] = (int16_t)(int32_t)((logf(v) * kInvLogRange + 1.0f) * STRELL_FULL_SCALE_F);
            }
        }
    }
}
