/* weighted_output: adds one motion-compensated frame to the weighted sums.
 *
 * Arguments: 0 currPixel (16-bit, W x H), 1 minMap (16-bit unsigned ghost
 * map, W x H), 2 weightedOutput (float, W x H), 3 CurrBlendMap (float, W x H),
 * 4 u16 frame index i, 5 u16 w, 6 u16 h.
 *
 * The frame's weight is w = 1 - ghost / 65535. Frame index 0 starts both sums
 * (weightedOutput = w x sample, CurrBlendMap = w) - they are never cleared
 * otherwise - and every later frame adds to them. The key frame is not part
 * of the sums; blend_output adds it at weight 1.
 * Frame 0 writes both sums whole, so it makes them in the scratch and streams
 * them out (stream_store.h); later frames read and add in place.
 * Each thread writes 8 x 8 samples: the thread space is
 * ((W + 7) / 8) x ((H + 7) / 8). */
#include "gk/gk_kernel_abi.h"
#include "stream_store.h"

#define SAMPLES_PER_THREAD 8u
#define CHUNK 1024u

static inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

GK_KERNEL(weighted_output, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SCALAR(uint16_t),
          GK_ARG_SCALAR(uint16_t), GK_ARG_SCALAR(uint16_t))
static void weighted_output(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* curr = gk_arg_surface(launch, 0);
    const GkSurface* ghost = gk_arg_surface(launch, 1);
    const GkSurface* sum = gk_arg_surface(launch, 2);
    const GkSurface* weights = gk_arg_surface(launch, 3);
    const int first = gk_arg_u16(launch, 4) == 0;
    if (!curr->base || !ghost->base || !sum->base || !weights->base) return;
    uint32_t W = min_u32(min_u32(gk_arg_u16(launch, 5), curr->width), min_u32(ghost->width, sum->width));
    uint32_t H = min_u32(min_u32(gk_arg_u16(launch, 6), curr->height), min_u32(ghost->height, sum->height));
    W = min_u32(W, weights->width);
    H = min_u32(H, weights->height);
    const uint32_t y0 = run->y * SAMPLES_PER_THREAD, x0 = run->x0 * SAMPLES_PER_THREAD;
    if (y0 >= H || x0 >= W) return;
    const uint32_t y1 = min_u32(y0 + SAMPLES_PER_THREAD, H), x1 = min_u32(run->x1 * SAMPLES_PER_THREAD, W);
    for (uint32_t y = y0; y < y1; ++y) {
        const int16_t* c = gk_row_i16(curr, y);
        const uint16_t* g = gk_row_u16(ghost, y);
        float* s = gk_row_f32(sum, y);
        float* wsum = gk_row_f32(weights, y);
        if (first) {
            float* restrict ps = (float*)run->scratch;
            float* restrict pw = ps + CHUNK;
            for (uint32_t c0 = x0; c0 < x1; c0 += CHUNK) {
                const uint32_t n = min_u32(CHUNK, x1 - c0);
                for (uint32_t i = 0; i < n; ++i) {
                    const float w = 1.0f - (float)g[c0 + i] * (1.0f / 65535.0f);
                    ps[i] = w * (float)c[c0 + i];
                    pw[i] = w;
                }
                stream_row(s + c0, ps, n * sizeof(float));
                stream_row(wsum + c0, pw, n * sizeof(float));
            }
        } else
            for (uint32_t x = x0; x < x1; ++x) {
                const float w = 1.0f - (float)g[x] * (1.0f / 65535.0f);
                s[x] += w * (float)c[x];
                wsum[x] += w;
            }
    }
    if (first) stream_fence();
}
