/* offset_clamp: the frame resampled by the motion vectors.
 *
 * Arguments: 0 frame (16-bit, W x H), 1 mv (16-bit, W x H / 2, per quad the
 * displacement in eighths of a quad as get_motion_vector_by_projection_matching
 * writes it), 2 currPixel (out, 16-bit, W x H), 3 u16 w, 4 u16 h.
 *
 * currPixel(x, y) = frame(x + 2 dx, y + 2 dy) with (dx, dy) the vector of the
 * quad of (x, y), in quads. A whole-quad displacement copies the sample of the
 * same Bayer phase. A fractional one interpolates between the 4 x 4 same-phase
 * samples around the source with the Catmull-Rom cubic (separable, integer
 * weights in 1/1024, each pass rounded to nearest, clamped to 16 bits); a
 * source beyond the frame is clamped to the nearest sample of the same phase.
 * Samples whose quad lies beyond mv (an odd last row or column) use the
 * nearest quad's vector. A block of 8 x 8 samples with one vector whose
 * source lies inside the frame is done in two passes (each source row once
 * across, then down), with the same arithmetic; if the vector is fractional
 * and the block's colours follow its luminance, the block is resampled from
 * every sample instead (see resample_block_full), which keeps sharp texture
 * that samples two apart miss.
 * Each thread writes 16 x 16 samples: the thread space is
 * ((W + 15) / 16) x ((H + 15) / 16). */
#include <emmintrin.h>

#include "gk/gk_kernel_abi.h"

#define SAMPLES_PER_THREAD 16u
#define MV_SHIFT 3 /* motion vectors in eighths of a quad */
#define MV_STEPS (1 << MV_SHIFT)
#define BLOCK 8u /* samples of one vector across and down */
#define SPAN 14  /* source rows (columns) of a block: 8 plus the cubic's reach of 2 before and 4 after */

/* Catmull-Rom weights of the same-phase samples at -1, 0, 1, 2 (steps of two
 * samples) for a fraction of a/8, in 1/1024 (each row sums to 1024). */
static const int32_t kCubic[8][4] = {{0, 1024, 0, 0},      {-49, 987, 93, -7},   {-72, 888, 232, -24},
                                     {-75, 745, 399, -45}, {-64, 576, 576, -64}, {-45, 399, 745, -75},
                                     {-24, 232, 888, -72}, {-7, 93, 987, -49}};

/* The same weights as fractions, for the resampling from every sample. */
#define W_(a, b, c, d) {(a) / 1024.0f, (b) / 1024.0f, (c) / 1024.0f, (d) / 1024.0f}
static const float kCubicF[8][4] = {W_(0, 1024, 0, 0),      W_(-49, 987, 93, -7),   W_(-72, 888, 232, -24),
                                    W_(-75, 745, 399, -45), W_(-64, 576, 576, -64), W_(-45, 399, 745, -75),
                                    W_(-24, 232, 888, -72), W_(-7, 93, 987, -49)};
#undef W_

static inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

/* The largest index <= n - 1 with the parity of lo. */
static inline int32_t same_phase_clamp(int32_t v, int32_t lo, int32_t n)
{
    const int32_t hi = n - 1 - ((n - 1 - lo) & 1);
    return v < lo ? lo : (v > hi ? hi : v);
}

/* Rounds a sum of weights in 1/1024 to the nearest whole value. */
static inline int32_t round1024(int32_t v) { return (v + 512) >> 10; }

static inline int16_t to_i16(int32_t v) { return (int16_t)(v < -32768 ? -32768 : (v > 32767 ? 32767 : v)); }

/* Eight floats (eight int32, eight int16) in one vector. */
typedef float v8f __attribute__((vector_size(32)));
typedef int32_t v8i __attribute__((vector_size(32)));
typedef int16_t v8s __attribute__((vector_size(16)));

/* (Macros: a function passing these vectors by value would change its ABI
 * with the instruction-set level.) */
#define load8(p) ({ v8f v_; memcpy(&v_, (p), sizeof v_); v_; })
#define load8i(p) ({ v8i v_; memcpy(&v_, (p), sizeof v_); v_; })
#define splat8(f) ((v8f){(f), (f), (f), (f), (f), (f), (f), (f)})
#define splat8i(v) ((v8i){(v), (v), (v), (v), (v), (v), (v), (v)})
/* Per lane, a if the mask m is set, else b. */
#define select8(m, a, b) ((v8f)(((v8i)(a) & (m)) | ((v8i)(b) & ~(m))))

