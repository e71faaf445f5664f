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
 * skipped. A run of threads takes its rows' spans whole. */
#include "gk/gk_kernel_abi.h"

#define SPAN 13u
#define PAD 2
#define WINDOW 4
#define CHUNK 512u       /* HS rows transposed through scratch at a time */
#define PREFETCH_ROWS 8u /* HS rows fetched ahead of the transposed writes */

static inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }
static inline uint32_t max_u32(uint32_t a, uint32_t b) { return a > b ? a : b; }
static inline int32_t clamp_i32(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

/* VS row positions X0 .. X1 - 1 from the window's four quad rows: quad column
 * X - 2, clamped; the columns that need no clamp in one loop. */
static void column_sums(float* restrict o, const float* r0, const float* r1, const float* r2, const float* r3,
                        uint32_t X0, uint32_t X1, uint32_t qw)
{
    const uint32_t inner0 = max_u32(X0, PAD), inner1 = min_u32(X1, qw + PAD);
    for (uint32_t X = X0; X < min_u32(X1, inner0); ++X) o[X] = r0[0] + r1[0] + r2[0] + r3[0];
    for (uint32_t X = inner0; X < inner1; ++X)
        o[X] = r0[X - PAD] + r1[X - PAD] + r2[X - PAD] + r3[X - PAD];
    for (uint32_t X = max_u32(X0, inner1); X < X1; ++X)
        o[X] = r0[qw - 1] + r1[qw - 1] + r2[qw - 1] + r3[qw - 1];
}

/* The row sum of HS row X along quad row r, columns clamped. */
static inline float clamped_row_sum(const float* r, uint32_t X, int32_t maxX)
{
    const int32_t x = (int32_t)X - PAD;
    return r[clamp_i32(x, 0, maxX)] + r[clamp_i32(x + 1, 0, maxX)] + r[clamp_i32(x + 2, 0, maxX)] +
           r[clamp_i32(x + 3, 0, maxX)];
}

/* Row sums of one quad row at HS rows X0 .. X1 - 1 (quad columns X - 2 ..
 * X + 1, clamped) into h[X - X0]; the rows that need no clamp (2 <= X <=
 * qw - 2) in one loop. */
static void row_sums(float* restrict h, const float* restrict r, uint32_t X0, uint32_t X1, uint32_t qw)
{
    const int32_t maxX = (int32_t)qw - 1;
    const uint32_t inner0 = min_u32(X1, max_u32(X0, PAD));
    const uint32_t inner1 = max_u32(inner0, min_u32(X1, qw - 1));
    for (uint32_t X = X0; X < inner0; ++X) h[X - X0] = clamped_row_sum(r, X, maxX);
    const float* restrict p = r + inner0 - PAD;
    float* restrict d = h + (inner0 - X0);
    for (uint32_t i = 0; i < inner1 - inner0; ++i) d[i] = p[i] + p[i + 1] + p[i + 2] + p[i + 3];
    for (uint32_t X = inner1; X < X1; ++X) h[X - X0] = clamped_row_sum(r, X, maxX);
}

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
    const int32_t maxY = (int32_t)qh - 1;

    /* Column sums into VS. */
    const uint32_t vsW = min_u32(vs->width, qw + 5), vsH = min_u32(vs->height, qh + 5);
    for (uint32_t Y = Y0; Y < min_u32(Y1, vsH); ++Y) {
        const float* rows[WINDOW];
        for (int k = 0; k < WINDOW; ++k) rows[k] = gk_row_f32(q, (uint32_t)clamp_i32((int32_t)Y - PAD + k, 0, maxY));
        if (X0 < vsW) column_sums(gk_row_f32(vs, Y), rows[0], rows[1], rows[2], rows[3], X0, min_u32(X1, vsW), qw);
    }
    /* Row sums into HS, transposed: HS row X holds quad column X - 2 .. X + 1.
     * Each quad row's sums are taken along the row into scratch, then written
     * down the HS rows. */
    const uint32_t hsRows = min_u32(hs->height, qw + 5), hsCols = min_u32(hs->width, qh + 5);
    const uint32_t rowsEnd = min_u32(X1, hsRows), colsEnd = min_u32(Y1, hsCols);
    if (Y0 >= colsEnd) return;
    const uint32_t cols = colsEnd - Y0;
    float* tile = (float*)run->scratch; /* SPAN rows of CHUNK */
    for (uint32_t c0 = X0; c0 < rowsEnd; c0 += CHUNK) {
        const uint32_t c1 = min_u32(c0 + CHUNK, rowsEnd);
        for (uint32_t j = 0; j < cols; ++j)
            row_sums(tile + j * CHUNK, gk_row_f32(q, (uint32_t)clamp_i32((int32_t)(Y0 + j) - PAD, 0, maxY)), c0, c1, qw);
        for (uint32_t X = c0; X < c1; ++X) {
            float* o = gk_row_f32(hs, X) + Y0;
            /* Each HS row is a line or two of its own: fetched ahead of the writes. */
            if (X + PREFETCH_ROWS < c1) {
                const float* ahead = gk_row_f32(hs, X + PREFETCH_ROWS) + Y0;
                __builtin_prefetch(ahead, 1);
                __builtin_prefetch(ahead + SPAN - 1, 1);
            }
            for (uint32_t j = 0; j < cols; ++j) o[j] = tile[j * CHUNK + (X - c0)];
        }
    }
}
