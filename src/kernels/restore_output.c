/* restore_output: key-frame detail blended back into the merged frame where
 * the key frame is textured.
 *
 * Arguments: 0 blendOutput (16-bit, W x H), 1 key (16-bit, W x H), 2 content
 * map (float, W x H), 3 output (out, 16-bit, W x H), 4 f32 texture threshold
 * t0, 5 f32 texture threshold t1, 6 f32 weight w0, 7 f32 weight w1, 8 f32
 * weight w2, 9 f32 selection transition p, 10 u16 w, 11 u16 h.
 *
 *     output = blended + a(c) x (key - blended)
 *
 * with c the content (texture in units of noise) and the key's share a(c) a
 * curve through the three weights:
 *     c <= t0:        a = w2 + (w0 - w2) c / t0      (flat: w2 at c = 0)
 *     t0 < c < t1:    a = w0 + (w1 - w0) s^p,  s = (c - t0) / (t1 - t0)
 *     c >= t1:        a = w1                          (strong texture)
 * clamped to [0, 1]. p > 1 keeps the share low until the texture is clear,
 * p < 1 raises it early. Merging can only soften detail that alignment and
 * ghost detection let through; restoring it costs some of the noise gain
 * there, which is why flat areas (w2) keep the merged value.
 * Each thread writes 8 x 8 samples: the thread space is
 * ((W + 7) / 8) x ((H + 7) / 8). */
#include <math.h>

#include "gk/gk_kernel_abi.h"

#define SAMPLES_PER_THREAD 8u

static inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

static inline float key_share(float c, float t0, float t1, float w0, float w1, float w2, float p)
{
    float a;
    if (!(c > t0))
        a = t0 > 0.0f ? w2 + (w0 - w2) * ((c > 0.0f ? c : 0.0f) / t0) : w0;
    else if (c < t1) {
        const float s = (c - t0) / (t1 - t0);
        a = w0 + (w1 - w0) * (p == 1.0f ? s : powf(s, p));
    } else
        a = w1;
    return a < 0.0f ? 0.0f : (a > 1.0f ? 1.0f : a);
}

static inline int16_t to_sample(float v)
{
    v = floorf(v + 0.5f);
    return (int16_t)(v < -32768.0f ? -32768.0f : (v > 32767.0f ? 32767.0f : v));
}

GK_KERNEL(restore_output, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SCALAR(float),
          GK_ARG_SCALAR(float), GK_ARG_SCALAR(float), GK_ARG_SCALAR(float), GK_ARG_SCALAR(float),
          GK_ARG_SCALAR(float), GK_ARG_SCALAR(uint16_t), GK_ARG_SCALAR(uint16_t))
static void restore_output(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* blended = gk_arg_surface(launch, 0);
    const GkSurface* key = gk_arg_surface(launch, 1);
    const GkSurface* content = gk_arg_surface(launch, 2);
    const GkSurface* out = gk_arg_surface(launch, 3);
    const float t0 = gk_arg_f32(launch, 4), t1 = gk_arg_f32(launch, 5);
    const float w0 = gk_arg_f32(launch, 6), w1 = gk_arg_f32(launch, 7), w2 = gk_arg_f32(launch, 8);
    const float p = gk_arg_f32(launch, 9);
    if (!blended->base || !key->base || !content->base || !out->base) return;
    uint32_t W = min_u32(min_u32(gk_arg_u16(launch, 10), blended->width), min_u32(key->width, content->width));
    uint32_t H = min_u32(min_u32(gk_arg_u16(launch, 11), blended->height), min_u32(key->height, content->height));
    W = min_u32(W, out->width);
    H = min_u32(H, out->height);
    const uint32_t y0 = run->y * SAMPLES_PER_THREAD, x0 = run->x0 * SAMPLES_PER_THREAD;
    if (y0 >= H || x0 >= W) return;
    const uint32_t y1 = min_u32(y0 + SAMPLES_PER_THREAD, H), x1 = min_u32(run->x1 * SAMPLES_PER_THREAD, W);
    for (uint32_t y = y0; y < y1; ++y) {
        const int16_t* b = gk_row_i16(blended, y);
        const int16_t* k = gk_row_i16(key, y);
        const float* c = gk_row_f32(content, y);
        int16_t* o = gk_row_i16(out, y);
        for (uint32_t x = x0; x < x1; ++x) {
            const float a = key_share(c[x], t0, t1, w0, w1, w2, p);
            o[x] = to_sample((float)b[x] + a * (float)(k[x] - b[x]));
        }
    }
}
