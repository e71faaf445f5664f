/* offset_clamp as the library had it before fractional blocks were
 * resampled by detail transfer: where each Bayer phase of the block's source
 * fits a line in the luminance, from every sample through the lines, else from
 * the samples of the same phase. For the photograph benchmark's comparison. */
#include "same_phase_resampling.h"

static const float kCubicF[8][4] = CUBIC_FRACTIONS;

/* Fractional blocks from every sample. Each phase p of the block's source
 * is fitted as s = a_p Y + b_p by least squares over the block's own 8 x 8
 * source samples (those of the whole-quad part of the vector), Y the
 * (1 2 1) x (1 2 1) / 16 luminance, which cancels the mosaic. Mapped through
 * its own phase's line, every sample becomes z = (s - b_p) / a_p, and a sample
 * of phase t is a_t Z + b_t with Z the Catmull-Rom cubic of z over all samples
 * at the fraction of a sample (float arithmetic, rounded to nearest, limited
 * to 16 bits). Only where every phase's line explains at least MIN_FIT of its
 * variance (texture, or an edge between two colours) and the gains stay within
 * a factor of MAX_GAIN_RATIO; elsewhere (flat or noisy blocks, three colours)
 * the block takes the same-phase cubic. Where s - Y itself is within
 * 1 - MIN_FIT of each phase's variance (the phases alike), z is s as it
 * stands: a line fitted there would add the fit's own error. The window
 * (SPAN rows of LANES samples from 2 before the whole-quad source) is read
 * less its centre sample, so that the sums of squares keep their precision. */
#define MIN_FIT 0.8f        /* smallest share of a phase's variance its fit must explain */
#define MAX_GAIN_RATIO 4.0f /* largest ratio between two phases' gains a_p */
#define INNER 8             /* rows (columns) of the fit: the block's own source samples */
#define FIRST 2             /* the fit's first window row (column) */
#define LANES 16            /* a window row read for whole vectors (the caller checks it lies in the frame) */


/* Four floats (four int32) in one vector: one lane per Bayer phase. */
typedef float v4f __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));

/* Per phase p = 2 q + (lane parity), the lanes of v[q] (v8f v[2], one per row
 * parity) of that parity summed, as ((l0 + l2) + (l4 + l6)) and ((l1 + l3) +
 * (l5 + l7)): pairs two lanes apart, then the halves. */
#define phase_sums(v)                                                                            \
    ({                                                                                           \
        const v8f t0_ = (v)[0] + __builtin_shufflevector((v)[0], (v)[0], 2, 3, 0, 1, 6, 7, 4, 5); \
        const v8f t1_ = (v)[1] + __builtin_shufflevector((v)[1], (v)[1], 2, 3, 0, 1, 6, 7, 4, 5); \
        __builtin_shufflevector(t0_, t1_, 0, 1, 8, 9) + __builtin_shufflevector(t0_, t1_, 4, 5, 12, 13); \
    })

