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
 * nearest quad's vector. A block of 8 x 8 samples with one vector is done in
 * two passes (each source row once across, then down), with the same
 * arithmetic (same_phase_resampling.h). Fractional blocks of one vector whose
 * source lies 4 samples inside the frame add the detail that samples two
 * apart miss, from the luminance of every sample (detail_tile).
 * Each thread writes 16 x 16 samples: the thread space is
 * ((W + 15) / 16) x ((H + 15) / 16). */
#include "sample_range.h"
#include "same_phase_resampling.h"

static const float kCubicF[8][4] = CUBIC_FRACTIONS;

/* Fractional blocks by detail transfer. The same-phase cubic misses the
 * texture finer than samples two apart; the luminance of every sample holds
 * it. With L the luminance at each sample,
 *
 *     out_t = SP(s) + g_t (FC(L) - SP(L))
 *           = SP(s - g L) + g_t FC(L)
 *
 * where SP is the same-phase Catmull-Rom cubic at the vector's fraction of a
 * quad (SP(s - g L) with the gain of each sample's phase; the cubic reads only
 * the output's own phase), FC the Catmull-Rom cubic over every sample at the
 * fraction of a sample, and t the phase of the output sample. FC(L) - SP(L) is
 * the luminance's detail that the same-phase grid misses: zero where the
 * luminance is smooth (a linear surface, a photograph resized up), so there
 * the output is the same-phase cubic.
 * - L = 3/4 Y + 1/4 G: Y the (1 2 1) x (1 2 1) / 16 luminance, which cancels
 *   the mosaic's colours but halves what lies near the same-phase grid's
 *   limit; G the green at every sample (the sample at green sites, the
 *   linear 5 x 5 estimate (4 c + 2 (4 nearest) - (4 two apart)) / 8 at red
 *   and blue ones), which keeps that detail but carries more of the other
 *   colours and of the noise. (Measured on photograph bursts,
 *   bench/fusion/photo_fusion: a larger share of G gained on sharp scenes
 *   and lost on a bright, partly clipped one; L = Y lost on every scene.)
 * - g_p, per phase over the tile's own source samples: the smaller of the
 *   phase's colour ratio mean(s) / mean(L) and its regression slope
 *   cov(s, L) / var(L), limited to 0 .. MAX_GAIN. The ratio is the gain of a
 *   phase that follows the luminance; the slope is lower where the phase
 *   follows it less (a colour of its own, an edge between colours, noise), and
 *   a phase against the luminance takes no detail at all. (The slope alone
 *   lost on a bright scene, the ratio alone on sharp ones.) A phase far
 *   brighter than L (a saturated colour, R ten times G) makes most of L's
 *   detail itself, G's estimate included: at a larger gain that detail came
 *   back as a line of overshoot and undershoot along its edges.
 * - Red and blue take the detail of Y in place of L's where the part of the
 *   tile whose gains they take is smooth at the scale of one sample (the
 *   squares of L less the mean of its 4 nearest within SMOOTH of those of L
 *   less the mean of its 4 two apart: texture of a fifth of a cycle per
 *   sample and coarser, a photograph resized up). There G's estimate at red
 *   and blue sites overshoots (by up to an eighth near a sixth of a cycle), L
 *   at those sites steps against L at green ones, and FC(L) - SP(L) carried
 *   the step into red and blue along edges: with L they lost to the
 *   same-phase cubic on smooth scenes, most where they are as bright as G;
 *   with Y everywhere, sharp scenes lost.
 * Where every phase is alike to L (the mean of (s - L)^2 within 1 -
 * MIN_ALIKE of the phase's own variance and the square of its mean less L's
 * within ALIKE_OFFSET of it, for FC(s) spreads an offset between colours into
 * every phase; the phases' slopes within ALIKE_SLOPES of one another: grey
 * texture, each colour the same signal) and no sample is clipped (clipping
 * makes every colour the same), the mosaic is one signal at every sample and
 * the output is FC(s), every sample as it stands: exact for a shift of whole
 * samples, sharper than any luminance. (Without the offset's bound, raws whose
 * R and B are as bright as G took FC(s) on smooth colour and lost to the
 * same-phase cubic.)
 * A tile is 8 x 8, 16 x 8, 8 x 16, 16 x 16 or (with the next thread's) 32 x
 * 16 samples of one vector: its luminance is made once (resample_blocks picks
 * the largest). Samples, and L as whole numbers over 64, are exact in float;
 * the gains' sums are taken less one sample, so that the sums of squares keep
 * their precision. Rounded to nearest, limited to 16 bits. */
