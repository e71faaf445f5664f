/* get_vert_horz_sum_surfaces: projection sums of a quad image for block
 * matching by 1-D profiles.
 *
 * Arguments: 0 quads (float, hw x hh), 1 VS (out, float, (hw + 5) x (hh + 5)),
 * 2 HS (out, float, (hh + 5) x (hw + 5), transposed), 3 u16 hw, 4 u16 hh.
 *
 * Padded coordinates: padded (X, Y) stands for quad (X - 2, Y - 2), quads
 * outside the image clamped to its edge, so blocks displaced a little beyond
 * the border still have profiles.
 *   VS(X, Y)            = sum of quads (X - 2, Y - 2 .. Y + 1): a column of 4
 *   HS row X, column Y  = sum of quads (X - 2 .. X + 1, Y - 2): a row of 4
 * A block of 4 x 4 quads at quad (bx, by) then has its column sums in VS row
 * by + 2 and its row sums in HS row bx + 2, each a contiguous run.
 * Each thread writes 13 x 13 padded positions of both buffers: the thread
 * space is ((hw + 30) / 13) x ((hh + 30) / 13); positions beyond a buffer are
 * skipped. */
#include "gk/gk_kernel_abi.h"

#define SPAN 13u
#define PAD 2
#define WINDOW 4

static inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }
static inline int32_t clamp_i32(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

GK_KERNEL(get_vert_horz_sum_surfaces, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SCALAR(uint16_t),
          GK_ARG_SCALAR(uint16_t))
static void get_vert_horz_sum_surfaces(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* q = gk_arg_surface(launch, 0);
    const GkSurface* vs = gk_arg_surface(launch, 1);
    const GkSurface* hs = gk_arg_surface(launch, 2);
    const uint32_t qw = min_u32(gk_arg_u16(launch, 3), q->width), qh = min_u32(gk_arg_u16(launch, 4), q->height);
    if (!q->base || !vs->base || !hs->base || qw == 0 || qh == 0) return;
    const uint32_t X0 = run->x0 * SPAN, X1 = run->x1 * SPAN, Y0 = run->y * SPAN, Y1 = Y0 + SPAN;
    const int32_t maxX = (int32_t)qw - 1, maxY = (int32_t)qh - 1;

    /* Column sums into VS. */
    const uint32_t vsW = min_u32(vs->width, qw + 5), vsH = min_u32(vs->height, qh + 5);
    for (uint32_t Y = Y0; Y < min_u32(Y1, vsH); ++Y) {
        const float* rows[WINDOW];
        for (int k = 0; k < WINDOW; ++k) rows[k] = gk_row_f32(q, (uint32_t)clamp_i32((int32_t)Y - PAD + k, 0, maxY));
        float* o = gk_row_f32(vs, Y);
        for (uint32_t X = X0; X < min_u32(X1, vsW); ++X) {
            const uint32_t x = (uint32_t)clamp_i32((int32_t)X - PAD, 0, maxX);
            o[X] = rows[0][x] + rows[1][x] + rows[2][x] + rows[3][x];
        }
    }
    /* Row sums into HS, transposed: HS row X holds quad column X - 2 .. X + 1. */
    const uint32_t hsRows = min_u32(hs->height, qw + 5), hsCols = min_u32(hs->width, qh + 5);
    for (uint32_t X = X0; X < min_u32(X1, hsRows); ++X) {
        uint32_t xs[WINDOW];
        for (int k = 0; k < WINDOW; ++k) xs[k] = (uint32_t)clamp_i32((int32_t)X - PAD + k, 0, maxX);
        float* o = gk_row_f32(hs, X);
        for (uint32_t Y = Y0; Y < min_u32(Y1, hsCols); ++Y) {
            const float* r = gk_row_f32(q, (uint32_t)clamp_i32((int32_t)Y - PAD, 0, maxY));
            o[Y] = r[xs[0]] + r[xs[1]] + r[xs[2]] + r[xs[3]];
        }
    }
}