/* Samples xs .. xe - 1 of row y, all displaced by (vx, vy) eighths of a quad. */
static void resample(const GkSurface* frame, int16_t* o, uint32_t y, uint32_t xs, uint32_t xe, int32_t vx,
                     int32_t vy, int32_t W, int32_t H)
{
    const int32_t ax = vx & (MV_STEPS - 1), ay = vy & (MV_STEPS - 1);
    const int32_t off = 2 * (vx >> MV_SHIFT), by = (int32_t)y + 2 * (vy >> MV_SHIFT);
    const int32_t lo = (int32_t)xs + off - 2, hi = (int32_t)xe - 1 + off + 4;
    const int inside = lo >= 0 && hi < W && by - 2 >= 0 && by + 4 < H;
    if ((ax | ay) == 0) {
        const int16_t* r = gk_row_i16(frame, (uint32_t)same_phase_clamp(by, (int32_t)(y & 1), H));
        if (inside)
            for (uint32_t x = xs; x < xe; ++x) o[x] = r[(int32_t)x + off];
        else
            for (uint32_t x = xs; x < xe; ++x) o[x] = r[same_phase_clamp((int32_t)x + off, (int32_t)(x & 1), W)];
        return;
    }
    const int32_t* wx = kCubic[ax];
    const int32_t* wy = kCubic[ay];
    if (inside) {
        const int16_t* r[4];
        for (int j = 0; j < 4; ++j) r[j] = gk_row_i16(frame, (uint32_t)(by + 2 * (j - 1))) + off;
        for (uint32_t x = xs; x < xe; ++x) {
            int32_t sum = 0;
            for (int j = 0; j < 4; ++j) {
                const int16_t* p = r[j] + x;
                sum += wy[j] * round1024(wx[0] * p[-2] + wx[1] * p[0] + wx[2] * p[2] + wx[3] * p[4]);
            }
            o[x] = to_i16(round1024(sum));
        }
        return;
    }
    for (uint32_t x = xs; x < xe; ++x) {
        int32_t cols[4];
        for (int i = 0; i < 4; ++i) cols[i] = same_phase_clamp((int32_t)x + off + 2 * (i - 1), (int32_t)(x & 1), W);
        int32_t sum = 0;
        for (int j = 0; j < 4; ++j) {
            const int16_t* p = gk_row_i16(frame, (uint32_t)same_phase_clamp(by + 2 * (j - 1), (int32_t)(y & 1), H));
            sum += wy[j] * round1024(wx[0] * p[cols[0]] + wx[1] * p[cols[1]] + wx[2] * p[cols[2]] + wx[3] * p[cols[3]]);
        }
        o[x] = to_i16(round1024(sum));
    }
}

/* The 8 x 8 block at (bx, by), all displaced by (vx, vy); the caller has
 * checked that its SPAN x SPAN source lies in the frame. */
