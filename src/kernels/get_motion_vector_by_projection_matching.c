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
#define MAX_SIDE (2 * MAX_RADIUS + 1)
#define MAX_COLS (PROFILE + 2 * MAX_RADIUS)
#define COST_STRIDE 40 /* MAX_SIDE rounded up to whole vectors */
#define GRID_SLACK 16  /* a grid's last vector reads run this far past its end */
#define MV_SHIFT 3     /* motion vectors in eighths of a quad */
#define MV_STEPS (1 << MV_SHIFT)
#define CLEAR_MINIMUM 0.5f /* of the mean cost over the search window */
#define PREFETCH_AHEAD 4   /* blocks; 2 to 8 alike, 16 slower (one thread, 4096 x 3072 burst, Zen 3) */

/* Eight floats (eight int32) in one vector. (Macros: a function passing these
 * vectors by value would change its ABI with the instruction-set level.) */
typedef float v8f __attribute__((vector_size(32)));
typedef int32_t v8i __attribute__((vector_size(32)));
#define load8(p) ({ v8f v_; memcpy(&v_, (p), sizeof v_); v_; })
#define store8(p, v) ({ v8f v_ = (v); memcpy((p), &v_, sizeof v_); })
#define splat8(f) ((v8f){(f), (f), (f), (f), (f), (f), (f), (f)})
#define NO_SIGN 0x7FFFFFFF
#define ABS_MASK8 ((v8i){NO_SIGN, NO_SIGN, NO_SIGN, NO_SIGN, NO_SIGN, NO_SIGN, NO_SIGN, NO_SIGN})
/* Per lane |key[i] - g[i]|, g read from p + i. */
#define absdiff8(keyi, p, i) ((v8f)((v8i)(splat8(keyi) - load8((p) + (i))) & ABS_MASK8))

/* Inlined into each instance of the search, so that the default radius gets
 * loops of known length. */
#define INLINE inline __attribute__((always_inline))

