/* offset_clamp: the frame resampled by the motion vectors.
 *
 * Arguments: 0 frame (16-bit, W x H), 1 mv (16-bit, W x H / 2, per quad the
 * displacement in eighths of a quad as get_motion_vector_by_projection_matching
 * writes it), 2 currPixel (out, 16-bit, W x H), 3 u16 w, 4 u16 h.
 *
 * currPixel(x, y) = frame(x + 2 dx, y + 2 dy) with (dx, dy) the vector of the
 * quad of (x, y), in quads. A whole-quad displacement copies the sample of the
 * same Bayer phase. A fractional one, in a block of 8 x 8 samples with one
 * vector whose source and its 11-sample reach lie in the frame, is resampled
 * from every sample: the frame splits into L, the local level of each
 * sample's phase relative to the luminance,
 *   L(n) = mean over the 11 x 11 samples of n's phase around n (two apart) of
 *          frame - Y, Y = (1 2 1) x (1 2 1) / 16 of the frame (it cancels the
 *          Bayer pattern),
 * which carries the colour and hardly any texture, and frame - L, alike in
 * every phase up to texture. L is interpolated from the 4 x 4 samples of the
 * sample's own phase around the source (the Catmull-Rom cubic, two samples
 * apart, at the fraction of a quad), frame - L from the 4 x 4 samples around
 * it (the same cubic at the fraction of a sample), and currPixel is the sum,
 * rounded to nearest and limited to 16 bits (float arithmetic). On one flat
 * colour L is the colour and the result that of the same-phase cubic; on grey
 * texture L is near 0 and the result that of the cubic over all samples, which
 * keeps detail that samples two apart alias.
 * Elsewhere (near the edges, blocks whose quads' vectors differ, runs whose
 * vectors spread over more than 16 quads) a fractional displacement
 * interpolates the 4 x 4 same-phase samples alone (integer weights in 1/1024,
 * each pass rounded to nearest, clamped to 16 bits), a source beyond the frame
 * clamped to the nearest sample of the same phase. Samples whose quad lies
 * beyond mv (an odd last row or column) use the nearest quad's vector.
 * Each thread writes 16 x 16 samples: the thread space is
 * ((W + 15) / 16) x ((H + 15) / 16). */
#include "gk/gk_kernel_abi.h"

#define SAMPLES_PER_THREAD 16u
#define MV_SHIFT 3 /* motion vectors in eighths of a quad */
#define MV_STEPS (1 << MV_SHIFT)
#define BLOCK 8u /* samples of one vector across and down */
#define SPAN 14  /* source rows (columns) of a block: 8 plus the cubic's reach of 2 before and 4 after */

/* Catmull-Rom weights of the samples at -1, 0, 1, 2 (steps of two samples
 * for one phase, of one for all) for a fraction of a/8, in 1/1024 (each row
 * sums to 1024). */
static const int32_t kCubic[8][4] = {{0, 1024, 0, 0},      {-49, 987, 93, -7},   {-72, 888, 232, -24},
                                     {-75, 745, 399, -45}, {-64, 576, 576, -64}, {-45, 399, 745, -75},
                                     {-24, 232, 888, -72}, {-7, 93, 987, -49}};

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
    const int32_t* wx = kCubic[ax];
    const int32_t* wy = kCubic[ay];
    int32_t h[SPAN][BLOCK];
    for (int32_t r = 0; r < SPAN; ++r) {
        const int16_t* p = gk_row_i16(frame, (uint32_t)(sy - 2 + r)) + sx;
        for (uint32_t i = 0; i < BLOCK; ++i)
            h[r][i] = round1024(wx[0] * p[(int32_t)i - 2] + wx[1] * p[i] + wx[2] * p[i + 2] + wx[3] * p[i + 4]);
    }
    for (uint32_t j = 0; j < BLOCK; ++j) {
        int16_t* o = gk_row_i16(out, by + j) + bx;
        for (uint32_t i = 0; i < BLOCK; ++i)
            o[i] = to_i16(round1024(wy[0] * h[j][i] + wy[1] * h[j + 2][i] + wy[2] * h[j + 4][i] + wy[3] * h[j + 6][i]));
    }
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
    for (uint32_t j = 0; j < n; ++j) {
        const int16_t* row = gk_row_i16(mv, qy + j) + 2 * qx;
        for (uint32_t i = 0; i < n; ++i)
            if (row[2 * i] != first[0] || row[2 * i + 1] != first[1]) return 0;
    }
    *vx = first[0];
    *vy = first[1];
    return 1;
}

