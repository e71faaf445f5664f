/* The texture curve, shared by restore_output and bilateral_filter: a share
 * in 0..1 from the content c (texture-to-noise), going linearly from w2 at
 * c = 0 to w0 at the texture threshold t0, then to w1 at t1 (the rise raised
 * to the power p unless linear), clamped to 0..1. */
#ifndef TEXTURE_CURVE_H
#define TEXTURE_CURVE_H

#include <math.h>

/* The texture curve, set up once per launch and evaluated without branches. */
typedef struct TextureCurve {
    float t0, invLow, invRise, w0, w1, w2, p;
} TextureCurve;

static inline TextureCurve texture_curve(float t0, float t1, float w0, float w1, float w2, float p)
{
    TextureCurve k;
    k.t0 = t0;
    k.invLow = t0 > 0.0f ? 1.0f / t0 : 0.0f; /* no low part: w0 from c = 0 */
    k.invRise = t1 > t0 ? 1.0f / (t1 - t0) : 1.0e30f; /* a step at t0 */
    k.w0 = w0;
    k.w1 = w1;
    k.w2 = t0 > 0.0f ? w2 : w0;
    k.p = p;
    return k;
}

/* max(v, 0) for finite v, exactly, in a form the compiler vectorises (a
 * float select does not vectorise without -fno-trapping-math). */
static inline float max0(float v) { return (v + fabsf(v)) * 0.5f; }
/* clamp(v, 0, 1) for finite v (within an ulp of 1 at the top). */
static inline float unit(float v) { return 1.0f - max0(1.0f - max0(v)); }

/* The curve without branches: the low part uses min(c, t0), the rise
 * clamp((c - t0) / (t1 - t0), 0, 1), which is 0 up to t0. */
static inline float key_share_p(const TextureCurve* k, float c, int linear)
{
    c = max0(c);
    const float low = k->t0 - max0(k->t0 - c);
    float s = unit((c - k->t0) * k->invRise);
    if (!linear) s = powf(s, k->p);
    return unit(k->w2 + (k->w0 - k->w2) * (low * k->invLow) + (k->w1 - k->w0) * s);
}

#endif
