/* blend_output: the blended frame and the blend map.
 *
 * Arguments: 0 weightedOutput (float, W x H), 1 CurrBlendMap (float, W x H),
 * 2 key (16-bit, W x H), 3 blendOutput (out, 16-bit, W x H), 4 blend map (out,
 * float, W x H), 5 16-bit N (non-key frames), 6 u16 w, 7 u16 h.
 *
 * With S the sum of the non-key frames' weights at a sample:
 *     blended   = round((key + weightedOutput) / (1 + S))   (key at weight 1)
 *     blend map = (1 + S) / (1 + N)
 * The blend map is the fraction of the burst merged into the sample: 1 where
 * every frame was merged, 1 / (1 + N) where only the key frame was kept. Its
 * noise is the key's divided by sqrt((1 + S)) for 0/1 weights, which is what
 * noise normalisation evens out.
 * N <= 0 (nothing to merge) reads neither sum: blended = key, blend map = 1.
 * Both outputs are made in the scratch a piece of a row at a time and
 * streamed out (stream_store.h).
 * Each thread writes 8 x 8 samples: the thread space is
 * ((W + 7) / 8) x ((H + 7) / 8). */
#include <math.h>

#include "gk/gk_kernel_abi.h"
#include "stream_store.h"

#define SAMPLES_PER_THREAD 8u
#define CHUNK 1024u

static inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

/* Rounds a value between two 16-bit samples to the nearest sample: the
 * offset makes it positive, where truncation is floor (a form that
 * vectorises, unlike floorf to an integer). */
static inline int16_t to_sample(float v) { return (int16_t)((int32_t)(v + 32768.5f) - 32768); }

GK_KERNEL(blend_output, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE,
          GK_ARG_SCALAR(int16_t), GK_ARG_SCALAR(uint16_t), GK_ARG_SCALAR(uint16_t))
static void blend_output(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* sum = gk_arg_surface(launch, 0);
    const GkSurface* weights = gk_arg_surface(launch, 1);
    const GkSurface* key = gk_arg_surface(launch, 2);
    const GkSurface* out = gk_arg_surface(launch, 3);
    const GkSurface* blend = gk_arg_surface(launch, 4);
    const int32_t n = gk_arg_i16(launch, 5);
    if (!key->base || !out->base || !blend->base) return;
    const int merge = n > 0;
    if (merge && (!sum->base || !weights->base)) return;
    uint32_t W = min_u32(min_u32(gk_arg_u16(launch, 6), key->width), min_u32(out->width, blend->width));
    uint32_t H = min_u32(min_u32(gk_arg_u16(launch, 7), key->height), min_u32(out->height, blend->height));
    if (merge) {
        W = min_u32(W, min_u32(sum->width, weights->width));
        H = min_u32(H, min_u32(sum->height, weights->height));
    }
    const uint32_t y0 = run->y * SAMPLES_PER_THREAD, x0 = run->x0 * SAMPLES_PER_THREAD;
    if (y0 >= H || x0 >= W) return;
    const uint32_t y1 = min_u32(y0 + SAMPLES_PER_THREAD, H), x1 = min_u32(run->x1 * SAMPLES_PER_THREAD, W);
    const float invTotal = 1.0f / (float)(1 + (merge ? n : 0));
    float* restrict pb = (float*)run->scratch;
    int16_t* restrict po = (int16_t*)(pb + CHUNK);
    for (uint32_t y = y0; y < y1; ++y) {
        const int16_t* restrict k = gk_row_i16(key, y);
        int16_t* o = gk_row_i16(out, y);
        float* b = gk_row_f32(blend, y);
        const float* restrict s = merge ? gk_row_f32(sum, y) : 0;
        const float* restrict w = merge ? gk_row_f32(weights, y) : 0;
        for (uint32_t c0 = x0; c0 < x1; c0 += CHUNK) {
            const uint32_t n = min_u32(CHUNK, x1 - c0);
            if (!merge)
                for (uint32_t i = 0; i < n; ++i) {
                    po[i] = k[c0 + i];
                    pb[i] = 1.0f;
                }
            else
                for (uint32_t i = 0; i < n; ++i) {
                    const uint32_t x = c0 + i;
                    const float total = 1.0f + w[x];
                    po[i] = to_sample(((float)k[x] + s[x]) / total);
                    pb[i] = total * invTotal;
                }
            stream_row(o + c0, po, n * sizeof(int16_t));
            stream_row(b + c0, pb, n * sizeof(float));
        }
    }
    stream_fence();
}