static void resample_block(const GkSurface* frame, const GkSurface* out, uint32_t bx, uint32_t by, int32_t vx,
                           int32_t vy)
{
    const int32_t ax = vx & (MV_STEPS - 1), ay = vy & (MV_STEPS - 1);
    const int32_t sx = (int32_t)bx + 2 * (vx >> MV_SHIFT), sy = (int32_t)by + 2 * (vy >> MV_SHIFT);
    if ((ax | ay) == 0) {
        for (uint32_t j = 0; j < BLOCK; ++j)
            memcpy(gk_row_i16(out, by + j) + bx, gk_row_i16(frame, (uint32_t)sy + j) + sx, BLOCK * sizeof(int16_t));
        return;
    }
    /* Across: lanes i of a row read at p - 2, p, p + 2 and p + 4 are sample
     * i's four same-phase neighbours; interleaved in pairs, a multiply-add of
     * 16-bit pairs gives wx0 a + wx1 b exactly in 32 bits. */
    const int32_t* wx = kCubic[ax];
    const int32_t* wy = kCubic[ay];
    const __m128i w01 = _mm_set1_epi32((int32_t)(((uint32_t)wx[1] << 16) | ((uint32_t)wx[0] & 0xFFFFu)));
    const __m128i w23 = _mm_set1_epi32((int32_t)(((uint32_t)wx[3] << 16) | ((uint32_t)wx[2] & 0xFFFFu)));
    const __m128i half = _mm_set1_epi32(512);
    int32_t h[SPAN][BLOCK];
    for (int32_t r = 0; r < SPAN; ++r) {
        const int16_t* p = gk_row_i16(frame, (uint32_t)(sy - 2 + r)) + sx;
        const __m128i a = _mm_loadu_si128((const __m128i*)(const void*)(p - 2));
        const __m128i b = _mm_loadu_si128((const __m128i*)(const void*)p);
        const __m128i c = _mm_loadu_si128((const __m128i*)(const void*)(p + 2));
        const __m128i d = _mm_loadu_si128((const __m128i*)(const void*)(p + 4));
        const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), w01),
                                         _mm_madd_epi16(_mm_unpacklo_epi16(c, d), w23));
        const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), w01),
                                         _mm_madd_epi16(_mm_unpackhi_epi16(c, d), w23));
        _mm_storeu_si128((__m128i*)(void*)h[r], _mm_srai_epi32(_mm_add_epi32(lo, half), 10));
        _mm_storeu_si128((__m128i*)(void*)(h[r] + 4), _mm_srai_epi32(_mm_add_epi32(hi, half), 10));
    }
    /* Down in 32 bits (the sums across exceed 16), packed to 16 bits with
     * saturation, which is the limit. */
    const v8i round = splat8i(512);
    for (uint32_t j = 0; j < BLOCK; ++j) {
        const v8i t =
            (wy[0] * load8i(h[j]) + wy[1] * load8i(h[j + 2]) + wy[2] * load8i(h[j + 4]) + wy[3] * load8i(h[j + 6]) +
             round) >>
            10;
        __m128i t2[2];
        memcpy(t2, &t, sizeof t2);
        _mm_storeu_si128((__m128i*)(void*)(gk_row_i16(out, by + j) + bx), _mm_packs_epi32(t2[0], t2[1]));
    }
}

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
                               int32_t vy)
{
    const int32_t offX = 2 * (vx >> MV_SHIFT), offY = 2 * (vy >> MV_SHIFT);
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

/* Rows y0 .. y1 - 1, columns x0 .. x1 - 1 sample by sample, in segments of
 * samples whose quads share one vector. */
static void resample_rows(const GkSurface* frame, const GkSurface* mv, const GkSurface* out, uint32_t x0,
                          uint32_t x1, uint32_t y0, uint32_t y1, uint32_t W, uint32_t H)
{
    const uint32_t mvQuads = mv->width / 2;
    for (uint32_t y = y0; y < y1; ++y) {
        const int16_t* vec = gk_row_i16(mv, min_u32(y >> 1, mv->height - 1));
        int16_t* o = gk_row_i16(out, y);
        for (uint32_t xs = x0; xs < x1;) {
            const uint32_t q = min_u32(xs >> 1, mvQuads - 1);
            const int16_t vx = vec[2 * q], vy = vec[2 * q + 1];
            uint32_t xe = xs + 1;
            while (xe < x1) {
                const uint32_t qe = min_u32(xe >> 1, mvQuads - 1);
                if (vec[2 * qe] != vx || vec[2 * qe + 1] != vy) break;
                ++xe;
            }
            resample(frame, o, y, xs, xe, vx, vy, (int32_t)W, (int32_t)H);
            xs = xe;
        }
    }
}

/* The vector shared by every quad of the 8 x 8 block at (bx, by), if they
 * share one and the block lies within mv. */
static int block_vector(const GkSurface* mv, uint32_t bx, uint32_t by, int32_t* vx, int32_t* vy)
{
    const uint32_t qx = bx / 2, qy = by / 2, n = BLOCK / 2;
    if (qx + n > mv->width / 2 || qy + n > mv->height) return 0;
    const int16_t* first = gk_row_i16(mv, qy) + 2 * qx;
    /* The block's 4 x 4 quads, a row of them as two 64-bit words, against
     * the first quad's vector twice over: no branch per quad. */
    uint32_t v;
    memcpy(&v, first, sizeof v);
    const uint64_t twice = ((uint64_t)v << 32) | v;
    uint64_t differ = 0;
    for (uint32_t j = 0; j < n; ++j) {
        uint64_t row[2];
        memcpy(row, gk_row_i16(mv, qy + j) + 2 * qx, sizeof row);
        differ |= (row[0] ^ twice) | (row[1] ^ twice);
    }
    if (differ) return 0;
    *vx = first[0];
    *vy = first[1];
    return 1;
}

GK_KERNEL(offset_clamp, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SCALAR(uint16_t),
          GK_ARG_SCALAR(uint16_t))
static void offset_clamp(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* frame = gk_arg_surface(launch, 0);
    const GkSurface* mv = gk_arg_surface(launch, 1);
    const GkSurface* out = gk_arg_surface(launch, 2);
    if (!frame->base || !mv->base || !out->base || mv->width < 2 || mv->height == 0) return;
    const uint32_t W = min_u32(min_u32(gk_arg_u16(launch, 3), frame->width), out->width);
    const uint32_t H = min_u32(min_u32(gk_arg_u16(launch, 4), frame->height), out->height);
    if (W < 2 || H < 2) return;
    const uint32_t y0 = run->y * SAMPLES_PER_THREAD, x0 = run->x0 * SAMPLES_PER_THREAD;
    if (y0 >= H || x0 >= W) return;
    const uint32_t y1 = min_u32(y0 + SAMPLES_PER_THREAD, H), x1 = min_u32(run->x1 * SAMPLES_PER_THREAD, W);
    for (uint32_t by = y0; by < y1; by += BLOCK)
        for (uint32_t bx = x0; bx < x1; bx += BLOCK) {
            const uint32_t ey = min_u32(by + BLOCK, y1), ex = min_u32(bx + BLOCK, x1);
            int32_t vx = 0, vy = 0;
            if (ey - by == BLOCK && ex - bx == BLOCK && block_vector(mv, bx, by, &vx, &vy)) {
                const int32_t sx = (int32_t)bx + 2 * (vx >> MV_SHIFT) - 2, sy = (int32_t)by + 2 * (vy >> MV_SHIFT) - 2;
                if (sx >= 0 && sx + SPAN <= (int32_t)W && sy >= 0 && sy + SPAN <= (int32_t)H) {
                    const int full = ((vx | vy) & (MV_STEPS - 1)) != 0 && sx + LANES <= (int32_t)W;
                    if (!full || !resample_block_full(frame, out, bx, by, vx, vy))
                        resample_block(frame, out, bx, by, vx, vy);
                    continue;
                }
            }
            resample_rows(frame, mv, out, bx, ex, by, ey, W, H);
        }
}
