/* llf_gtmGainmap: the global tone curve on the collapsed log luminance, the
 * gain map, and the output frame.
 *
 * Arguments: 0 collapsed level 1 with 1, 2 its startX, startY (unused: level 0
 * alone carries the result), 3 collapsed level 0 (16-bit codes), 4 i32
 * startX, 5 i32 startY of its output layout, 6 input frame (16-bit, read as
 * signed), 7 white-balance matrix (float 64 x 64), 8 lumaBuffer (16-bit),
 * 9 i32 startX, 10 i32 startY of its layout, 11 output frame (16-bit,
 * written), 12 gain map (float, written), 13 to 19 f32 c3, c4, c6, c8, c10,
 * c11, c12, 20 f32 gtmScale, 21 f32 mGtmManualStr, 22 to 24 level 0 and its
 * start again (unused).
 *
 * At frame position (x, y), with g the white-balance gain there:
 *   A = (code / 32767 - 1) * 15.9424           the filtered log luminance
 *   w = the tone weight of A (below)            S = (1 - gtmScale) * w + gtmScale
 *   Y = luma / 32767, raised to eps             gain = (1 / Y) * exp(S * str * (A - c4) + c4)
 *   out = floor(round(in * g) limited to 16 bits * gain * (1 / g)), limited to 16 bits.
 * Weight: 1 below c3; 1 - (A - c3) * c10 below c6; 0 below c8; (A - c8) * c11
 * below c4; 1 - (A - c4) * c12 above; limited to 0 .. 1, and a ramp of
 * infinite slope (zero width) is a step: a rise of 0 at its start, not NaN.
 * Every operation as the host reference does it, with one guard: in * g is
 * limited to +-2^26 (NaN to the upper limit) before it is rounded, so that no
 * gain overflows the integer conversion (gains the pipeline accepts stay far
 * below that). The loop has no branches, so that it vectorises; 1 / g is
 * taken once per row and phase.
 *
 * Thread space ((W + 7) / 8) x ((H + 7) / 8): 8 x 8 blocks of the frame. */
#include <math.h>

#include "gk/gk_kernel_abi.h"
#include "gk/gk_portable_math.h"
#include "sample_range.h"

#define BLOCK 8
#define SAMPLE_LIMIT 67108864.0f /* 2^26 */
#define CHUNK 4096 /* columns of one pass */

static inline int32_t clamp_i32(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
static inline int32_t min_i32(int32_t a, int32_t b) { return a < b ? a : b; }

/* floor(v) limited to 16 bits, NaN to 0, without branches or a floorf call:
 * limiting first to the integer bounds gives the same, and truncation then
 * steps down where it rounded up. */
static inline int16_t floor_saturate16(float v)
{
    float c = gk_pick_f(v <= -32768.0f, -32768.0f, v);
    c = gk_pick_f(v >= 32767.0f, 32767.0f, c);
    c = gk_pick_f(v != v, 0.0f, c);
    const int32_t t = (int32_t)c;
    return (int16_t)(t - (int32_t)((float)t > c));
}

/* v limited to +-SAMPLE_LIMIT, NaN to the upper limit. */
static inline float limited(float v)
{
    v = gk_pick_f(v < SAMPLE_LIMIT, v, SAMPLE_LIMIT);
    return gk_pick_f(v > -SAMPLE_LIMIT, v, -SAMPLE_LIMIT);
}

/* roundf of a value within +-2^26, half away from zero: the truncation is
 * exact, so the fraction decides. */
static inline int32_t round_limited(float v)
{
    const int32_t t = (int32_t)v;
    const float f = v - (float)t;
    return t + (int32_t)(f >= 0.5f) - (int32_t)(f <= -0.5f);
}

static inline float ramp(float t, float slope) { return gk_pick_f(t > 0.0f, t * slope, 0.0f); }

/* The tone weight of A, every piece computed and the one that holds picked. */
static inline float tone_weight(float A, float c3, float c4, float c6, float c8, float c10, float c11, float c12)
{
    float w = gk_pick_f(A < c4, ramp(A - c8, c11), 1.0f - ramp(A - c4, c12));
    w = gk_pick_f(A < c8, 0.0f, w);
    w = gk_pick_f(A < c6, 1.0f - ramp(A - c3, c10), w);
    w = gk_pick_f(A < c3, 1.0f, w);
    w = gk_pick_f(w < 0.0f, 0.0f, gk_pick_f(w > 1.0f, 1.0f, w));
    return w;
}

GK_KERNEL(llf_gtmGainmap, GK_ARG_SURFACE, GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SURFACE,
          GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE,
          GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SCALAR(float),
          GK_ARG_SCALAR(float), GK_ARG_SCALAR(float), GK_ARG_SCALAR(float), GK_ARG_SCALAR(float),
          GK_ARG_SCALAR(float), GK_ARG_SCALAR(float), GK_ARG_SCALAR(float), GK_ARG_SCALAR(float), GK_ARG_SURFACE,
          GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t))
