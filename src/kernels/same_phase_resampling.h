/* The same-phase resampling of offset_clamp (see offset_clamp.c), shared
 * with the builds of other resampling schemes that the photograph benchmark
 * compares (bench/fusion/kernels/): the Catmull-Rom weights, resampling
 * sample by sample and block by block from the samples of the same Bayer
 * phase, and the loop over a thread's blocks, which offers each fractional
 * block of one vector to the including kernel's scheme first. */
#ifndef SAME_PHASE_RESAMPLING_H
#define SAME_PHASE_RESAMPLING_H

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

/* The same weights as fractions, for the schemes that interpolate in float:
 * static const float kCubicF[8][4] = CUBIC_FRACTIONS; */
#define CUBIC_W_(a, b, c, d) {(a) / 1024.0f, (b) / 1024.0f, (c) / 1024.0f, (d) / 1024.0f}
#define CUBIC_FRACTIONS                                                                           \
    {CUBIC_W_(0, 1024, 0, 0),      CUBIC_W_(-49, 987, 93, -7),   CUBIC_W_(-72, 888, 232, -24), \
     CUBIC_W_(-75, 745, 399, -45), CUBIC_W_(-64, 576, 576, -64), CUBIC_W_(-45, 399, 745, -75), \
     CUBIC_W_(-24, 232, 888, -72), CUBIC_W_(-7, 93, 987, -49)}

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

/* The 8 x 8 block at (bx, by), all displaced by (vx, vy), from its SPAN x
 * SPAN source: src[r] is source row r (the whole-quad source's row - 2 + r)
 * from the whole-quad source's column, readable 2 before it and 13 after. */
