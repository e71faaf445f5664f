/* bilateral_filter: noise normalisation of the tone-mapped Bayer frame.
 *
 * Arguments: 0 input (16-bit, W x H), 1 blend map (float, W x H), 2
 * invNoiseSigmaMap (float, W x H), 3 tone-map gain (float, W x H), 4 content
 * map (float, W x H), 5 gain pattern (float, 8 x 8, the white-balance gain of
 * each Bayer phase; not read, see below), 6 output (out, 16-bit, W x H), then ten f32 parameters:
 * 7 inverse spatial sigma (1 / pixels), 8 inverse range sigma (in units of the
 * input's noise), 9 range scale, 10 strength limit, 11 texture threshold t0,
 * 12 texture threshold t1, 13..15 texture weights w0, w1, w2, 16 selection
 * transition p; then 17 f32 blend floor (0.01), 18 f32 inverse range sigma
 * ceiling (100000), 19 u16 w, 20 u16 h.
 *
 * Merging leaves the noise uneven: a sample merged from the whole burst has
 * the noise of the burst average, one kept from the key frame alone (a moving
 * object) the key's full noise. The filter brings the second down to the
 * first:
 * - noise at the sample: sigma = range scale x tone-map gain / invNoiseSigma,
 *   the key frame's raw noise carried through tone mapping, i.e. the noise of
 *   a sample the merge did not reduce; the white-balance gains do not enter,
 *   since the tone-mapped frame is back in the scale before white balance;
 * - filtered value f: a bilateral over the 5 x 5 samples of the same Bayer
 *   phase (offsets -4 .. 4 in steps of 2), spatial weight
 *   exp(-(dx^2 + dy^2) s^2 / 2) with s the inverse spatial sigma, range
 *   weight (1 - t / 4)^4 for t = (d r / sigma)^2 / 2 below 4, else 0 (a
 *   compact stand-in for exp(-t)), r the inverse range sigma and d the
 *   difference to the mean of the 3 x 3 same-phase samples around the centre
 *   (a reference with a third of the noise, so that on flat areas the weights
 *   do not favour values near the noisy centre and the filter averages nearly
 *   as a box, while edges well above the noise still stop it); r / sigma is
 *   capped at the ceiling (100000), so a noise-free or gain-less sample is
 *   left as it is;
 * - share of f: m0 such that v + m0 (f - v) keeps a variance of b sigma^2,
 *   with b the blend map (fraction of the burst merged, floored at 0.01), the
 *   variance estimated from f's weights - so a sample merged from the whole
 *   burst (b = 1) is untouched and one kept from the key alone is brought to
 *   about the merged level; m = min(m0, strength limit) x (1 - a(c)), a(c)
 *   the texture curve of restore_output over the content map with t0, t1, w0,
 *   w1, w2, p: texture keeps more of its own value;
 * - output = round(input + m (f - input)).
 * Borders mirror about the edge sample, which keeps the phase.
 * Each thread writes 8 x 8 samples: the thread space is
 * ((W + 7) / 8) x ((H + 7) / 8). */
#include <math.h>
#include <string.h>

#include "gk/gk_kernel_abi.h"
#include "gk/gk_portable_math.h"

#define SAMPLES_PER_THREAD 8u
#define TAPS 5
#define REACH 4 /* samples from the centre to the outermost tap */
#define CHUNK 1024u

static inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }
static inline int32_t mirror(int32_t v, int32_t n)
{
    if (v < 0) v = -v;
    if (v >= n) v = 2 * (n - 1) - v;
    if (v < 0) v = 0; /* frames narrower than the filter */
    if (v >= n) v = n - 1;
    return v;
}

#include "texture_curve.h"

/* c ? a : b on the values' bits: unlike a float select, it vectorises with
 * trapping math. */
static inline float pick(int c, float a, float b)
{
    uint32_t ua, ub;
    memcpy(&ua, &a, sizeof ua);
    memcpy(&ub, &b, sizeof ub);
    const uint32_t mask = 0u - (uint32_t)(c != 0);
    const uint32_t u = (ua & mask) | (ub & ~mask);
    float v;
    memcpy(&v, &u, sizeof v);
    return v;
}

/* Rounds a value between two 16-bit samples to the nearest sample: the
 * offset makes it positive, where truncation is floor (a form that
 * vectorises, unlike floorf to an integer). */
static inline int16_t to_sample(float v) { return (int16_t)((int32_t)(v + 32768.5f) - 32768); }

/* The five taps of one source row s (columns k, k + 2, .., k + 8 for sample
 * k) added to each sample's sums, the centre tap left out where centreRow:
 * range weight (1 - t / 4)^4 for t = (d r)^2 / 2 below 4 (d the difference
 * to the reference), times the spatial weight sp. */
