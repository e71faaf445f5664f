/* diff_sqr_clamp: the squared difference of the motion-compensated frame to
 * the key frame, in units of the noise of that difference, bounded.
 *
 * Arguments: 0 key (16-bit, W x H), 1 currPixel (16-bit, W x H), 2
 * invNoiseSigmaMap (float, W x H), 3 ewDiffSqrBounded (out, float, W x H),
 * 4 u16 w, 5 u16 h.
 *
 *     e = min((key - curr)^2 * invSigma^2 / 2, 64)
 *
 * Both frames carry the key's noise sigma, so their difference has variance
 * 2 sigma^2 and e averages 1 where the frame matches the key up to noise; 64
 * (a difference of about 11 sigma) bounds what one outlier adds to the local
 * sums of the ghost map. Each thread writes 8 x 8 samples: the thread space is
 * ((W + 7) / 8) x ((H + 7) / 8). */
#include "gk/gk_kernel_abi.h"
#include "stream_store.h"

#define SAMPLES_PER_THREAD 8u
#define DIFF_BOUND 64.0f
#define CHUNK 1024u

static inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

GK_KERNEL(diff_sqr_clamp, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SCALAR(uint16_t),
          GK_ARG_SCALAR(uint16_t))
static void diff_sqr_clamp(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* key = gk_arg_surface(launch, 0);
    const GkSurface* curr = gk_arg_surface(launch, 1);
    const GkSurface* inv = gk_arg_surface(launch, 2);
    const GkSurface* out = gk_arg_surface(launch, 3);
    if (!key->base || !curr->base || !inv->base || !out->base) return;
    uint32_t W = min_u32(min_u32(gk_arg_u16(launch, 4), key->width), min_u32(curr->width, out->width));
    uint32_t H = min_u32(min_u32(gk_arg_u16(launch, 5), key->height), min_u32(curr->height, out->height));
    W = min_u32(W, inv->width);
    H = min_u32(H, inv->height);
    const uint32_t y0 = run->y * SAMPLES_PER_THREAD, x0 = run->x0 * SAMPLES_PER_THREAD;
    if (y0 >= H || x0 >= W) return;
    const uint32_t y1 = min_u32(y0 + SAMPLES_PER_THREAD, H), x1 = min_u32(run->x1 * SAMPLES_PER_THREAD, W);
    /* The output is written whole and read by the next launch only: each
     * piece of a row is made in the scratch and streamed out. */
    float* restrict piece = (float*)run->scratch;
    for (uint32_t y = y0; y < y1; ++y) {
        const int16_t* restrict k = gk_row_i16(key, y);
        const int16_t* restrict c = gk_row_i16(curr, y);
        const float* restrict s = gk_row_f32(inv, y);
        float* o = gk_row_f32(out, y);
        for (uint32_t c0 = x0; c0 < x1; c0 += CHUNK) {
            const uint32_t n = min_u32(CHUNK, x1 - c0);
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t x = c0 + i;
                const float d = ((float)k[x] - (float)c[x]) * s[x];
                const float e = 0.5f * (d * d);
                piece[i] = e < DIFF_BOUND ? e : DIFF_BOUND; /* NaN from a bad map counts as the bound */
            }
            stream_row(o + c0, piece, n * sizeof(float));
        }
    }
    stream_fence();
}