#define MAX_GAIN 1.5f       /* of the luminance's detail in one phase */
#define MIN_ALIKE 0.8f      /* share of each phase's variance that L explains where the phases are alike */
#define ALIKE_SLOPES 1.5f   /* largest ratio between alike phases' slopes against L */
#define ALIKE_OFFSET 0.002f /* largest (mean(s) - mean(L))^2 of an alike phase, as a share of its variance */
#define SMOOTH 0.2f         /* largest ratio of L's detail at one sample to its detail two apart where red and blue take Y's */
#define REACH 4             /* window rows (columns) before the whole-quad source: the cubic's 2 and G's 2 */
#define MAX_ACROSS 4        /* blocks across one tile */
#define MAX_DOWN 2          /* blocks down one tile */
#define MAX_WROWS (8 * MAX_DOWN + 10)    /* window rows: REACH before, the tile's, the cubic's 4 and G's 2 after */
#define MAX_WLANES (8 * MAX_ACROSS + 16) /* window columns read, in whole vectors */
#define MAX_LROWS (8 * MAX_DOWN + 6)     /* rows -2 .. 8 ny + 3 of L: the same-phase cubic's footprint */
#define MAX_LLANES (8 * MAX_ACROSS + 8)  /* a row of L, columns -2 .. 8 nx + 5, in whole vectors */

/* Per phase p = 2 q + (lane parity), the lanes of v[q] (v8f v[2], one per row
 * parity) of that parity summed, as ((l0 + l2) + (l4 + l6)) and ((l1 + l3) +
 * (l5 + l7)): pairs two lanes apart, then the halves. */
#define phase_sums(v)                                                                                     \
    ({                                                                                                    \
        const v8f t0_ = (v)[0] + __builtin_shufflevector((v)[0], (v)[0], 2, 3, 0, 1, 6, 7, 4, 5);          \
        const v8f t1_ = (v)[1] + __builtin_shufflevector((v)[1], (v)[1], 2, 3, 0, 1, 6, 7, 4, 5);          \
        __builtin_shufflevector(t0_, t1_, 0, 1, 8, 9) + __builtin_shufflevector(t0_, t1_, 4, 5, 12, 13); \
    })

/* Four floats (four int32) in one vector: one lane per Bayer phase. */
typedef float v4f __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));
#define select4(m, a, b) ((v4f)(((v4i)(a) & (m)) | ((v4i)(b) & ~(m))))

/* Per row parity, the sums over a tile's own source samples (less ref, so
 * that the sums of squares keep their precision) that its gains come from. */
typedef struct TileSums {
    v8f s[2], l[2], ll[2], sl[2], ss[2];
    v8i clipped; /* lanes of samples at full scale */
    float fine, coarse; /* sums of the squares of L less the mean of its 4 nearest, and of its 4 two apart */
    float ref;
    int32_t count; /* samples of each phase */
} TileSums;

/* The tile's gain per phase, whether its phases are alike and whether red
 * and blue take Y's detail. */
typedef struct TileGains {
    v8f even, odd; /* each lane's gain on even and odd rows (lane 0 an even column) */
    int alike, smooth;
    v8i fromY[2]; /* lanes of even and odd rows (red, blue) whose detail is Y's */
} TileGains;

