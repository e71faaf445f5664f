/* The content (texture-to-noise) map of the key frame, shared by calc_content
 * (5 x 5 window) and calc_content_3 (3 x 3 window). The including kernel
 * defines RADIUS and NOISE_VARIANCE_SHARE (kappa below) before including it.
 *
 * Arguments: 0 refLuminance (float, W x H), 1 noiseMapGray (float, W x H, the
 * luminance's noise sigma), 2 content map (out, float, W x H), 3 u16 w,
 * 4 u16 h.
 *
 *     content = sqrt(max(var - 2.5 kappa sigma^2, 0)) / sigma
 *
 * var is the variance of the luminance over the window around the sample,
 * sigma its noise sigma at the sample, and kappa sigma^2 what noise alone
 * gives that variance on average: the binomial luminance is correlated
 * between neighbours, so kappa = 0.795 over 5 x 5 and 0.556 over 3 x 3. The variance of so few
 * samples spreads widely about that, so only what exceeds 2.5 times it
 * counts (without the margin much of a flat noisy area reads as texture;
 * about 40 % over 3 x 3). So content is 0 on flat areas and about the texture's standard
 * deviation in units of the noise elsewhere (dimensionless), at most 100000
 * (a sigma of 0 on texture). Windows are clamped at the borders.
 * Each thread writes 8 x 8 samples: the thread space is
 * ((W + 7) / 8) x ((H + 7) / 8). */
#ifndef CONTENT_MAP_H
#define CONTENT_MAP_H

#include <math.h>

#include "gk/gk_kernel_abi.h"

#define SAMPLES_PER_THREAD 8u
#define WINDOW (2 * RADIUS + 1)
#define NOISE_MARGIN 2.5f /* what noise alone may reach in a small window */
#define MAX_CONTENT 100000.0f
#define CHUNK 1024u
#define MIN_VARIANCE 1.0e-30f

/* max(v, 0) for finite v, exactly, in a form the compiler vectorises. */
static inline float max0(float v) { return (v + fabsf(v)) * 0.5f; }

static inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }
static inline int32_t clamp_i32(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

/* pad[i] = r[clamp(c0 + i, 0, W - 1)] for i = -RADIUS .. n + RADIUS - 1: the
 * columns inside the row copied whole, the clamped ones one by one. */
static inline void pad_row(float* pad, const float* r, int32_t c0, int32_t n, int32_t W)
{
    const int32_t end = n + RADIUS;
    int32_t i = -RADIUS;
    for (; i < end && c0 + i < 0; ++i) pad[i] = r[0];
    const int32_t inside = W - c0 < end ? W - c0 : end;
    if (i < inside) {
        memcpy(pad + i, r + c0 + i, (size_t)(inside - i) * sizeof(float));
        i = inside;
    }
    for (; i < end; ++i) pad[i] = r[W - 1];
}

static inline void content_map(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* lum = gk_arg_surface(launch, 0);
    const GkSurface* noise = gk_arg_surface(launch, 1);
    const GkSurface* out = gk_arg_surface(launch, 2);
    if (!lum->base || !noise->base || !out->base) return;
    const uint32_t W = min_u32(min_u32(gk_arg_u16(launch, 3), lum->width), min_u32(noise->width, out->width));
    const uint32_t H = min_u32(min_u32(gk_arg_u16(launch, 4), lum->height), min_u32(noise->height, out->height));
    const uint32_t y0 = run->y * SAMPLES_PER_THREAD, x0 = run->x0 * SAMPLES_PER_THREAD;
    if (y0 >= H || x0 >= W) return;
    const uint32_t y1 = min_u32(y0 + SAMPLES_PER_THREAD, H), x1 = min_u32(run->x1 * SAMPLES_PER_THREAD, W);
    const float inv = 1.0f / (float)(WINDOW * WINDOW);
    /* The window's rows copied with RADIUS clamped columns on each side, so
     * that the loop over the samples has no border logic. */
    float* scratch = (float*)run->scratch;
    float* restrict pad[WINDOW];
    for (int k = 0; k < WINDOW; ++k) pad[k] = scratch + (size_t)k * (CHUNK + 2 * RADIUS) + RADIUS;
    float* restrict squared = scratch + (size_t)WINDOW * (CHUNK + 2 * RADIUS);
    for (uint32_t y = y0; y < y1; ++y) {
        const float* restrict sig = gk_row_f32(noise, y);
        float* restrict o = gk_row_f32(out, y);
        for (uint32_t c0 = x0; c0 < x1; c0 += CHUNK) {
            const uint32_t n = min_u32(CHUNK, x1 - c0);
            for (int k = 0; k < WINDOW; ++k)
                pad_row(pad[k], gk_row_f32(lum, (uint32_t)clamp_i32((int32_t)y - RADIUS + k, 0, (int32_t)H - 1)),
                        (int32_t)c0, (int32_t)n, (int32_t)W);
            /* First the squared content, then its square root, each in a
             * loop that vectorises. */
            for (uint32_t i = 0; i < n; ++i) {
                /* Centred on the sample's own value, which keeps the sums
                 * small and the variance exact in float. */
                const float c = pad[RADIUS][i];
                float s = 0.0f, s2 = 0.0f;
                for (int k = 0; k < WINDOW; ++k)
                    for (int dx = -RADIUS; dx <= RADIUS; ++dx) {
                        const float d = pad[k][(int32_t)i + dx] - c;
                        s += d;
                        s2 += d * d;
                    }
                const float mean = s * inv;
                const float var = s2 * inv - mean * mean;
                const float sigma = sig[c0 + i];
                const float noiseVar = sigma * sigma;
                const float excess = max0(var - (NOISE_MARGIN * NOISE_VARIANCE_SHARE) * noiseVar);
                squared[i] = excess / (noiseVar + max0(MIN_VARIANCE - noiseVar));
            }
            for (uint32_t i = 0; i < n; ++i) {
                const float content = sqrtf(squared[i]);
                o[c0 + i] = content < MAX_CONTENT ? content : MAX_CONTENT; /* also NaN */
            }
        }
    }
}

#endif
