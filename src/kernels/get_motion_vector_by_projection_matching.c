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
 *   by + 1.5), minus the centre, rounded to whole quads; a transform that
 *   maps the centre to infinity or NaN predicts no motion;
 * - profiles: the block's 8 column sums over its 4 rows (columns bx - 2 ..
 *   bx + 5) and 8 row sums over its 4 columns (rows by - 2 .. by + 5);
 *   cost(d) = sum of absolute differences between the key's profiles and the
 *   frame's profiles displaced by d (quads), windows clamped to the buffers;
 * - search: every d = g + l with |lx|, |ly| <= radius; the best local
 *   candidate replaces g only when its cost is below sensitivity x cost(g)
 *   (with the brute-force flag set: always the best candidate).
 * mv holds per quad (qx, qy) the total displacement in quads: element 2 qx of
 * row qy the horizontal one, element 2 qx + 1 the vertical one. Zero means the
 * quad is taken from the same place in the frame.
 * One thread per block: the thread space is ((W + 7) / 8) x ((H + 7) / 8). */
#include <math.h>

#include "gk/gk_kernel_abi.h"

#define BLOCK 4
#define PROFILE 8
#define PAD 2
#define MAX_RADIUS 16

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

/* SAD of 8 values of row `row` of a and b starting at columns ca and cb,
 * both windows clamped into their buffers. */
static float profile_sad(const GkSurface* a, int32_t rowA, int32_t colA, const GkSurface* b, int32_t rowB,
                         int32_t colB)
{
    rowA = clamp_i32(rowA, 0, (int32_t)a->height - 1);
    rowB = clamp_i32(rowB, 0, (int32_t)b->height - 1);
    colA = clamp_i32(colA, 0, (int32_t)a->width - PROFILE);
    colB = clamp_i32(colB, 0, (int32_t)b->width - PROFILE);
    const float* pa = gk_row_f32(a, (uint32_t)rowA) + colA;
    const float* pb = gk_row_f32(b, (uint32_t)rowB) + colB;
    float s = 0.0f;
    for (int i = 0; i < PROFILE; ++i) s += fabsf(pa[i] - pb[i]);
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
        int32_t gx = 0, gy = 0;
        if (s != 0.0f) {
            const float px = u / s - cx, py = v / s - cy;
            if (isfinite(px) && isfinite(py)) {
                gx = (int32_t)floorf(fminf(fmaxf(px, -(float)hw), (float)hw) + 0.5f);
                gy = (int32_t)floorf(fminf(fmaxf(py, -(float)hh), (float)hh) + 0.5f);
            }
        }

        int32_t dx = gx, dy = gy;
        if (haveProfiles && radius > 0) {
            /* Key profiles: VS row by + PAD from column bx; HS row bx + PAD from column by. */
            const int32_t vRow = by + PAD, hRow = bx + PAD;
#define COST(ddx, ddy)                                                              \
    (profile_sad(refVS, vRow, bx, inVS, vRow + (ddy), bx + (ddx)) +                  \
     profile_sad(refHS, hRow, by, inHS, hRow + (ddx), by + (ddy)))
            const float globalCost = COST(gx, gy);
            float best = globalCost;
            int32_t bestX = gx, bestY = gy;
            for (int32_t ly = -radius; ly <= radius; ++ly)
                for (int32_t lx = -radius; lx <= radius; ++lx) {
                    if (lx == 0 && ly == 0) continue;
                    const float c = COST(gx + lx, gy + ly);
                    if (c < best) {
                        best = c;
                        bestX = gx + lx;
                        bestY = gy + ly;
                    }
                }
#undef COST
            if (bruteForce || best < sensitivity * globalCost) {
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