static inline void tile_gains(const TileSums* t, TileGains* g)
{
    const float ref = t->ref, inv = 1.0f / (float)t->count;
    const v4f ms = phase_sums(t->s) * inv, ml = phase_sums(t->l) * inv;
    const v4f mss = phase_sums(t->ss) * inv, msl = phase_sums(t->sl) * inv, mll = phase_sums(t->ll) * inv;
    const v4f vll = mll - ml * ml, vsl = msl - ms * ml, vss = mss - ms * ms;
    const v4f zero = {0.0f, 0.0f, 0.0f, 0.0f}, one = {1.0f, 1.0f, 1.0f, 1.0f};
    const v4f most = {MAX_GAIN, MAX_GAIN, MAX_GAIN, MAX_GAIN};
    const v4f lLevel = ml + ref;
    const v4i ratioDefined = lLevel > zero, slopeDefined = vll > zero;
    const v4f ratio = select4(ratioDefined, (ms + ref) / select4(ratioDefined, lLevel, one), zero);
    const v4f slope = select4(slopeDefined, vsl / select4(slopeDefined, vll, one), zero);
    v4f gain = select4(slope < ratio, slope, ratio);
    gain = select4(gain > zero, gain, zero);
    gain = select4(gain < most, gain, most);
    /* Alike: each phase alike to L (the mean of (s - L)^2 within 1 -
     * MIN_ALIKE of its variance, and its mean level within a hair of L's),
     * their slopes within ALIKE_SLOPES of one another, and no sample clipped
     * (clipping makes every colour the same). */
    const v4f offset = ms - ml;
    const v4i alikes = slopeDefined & (vss > zero) & (mss - 2.0f * msl + mll <= (1.0f - MIN_ALIKE) * vss) &
                       (offset * offset <= ALIKE_OFFSET * vss);
    g->alike = (alikes[0] & alikes[1] & alikes[2] & alikes[3]) != 0;
    for (int i = 0; i < 8; ++i) g->alike &= !t->clipped[i];
    if (g->alike) {
        float lowest = slope[0], highest = slope[0];
        for (int p = 1; p < 4; ++p) {
            lowest = slope[p] < lowest ? slope[p] : lowest;
            highest = slope[p] > highest ? slope[p] : highest;
        }
        g->alike = lowest > 0.0f && highest <= ALIKE_SLOPES * lowest;
    }
    g->even = (v8f){gain[0], gain[1], gain[0], gain[1], gain[0], gain[1], gain[0], gain[1]};
    g->odd = (v8f){gain[2], gain[3], gain[2], gain[3], gain[2], gain[3], gain[2], gain[3]};
    g->smooth = t->fine < SMOOTH * t->coarse;
    const int32_t y = g->smooth ? -1 : 0;
    g->fromY[0] = (v8i){0, y, 0, y, 0, y, 0, y};
    g->fromY[1] = (v8i){y, 0, y, 0, y, 0, y, 0};
}

/* The nx x ny blocks (8 nx x 8 ny samples, nx 1, 2 or 4, ny 1 or 2) at (bx, by),
 * all displaced by (vx, vy); 0 where the window does not lie in the frame. */