/* Returns 0, writing nothing, where the fits do not hold. */
static int resample_block_full(const GkSurface* frame, const GkSurface* out, uint32_t bx, uint32_t by, int32_t vx,
                               int32_t vy, uint32_t W, uint32_t H)
{
    (void)H;
    const int32_t offX = 2 * (vx >> MV_SHIFT), offY = 2 * (vy >> MV_SHIFT);
    if ((int32_t)bx + offX - 2 + LANES > (int32_t)W) return 0;
    const int32_t dX = (vx >> 2) - offX, dY = (vy >> 2) - offY; /* 0 or 1: the extra whole sample */
    const int32_t wx0 = (int32_t)bx + offX - 2, wy0 = (int32_t)by + offY - 2;
    const float centre = (float)gk_row_i16(frame, (uint32_t)(wy0 + SPAN / 2))[wx0 + SPAN / 2];
    const v8f c8 = splat8(centre);
    float w[SPAN][LANES];
    /* A plain loop: the vectoriser widens a whole row in one go, where a
     * conversion of 8 x 16 bits to 8 floats is split in halves. */
    /* Rows 1 .. SPAN - 2: the fit reads rows FIRST - 1 .. FIRST + INNER and
     * the cubic rows dY + 1 .. dY + BLOCK + 3, so the first and last are
     * never read. */
    for (int32_t r = 1; r < SPAN - 1; ++r) {
        const int16_t* m = gk_row_i16(frame, (uint32_t)(wy0 + r)) + wx0;
        for (int i = 0; i < LANES; ++i) w[r][i] = (float)m[i] - centre;
    }
    /* Per row parity, the sums of Y, s, Y Y, s Y and s s over the fit's rows,
     * lane i for window column FIRST + i; window (0, 0) lies at an even row
     * and column, so sample (i, r) is of phase (r & 1) * 2 + (i & 1). */
    v8f sy[2] = {0}, ss[2] = {0}, syy[2] = {0}, ssy[2] = {0}, sss[2] = {0};
    /* Y as (1 2 1) across each row, then down: its sums are of whole numbers
     * below 2^20, exact in any order, and each row is summed across once.
     * (Read from w at each offset: no vector stored and read back shifted.) */
    v8f across[INNER + 2];
    for (int32_t k = 0; k < INNER + 2; ++k) {
        const float* m = w[FIRST - 1 + k];
        across[k] = load8(&m[FIRST - 1]) + 2.0f * load8(&m[FIRST]) + load8(&m[FIRST + 1]);
    }
    for (int32_t r = FIRST; r < FIRST + INNER; ++r) {
        const v8f* a = across + (r - FIRST);
        const v8f y = (a[0] + 2.0f * a[1] + a[2]) * (1.0f / 16.0f);
        const v8f v = load8(&w[r][FIRST]);
        const int q = r & 1;
        sy[q] += y;
        ss[q] += v;
        syy[q] += y * y;
        ssy[q] += v * y;
        sss[q] += v * v;
    }
    /* Lane i is of column parity (FIRST + i) & 1: with FIRST even, even lanes are even columns. */
    const v4f tY = phase_sums(sy), tS = phase_sums(ss), tYY = phase_sums(syy), tSY = phase_sums(ssy),
              tSS = phase_sums(sss);
    /* The four phases' fits side by side. */
    const float inv = 1.0f / (float)(INNER * INNER / 4);
    const v4f my = tY * inv, ms = tS * inv;
    const v4f vyy = tYY * inv - my * my, vss = tSS * inv - ms * ms, vsy = tSY * inv - ms * my;
    const v4f zero = {0.0f, 0.0f, 0.0f, 0.0f};
    const v4i fits = (vyy > zero) & (vss > zero) & (vsy > zero) & ~(vsy * vsy < MIN_FIT * vyy * vss);
    if (!(fits[0] & fits[1] & fits[2] & fits[3])) return 0;
    /* The mean of (s - Y)^2. */
    const v4i alikes = (tSS - 2.0f * tSY + tYY) * inv <= (1.0f - MIN_FIT) * vss;
    int alike = (alikes[0] & alikes[1] & alikes[2] & alikes[3]) != 0;
    const v4f av = vsy / vyy, bv = ms - av * my;
    float a[4], b[4];
    memcpy(a, &av, sizeof a);
    memcpy(b, &bv, sizeof b);
    float aMin = a[0], aMax = a[0];
    for (int p = 1; p < 4; ++p) {
        aMin = a[p] < aMin ? a[p] : aMin;
        aMax = a[p] > aMax ? a[p] : aMax;
    }
    if (aMax > MAX_GAIN_RATIO * aMin) return 0;
    if (alike)
        for (int p = 0; p < 4; ++p) {
            a[p] = 1.0f;
            b[p] = 0.0f;
        }
    /* Per row parity, each column's inverse gain and offset from lane 0 on an
     * even (e) or odd (o) column, and gain and offset. */
    v8f ige[2], igo[2], ioe[2], ioo[2], og[2], oo[2];
    for (int q = 0; q < 2; ++q) {
        const float a0 = a[2 * q], a1 = a[2 * q + 1], g0 = 1.0f / a0, g1 = 1.0f / a1, b0 = b[2 * q], b1 = b[2 * q + 1];
        ige[q] = (v8f){g0, g1, g0, g1, g0, g1, g0, g1};
        igo[q] = (v8f){g1, g0, g1, g0, g1, g0, g1, g0};
        ioe[q] = (v8f){b0, b1, b0, b1, b0, b1, b0, b1};
        ioo[q] = (v8f){b1, b0, b1, b0, b1, b0, b1, b0};
        og[q] = (v8f){a0, a1, a0, a1, a0, a1, a0, a1};
        oo[q] = ioe[q] + c8;
    }
    const float* ux = kCubicF[2 * (vx & 3)];
    const float* uy = kCubicF[2 * (vy & 3)];
    /* Output column i reads window columns i + dX + 1 + k, k = 0 .. 3. */
    const int32_t z0 = dX + 1;
    /* Output row j reads rows j + dY + 1 + k, k = 0 .. 3: only those are
     * weighted across. */
    v8f h[SPAN];
    const v8f* ga = z0 & 1 ? igo : ige;
    const v8f* gb = z0 & 1 ? ige : igo;
    const v8f* oa = z0 & 1 ? ioo : ioe;
    const v8f* ob = z0 & 1 ? ioe : ioo;
    for (int32_t r = dY + 1; r < dY + 1 + (int32_t)BLOCK + 3; ++r) {
        const int q = r & 1;
        h[r] = ux[0] * ((load8(&w[r][z0]) - oa[q]) * ga[q]) + ux[1] * ((load8(&w[r][z0 + 1]) - ob[q]) * gb[q]) +
               ux[2] * ((load8(&w[r][z0 + 2]) - oa[q]) * ga[q]) + ux[3] * ((load8(&w[r][z0 + 3]) - ob[q]) * gb[q]);
    }
    const v8f lo = splat8(-32768.0f), hi = splat8(32767.0f), half = splat8(32768.5f);
    for (uint32_t j = 0; j < BLOCK; ++j) {
        const v8f* hr = h + j + (uint32_t)dY + 1;
        v8f t = og[j & 1] * (uy[0] * hr[0] + uy[1] * hr[1] + uy[2] * hr[2] + uy[3] * hr[3]) + oo[j & 1];
        /* Limited, then rounded to nearest: t + 32768.5 is positive. */
        t = select8(t < lo, lo, t);
        t = select8(t > hi, hi, t);
        const v8s o = __builtin_convertvector(__builtin_convertvector(t + half, v8i) - 32768, v8s);
        memcpy(gk_row_i16(out, by + j) + bx, &o, sizeof o);
    }
    return 1;
}

/* Blocks one at a time: the fit is the block's own. */
static int line_fit(const GkSurface* frame, const GkSurface* out, uint32_t bx, uint32_t by, int nx, int ny,
                    int32_t vx, int32_t vy, uint32_t W, uint32_t H)
{
    return nx == 1 && ny == 1 && resample_block_full(frame, out, bx, by, vx, vy, W, H);
}

GK_KERNEL(offset_clamp_line_fit, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SCALAR(uint16_t),
          GK_ARG_SCALAR(uint16_t))
static void offset_clamp_line_fit(const GkLaunch* launch, const GkThreadRun* run)
{
    resample_blocks(launch, run, line_fit);
}
