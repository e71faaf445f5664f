/* bayer_to_luminance: a luminance image of the key frame and its noise.
 *
 * Arguments: 0 key (16-bit, W x H), 1 invNoiseSigmaMap (float, W x H),
 * 2 refLuminance (out, float, W x H), 3 noiseMapGray (out, float, W x H),
 * 4 u16 w, 5 u16 h.
 *
 * The luminance at every sample is the mosaic filtered by the 3 x 3 binomial
 * kernel [1 2 1] x [1 2 1] / 16, which on a GRBG mosaic weighs G by 1/2 and R
 * and B by 1/4 whatever the sample's phase: a flat colour gives a flat
 * luminance, so what varies is texture or noise. noiseMapGray is the noise
 * sigma of that luminance (sample units), propagated from the per-sample
 * sigmas 1 / invNoiseSigma as sqrt(sum of k^2 sigma^2) over the kernel's
 * weights k. Borders mirror about the edge sample (index -1 reads 1), which
 * keeps the Bayer phase.
 * Each thread writes 8 columns of 6 rows: the thread space is
 * ((W + 7) / 8) x ((H + 5) / 6). */
#include <math.h>

#include "gk/gk_kernel_abi.h"

#define COLUMNS_PER_THREAD 8u
#define ROWS_PER_THREAD 6u
#define MIN_INV_SIGMA 1.0e-6f
#define CHUNK 1024u

static inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }
static inline uint32_t mirror(int32_t v, int32_t n)
{
    if (v < 0) v = -v;
    if (v >= n) v = 2 * (n - 1) - v;
    return (uint32_t)(v < 0 ? 0 : v);
}

/* max(v, 0) for finite v, exactly, in a form the compiler vectorises. */
static inline float max0(float v) { return (v + fabsf(v)) * 0.5f; }

/* The sample at column sx and its noise variance (the inverse sigma floored). */
static inline void gather(const int16_t* kr, const float* ir, uint32_t sx, float* v, float* q)
{
    const float i = ir[sx] + max0(MIN_INV_SIGMA - ir[sx]);
    const float s = 1.0f / i;
    *v = (float)kr[sx];
    *q = s * s;
}

/* Source row sy's columns c0 - 1 .. c0 + n (mirrored) filtered across:
 * [1 2 1] of the samples into a, [1 4 1] of their variances into b. */
static void filter_across(const GkSurface* key, const GkSurface* inv, uint32_t sy, uint32_t c0, uint32_t n, uint32_t W,
                          float* restrict v, float* restrict q, float* restrict a, float* restrict b)
{
    const int16_t* kr = gk_row_i16(key, sy);
    const float* ir = gk_row_f32(inv, sy);
    /* Only the first and the last column can lie beyond the frame and be mirrored. */
    const uint32_t first = c0 == 0 ? 1u : 0u, last = c0 + n + 1 > W ? n + 1 : n + 2;
    for (uint32_t k = 0; k < first; ++k) gather(kr, ir, mirror((int32_t)(c0 + k) - 1, (int32_t)W), v + k, q + k);
    {
        const int16_t* restrict kk = kr + c0 - 1;
        const float* restrict ii = ir + c0 - 1;
        for (uint32_t k = first; k < last; ++k) {
            const float i = ii[k] + max0(MIN_INV_SIGMA - ii[k]);
            const float s = 1.0f / i;
            v[k] = (float)(int32_t)kk[k];
            q[k] = s * s;
        }
    }
    for (uint32_t k = last; k < n + 2; ++k) gather(kr, ir, mirror((int32_t)(c0 + k) - 1, (int32_t)W), v + k, q + k);
    for (uint32_t k = 0; k < n; ++k) {
        a[k] = v[k] + 2.0f * v[k + 1] + v[k + 2];
        b[k] = q[k] + 4.0f * q[k + 1] + q[k + 2];
    }
}

GK_KERNEL(bayer_to_luminance, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE,
          GK_ARG_SCALAR(uint16_t), GK_ARG_SCALAR(uint16_t))
static void bayer_to_luminance(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* key = gk_arg_surface(launch, 0);
    const GkSurface* inv = gk_arg_surface(launch, 1);
    const GkSurface* lum = gk_arg_surface(launch, 2);
    const GkSurface* noise = gk_arg_surface(launch, 3);
    if (!key->base || !inv->base || !lum->base || !noise->base) return;
    uint32_t W = min_u32(min_u32(gk_arg_u16(launch, 4), key->width), min_u32(inv->width, lum->width));
    uint32_t H = min_u32(min_u32(gk_arg_u16(launch, 5), key->height), min_u32(inv->height, lum->height));
    W = min_u32(W, noise->width);
    H = min_u32(H, noise->height);
    if (W < 2 || H < 2) return;
    const uint32_t y0 = run->y * ROWS_PER_THREAD, x0 = run->x0 * COLUMNS_PER_THREAD;
    if (y0 >= H || x0 >= W) return;
    const uint32_t y1 = min_u32(y0 + ROWS_PER_THREAD, H), x1 = min_u32(run->x1 * COLUMNS_PER_THREAD, W);
    /* Separable: per source row, [1 2 1] across of the samples and [1 4 1]
     * across of their variances, then the same down. Each of the run's
     * source rows y0 - 1 .. y1 is filtered across once. */
    const uint32_t sources = y1 - y0 + 2;
    float* scratch = (float*)run->scratch;
    float* val = scratch;              /* CHUNK + 2 */
    float* var = val + (CHUNK + 2);    /* CHUNK + 2 */
    float* hv = var + (CHUNK + 2);     /* ROWS_PER_THREAD + 2 rows of CHUNK */
    float* hs = hv + (ROWS_PER_THREAD + 2) * CHUNK;
    float* root = hs + (ROWS_PER_THREAD + 2) * CHUNK; /* CHUNK */
    for (uint32_t c0 = x0; c0 < x1; c0 += CHUNK) {
        const uint32_t n = min_u32(CHUNK, x1 - c0);
        for (uint32_t j = 0; j < sources; ++j)
            filter_across(key, inv, mirror((int32_t)(y0 + j) - 1, (int32_t)H), c0, n, W, val, var, hv + j * CHUNK,
                          hs + j * CHUNK);
        for (uint32_t y = y0; y < y1; ++y) {
            const float* a = hv + (y - y0) * CHUNK;
            const float* b = hs + (y - y0) * CHUNK;
            float* lo = gk_row_f32(lum, y) + c0;
            float* no = gk_row_f32(noise, y) + c0;
            for (uint32_t k = 0; k < n; ++k) {
                lo[k] = (a[k] + 2.0f * a[CHUNK + k] + a[2 * CHUNK + k]) * (1.0f / 16.0f);
                root[k] = b[k] + 4.0f * b[CHUNK + k] + b[2 * CHUNK + k];
            }
            for (uint32_t k = 0; k < n; ++k) no[k] = sqrtf(root[k]) * (1.0f / 16.0f);
        }
    }
}
