/* The initial ghost map from the bounded squared differences, shared by
 * init_ghost_map (local window of 5 x 5 samples) and init_ghost_map_3 (3 x 3).
 * The including kernel defines RADIUS before including it.
 *
 * Arguments: 0 ewDiffSqrBounded (float, W x H, e of diff_sqr_clamp: 1 on
 * average where the frame matches the key), 1 initGhostMap (out, 16-bit
 * unsigned, W x H), 2 u16 local SAD width (the setting that selected this
 * kernel; each form always uses its own window), 3 f32 pixel threshold 0, 4 f32
 * pixel threshold 1, 5 f32 local threshold 0, 6 f32 local threshold 1,
 * 7 u16 w, 8 u16 h.
 *
 * Two tests, each a ramp r(v; t0, t1) = clamp((v - t0) / (t1 - t0), 0, 1)
 * (a step at t0 when t1 <= t0):
 * - the sample itself, r(e; pixel thresholds): a difference of more than
 *   about sqrt(2 x 6) noise sigmas is no noise;
 * - its neighbourhood, r(mean of e over the window; local
 *   thresholds): a small but consistent difference, such as a shifted edge or
 *   a moving surface of similar brightness.
 * ghost = max of the two, stored as round(ghost x 65535): 0 merges the sample
 * fully, 65535 rejects it. Windows are clamped at the borders.
 * Each thread writes 16 columns of 4 rows: the thread space is
 * ((W + 15) / 16) x ((H + 3) / 4). */
#ifndef GHOST_MAP_H
#define GHOST_MAP_H

#include <math.h>

#include "gk/gk_kernel_abi.h"

#define COLUMNS_PER_THREAD 16u
#define ROWS_PER_THREAD 4u
#define WINDOW (2 * RADIUS + 1)
#define CHUNK 1024u

static inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }
static inline int32_t clamp_i32(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

/* max(v, 0) for finite v, exactly, in a form the compiler vectorises (a
 * float select does not vectorise without -fno-trapping-math). */
static inline float max0(float v) { return (v + fabsf(v)) * 0.5f; }

/* clamp((v - t0) x inverse rise, 0, 1); the inputs are bounded (e <= 64), so
 * the steep inverse rise of a step stays finite. */
static inline float ramp(float v, float t0, float invRise) { return 1.0f - max0(1.0f - max0((v - t0) * invRise)); }

static inline float inverse_rise(float t0, float t1) { return t1 > t0 ? 1.0f / (t1 - t0) : 1.0e30f; }

static inline void ghost_map(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* in = gk_arg_surface(launch, 0);
    const GkSurface* out = gk_arg_surface(launch, 1);
    const float p0 = gk_arg_f32(launch, 3), p1 = gk_arg_f32(launch, 4);
    const float l0 = gk_arg_f32(launch, 5), l1 = gk_arg_f32(launch, 6);
    if (!in->base || !out->base) return;
    const uint32_t W = min_u32(min_u32(gk_arg_u16(launch, 7), in->width), out->width);
    const uint32_t H = min_u32(min_u32(gk_arg_u16(launch, 8), in->height), out->height);
    const uint32_t y0 = run->y * ROWS_PER_THREAD, x0 = run->x0 * COLUMNS_PER_THREAD;
    if (y0 >= H || x0 >= W) return;
    const uint32_t y1 = min_u32(y0 + ROWS_PER_THREAD, H), x1 = min_u32(run->x1 * COLUMNS_PER_THREAD, W);
    const float inv = 1.0f / (float)(WINDOW * WINDOW);
    /* Column sums of the window's rows, RADIUS clamped columns beyond the
     * chunk on each side; then the window sums across. */
    float* restrict cols = (float*)run->scratch + RADIUS;
    const float pixelRise = inverse_rise(p0, p1), localRise = inverse_rise(l0, l1);
    for (uint32_t y = y0; y < y1; ++y) {
        const float* rows[WINDOW];
        for (int k = 0; k < WINDOW; ++k)
            rows[k] = gk_row_f32(in, (uint32_t)clamp_i32((int32_t)y - RADIUS + k, 0, (int32_t)H - 1));
        uint16_t* restrict o = gk_row_u16(out, y);
        const float* restrict centre = rows[RADIUS];
        for (uint32_t c0 = x0; c0 < x1; c0 += CHUNK) {
            const uint32_t n = min_u32(CHUNK, x1 - c0);
            /* Columns c0 + i for i in first .. last - 1 lie in the frame and
             * are summed contiguously; only those beyond its ends are clamped
             * to the edge column. */
            const int32_t first = c0 >= RADIUS ? -RADIUS : -(int32_t)c0;
            const int32_t last = c0 + n + RADIUS <= W ? (int32_t)n + RADIUS : (int32_t)(W - c0);
            for (int32_t i = first; i < last; ++i) cols[i] = rows[0][(int32_t)c0 + i];
            for (int k = 1; k < WINDOW; ++k) {
                const float* restrict r = rows[k] + c0;
                for (int32_t i = first; i < last; ++i) cols[i] += r[i];
            }
            for (int32_t i = -RADIUS; i < (int32_t)n + RADIUS; ++i) {
                if (i == first) i = last;
                if (i >= (int32_t)n + RADIUS) break;
                const uint32_t sx = (uint32_t)clamp_i32((int32_t)c0 + i, 0, (int32_t)W - 1);
                float sum = 0.0f;
                for (int k = 0; k < WINDOW; ++k) sum += rows[k][sx];
                cols[i] = sum;
            }
            for (uint32_t i = 0; i < n; ++i) {
                float sum = 0.0f;
                for (int dx = -RADIUS; dx <= RADIUS; ++dx) sum += cols[(int32_t)i + dx];
                const float pixel = ramp(centre[c0 + i], p0, pixelRise);
                const float local = ramp(sum * inv, l0, localRise);
                const float g = pixel + max0(local - pixel);
                o[c0 + i] = (uint16_t)(g * 65535.0f + 0.5f);
            }
        }
    }
}

#endif