/* The 8 x 8 block at (bx, by) by the fractional vector (vx, vy) from L (l:
 * the block's SPAN x SPAN window of it, rows pitch floats apart) and the
 * frame; the caller has checked that the window lies in the frame. */
static void resample_block_full(const GkSurface* frame, const GkSurface* out, uint32_t bx, uint32_t by, int32_t vx,
                                int32_t vy, const float* l, size_t pitch)
{
    const int32_t offX = 2 * (vx >> MV_SHIFT), offY = 2 * (vy >> MV_SHIFT);
    const int32_t dX = (vx >> 2) - offX, dY = (vy >> 2) - offY; /* 0 or 1: the full grid's extra sample */
    const int32_t wx0 = (int32_t)bx + offX - 2, wy0 = (int32_t)by + offY - 2;
    float ux[4], uy[4], wx[4], wy[4], hf[SPAN][BLOCK], hc[SPAN][BLOCK];
    for (int k = 0; k < 4; ++k) {
        ux[k] = (float)kCubic[2 * (vx & 3)][k] * (1.0f / 1024.0f);
        uy[k] = (float)kCubic[2 * (vy & 3)][k] * (1.0f / 1024.0f);
        wx[k] = (float)kCubic[vx & (MV_STEPS - 1)][k] * (1.0f / 1024.0f);
        wy[k] = (float)kCubic[vy & (MV_STEPS - 1)][k] * (1.0f / 1024.0f);
    }
    for (int32_t r = 0; r < SPAN; ++r) {
        const int16_t* m = gk_row_i16(frame, (uint32_t)(wy0 + r)) + wx0;
        const float* lr = l + (size_t)r * pitch;
        float z[SPAN];
        for (int32_t i = 0; i < SPAN; ++i) z[i] = (float)m[i] - lr[i];
        const float* zr = z + dX + 1;
        for (uint32_t i = 0; i < BLOCK; ++i) {
            hf[r][i] = ux[0] * zr[i] + ux[1] * zr[i + 1] + ux[2] * zr[i + 2] + ux[3] * zr[i + 3];
            hc[r][i] = wx[0] * lr[i] + wx[1] * lr[i + 2] + wx[2] * lr[i + 4] + wx[3] * lr[i + 6];
        }
    }
    for (uint32_t j = 0; j < BLOCK; ++j) {
        const uint32_t f = j + (uint32_t)dY + 1;
        int16_t* o = gk_row_i16(out, by + j) + bx;
        for (uint32_t i = 0; i < BLOCK; ++i) {
            float t = uy[0] * hf[f][i] + uy[1] * hf[f + 1][i] + uy[2] * hf[f + 2][i] + uy[3] * hf[f + 3][i];
            t += wy[0] * hc[j][i] + wy[1] * hc[j + 2][i] + wy[2] * hc[j + 4][i] + wy[3] * hc[j + 6][i];
            /* Rounded to nearest (t stays well inside 2^20: truncation of the
             * offset value is floor above -32768.5, and the limit covers below). */
            const int32_t v = (int32_t)(t + 32768.5f) - 32768;
            o[i] = (int16_t)(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
        }
    }
}

/* Fractional displacements from every sample (see the head of the file):
 * L = (S x S - K x K) of the frame / 121, S the 11-tap same-phase box (offsets
 * -10 .. 10 in steps of 2) and K the same box after (1 2 1) / 4 (weight 1/2 at
 * every offset up to +-10, 1/4 at +-11), is the mean over the 11 x 11 samples
 * of n's phase of frame - Y. It is computed per run for a band of rows (the
 * run's source rows) in chunks of columns, with running sums in exact
 * integers. */
#define LBOX 5                   /* same-phase taps each side of the box */
#define LREACH (2 * LBOX + 1)    /* samples from the centre to K's outermost tap */
#define CHUNK_COLS 512u          /* output columns of one band */
#define MAX_SPREAD 16            /* largest spread of the run's vectors, in quads */

/* Rows y0 .. y1 - 1, columns x0 .. x1 - 1 (a run), with L from a band per
 * chunk of columns. Returns 0, writing nothing, when no vector is fractional
 * or their spread does not fit the scratch memory. */
static int resample_run_full(const GkSurface* frame, const GkSurface* mv, const GkSurface* out, uint32_t x0,
                             uint32_t x1, uint32_t y0, uint32_t y1, uint32_t W, uint32_t H, void* scratch)
{
    const uint32_t mvQuads = mv->width / 2;
    int32_t minQx = 1 << 20, maxQx = -(1 << 20), minQy = 1 << 20, maxQy = -(1 << 20), fractional = 0;
    for (uint32_t qy = y0 / 2; qy <= (y1 - 1) / 2; ++qy) {
        const int16_t* vec = gk_row_i16(mv, min_u32(qy, mv->height - 1));
        for (uint32_t qx = x0 / 2; qx <= (x1 - 1) / 2; ++qx) {
            const uint32_t q = min_u32(qx, mvQuads - 1);
            const int32_t vx = vec[2 * q], vy = vec[2 * q + 1];
            fractional |= (vx | vy) & (MV_STEPS - 1);
            const int32_t ax = vx >> MV_SHIFT, ay = vy >> MV_SHIFT;
            minQx = ax < minQx ? ax : minQx;
            maxQx = ax > maxQx ? ax : maxQx;
            minQy = ay < minQy ? ay : minQy;
            maxQy = ay > maxQy ? ay : maxQy;
        }
    }
    if (!fractional || maxQx - minQx > MAX_SPREAD || maxQy - minQy > MAX_SPREAD) return 0;
    /* The band: every source sample of the run's fractional blocks. */
    const int32_t b0 = (int32_t)y0 + 2 * minQy - 2, b1 = (int32_t)y1 - 1 + 2 * maxQy + 4;
    const int32_t nb = b1 - b0 + 1, nh = nb + 2 * LREACH;
    const int32_t ncMax = (int32_t)CHUNK_COLS + 2 * (maxQx - minQx) + 6;
    const int32_t npMax = ncMax + 2 * LREACH + 2;
    const size_t need = (2 * (size_t)(nh + 2) * ncMax + (size_t)npMax) * sizeof(int32_t) +
                        (size_t)nb * ncMax * sizeof(float);
    if (need > GK_WORKER_SCRATCH_BYTES) return 0;
    /* Scratch: per band row, the same-phase box S and the box K (x 4) across,
     * then summed down every other row (two rows of zeros before); a row's
     * running sums; then L. All sums are exact integers (below 2^27). */
    int32_t* hs = (int32_t*)scratch + 2 * (size_t)ncMax;
    int32_t* hk = hs + (size_t)(nh + 2) * ncMax;
    int32_t* run = hk + (size_t)nh * ncMax;
    float* lb = (float*)(run + npMax);
    const float inv = 1.0f / (float)(16 * (2 * LBOX + 1) * (2 * LBOX + 1));

    for (uint32_t cx = x0; cx < x1; cx += CHUNK_COLS) {
        const uint32_t ce = min_u32(cx + CHUNK_COLS, x1);
        const int32_t c0 = (int32_t)cx + 2 * minQx - 2, c1 = (int32_t)ce - 1 + 2 * maxQx + 4;
        const int32_t nc = c1 - c0 + 1;
        /* Across, by running sums of every other sample: run[i + 2] is the
         * sum of the samples at p0 + i, p0 + i - 2, ... (p0 = c0 - LREACH - 1). */
        const int32_t p0 = c0 - LREACH - 1, np = nc + 2 * LREACH + 2;
        for (int32_t j = 0; j < nh; ++j) {
            const int32_t rr = b0 - LREACH + j;
            const int16_t* row = gk_row_i16(frame, (uint32_t)same_phase_clamp(rr, rr & 1, (int32_t)H));
            run[0] = run[1] = 0;
            if (p0 >= 0 && p0 + np <= (int32_t)W)
                for (int32_t i = 0; i < np; ++i) run[i + 2] = run[i] + row[p0 + i];
            else
                for (int32_t i = 0; i < np; ++i)
                    run[i + 2] = run[i] + row[same_phase_clamp(p0 + i, (p0 + i) & 1, (int32_t)W)];
            /* Column c0 + i is at p = i + LREACH + 1: the same-phase sum over
             * offsets -2 LBOX .. 2 LBOX, the odd one over -LREACH .. LREACH. */
            int32_t* s = hs + (size_t)j * ncMax;
            int32_t* k = hk + (size_t)j * ncMax;
            const int32_t* r = run + 2; /* r[p] = sum up to p in steps of 2 */
            for (int32_t i = 0; i < nc; ++i) {
                const int32_t p = i + LREACH + 1;
                const int32_t even = r[p + 2 * LBOX] - r[p - 2 * LBOX - 2];
                const int32_t odd = r[p + LREACH] - r[p - LREACH - 2];
                const int32_t ends = (r[p - LREACH] - r[p - LREACH - 2]) + (r[p + LREACH] - r[p + LREACH - 2]);
                s[i] = even;
                k[i] = 2 * even + 2 * odd - ends;
            }
        }
        /* Down: running sums of every other row, then the same boxes as
         * differences of them, then L. Row t of S is hs[t] - hs[t - 2]. */
        for (int32_t i = 0; i < nc; ++i) hs[i - 2 * ncMax] = hs[i - ncMax] = hk[i - 2 * ncMax] = hk[i - ncMax] = 0;
        for (int32_t j = 0; j < nh; ++j) {
            int32_t* s = hs + (size_t)j * ncMax;
            int32_t* k = hk + (size_t)j * ncMax;
            const int32_t* s2 = s - 2 * ncMax;
            const int32_t* k2 = k - 2 * ncMax;
            for (int32_t i = 0; i < nc; ++i) {
                s[i] += s2[i];
                k[i] += k2[i];
            }
        }
#define ROW(a, t) ((a) + (ptrdiff_t)(t) * ncMax)
        for (int32_t rb = 0; rb < nb; ++rb) {
            const int32_t j = rb + LREACH;
            const int32_t* sHi = ROW(hs, j + 2 * LBOX);
            const int32_t* sLo = ROW(hs, j - 2 * LBOX - 2);
            const int32_t* kEvenHi = ROW(hk, j + 2 * LBOX);
            const int32_t* kEvenLo = ROW(hk, j - 2 * LBOX - 2);
            const int32_t* kOddHi = ROW(hk, j + LREACH);
            const int32_t* kOddLo = ROW(hk, j - LREACH - 2);
            const int32_t* kTop = ROW(hk, j - LREACH);
            const int32_t* kBottom = ROW(hk, j + LREACH - 2);
            float* l = lb + (size_t)rb * ncMax;
            for (int32_t i = 0; i < nc; ++i) {
                const int32_t se = sHi[i] - sLo[i];
                const int32_t ke = kEvenHi[i] - kEvenLo[i], ko = kOddHi[i] - kOddLo[i];
                /* The outermost rows: k at j - LREACH and at j + LREACH. */
                const int32_t ends = (kTop[i] - kOddLo[i]) + (kOddHi[i] - kBottom[i]);
                l[i] = (float)(16 * se - (2 * ke + 2 * ko - ends)) * inv;
            }
        }
#undef ROW
        for (uint32_t by = y0; by < y1; by += BLOCK)
            for (uint32_t bx = cx; bx < ce; bx += BLOCK) {
                const uint32_t ey = min_u32(by + BLOCK, y1), ex = min_u32(bx + BLOCK, ce);
                int32_t vx = 0, vy = 0;
                if (ey - by == BLOCK && ex - bx == BLOCK && block_vector(mv, bx, by, &vx, &vy)) {
                    const int32_t sx = (int32_t)bx + 2 * (vx >> MV_SHIFT) - 2;
                    const int32_t sy = (int32_t)by + 2 * (vy >> MV_SHIFT) - 2;
                    if (sx >= 0 && sx + SPAN <= (int32_t)W && sy >= 0 && sy + SPAN <= (int32_t)H) {
                        /* L only where its boxes lie in the frame. */
                        const int lInside = sx >= LREACH && sx + SPAN + LREACH <= (int32_t)W && sy >= LREACH &&
                                            sy + SPAN + LREACH <= (int32_t)H;
                        if (((vx | vy) & (MV_STEPS - 1)) == 0 || !lInside)
                            resample_block(frame, out, bx, by, vx, vy);
                        else
                            resample_block_full(frame, out, bx, by, vx, vy, lb + (size_t)(sy - b0) * ncMax + (sx - c0),
                                                ncMax);
                        continue;
                    }
                }
                resample_rows(frame, mv, out, bx, ex, by, ey, W, H);
            }
    }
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
    if (resample_run_full(frame, mv, out, x0, x1, y0, y1, W, H, run->scratch)) return;
    for (uint32_t by = y0; by < y1; by += BLOCK)
        for (uint32_t bx = x0; bx < x1; bx += BLOCK) {
            const uint32_t ey = min_u32(by + BLOCK, y1), ex = min_u32(bx + BLOCK, x1);
            int32_t vx = 0, vy = 0;
            if (ey - by == BLOCK && ex - bx == BLOCK && block_vector(mv, bx, by, &vx, &vy)) {
                const int32_t sx = (int32_t)bx + 2 * (vx >> MV_SHIFT) - 2, sy = (int32_t)by + 2 * (vy >> MV_SHIFT) - 2;
                if (sx >= 0 && sx + SPAN <= (int32_t)W && sy >= 0 && sy + SPAN <= (int32_t)H) {
                    resample_block(frame, out, bx, by, vx, vy);
                    continue;
                }
            }
            resample_rows(frame, mv, out, bx, ex, by, ey, W, H);
        }
}