static inline void taps_row(const float* restrict s, const float* restrict ref, const float* restrict invNoise,
                            const float* sp, int centreRow, float* restrict num, float* restrict den,
                            float* restrict den2, uint32_t n)
{
    for (uint32_t k = 0; k < n; ++k) {
        float nm = num[k], dn = den[k], dn2 = den2[k];
#pragma GCC unroll 5
        for (int i = 0; i < TAPS; ++i) {
            if (centreRow && i == TAPS / 2) continue;
            const float sv = s[k + 2 * (uint32_t)i];
            const float d = (sv - ref[k]) * invNoise[k];
            float q = 1.0f - 0.125f * (d * d); /* 1 - t / 4, t = d^2 / 2 */
            q = max0(q);
            q = q * q;
            const float wgt = sp[i] * (q * q);
            nm += wgt * sv;
            dn += wgt;
            dn2 += wgt * wgt;
        }
        num[k] = nm;
        den[k] = dn;
        den2[k] = dn2;
    }
}

GK_KERNEL(bilateral_filter, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE,
          GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SCALAR(float), GK_ARG_SCALAR(float), GK_ARG_SCALAR(float),
          GK_ARG_SCALAR(float), GK_ARG_SCALAR(float), GK_ARG_SCALAR(float), GK_ARG_SCALAR(float),
          GK_ARG_SCALAR(float), GK_ARG_SCALAR(float), GK_ARG_SCALAR(float), GK_ARG_SCALAR(float),
          GK_ARG_SCALAR(float), GK_ARG_SCALAR(uint16_t), GK_ARG_SCALAR(uint16_t))