static void resample_block_from(const int16_t* const src[SPAN], const GkSurface* out, uint32_t bx, uint32_t by,
                                int32_t vx, int32_t vy)
{
    const int32_t ax = vx & (MV_STEPS - 1), ay = vy & (MV_STEPS - 1);
    if ((ax | ay) == 0) {
        for (uint32_t j = 0; j < BLOCK; ++j) memcpy(gk_row_i16(out, by + j) + bx, src[j + 2], BLOCK * sizeof(int16_t));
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
        const int16_t* p = src[r];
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

/* The block whose SPAN x SPAN source lies in the frame. */
static void resample_block(const GkSurface* frame, const GkSurface* out, uint32_t bx, uint32_t by, int32_t vx,
                           int32_t vy)
{
    const int32_t sx = (int32_t)bx + 2 * (vx >> MV_SHIFT), sy = (int32_t)by + 2 * (vy >> MV_SHIFT);
    const int16_t* src[SPAN];
    for (int32_t r = 0; r < SPAN; ++r) src[r] = gk_row_i16(frame, (uint32_t)(sy - 2 + r)) + sx;
    resample_block_from(src, out, bx, by, vx, vy);
}

/* The block whose source reaches beyond the W x H frame: each source row and
 * column clamped to the nearest of its own phase, as sample by sample (the
 * clamping is separable), so the same bits. */
static void resample_block_clamped(const GkSurface* frame, const GkSurface* out, uint32_t bx, uint32_t by,
                                   int32_t vx, int32_t vy, uint32_t W, uint32_t H)
{
    const int32_t sx = (int32_t)bx + 2 * (vx >> MV_SHIFT), sy = (int32_t)by + 2 * (vy >> MV_SHIFT);
    int16_t window[SPAN][SPAN + 2];
    const int16_t* src[SPAN];
    int32_t cols[SPAN + 2];
    for (int32_t i = 0; i < SPAN + 2; ++i) {
        const int32_t c = sx - 2 + i;
        cols[i] = same_phase_clamp(c, c & 1, (int32_t)W);
    }
    for (int32_t r = 0; r < SPAN; ++r) {
        const int32_t y = sy - 2 + r;
        const int16_t* row = gk_row_i16(frame, (uint32_t)same_phase_clamp(y, y & 1, (int32_t)H));
        for (int32_t i = 0; i < SPAN + 2; ++i) window[r][i] = row[cols[i]];
        src[r] = window[r] + 2;
    }
    resample_block_from(src, out, bx, by, vx, vy);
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

/* The vector shared by every quad of the w x h samples at (bx, by) (w and h
 * 8 or 16), if they share one and lie within mv. */
static int shared_vector(const GkSurface* mv, uint32_t bx, uint32_t by, uint32_t w, uint32_t h, int32_t* vx,
                         int32_t* vy)
{
    const uint32_t qx = bx / 2, qy = by / 2, across = w / 2, down = h / 2;
    if (qx + across > mv->width / 2 || qy + down > mv->height) return 0;
    const int16_t* first = gk_row_i16(mv, qy) + 2 * qx;
    /* A row of quads as 64-bit words against the first quad's vector twice
     * over: no branch per quad. */
    uint32_t v;
    memcpy(&v, first, sizeof v);
    const uint64_t twice = ((uint64_t)v << 32) | v;
    uint64_t differ = 0;
    for (uint32_t j = 0; j < down; ++j) {
        const int16_t* row = gk_row_i16(mv, qy + j) + 2 * qx;
        for (uint32_t i = 0; i < across / 2; ++i) {
            uint64_t pair;
            memcpy(&pair, row + 4 * i, sizeof pair);
            differ |= pair ^ twice;
        }
    }
    if (differ) return 0;
    *vx = first[0];
    *vy = first[1];
    return 1;
}

/* A scheme for fractional blocks: writes the nx x ny blocks (8 nx x 8 ny
 * samples: 4 x 2, two threads' worth, or nx and ny 1 or 2) at (bx, by),
 * displaced by (vx, vy), and returns
 * 1; or returns 0, writing nothing, where it does not apply. It checks that
 * what it reads lies in the W x H frame. */
typedef int (*FractionalBlocks)(const GkSurface* frame, const GkSurface* out, uint32_t bx, uint32_t by, int nx,
                                int ny, int32_t vx, int32_t vy, uint32_t W, uint32_t H);

/* The kernel's body: a thread's 16 x 16 samples. A scheme (none: null) may
 * do fractional blocks of one vector: with the next thread's where all eight
 * share it, all four where they do, else a row or a column of two that share
 * one, else each alone. A block left, of
 * one vector, is done whole (a copy, or the same-phase cubic; its source
 * clamped where it reaches beyond the frame); others (a part of a block at
 * the frame's end, or one whose quads differ) sample by sample. */
static inline void resample_blocks(const GkLaunch* launch, const GkThreadRun* run, FractionalBlocks scheme)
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
    for (uint32_t tx = x0; tx < x1; tx += SAMPLES_PER_THREAD) {
        const uint32_t tx1 = min_u32(tx + SAMPLES_PER_THREAD, x1);
        /* done[j][i]: block (i, j) of the thread written. */
        int done[2][2] = {{0, 0}, {0, 0}};
        int32_t vx = 0, vy = 0;
        if (scheme && tx1 - tx == SAMPLES_PER_THREAD && y1 - y0 == SAMPLES_PER_THREAD) {
#define FRACTIONAL_TILE(i, j, nx, ny)                                                                             \
    (shared_vector(mv, tx + BLOCK * (i), y0 + BLOCK * (j), BLOCK * (nx), BLOCK * (ny), &vx, &vy) &&               \
     ((vx | vy) & (MV_STEPS - 1)) != 0 &&                                                                         \
     scheme(frame, out, tx + BLOCK * (i), y0 + BLOCK * (j), (nx), (ny), vx, vy, W, H))
            if (tx + 2 * SAMPLES_PER_THREAD <= x1 && FRACTIONAL_TILE(0, 0, 4, 2)) {
                tx += SAMPLES_PER_THREAD;
                continue;
            }
            if (FRACTIONAL_TILE(0, 0, 2, 2))
                continue;
            for (int j = 0; j < 2; ++j)
                if (FRACTIONAL_TILE(0, j, 2, 1)) done[j][0] = done[j][1] = 1;
            for (int i = 0; i < 2; ++i)
                if (!done[0][i] && !done[1][i] && FRACTIONAL_TILE(i, 0, 1, 2)) done[0][i] = done[1][i] = 1;
#undef FRACTIONAL_TILE
        }
        for (uint32_t by = y0; by < y1; by += BLOCK)
            for (uint32_t bx = tx; bx < tx1; bx += BLOCK) {
                if (done[(by - y0) / BLOCK][(bx - tx) / BLOCK]) continue;
                const uint32_t ey = min_u32(by + BLOCK, y1), ex = min_u32(bx + BLOCK, tx1);
                if (ey - by == BLOCK && ex - bx == BLOCK && shared_vector(mv, bx, by, BLOCK, BLOCK, &vx, &vy)) {
                    const int32_t sx = (int32_t)bx + 2 * (vx >> MV_SHIFT) - 2, sy = (int32_t)by + 2 * (vy >> MV_SHIFT) - 2;
                    if (sx >= 0 && sx + SPAN <= (int32_t)W && sy >= 0 && sy + SPAN <= (int32_t)H) {
                        const int fractionalVector = ((vx | vy) & (MV_STEPS - 1)) != 0;
                        if (!fractionalVector || !scheme || !scheme(frame, out, bx, by, 1, 1, vx, vy, W, H))
                            resample_block(frame, out, bx, by, vx, vy);
                    } else
                        resample_block_clamped(frame, out, bx, by, vx, vy, W, H);
                    continue;
                }
                resample_rows(frame, mv, out, bx, ex, by, ey, W, H);
            }
    }
}

#endif