static inline __attribute__((always_inline)) int detail_tile(const GkSurface* frame, const GkSurface* out, uint32_t bx, uint32_t by, int32_t vx,
                              int32_t vy, uint32_t W, uint32_t H, const int nx, const int ny)
{
    const int32_t wrows = 8 * ny + 10, wlanes = 8 * nx + 16, lrows = 8 * ny + 6, lvectors = nx + 1;
    const int32_t sx = (int32_t)bx + 2 * (vx >> MV_SHIFT), sy = (int32_t)by + 2 * (vy >> MV_SHIFT);
    if (sx < REACH || sy < REACH || sx - REACH + wlanes > (int32_t)W || sy - REACH + wrows > (int32_t)H) return 0;
    /* w[r][i]: frame sample (sx - REACH + i, sy - REACH + r). sx and sy are
     * even, so window sample (i, r) is of phase (r & 1) * 2 + (i & 1), green
     * where i + r is even. */
    float w[MAX_WROWS][MAX_WLANES];
    /* A plain loop: the vectoriser widens a whole row in one go. */
    const int16_t* m = gk_row_i16(frame, (uint32_t)(sy - REACH)) + sx - REACH;
    const size_t framePitch = frame->pitch / sizeof(int16_t);
    for (int32_t r = 0; r < wrows; ++r, m += framePitch)
        for (int32_t i = 0; i < wlanes; ++i) w[r][i] = (float)m[i];
    /* L at rows -2 .. 8 ny + 3 and columns -2 .. 8 nx + 5 of the source: lane l
     * of row q is window column l + 2 of row q + 2. With c the sample, near
     * the sum of its 4 nearest, far of the 4 two apart and corners of the 4
     * diagonal ones, 16 Y = corners + 2 near + 4 c and 4 G = 4 c (green) or
     * 2 c + near - far / 2 (red, blue), so
     *     16 L = 3/4 corners + 3/2 near + 7 c              (green)
     *     16 L = 3/4 corners + 5/2 near + 5 c - far / 2    (red, blue).
     * A column of vectors at a time, down the rows, the sums across of the
     * rows above and below carried from row to row; Y beside it in LY. The
     * weights of near, c and far on rows with green at even lanes (0) and at
     * odd lanes (1): */
    const v8f nearW[2] = {{1.5f, 2.5f, 1.5f, 2.5f, 1.5f, 2.5f, 1.5f, 2.5f}, {2.5f, 1.5f, 2.5f, 1.5f, 2.5f, 1.5f, 2.5f, 1.5f}};
    const v8f centreW[2] = {{7.0f, 5.0f, 7.0f, 5.0f, 7.0f, 5.0f, 7.0f, 5.0f}, {5.0f, 7.0f, 5.0f, 7.0f, 5.0f, 7.0f, 5.0f, 7.0f}};
    const v8f farW[2] = {{0.0f, -0.5f, 0.0f, -0.5f, 0.0f, -0.5f, 0.0f, -0.5f},
                         {-0.5f, 0.0f, -0.5f, 0.0f, -0.5f, 0.0f, -0.5f, 0.0f}};
    float L[MAX_LROWS][MAX_LLANES], LY[MAX_LROWS][MAX_LLANES];
    for (int h = 0; h < lvectors; ++h) {
        const int o = 8 * h + 2;
#define sides_of(row) (load8(w[row] + o - 1) + load8(w[row] + o + 1))
        v8f above = sides_of(1), level = sides_of(2);
        for (int32_t q = 0; q < lrows; q += 2)
            for (int k = 0; k < 2; ++k) {
                const int32_t r = q + k + 2; /* the window row of L row q + k */
                const v8f below = sides_of(r + 1);
                const v8f c = load8(w[r] + o);
                const v8f corners = above + below;
                const v8f near = level + (load8(w[r - 1] + o) + load8(w[r + 1] + o));
                const v8f far = (load8(w[r] + o - 2) + load8(w[r] + o + 2)) + (load8(w[r - 2] + o) + load8(w[r + 2] + o));
                const v8f l16 = 0.75f * corners + nearW[k] * near + centreW[k] * c + farW[k] * far;
                const v8f l = l16 * (1.0f / 16.0f);
                memcpy(&L[q + k][8 * h], &l, sizeof l);
                const v8f y = (corners + 2.0f * near + 4.0f * c) * (1.0f / 16.0f);
                memcpy(&LY[q + k][8 * h], &y, sizeof y);
                above = level;
                level = below;
            }
#undef sides_of
    }
    /* The gains of each thread's part of the tile (two for a tile of two
     * threads, so that a thread's samples do not depend on how the threads
     * were grouped): sums over its source samples, rows 0 .. 8 ny - 1 (L rows
     * 2 .. 8 ny + 1), its columns (L lanes from 2); L's detail at one sample
     * and two apart from L about them. */
    const int parts = nx > 2 ? 2 : 1, partVectors = nx / parts;
    TileGains gains[2];
    for (int part = 0; part < parts; ++part) {
        const int32_t c0 = 8 * partVectors * part;
        TileSums sums = {.ref = w[REACH][REACH + c0], .count = 16 * partVectors * ny};
        const v8f ref = splat8(sums.ref), fullScale = splat8(STRELL_FULL_SCALE_F);
        for (int k = 0; k < 2; ++k) {
            /* Rows of one parity, summed in locals. */
            v8f ss = {0}, sl = {0}, sll = {0}, ssl = {0}, sss = {0}, sfine = {0}, scoarse = {0};
            v8i clipped = {0};
            for (int32_t r = k; r < 8 * ny; r += 2)
                for (int h = 0; h < partVectors; ++h) {
                    const v8f c = load8(w[r + REACH] + REACH + c0 + 8 * h), l = load8(L[r + 2] + 2 + c0 + 8 * h);
                    const v8f sc = c - ref, lc = l - ref;
                    clipped |= c >= fullScale;
                    ss += sc;
                    sl += lc;
                    sll += lc * lc;
                    ssl += sc * lc;
                    sss += sc * sc;
                    const int32_t o = 2 + c0 + 8 * h;
                    const float* lr = L[r + 2] + o;
                    const v8f fine = l - 0.25f * ((load8(lr - 1) + load8(lr + 1)) + (load8(L[r + 1] + o) + load8(L[r + 3] + o)));
                    const v8f coarse = l - 0.25f * ((load8(lr - 2) + load8(lr + 2)) + (load8(L[r] + o) + load8(L[r + 4] + o)));
                    sfine += fine * fine;
                    scoarse += coarse * coarse;
                }
            sums.s[k] = ss;
            sums.l[k] = sl;
            sums.ll[k] = sll;
            sums.sl[k] = ssl;
            sums.ss[k] = sss;
            for (int i = 0; i < 8; ++i) {
                sums.fine += sfine[i];
                sums.coarse += scoarse[i];
            }
            sums.clipped |= clipped;
        }
        tile_gains(&sums, &gains[part]);
    }
    /* Across, then down, per output vector h (one block across): the
     * same-phase cubic of s - g L (output column i reads footprint lanes i,
     * i + 2, i + 4, i + 6, output row j footprint rows j, j + 2, j + 4, j + 6)
     * and the cubic over every sample of L, or of s where the phases are
     * alike (output column i reads L lanes i + dX + 1 + k, output row j rows
     * j + dY + 1 + k, k = 0 .. 3, dX and dY the vector's extra whole sample).
     * The weights are splatted once: read through pointers, they would be
     * read again after every store. */
    v8f kx[4], ky[4], ux[4], uy[4];
    for (int k = 0; k < 4; ++k) {
        kx[k] = splat8(kCubicF[vx & (MV_STEPS - 1)][k]);
        ky[k] = splat8(kCubicF[vy & (MV_STEPS - 1)][k]);
        ux[k] = splat8(kCubicF[2 * (vx & 3)][k]);
        uy[k] = splat8(kCubicF[2 * (vy & 3)][k]);
    }
    const int32_t dX = (vx >> 2) - 2 * (vx >> MV_SHIFT), dY = (vy >> 2) - 2 * (vy >> MV_SHIFT);
    const int32_t z0 = dX + 1;
    /* The footprint across: s - g L, as the same-phase cubic of s less g
     * times that of L, or of Y at red and blue lanes of a smooth part
     * (output lane i reads lanes of its own parity, so one gain serves each;
     * loaded from rows stored long before, not from a row just written). */
    v8f sp[MAX_LROWS][MAX_ACROSS], fc[MAX_LROWS][MAX_ACROSS], fcY[MAX_LROWS][MAX_ACROSS];
    for (int32_t q = 0; q < lrows; ++q)
        for (int h = 0; h < nx; ++h) {
            const TileGains* g = &gains[h / partVectors];
            if (g->alike) continue;
            const float* sr = w[q + 2] + 8 * h + 2;
            const float* lr = L[q] + 8 * h;
            const v8f ss = kx[0] * load8(sr) + kx[1] * load8(sr + 2) + kx[2] * load8(sr + 4) + kx[3] * load8(sr + 6);
            v8f sl = kx[0] * load8(lr) + kx[1] * load8(lr + 2) + kx[2] * load8(lr + 4) + kx[3] * load8(lr + 6);
            if (g->smooth) {
                const float* yr = LY[q] + 8 * h;
                const v8f sy = kx[0] * load8(yr) + kx[1] * load8(yr + 2) + kx[2] * load8(yr + 4) + kx[3] * load8(yr + 6);
                sl = select8(g->fromY[q & 1], sy, sl);
            }
            sp[q][h] = ss - (q & 1 ? g->odd : g->even) * sl;
        }
    /* FC of L, or of s where the phases are alike; and of Y in a smooth part. */
    for (int32_t q = dY + 1; q < dY + 8 * ny + 4; ++q)
        for (int h = 0; h < nx; ++h) {
            const TileGains* g = &gains[h / partVectors];
            const float* r = (g->alike ? w[q + 2] + 2 : L[q]) + 8 * h + z0;
            fc[q][h] = ux[0] * load8(r) + ux[1] * load8(r + 1) + ux[2] * load8(r + 2) + ux[3] * load8(r + 3);
            if (g->smooth && !g->alike) {
                const float* yr = LY[q] + 8 * h + z0;
                fcY[q][h] = ux[0] * load8(yr) + ux[1] * load8(yr + 1) + ux[2] * load8(yr + 2) + ux[3] * load8(yr + 3);
            }
        }
    const v8f half = splat8(32768.5f);
    const v8i offset = splat8i(32768);
    /* Output rows two at a time, even then odd, so that each takes its own
     * row's gains. */
    int16_t* row0 = gk_row_i16(out, by) + bx;
    const size_t pitch = out->pitch / sizeof(int16_t);
    for (int32_t j = 0; j < 8 * ny; j += 2, row0 += 2 * pitch)
        for (int k = 0; k < 2; ++k)
            for (int h = 0; h < nx; ++h) {
                const TileGains* g = &gains[h / partVectors];
                const int32_t jj = j + k, f = jj + dY + 1;
                v8f t = uy[0] * fc[f][h] + uy[1] * fc[f + 1][h] + uy[2] * fc[f + 2][h] + uy[3] * fc[f + 3][h];
                if (g->smooth && !g->alike) {
                    const v8f ty = uy[0] * fcY[f][h] + uy[1] * fcY[f + 1][h] + uy[2] * fcY[f + 2][h] + uy[3] * fcY[f + 3][h];
                    t = select8(g->fromY[k], ty, t);
                }
                if (!g->alike)
                    t = ky[0] * sp[jj][h] + ky[1] * sp[jj + 2][h] + ky[2] * sp[jj + 4][h] + ky[3] * sp[jj + 6][h] +
                        (k ? g->odd : g->even) * t;
                /* Rounded to nearest and limited to 16 bits: t + 32768.5 is
                 * positive wherever t is above the 16-bit range's bottom, and
                 * the pack saturates (t is far inside the 32-bit range). */
                const v8i r = __builtin_convertvector(t + half, v8i) - offset;
                __m128i r2[2];
                memcpy(r2, &r, sizeof r2);
                _mm_storeu_si128((__m128i*)(void*)(row0 + (size_t)k * pitch + 8 * h), _mm_packs_epi32(r2[0], r2[1]));
            }
    return 1;
}

/* The scheme of resample_blocks: nx x ny blocks, each case its own build of
 * detail_tile. */
static int resample_detail(const GkSurface* frame, const GkSurface* out, uint32_t bx, uint32_t by, int nx, int ny,
                           int32_t vx, int32_t vy, uint32_t W, uint32_t H)
{
    if (nx == 4) return detail_tile(frame, out, bx, by, vx, vy, W, H, 4, 2);
    if (nx == 2 && ny == 2) return detail_tile(frame, out, bx, by, vx, vy, W, H, 2, 2);
    if (nx == 2) return detail_tile(frame, out, bx, by, vx, vy, W, H, 2, 1);
    if (ny == 2) return detail_tile(frame, out, bx, by, vx, vy, W, H, 1, 2);
    return detail_tile(frame, out, bx, by, vx, vy, W, H, 1, 1);
}

GK_KERNEL(offset_clamp, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SCALAR(uint16_t),
          GK_ARG_SCALAR(uint16_t))
static void offset_clamp(const GkLaunch* launch, const GkThreadRun* run)
{
    resample_blocks(launch, run, resample_detail);
}
