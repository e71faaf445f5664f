/* restore_output: key-frame detail blended back into the merged frame where
 * the key frame is textured.
 *
 * Arguments: 0 blendOutput (16-bit, W x H), 1 key (16-bit, W x H), 2 content
 * map (float, W x H), 3 output (out, 16-bit, W x H), 4 f32 texture threshold
 * t0, 5 f32 texture threshold t1, 6 f32 weight w0, 7 f32 weight w1, 8 f32
 * weight w2, 9 f32 selection transition p, 10 u16 w, 11 u16 h.
 *
 *     output = blended + a(c) x l(z) x (key - blended)
 *
 * Detail lost by merging shows as a difference to the key that is coherent
 * over neighbouring samples of the same phase; a difference that is noise
 * alone is not. z = 9 mean^2 / spread over the 3 x 3 same-phase differences
 * (an F-like ratio: about 1 for noise, large for a coherent loss) gives the
 * evidence l(z) = clamp((z - 4) / 12, 0, 1), so the key's noise is not brought
 * back where merging kept the detail. c is the content (texture in units of
 * noise) and the key's share a(c) a curve through the three weights:
 *     c <= t0:        a = w2 + (w0 - w2) c / t0      (flat: w2 at c = 0)
 *     t0 < c < t1:    a = w0 + (w1 - w0) s^p,  s = (c - t0) / (t1 - t0)
 *     c >= t1:        a = w1                          (strong texture)
 * clamped to [0, 1]. p > 1 keeps the share low until the texture is clear,
 * p < 1 raises it early. Borders mirror about the edge sample (the phase is
 * kept).
 * Each thread writes 8 x 8 samples: the thread space is
 * ((W + 7) / 8) x ((H + 7) / 8). */
#include <math.h>

#include "gk/gk_kernel_abi.h"

#define SAMPLES_PER_THREAD 8u
#define CHUNK 1024u
#define LOSS_T0 4.0f /* evidence of lost detail: none below, full above LOSS_T1 */
#define LOSS_T1 16.0f

static inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

#include "texture_curve.h"



/* Index of tap i (0, 1, 2 for -2, 0, +2) around v in a line of n samples,
 * mirrored at the ends so that the phase is kept. */
static inline uint32_t same_phase(uint32_t v, int i, uint32_t n)
{
    int32_t s = (int32_t)v + 2 * (i - 1);
    if (s < 0) s = -s;
    if (s >= (int32_t)n) s = 2 * ((int32_t)n - 1) - s;
    if (s < 0 || s >= (int32_t)n) s = (int32_t)v;
    return (uint32_t)s;
}

/* Rounds a value between two 16-bit samples to the nearest sample: the
 * offset makes it positive, where truncation is floor (a form that
 * vectorises, unlike floorf to an integer). */
static inline int16_t to_sample(float v) { return (int16_t)((int32_t)(v + 32768.5f) - 32768); }

/* n samples of one row: diff holds the three same-phase rows of differences
 * (two samples beyond each end), b, k and c the row's blended, key and
 * content values. `linear` (p = 1) is a constant at each call, so that the
 * loop without powf vectorises. */
static inline void restore_chunk(float* const diff[3], const int16_t* restrict b, const int16_t* restrict k,
                                 const float* restrict c, const TextureCurve* curve, int linear, uint32_t n,
                                 int16_t* restrict o)
{
    const float* restrict d0 = diff[0];
    const float* restrict d1 = diff[1];
    const float* restrict d2 = diff[2];
    for (uint32_t i = 0; i < n; ++i) {
        const float s = d0[i] + d0[i + 2] + d0[i + 4] + d1[i] + d1[i + 2] + d1[i + 4] + d2[i] + d2[i + 2] + d2[i + 4];
        const float s2 = d0[i] * d0[i] + d0[i + 2] * d0[i + 2] + d0[i + 4] * d0[i + 4] + d1[i] * d1[i] +
                         d1[i + 2] * d1[i + 2] + d1[i + 4] * d1[i + 4] + d2[i] * d2[i] + d2[i + 2] * d2[i + 2] +
                         d2[i + 4] * d2[i + 4];
        const float mean = s * (1.0f / 9.0f);
        const float spread = s2 * (1.0f / 9.0f) - mean * mean;
        const float z = 9.0f * (mean * mean) / (1.0f + max0(spread - 1.0f));
        const float a = key_share_p(curve, c[i], linear) * unit((z - LOSS_T0) * (1.0f / (LOSS_T1 - LOSS_T0)));
        o[i] = to_sample((float)b[i] + a * (float)(k[i] - b[i]));
    }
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
    const TextureCurve curve = texture_curve(t0, t1, w0, w1, w2, p);
    float* scratch = (float*)run->scratch;
    float* diff[3];
    for (int j = 0; j < 3; ++j) diff[j] = scratch + (size_t)j * (CHUNK + 4);
    for (uint32_t y = y0; y < y1; ++y) {
        const int16_t* br[3];
        const int16_t* kr[3];
        for (int j = 0; j < 3; ++j) {
            const uint32_t sy = same_phase(y, j, H);
            br[j] = gk_row_i16(blended, sy);
            kr[j] = gk_row_i16(key, sy);
        }
        const float* c = gk_row_f32(content, y);
        int16_t* o = gk_row_i16(out, y);
        for (uint32_t c0 = x0; c0 < x1; c0 += CHUNK) {
            const uint32_t n = min_u32(CHUNK, x1 - c0);
            /* The differences to the key of the three same-phase rows, two
             * samples beyond the chunk on each side: columns 0 .. W - 1 read
             * directly, those beyond the ends mirrored. */
            const uint32_t kLo = c0 >= 2 ? 0u : 2u - c0;
            const uint32_t kHi = min_u32(n + 4, W + 2 - c0);
            for (int j = 0; j < 3; ++j) {
                for (uint32_t k = 0; k < kLo; ++k) {
                    const uint32_t sx = same_phase(c0 + k - 2 + 2, 0, W); /* column c0 + k - 2 */
                    diff[j][k] = (float)(kr[j][sx] - br[j][sx]);
                }
                const int32_t off = (int32_t)c0 - 2;
                float* dj = diff[j];
                for (int32_t k = (int32_t)kLo; k < (int32_t)kHi; ++k)
                    dj[k] = (float)(kr[j][off + k] - br[j][off + k]);
                for (uint32_t k = kHi > kLo ? kHi : kLo; k < n + 4; ++k) {
                    const uint32_t sx = same_phase(c0 + k - 2 + 2, 0, W);
                    diff[j][k] = (float)(kr[j][sx] - br[j][sx]);
                }
            }
            if (curve.p == 1.0f)
                restore_chunk(diff, br[1] + c0, kr[1] + c0, c + c0, &curve, 1, n, o + c0);
            else
                restore_chunk(diff, br[1] + c0, kr[1] + c0, c + c0, &curve, 0, n, o + c0);
        }
    }
}