static void llf_gtmGainmap(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* level0 = gk_arg_surface(launch, 3);
    const int32_t lsx = gk_arg_i32(launch, 4), lsy = gk_arg_i32(launch, 5);
    const GkSurface* in = gk_arg_surface(launch, 6);
    const GkSurface* wb = gk_arg_surface(launch, 7);
    const GkSurface* luma = gk_arg_surface(launch, 8);
    const int32_t ysx = gk_arg_i32(launch, 9), ysy = gk_arg_i32(launch, 10);
    const GkSurface* out = gk_arg_surface(launch, 11);
    const GkSurface* gainMap = gk_arg_surface(launch, 12);
    const float c3 = gk_arg_f32(launch, 13), c4 = gk_arg_f32(launch, 14), c6 = gk_arg_f32(launch, 15);
    const float c8 = gk_arg_f32(launch, 16), c10 = gk_arg_f32(launch, 17), c11 = gk_arg_f32(launch, 18);
    const float c12 = gk_arg_f32(launch, 19), scale = gk_arg_f32(launch, 20), strength = gk_arg_f32(launch, 21);
    if (!level0->base || !in->base || !wb->base || !luma->base || !out->base || !gainMap->base || wb->width < 2 ||
        wb->height < 2 || gainMap->elementSize != 4)
        return;
    const float kCode = 1.0f / STRELL_FULL_SCALE_F;
    const float kLogRange = (float)15.9424;
    const float eps = 1.19209e-7f;
    const int32_t W = min_i32(min_i32((int32_t)in->width, (int32_t)out->width), (int32_t)gainMap->width);
    const int32_t H = min_i32(min_i32((int32_t)in->height, (int32_t)out->height), (int32_t)gainMap->height);
    const int32_t lw = (int32_t)level0->width, lh = (int32_t)level0->height;
    const int32_t yw = (int32_t)luma->width, yh = (int32_t)luma->height;
    if (lw == 0 || lh == 0 || yw == 0 || yh == 0) return;

    const int32_t ya = (int32_t)run->y * BLOCK, yb = min_i32(ya + BLOCK, H);
    const int32_t xa = (int32_t)run->x0 * BLOCK, xb = min_i32((int32_t)run->x1 * BLOCK, W);
    if (ya >= yb || xa >= xb) return;
    /* Scratch: the codes and lumas of up to CHUNK columns of a row. */
    int16_t* codes = (int16_t*)run->scratch;
    int16_t* lumas = codes + CHUNK;
    for (int32_t y = ya; y < yb; ++y) {
        const int16_t* code = gk_row_i16(level0, (uint32_t)clamp_i32(y - lsy, 0, lh - 1));
        const int16_t* lum = gk_row_i16(luma, (uint32_t)clamp_i32(y - ysy, 0, yh - 1));
        const int16_t* src = gk_row_i16(in, (uint32_t)y);
        const float* g = gk_row_f32(wb, (uint32_t)(y & 1));
        const float inv[2] = {1.0f / g[0], 1.0f / g[1]};
        int16_t* dst = gk_row_i16(out, (uint32_t)y);
        float* gainRow = gk_row_f32(gainMap, (uint32_t)y);
        for (int32_t xc = xa; xc < xb; xc += CHUNK) {
            const int32_t xd = min_i32(xc + CHUNK, xb), n = xd - xc;
            /* The chunk's codes and lumas, read clamped to their layouts. */
            if (xc - lsx >= 0 && xd - lsx <= lw)
                memcpy(codes, code + (xc - lsx), (size_t)n * sizeof(int16_t));
            else
                for (int32_t x = xc; x < xd; ++x) codes[x - xc] = code[clamp_i32(x - lsx, 0, lw - 1)];
            if (xc - ysx >= 0 && xd - ysx <= yw)
                memcpy(lumas, lum + (xc - ysx), (size_t)n * sizeof(int16_t));
            else
                for (int32_t x = xc; x < xd; ++x) lumas[x - xc] = lum[clamp_i32(x - ysx, 0, yw - 1)];
            for (int32_t i = 0; i < n; ++i) {
                const float A = ((float)codes[i] * kCode - 1.0f) * kLogRange;
                const float w = tone_weight(A, c3, c4, c6, c8, c10, c11, c12);
                const float S = (1.0f - scale) * w + scale;
                const float e = gk_expf(S * strength * (A - c4) + c4);
                float Y = (float)lumas[i] * kCode;
                Y = gk_pick_f(Y <= eps, eps, Y);
                gainRow[xc + i] = (1.0f / Y) * e;
            }
            for (int32_t x = xc; x < xd; ++x) {
                const float gx = g[x & 1];
                const int32_t wbv = clamp_i32(round_limited(limited((float)src[x] * gx)), -32768, 32767);
                dst[x] = floor_saturate16((float)wbv * gainRow[x] * inv[x & 1]);
            }
        }
    }
}