static void bilateral_filter(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* in = gk_arg_surface(launch, 0);
    const GkSurface* blend = gk_arg_surface(launch, 1);
    const GkSurface* inv = gk_arg_surface(launch, 2);
    const GkSurface* tone = gk_arg_surface(launch, 3);
    const GkSurface* content = gk_arg_surface(launch, 4);
    const GkSurface* out = gk_arg_surface(launch, 6);
    const float invSigmaS = gk_arg_f32(launch, 7), invSigmaR = gk_arg_f32(launch, 8);
    const float rangeScale = gk_arg_f32(launch, 9), strengthLimit = gk_arg_f32(launch, 10);
    const float t0 = gk_arg_f32(launch, 11), t1 = gk_arg_f32(launch, 12);
    const float w0 = gk_arg_f32(launch, 13), w1 = gk_arg_f32(launch, 14), w2 = gk_arg_f32(launch, 15);
    const float p = gk_arg_f32(launch, 16);
    const float blendFloor = gk_arg_f32(launch, 17), invRangeCeiling = gk_arg_f32(launch, 18);
    if (!in->base || !blend->base || !inv->base || !tone->base || !content->base || !out->base) return;
    uint32_t W = min_u32(min_u32(gk_arg_u16(launch, 19), in->width), min_u32(out->width, blend->width));
    uint32_t H = min_u32(min_u32(gk_arg_u16(launch, 20), in->height), min_u32(out->height, blend->height));
    W = min_u32(W, min_u32(min_u32(inv->width, tone->width), content->width));
    H = min_u32(H, min_u32(min_u32(inv->height, tone->height), content->height));
    const uint32_t y0 = run->y * SAMPLES_PER_THREAD, x0 = run->x0 * SAMPLES_PER_THREAD;
    if (y0 >= H || x0 >= W) return;
    const uint32_t y1 = min_u32(y0 + SAMPLES_PER_THREAD, H), x1 = min_u32(run->x1 * SAMPLES_PER_THREAD, W);

    float spatial[TAPS][TAPS];
    for (int j = 0; j < TAPS; ++j)
        for (int i = 0; i < TAPS; ++i) {
            const float dx = (float)(2 * i - REACH), dy = (float)(2 * j - REACH);
            spatial[j][i] = gk_expf(-0.5f * (dx * dx + dy * dy) * (invSigmaS * invSigmaS));
        }
    const float floorB = blendFloor > 0.0f ? blendFloor : 0.0f;
    const TextureCurve curve = texture_curve(t0, t1, w0, w1, w2, p);

    /* Scratch per chunk of columns: the source rows y0 - REACH .. y1 - 1 +
     * REACH as floats, padded by REACH on each side (converted once for the
     * thread's rows, each output row reads five of them), and the per-column
     * inverse noise, reference and sums. */
    float* scratch = (float*)run->scratch;
    const size_t stride = CHUNK + 2 * REACH;
    float* rows = scratch;
    float* invNoise = rows + (SAMPLES_PER_THREAD + 2 * REACH) * stride;
    float* ref = invNoise + CHUNK;
    float* num = ref + CHUNK;
    float* den = num + CHUNK;
    float* den2 = den + CHUNK;
    float* coefA = den2 + CHUNK;
    float* coefB = coefA + CHUNK;
    float* root = coefB + CHUNK;
    float* keep = root + CHUNK;

    for (uint32_t c0 = x0; c0 < x1; c0 += CHUNK) {
        const uint32_t n = min_u32(CHUNK, x1 - c0);
        /* Columns c0 - REACH + k: read directly inside the frame, mirrored
         * only in the few outside it. */
        const uint32_t span = n + 2 * REACH;
        const uint32_t kIn0 = c0 >= REACH ? 0 : REACH - c0;
        const uint32_t kIn1 = c0 + n + REACH <= W ? span : W + REACH - c0;
        for (uint32_t t = 0; t < y1 - y0 + 2 * REACH; ++t) {
            const int16_t* srcRow = gk_row_i16(in, (uint32_t)mirror((int32_t)(y0 + t) - REACH, (int32_t)H));
            float* dst = rows + t * stride;
            for (uint32_t k = 0; k < kIn0; ++k) dst[k] = (float)srcRow[mirror((int32_t)(c0 + k) - REACH, (int32_t)W)];
            if (kIn1 > kIn0) {
                const int16_t* row = srcRow + (c0 + kIn0 - REACH);
                float* d = dst + kIn0;
                for (uint32_t k = 0; k < kIn1 - kIn0; ++k) d[k] = (float)row[k];
            }
            for (uint32_t k = kIn1 > kIn0 ? kIn1 : kIn0; k < span; ++k)
                dst[k] = (float)srcRow[mirror((int32_t)(c0 + k) - REACH, (int32_t)W)];
        }
        for (uint32_t y = y0; y < y1; ++y) {
            /* The five same-phase source rows y - REACH .. y + REACH. */
            const float* src[TAPS];
            for (int j = 0; j < TAPS; ++j) src[j] = rows + (y - y0 + 2 * (uint32_t)j) * stride;
            const float* bRow = gk_row_f32(blend, y);
            const float* iRow = gk_row_f32(inv, y);
            const float* gRow = gk_row_f32(tone, y);
            const float* cRow = gk_row_f32(content, y);
            const int16_t* centre = gk_row_i16(in, y);
            int16_t* o = gk_row_i16(out, y);
            for (uint32_t k = 0; k < n; ++k) {
                const uint32_t x = c0 + k;
                const float sigma = rangeScale * gRow[x];
                const float q = invSigmaR * iRow[x] / sigma; /* computed always: a select vectorises */
                float r = pick(sigma > 0.0f, q, invRangeCeiling);
                r = pick(r < invRangeCeiling, r, invRangeCeiling); /* also NaN */
                invNoise[k] = pick(r > 0.0f, r, 0.0f);
            }
            /* The 3 x 3 reference, and the sums started with the centre at
             * weight 1; then the taps row by row, each row a pass across the
             * samples (the sums take the taps in the same order, and short
             * passes keep their chains and registers small). */
            for (uint32_t k = 0; k < n; ++k) {
                float rf = 0.0f;
#pragma GCC unroll 3
                for (int j = 1; j < TAPS - 1; ++j)
#pragma GCC unroll 3
                    for (int i = 1; i < TAPS - 1; ++i) rf += src[j][k + 2 * i];
                ref[k] = rf * (1.0f / 9.0f);
                num[k] = src[TAPS / 2][k + REACH];
                den[k] = 1.0f;
                den2[k] = 1.0f;
            }
            for (int j = 0; j < TAPS; ++j) {
                if (j == TAPS / 2)
                    taps_row(src[j], ref, invNoise, spatial[j], 1, num, den, den2, n);
                else
                    taps_row(src[j], ref, invNoise, spatial[j], 0, num, den, den2, n);
            }
            /* The share of f in three passes, so that all but the square
             * root run across samples: the quadratic's terms, the root, then
             * the share and the output. */
            for (uint32_t k = 0; k < n; ++k) {
                float b = bRow[c0 + k];
                b = pick(b > floorB, pick(b < 1.0f, b, 1.0f), floorB); /* NaN takes the floor */
                /* Variance of v + m (f - v) over sigma^2, with f's weights
                 * taken as given: (1 - m)^2 + 2 m (1 - m) kappa + m^2 rho,
                 * kappa = 1 / sum w (the centre's share), rho = sum w^2 /
                 * (sum w)^2. m is its smallest root at b, or the m of least
                 * variance when b is out of reach (disc <= 0: a root of 0
                 * gives B / A). */
                const float kappa = 1.0f / den[k];
                const float rho = den2[k] * (kappa * kappa);
                const float A = 1.0f - 2.0f * kappa + rho, B = 1.0f - kappa;
                coefA[k] = A;
                coefB[k] = B;
                root[k] = max0(B * B - A * (1.0f - b)); /* |disc| < 4: exact */
            }
            for (uint32_t k = 0; k < n; ++k) root[k] = sqrtf(root[k]);
            if (curve.p == 1.0f)
                for (uint32_t k = 0; k < n; ++k) keep[k] = 1.0f - key_share_p(&curve, cRow[c0 + k], 1);
            else
                for (uint32_t k = 0; k < n; ++k) keep[k] = 1.0f - key_share_p(&curve, cRow[c0 + k], 0);
            for (uint32_t k = 0; k < n; ++k) {
                const float A = coefA[k];
                const float q = (coefB[k] - root[k]) / A; /* computed always: a select vectorises */
                float m = pick(A > 1.0e-6f, q, 0.0f);
                m = pick(m < strengthLimit, m, strengthLimit);
                m = pick(m > 0.0f, m, 0.0f);
                m *= keep[k];
                const float v = (float)centre[c0 + k];
                const float f = num[k] / den[k]; /* the centre tap alone weighs 1 */
                o[c0 + k] = to_sample(v + m * (f - v));
            }
        }
    }
}
