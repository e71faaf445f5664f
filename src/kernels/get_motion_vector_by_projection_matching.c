/* get_motion_vector_by_projection_matching: one displacement per block of
 * 4 x 4 quads (8 x 8 samples), from the frame's global transform refined by
 * matching 1-D projection profiles.
 *
 * Arguments: 0 key VS, 1 key HS, 2 frame VS, 3 frame HS (the padded projection
 * sums of get_vert_horz_sum_surfaces), 4 the 3 x 3 transform (float, row-major,
 * key-frame half-resolution coordinates into the frame), 5 u16 hw, 6 u16 hh
 * (quad image size), 7 u16 search radius (quads), 8 f32 sensitivity, 9 mv
 * (out, 16-bit, W x H / 2), 10 u8 brute-force flag.
 *
 * Per block at quad (bx, by):
 * - prediction g: the transform applied to the block centre (bx + 1.5,
 *   by + 1.5), minus the centre (quads); a transform that maps the centre to
 *   infinity or NaN predicts no motion;
 * - profiles: the block's 8 column sums over its 4 rows (columns bx - 2 ..
 *   bx + 5) and 8 row sums over its 4 columns (rows by - 2 .. by + 5);
 *   cost(d) = sum of absolute differences between the key's profiles and the
 *   frame's profiles displaced by d (quads, read bilinearly between whole
 *   quads for a fractional d), windows clamped to the buffers;
 * - search: every d = g + l with l whole quads, |lx|, |ly| <= radius, so
 *   the search keeps the prediction's fraction; the best local
 *   candidate replaces g only when its cost is below sensitivity x cost(g)
 *   and is a clear minimum: below half the mean cost over the whole search
 *   window. On flat areas every candidate costs about the same (noise), and
 *   taking the one that happens to match the key's noise best would correlate
 *   the merged noise with the key's and undo part of the averaging. With the
 *   brute-force flag set: always the best candidate.
 * mv holds per quad (qx, qy) the total displacement in eighths of a quad
 * (quarter samples), g rounded to the eighth plus the local whole quads:
 * element 2 qx of row qy the horizontal one, element 2 qx + 1 the vertical
 * one. Zero means the quad is taken
 * from the same place in the frame.
 * One thread per block: the thread space is ((W + 7) / 8) x ((H + 7) / 8). */
#include <math.h>

#include "gk/gk_kernel_abi.h"

#define BLOCK 4
#define PROFILE 8
#define PAD 2
#define MAX_RADIUS 16
#define MV_SHIFT 3 /* motion vectors in eighths of a quad */
#define MV_STEPS (1 << MV_SHIFT)
#define CLEAR_MINIMUM 0.5f /* of the mean cost over the search window */

