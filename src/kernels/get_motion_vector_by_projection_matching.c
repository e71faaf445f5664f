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
 *   quads for a fractional d), positions clamped to the buffers;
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
#include <string.h>

#include "gk/gk_kernel_abi.h"

#define BLOCK 4
#define PROFILE 8
#define PAD 2
#define MAX_RADIUS 16
#define MV_SHIFT 3 /* motion vectors in eighths of a quad */
#define MV_STEPS (1 << MV_SHIFT)
#define CLEAR_MINIMUM 0.5f /* of the mean cost over the search window */

typedef float v4f __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));

static inline v4f load4(const float* p)
{
    v4f v;
    memcpy(&v, p, sizeof v);
    return v;
}
static inline void store4(float* p, v4f v) { memcpy(p, &v, sizeof v); }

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

/* Element (col, row) of s, both clamped into the buffer. */
static inline float clamped(const GkSurface* s, int32_t col, int32_t row)
{
    row = clamp_i32(row, 0, (int32_t)s->height - 1);
    col = clamp_i32(col, 0, (int32_t)s->width - 1);
    return gk_row_f32(s, (uint32_t)row)[col];
}

/* The values of s at rows row0 + j (j < rows) and columns col0 + k (k <
 * cols), each read bilinearly at the fractions fr (down) and fc (across):
 * every candidate of the search then reads its profile from this grid. */
static void interpolated_grid(const GkSurface* s, int32_t row0, int32_t col0, float fr, float fc, int32_t rows,
                              int32_t cols, float* grid)
{
    if (row0 >= 0 && col0 >= 0 && row0 + rows < (int32_t)s->height && col0 + cols < (int32_t)s->width) {
        /* Inside the buffer: no clamping. */
        /* Four columns at a time, the same operations in each lane. */
        const v4f fc4 = {fc, fc, fc, fc}, fr4 = {fr, fr, fr, fr};
        const v4f gc4 = 1.0f - fc4, gr4 = 1.0f - fr4;
        for (int32_t j = 0; j < rows; ++j) {
            const float* a = gk_row_f32(s, (uint32_t)(row0 + j)) + col0;
            const float* b = gk_row_f32(s, (uint32_t)(row0 + j + 1)) + col0;
            float* g = grid + j * cols;
            int32_t k = 0;
            for (; k + 4 <= cols; k += 4) {
                const v4f top = load4(a + k) * gc4 + load4(a + k + 1) * fc4;
                const v4f bottom = load4(b + k) * gc4 + load4(b + k + 1) * fc4;
                store4(g + k, top * gr4 + bottom * fr4);
            }
            for (; k < cols; ++k) {
                const float top = a[k] * (1.0f - fc) + a[k + 1] * fc;
                const float bottom = b[k] * (1.0f - fc) + b[k + 1] * fc;
                g[k] = top * (1.0f - fr) + bottom * fr;
            }
        }
        return;
    }
    for (int32_t j = 0; j < rows; ++j)
        for (int32_t k = 0; k < cols; ++k) {
            const float top = clamped(s, col0 + k, row0 + j) * (1.0f - fc) + clamped(s, col0 + k + 1, row0 + j) * fc;
            const float bottom =
                clamped(s, col0 + k, row0 + j + 1) * (1.0f - fc) + clamped(s, col0 + k + 1, row0 + j + 1) * fc;
            grid[j * cols + k] = top * (1.0f - fr) + bottom * fr;
        }
}

/* cost[r * (2 MAX_RADIUS + 1) + c] = sum of |key[i] - grid[r * cols + c + i]|
 * over i < 8, for r, c < side, added as a fixed tree: ((t0 + t4) + (t2 + t6))
 * + ((t1 + t5) + (t3 + t7)), the first level in four lanes. */
static void sad8_row(const float* restrict key, const float* restrict grid, int32_t cols, int32_t side,
                     float* restrict cost)
{
    const v4i noSign = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
    const v4f keyLo = load4(key), keyHi = load4(key + 4);
    for (int32_t r = 0; r < side; ++r) {
        const float* g = grid + r * cols;
        float* out = cost + r * (2 * MAX_RADIUS + 1);
        for (int32_t c = 0; c < side; ++c) {
            const v4i lo = (v4i)(keyLo - load4(g + c)) & noSign, hi = (v4i)(keyHi - load4(g + c + 4)) & noSign;
            const v4f t = (v4f)lo + (v4f)hi; /* t0 + t4, t1 + t5, t2 + t6, t3 + t7 */
            out[c] = (t[0] + t[2]) + (t[1] + t[3]);
        }
    }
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
                             inVS->width >= PROFILE && refHS->width >= PROFILE && inHS->width >= PROFILE &&
                             refVS->height > 0 && inVS->height > 0 && refHS->height > 0 && inHS->height > 0;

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
            /* The search keeps the prediction's fraction: every candidate
             * reads the frame's profiles at the same fractions, from grids
             * interpolated once per block. */
            const int32_t wx = fineX >> MV_SHIFT, wy = fineY >> MV_SHIFT;
            const float fx = (float)(fineX & (MV_STEPS - 1)) * (1.0f / MV_STEPS);
            const float fy = (float)(fineY & (MV_STEPS - 1)) * (1.0f / MV_STEPS);
            const int32_t side = 2 * radius + 1, cols = PROFILE + 2 * radius;
            float keyV[PROFILE], keyH[PROFILE];
            for (int i = 0; i < PROFILE; ++i) {
                keyV[i] = clamped(refVS, bx + i, vRow);
                keyH[i] = clamped(refHS, by + i, hRow);
            }
            float gridV[(2 * MAX_RADIUS + 1) * (PROFILE + 2 * MAX_RADIUS)];
            float gridH[(2 * MAX_RADIUS + 1) * (PROFILE + 2 * MAX_RADIUS)];
            /* gridV row ly + r: VS row vRow + wy + ly, columns bx + wx - r ...;
             * gridH row lx + r: HS row hRow + wx + lx, columns by + wy - r .... */
            interpolated_grid(inVS, vRow + wy - radius, bx + wx - radius, fy, fx, side, cols, gridV);
            interpolated_grid(inHS, hRow + wx - radius, by + wy - radius, fx, fy, side, cols, gridH);
            /* The profile costs of every candidate, a row of candidates at a
             * time (costV[ly][lx] of the VS profile, costH[lx][ly] of the HS
             * profile), each summed as sad8 sums. */
            float costV[2 * MAX_RADIUS + 1][2 * MAX_RADIUS + 1], costH[2 * MAX_RADIUS + 1][2 * MAX_RADIUS + 1];
            sad8_row(keyV, gridV, cols, side, &costV[0][0]);
            sad8_row(keyH, gridH, cols, side, &costH[0][0]);
            const float globalCost = costV[radius][radius] + costH[radius][radius];
            float best = globalCost, total = globalCost;
            int32_t bestX = fineX, bestY = fineY;
            for (int32_t ly = -radius; ly <= radius; ++ly)
                for (int32_t lx = -radius; lx <= radius; ++lx) {
                    if (lx == 0 && ly == 0) continue;
                    const float c = costV[ly + radius][lx + radius] + costH[lx + radius][ly + radius];
                    total += c;
                    if (c < best) {
                        best = c;
                        bestX = fineX + lx * MV_STEPS;
                        bestY = fineY + ly * MV_STEPS;
                    }
                }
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