static inline int32_t clamp_i32(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
static inline int32_t min_i32(int32_t a, int32_t b) { return a < b ? a : b; }
/* v clamped to [lo, hi], for a finite v (in compares, where fminf and fmaxf
 * are library calls). */
static inline float clamp_f32(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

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

/* The 8 elements of row row from column col0 on, clamped into s. */
static inline void profile_of(const GkSurface* s, int32_t col0, int32_t row, float* out)
{
    if (col0 >= 0 && col0 + PROFILE <= (int32_t)s->width && row >= 0 && row < (int32_t)s->height) {
        memcpy(out, gk_row_f32(s, (uint32_t)row) + col0, PROFILE * sizeof(float));
        return;
    }
    for (int i = 0; i < PROFILE; ++i) out[i] = clamped(s, col0 + i, row);
}

/* The values of s at rows row0 + j (j < rows) and columns col0 + k (k <
 * cols), each read bilinearly at the fractions fr (down) and fc (across):
 * every candidate of the search then reads its profile from this grid.
 * Element (j, k) is top * (1 - fr) + bottom * fr with top and bottom the
 * source rows row0 + j and row0 + j + 1 interpolated across; the bottom of
 * one grid row is the top of the next, so each source row is interpolated
 * across once. */
static INLINE void interpolated_grid(const GkSurface* s, int32_t row0, int32_t col0, float fr, float fc,
                                     int32_t rows, int32_t cols, float* grid)
{
    const float gc = 1.0f - fc, gr = 1.0f - fr;
    if (row0 >= 0 && col0 >= 0 && row0 + rows < (int32_t)s->height && col0 + cols < (int32_t)s->width &&
        cols >= 8) {
        /* Inside the buffer: no clamping. Eight columns at a time, the last
         * vector moved back to end at the last column (overlapping columns
         * get the same values twice). */
        const v8f fc8 = splat8(fc), gc8 = splat8(gc), fr8 = splat8(fr), gr8 = splat8(gr);
        const uint8_t* first = gk_row(s, (uint32_t)row0) + (size_t)col0 * sizeof(float);
        const size_t pitch = s->pitch;
        for (int32_t k0 = 0; k0 < cols; k0 += 8) {
            const int32_t k = min_i32(k0, cols - 8);
            const float* a = (const float*)(const void*)first + k;
            v8f top = load8(a) * gc8 + load8(a + 1) * fc8;
            for (int32_t j = 0; j < rows; ++j) {
                const float* b = (const float*)(const void*)(first + (size_t)(j + 1) * pitch) + k;
                const v8f bottom = load8(b) * gc8 + load8(b + 1) * fc8;
                store8(grid + j * cols + k, top * gr8 + bottom * fr8);
                top = bottom;
            }
        }
        return;
    }
    for (int32_t j = 0; j < rows; ++j)
        for (int32_t k = 0; k < cols; ++k) {
            const float top = clamped(s, col0 + k, row0 + j) * gc + clamped(s, col0 + k + 1, row0 + j) * fc;
            const float bottom = clamped(s, col0 + k, row0 + j + 1) * gc + clamped(s, col0 + k + 1, row0 + j + 1) * fc;
            grid[j * cols + k] = top * gr + bottom * fr;
        }
}

/* cost[r * COST_STRIDE + c] = sum of |key[i] - grid[r * cols + c + i]| over
 * i < 8, for r, c < side, added as a fixed tree: ((t0 + t4) + (t2 + t6)) +
 * ((t1 + t5) + (t3 + t7)). Eight candidates c at a time, one per lane; the
 * lanes past side read on into the next row or the grid's slack and are never
 * used. */
static INLINE void sad8_rows(const float* restrict key, const float* restrict grid, int32_t cols, int32_t side,
                             float* restrict cost)
{
    for (int32_t r = 0; r < side; ++r)
        for (int32_t c = 0; c < side; c += 8) {
            const float* g = grid + r * cols + c;
            const v8f s04 = absdiff8(key[0], g, 0) + absdiff8(key[4], g, 4);
            const v8f s26 = absdiff8(key[2], g, 2) + absdiff8(key[6], g, 6);
            const v8f s15 = absdiff8(key[1], g, 1) + absdiff8(key[5], g, 5);
            const v8f s37 = absdiff8(key[3], g, 3) + absdiff8(key[7], g, 7);
            store8(cost + r * COST_STRIDE + c, (s04 + s26) + (s15 + s37));
        }
}

/* Asks for rows row0 .. row0 + rows - 1 of s, columns col0 .. col1, to be
 * brought into the cache; nothing where they are not all inside s (a hint
 * only, left out at the borders). */
static INLINE void prefetch_rows(const GkSurface* s, int32_t row0, int32_t rows, int32_t col0, int32_t col1)
{
    if (row0 < 0 || row0 + rows > (int32_t)s->height || col0 < 0 || col1 >= (int32_t)s->width) return;
    const uint8_t* first = gk_row(s, (uint32_t)row0);
    for (int32_t r = 0; r < rows; ++r) {
        const float* row = (const float*)(const void*)(first + (size_t)r * s->pitch);
        __builtin_prefetch(row + col0);
        __builtin_prefetch(row + col1);
    }
}

/* What every block of a launch shares. */
typedef struct Search {
    const GkSurface *refVS, *refHS, *inVS, *inHS, *mv;
    float m[3][3];
    int32_t hw, hh;
    int32_t radius;   /* of the search, quads: 2 radius + 1 candidates a row, 2 radius + 8 grid columns */
    int32_t profiles; /* the four projection sums are there and the radius is not 0 */
    float sensitivity;
    int32_t bruteForce;
} Search;

/* One block between the two steps of its search. */
typedef struct Block {
    int32_t bx, by;
    int32_t fineX, fineY; /* the prediction, eighths of a quad */
    float keyV[PROFILE], keyH[PROFILE];
    /* gridV row ly + r: VS row vRow + wy + ly, columns bx + wx - r ...;
     * gridH row lx + r: HS row hRow + wx + lx, columns by + wy - r .... */
    float gridV[MAX_SIDE * MAX_COLS + GRID_SLACK], gridH[MAX_SIDE * MAX_COLS + GRID_SLACK];
} Block;

/* The first step: the prediction, and where the search runs the key's
 * profiles and the frame's interpolated grids. */
static INLINE void predict(const Search* S, int32_t radius, int32_t bx, int32_t by, Block* b)
{
    b->bx = bx;
    b->by = by;
    /* Global prediction at the block centre. */
    const float cx = (float)bx + 1.5f, cy = (float)by + 1.5f;
    const float u = S->m[0][0] * cx + S->m[0][1] * cy + S->m[0][2];
    const float v = S->m[1][0] * cx + S->m[1][1] * cy + S->m[1][2];
    const float s = S->m[2][0] * cx + S->m[2][1] * cy + S->m[2][2];
    int32_t fineX = 0, fineY = 0;
    if (s != 0.0f) {
        const float px = u / s - cx, py = v / s - cy;
        if (isfinite(px) && isfinite(py)) {
            const float cpx = clamp_f32(px, -(float)S->hw, (float)S->hw);
            const float cpy = clamp_f32(py, -(float)S->hh, (float)S->hh);
            fineX = (int32_t)floorf(cpx * (float)MV_STEPS + 0.5f);
            fineY = (int32_t)floorf(cpy * (float)MV_STEPS + 0.5f);
        }
    }
    b->fineX = fineX;
    b->fineY = fineY;
    if (!S->profiles) return;

    /* Key profiles: VS row by + PAD from column bx; HS row bx + PAD from column by. */
    const int32_t vRow = by + PAD, hRow = bx + PAD;
    profile_of(S->refVS, bx, vRow, b->keyV);
    profile_of(S->refHS, by, hRow, b->keyH);
    /* The search keeps the prediction's fraction: every candidate reads the
     * frame's profiles at the same fractions, from grids interpolated once
     * per block. The slack past the last row is read by vectors whose lanes
     * go unused: zero, so that they hold plain numbers. */
    const int32_t wx = fineX >> MV_SHIFT, wy = fineY >> MV_SHIFT;
    const float fx = (float)(fineX & (MV_STEPS - 1)) * (1.0f / MV_STEPS);
    const float fy = (float)(fineY & (MV_STEPS - 1)) * (1.0f / MV_STEPS);
    const int32_t r = radius, side = 2 * radius + 1, cols = PROFILE + 2 * radius;
    memset(b->gridV + side * cols, 0, GRID_SLACK * sizeof(float));
    memset(b->gridH + side * cols, 0, GRID_SLACK * sizeof(float));
    interpolated_grid(S->inVS, vRow + wy - r, bx + wx - r, fy, fx, side, cols, b->gridV);
    interpolated_grid(S->inHS, hRow + wx - r, by + wy - r, fx, fy, side, cols, b->gridH);
    /* The HS surfaces are read down their columns: a block reads side + 1
     * rows of the frame's and one row of the key's, BLOCK rows on from the
     * last block's, a pattern the hardware prefetcher does not follow. So
     * each block asks for the rows that the block PREFETCH_AHEAD blocks on
     * reads first, at this block's displacement. */
    const int32_t ahead = PREFETCH_AHEAD * BLOCK;
    prefetch_rows(S->inHS, hRow + wx - r + side + 1 - BLOCK + ahead, BLOCK, by + wy - r, by + wy - r + cols);
    prefetch_rows(S->refHS, hRow + ahead, 1, by, by + PROFILE - 1);
}

/* The second step: every candidate's cost, the choice, and the block's
 * motion vectors. */
static INLINE void choose(const Search* S, int32_t radius, const Block* b)
{
    int32_t dx = b->fineX, dy = b->fineY;
    if (S->profiles) {
        const int32_t side = 2 * radius + 1, cols = PROFILE + 2 * radius;
        /* The profile costs of every candidate, a row of candidates at a time
         * (costV[ly][lx] of the VS profile, costH[lx][ly] of the HS profile). */
        float costV[MAX_SIDE][COST_STRIDE], costH[MAX_SIDE][COST_STRIDE];
        sad8_rows(b->keyV, b->gridV, cols, side, &costV[0][0]);
        sad8_rows(b->keyH, b->gridH, cols, side, &costH[0][0]);
        /* In the search's order, without a branch on the costs (they compare
         * at random). */
        const float globalCost = costV[radius][radius] + costH[radius][radius];
        float best = globalCost, total = globalCost;
        int32_t bestAt = radius << 8 | radius; /* ly << 8 | lx */
        for (int32_t ly = 0; ly < side; ++ly)
            for (int32_t lx = 0; lx < side; ++lx) {
                if (lx == radius && ly == radius) continue;
                const float c = costV[ly][lx] + costH[lx][ly];
                total += c;
                const int32_t better = -(int32_t)(c < best);
                best = c < best ? c : best;
                bestAt = (bestAt & ~better) | ((ly << 8 | lx) & better);
            }
        const int32_t bestX = bestAt & 0xFF, bestY = bestAt >> 8;
        const float meanCost = total / (float)(side * side);
        const int32_t clearMinimum = best < CLEAR_MINIMUM * meanCost;
        /* Taken without a branch as well: the choice is known only at the end
         * of the sums, and a mispredicted branch there would throw away the
         * work already started on the next block. */
        const int32_t take = S->bruteForce | (clearMinimum & (best < S->sensitivity * globalCost));
        dx += ((bestX - radius) * MV_STEPS) & -take;
        dy += ((bestY - radius) * MV_STEPS) & -take;
    }

    /* The block's quads, each (dx, dy), as far as the buffer goes. */
    const int16_t pair[2] = {(int16_t)dx, (int16_t)dy};
    int16_t quads[2 * BLOCK];
    for (int32_t q = 0; q < BLOCK; ++q) memcpy(quads + 2 * q, pair, sizeof pair);
    const int32_t mvQuadsAcross = (int32_t)(S->mv->width / 2), mvRows = (int32_t)S->mv->height;
    const int32_t across = min_i32(BLOCK, mvQuadsAcross - b->bx);
    for (int32_t qy = b->by; qy < b->by + BLOCK && qy < mvRows; ++qy) {
        int16_t* row = gk_row_i16(S->mv, (uint32_t)qy) + 2 * b->bx;
        if (across == BLOCK)
            memcpy(row, quads, sizeof quads);
        else
            memcpy(row, quads, (size_t)across * sizeof pair);
    }
}

/* The blocks of one run of threads. */
static INLINE void search_run(const Search* S, int32_t radius, const GkThreadRun* run)
{
    Block b;
    const int32_t by = (int32_t)run->y * BLOCK;
    const int32_t mvQuadsAcross = (int32_t)(S->mv->width / 2), mvRows = (int32_t)S->mv->height;
    for (uint32_t t = run->x0; t < run->x1; ++t) {
        const int32_t bx = (int32_t)t * BLOCK;
        if (bx >= mvQuadsAcross || by >= mvRows) continue;
        predict(S, radius, bx, by, &b);
        choose(S, radius, &b);
    }
}

GK_KERNEL(get_motion_vector_by_projection_matching, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE,
          GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SCALAR(uint16_t), GK_ARG_SCALAR(uint16_t),
          GK_ARG_SCALAR(uint16_t), GK_ARG_SCALAR(float), GK_ARG_SURFACE, GK_ARG_SCALAR(uint8_t))
static void get_motion_vector_by_projection_matching(const GkLaunch* launch, const GkThreadRun* run)
{
    Search S;
    S.refVS = gk_arg_surface(launch, 0);
    S.refHS = gk_arg_surface(launch, 1);
    S.inVS = gk_arg_surface(launch, 2);
    S.inHS = gk_arg_surface(launch, 3);
    const GkSurface* matrix = gk_arg_surface(launch, 4);
    S.hw = gk_arg_u16(launch, 5);
    S.hh = gk_arg_u16(launch, 6);
    S.radius = min_i32(gk_arg_u16(launch, 7), MAX_RADIUS);
    S.sensitivity = gk_arg_f32(launch, 8);
    S.mv = gk_arg_surface(launch, 9);
    S.bruteForce = gk_arg_u8(launch, 10) != 0;
    if (!S.mv->base) return;
    S.profiles = S.radius > 0 && S.refVS->base && S.refHS->base && S.inVS->base && S.inHS->base &&
                 S.refVS->width >= PROFILE && S.inVS->width >= PROFILE && S.refHS->width >= PROFILE &&
                 S.inHS->width >= PROFILE && S.refVS->height > 0 && S.inVS->height > 0 && S.refHS->height > 0 &&
                 S.inHS->height > 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) S.m[r][c] = matrix->base ? matrix_at(matrix, r, c) : (r == c ? 1.0f : 0.0f);

    if (S.radius == 2)
        search_run(&S, 2, run); /* the default radius, with loops of known length */
    else
        search_run(&S, S.radius, run);
}