static inline int32_t clamp_i32(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

static float matrix_at(const GkSurface* m, int r, int c)
{
    if (m->kind == GK_SURFACE_KIND_BUFFER) {
        if (m->size < 9 * sizeof(float)) return (r == c) ? 1.0f : 0.0f;
        return ((const float*)(const void*)m->base)[r * 3 + c];
    }
    if (m->width < 3 || m->height < 3) return (r == c) ? 1.0f : 0.0f;
    return gk_row_f32(m, (uint32_t)r)[c];
}

/* Eight values of row `row` of s from column `col` (a window clamped into
 * the buffer). */
static const float* window8(const GkSurface* s, int32_t row, int32_t col)
{
    row = clamp_i32(row, 0, (int32_t)s->height - 1);
    col = clamp_i32(col, 0, (int32_t)s->width - PROFILE);
    return gk_row_f32(s, (uint32_t)row) + col;
}

/* SAD between 8 values of a at (rowA, colA) and 8 values of b at a position
 * given in eighths (row8, col8), read bilinearly between whole positions. */
static float profile_sad(const GkSurface* a, int32_t rowA, int32_t colA, const GkSurface* b, int32_t row8,
                         int32_t col8)
{
    const float* pa = window8(a, rowA, colA);
    const int32_t r = row8 >> MV_SHIFT, c = col8 >> MV_SHIFT;
    const float fr = (float)(row8 & (MV_STEPS - 1)) * (1.0f / MV_STEPS);
    const float fc = (float)(col8 & (MV_STEPS - 1)) * (1.0f / MV_STEPS);
    const float* p00 = window8(b, r, c);
    const float* p01 = window8(b, r, c + 1);
    const float* p10 = window8(b, r + 1, c);
    const float* p11 = window8(b, r + 1, c + 1);
    float s = 0.0f;
    for (int i = 0; i < PROFILE; ++i) {
        const float top = p00[i] * (1.0f - fc) + p01[i] * fc;
        const float bottom = p10[i] * (1.0f - fc) + p11[i] * fc;
        s += fabsf(pa[i] - (top * (1.0f - fr) + bottom * fr));
    }
    return s;
}

GK_KERNEL(get_motion_vector_by_projection_matching, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE,
          GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SCALAR(uint16_t), GK_ARG_SCALAR(uint16_t),
          GK_ARG_SCALAR(uint16_t), GK_ARG_SCALAR(float), GK_ARG_SURFACE, GK_ARG_SCALAR(uint8_t))
static void get_motion_vector_by_projection_matching(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* refVS = gk_arg_surface(launch, 0);
    const GkSurface* refHS = gk_arg_surface(launch, 1);
    const GkSurface* inVS = gk_arg_surface(launch, 2);
    const GkSurface* inHS = gk_arg_surface(launch, 3);
    const GkSurface* matrix = gk_arg_surface(launch, 4);
    const int32_t hw = gk_arg_u16(launch, 5), hh = gk_arg_u16(launch, 6);
    int32_t radius = gk_arg_u16(launch, 7);
    const float sensitivity = gk_arg_f32(launch, 8);
    const GkSurface* mv = gk_arg_surface(launch, 9);
    const int bruteForce = gk_arg_u8(launch, 10) != 0;
    if (!mv->base) return;
    if (radius > MAX_RADIUS) radius = MAX_RADIUS;
    const int haveProfiles = refVS->base && refHS->base && inVS->base && inHS->base && refVS->width >= PROFILE &&
                             inVS->width >= PROFILE && refHS->width >= PROFILE && inHS->width >= PROFILE;

    float m[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m[r][c] = matrix->base ? matrix_at(matrix, r, c) : (r == c ? 1.0f : 0.0f);

    const int32_t by = (int32_t)run->y * BLOCK;
    const int32_t mvQuadsAcross = (int32_t)(mv->width / 2), mvRows = (int32_t)mv->height;
    for (uint32_t t = run->x0; t < run->x1; ++t) {
        const int32_t bx = (int32_t)t * BLOCK;
        if (bx >= mvQuadsAcross || by >= mvRows) continue;

        /* Global prediction at the block centre. */
        const float cx = (float)bx + 1.5f, cy = (float)by + 1.5f;
        const float u = m[0][0] * cx + m[0][1] * cy + m[0][2];
        const float v = m[1][0] * cx + m[1][1] * cy + m[1][2];
        const float s = m[2][0] * cx + m[2][1] * cy + m[2][2];
        int32_t fineX = 0, fineY = 0; /* eighths of a quad */
        if (s != 0.0f) {
            const float px = u / s - cx, py = v / s - cy;
            if (isfinite(px) && isfinite(py)) {
                const float cpx = fminf(fmaxf(px, -(float)hw), (float)hw);
                const float cpy = fminf(fmaxf(py, -(float)hh), (float)hh);
                fineX = (int32_t)floorf(cpx * (float)MV_STEPS + 0.5f);
                fineY = (int32_t)floorf(cpy * (float)MV_STEPS + 0.5f);
            }
        }

        int32_t dx = fineX, dy = fineY;
        if (haveProfiles && radius > 0) {
            /* Key profiles: VS row by + PAD from column bx; HS row bx + PAD from column by. */
            const int32_t vRow = by + PAD, hRow = bx + PAD;
            /* Displacements in eighths of a quad. */
#define COST(ddx, ddy)                                                                              \
    (profile_sad(refVS, vRow, bx, inVS, vRow * MV_STEPS + (ddy), bx * MV_STEPS + (ddx)) +            \
     profile_sad(refHS, hRow, by, inHS, hRow * MV_STEPS + (ddx), by * MV_STEPS + (ddy)))
            const float globalCost = COST(fineX, fineY);
            float best = globalCost, total = globalCost;
            int32_t bestX = fineX, bestY = fineY;
            for (int32_t ly = -radius; ly <= radius; ++ly)
                for (int32_t lx = -radius; lx <= radius; ++lx) {
                    if (lx == 0 && ly == 0) continue;
                    const int32_t cx8 = fineX + lx * MV_STEPS, cy8 = fineY + ly * MV_STEPS;
                    const float c = COST(cx8, cy8);
                    total += c;
                    if (c < best) {
                        best = c;
                        bestX = cx8;
                        bestY = cy8;
                    }
                }
#undef COST
            const float meanCost = total / (float)((2 * radius + 1) * (2 * radius + 1));
            const int clearMinimum = best < CLEAR_MINIMUM * meanCost;
            if (bruteForce || (clearMinimum && best < sensitivity * globalCost)) {
                dx = bestX;
                dy = bestY;
            }
        }

        for (int32_t qy = by; qy < by + BLOCK && qy < mvRows; ++qy) {
            int16_t* row = gk_row_i16(mv, (uint32_t)qy);
            for (int32_t qx = bx; qx < bx + BLOCK && qx < mvQuadsAcross; ++qx) {
                row[2 * qx] = (int16_t)dx;
                row[2 * qx + 1] = (int16_t)dy;
            }
        }
    }
}
