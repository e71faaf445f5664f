/* llf_inGPyramid0: level 0 of the local Laplacian filter's input pyramid.
 *
 * Arguments: 0 input frame (16-bit, read as signed), 1 white-balance matrix
 * (float 64 x 64, the gain of each position by Bayer phase), 2 lumaBuffer
 * (16-bit, written), 3 pyramid level 0 (16-bit, written), 4 to 7 i32 start x,
 * end x, start y, end y of the level's layout region, 8 i32 frame width W,
 * 9 i32 frame height H.
 *
 * Over the whole layout region (margins included), position (x, y) is held at
 * buffer position (x - start x, y - start y) of both outputs:
 *   s(dx, dy) = round(in(clamp(x + dx), clamp(y + dy)) * gain(x + dx, y + dy))
 *     (the sample repeats the frame's edge, the gain follows the position);
 *   luma = (1 2 1; 2 4 2; 1 2 1) . s + 8, shifted right by 4, limited to 16 bits;
 *   code = trunc((ln(clamp(luma / 32767, eps, 1)) / 15.9424 + 1) * 32767).
 * The arithmetic is that of the host reference, operation for operation,
 * with one guard: a white-balanced sample is limited to +-2^26 before it is
 * rounded, so that no gain, however large (or NaN), overflows the integer
 * sums; gains the pipeline accepts stay far below that limit. The code is a
 * function of the 16-bit luma alone: a table of it is built once per process
 * (by the first worker to get there; the others compute it meanwhile).
 *
 * Thread space ((w + 13) / 14) x ((h + 5) / 6) over the region's width w and
 * height h: each thread does 14 columns of 6 rows. */
#include <math.h>

#include "gk/gk_kernel_abi.h"
#include "gk/gk_portable_math.h"
#include "sample_range.h"

#define COLS 14
#define ROWS 6
#define CHUNK 512 /* columns of one pass over a band of rows */
#define SAMPLE_LIMIT 67108864.0f /* 2^26: 16 such samples still fit 31 bits */
#define CODES 32768

static inline int32_t clamp_i32(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
static inline int32_t min_i32(int32_t a, int32_t b) { return a < b ? a : b; }

/* round(v * g), half away from zero as roundf, with v * g limited to
 * +-SAMPLE_LIMIT (NaN takes the limit of its sign). Written without roundf
 * and float selects so that it vectorises: the limit on the magnitude's bits,
 * truncation, then the fraction decides (v * g - trunc is exact). */
static inline int32_t wb_sample(int16_t v, float g)
{
    const float limit = SAMPLE_LIMIT;
    float p = (float)v * g;
    uint32_t bits, limitBits;
    memcpy(&bits, &p, sizeof bits);
    memcpy(&limitBits, &limit, sizeof limitBits);
    const uint32_t sign = bits & 0x80000000u;
    bits = (bits & 0x7FFFFFFFu) > limitBits ? (sign | limitBits) : bits;
    memcpy(&p, &bits, sizeof p);
    const int32_t t = (int32_t)p;
    const float f = p - (float)t;
    return t + (int32_t)(f >= 0.5f) - (int32_t)(f <= -0.5f);
}

static inline int16_t log_code(int32_t Y)
{
    const float kCode = 1.0f / STRELL_FULL_SCALE_F;
    const float kInvLogRange = 1.0f / (float)15.9424;
    const float eps = 1.19209e-7f;
    float v = (float)Y * kCode;
    v = v < eps ? eps : (v > 1.0f ? 1.0f : v);
    return (int16_t)(int32_t)((gk_logf(v) * kInvLogRange + 1.0f) * STRELL_FULL_SCALE_F);
}

/* Codes of lumas 0 .. 32767 (every luma <= 0 has the code of 0). */
static int16_t codeTable[CODES];
static int codeTableState; /* 0 not built, 1 being built, 2 ready */

static const int16_t* code_table(void)
{
    int state = __atomic_load_n(&codeTableState, __ATOMIC_ACQUIRE);
    if (state == 2) return codeTable;
    if (state == 1 ||
        !__atomic_compare_exchange_n(&codeTableState, &state, 1, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return NULL;
    for (int32_t y = 0; y < CODES; ++y) codeTable[y] = log_code(y);
    __atomic_store_n(&codeTableState, 2, __ATOMIC_RELEASE);
    return codeTable;
}

GK_KERNEL(llf_inGPyramid0, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SCALAR(int32_t),
          GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t), GK_ARG_SCALAR(int32_t),
          GK_ARG_SCALAR(int32_t))
static void llf_inGPyramid0(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* in = gk_arg_surface(launch, 0);
    const GkSurface* wb = gk_arg_surface(launch, 1);
    const GkSurface* luma = gk_arg_surface(launch, 2);
    const GkSurface* level = gk_arg_surface(launch, 3);
    const int32_t sx = gk_arg_i32(launch, 4), ex = gk_arg_i32(launch, 5);
    const int32_t sy = gk_arg_i32(launch, 6), ey = gk_arg_i32(launch, 7);
    const int32_t W = min_i32(gk_arg_i32(launch, 8), (int32_t)in->width);
    const int32_t H = min_i32(gk_arg_i32(launch, 9), (int32_t)in->height);
    if (!in->base || !wb->base || !luma->base || !level->base || wb->width < 2 || wb->height < 2 || W <= 0 || H <= 0)
        return;
    const int16_t* table = code_table();

    /* Columns and rows of this run, cut to the region and to both outputs. */
    const int32_t xEnd = min_i32(min_i32(ex + 1, sx + (int32_t)min_i32((int32_t)luma->width, (int32_t)level->width)),
                                 sx + (int32_t)run->x1 * COLS);
    const int32_t yEnd = min_i32(min_i32(ey + 1, sy + min_i32((int32_t)luma->height, (int32_t)level->height)),
                                 sy + ((int32_t)run->y + 1) * ROWS);
    const int32_t y0 = sy + (int32_t)run->y * ROWS;
    const int32_t xStart = sx + (int32_t)run->x0 * COLS;
    if (y0 >= yEnd || xStart >= xEnd) return;

    /* Per row of samples: the gains of its columns, its raw samples, and the
     * horizontal (1 2 1) sums of its white-balanced samples. */
    float gains[2][CHUNK + 2];
    int16_t raw[CHUNK + 2];
    int32_t h[ROWS + 2][CHUNK];
    for (int32_t p = 0; p < 2; ++p) {
        const float* g = gk_row_f32(wb, (uint32_t)p);
        for (int32_t i = 0; i < CHUNK + 2; ++i) gains[p][i] = g[(xStart - 1 + i) & 1];
    }
    for (int32_t xa = xStart; xa < xEnd; xa += CHUNK) {
        const int32_t xb = min_i32(xa + CHUNK, xEnd);
        const int32_t n = xb - xa;
        for (int32_t r = 0; r < yEnd - y0 + 2; ++r) {
            const int32_t y = y0 - 1 + r;
            const int16_t* src = gk_row_i16(in, (uint32_t)clamp_i32(y, 0, H - 1));
            const float* g = gains[y & 1];
            if (xa - 1 >= 0 && xb < W)
                memcpy(raw, src + xa - 1, (size_t)(n + 2) * sizeof(int16_t));
            else
                for (int32_t i = 0; i < n + 2; ++i) raw[i] = src[clamp_i32(xa - 1 + i, 0, W - 1)];
            int32_t s[CHUNK + 2];
            for (int32_t i = 0; i < n + 2; ++i) s[i] = wb_sample(raw[i], g[i]);
            int32_t* hr = h[r];
            for (int32_t i = 0; i < n; ++i) hr[i] = s[i] + 2 * s[i + 1] + s[i + 2];
        }
        for (int32_t y = y0; y < yEnd; ++y) {
            const int32_t* a = h[y - y0];
            const int32_t* b = h[y - y0 + 1];
            const int32_t* c = h[y - y0 + 2];
            int16_t* lumaRow = gk_row_i16(luma, (uint32_t)(y - sy)) + (xa - sx);
            int16_t* codeRow = gk_row_i16(level, (uint32_t)(y - sy)) + (xa - sx);
            for (int32_t i = 0; i < n; ++i) {
                const int32_t Y = clamp_i32((a[i] + 2 * b[i] + c[i] + 8) >> 4, -32768, 32767);
                lumaRow[i] = (int16_t)Y;
            }
            if (table)
                for (int32_t i = 0; i < n; ++i) codeRow[i] = table[lumaRow[i] > 0 ? lumaRow[i] : 0];
            else
                for (int32_t i = 0; i < n; ++i) codeRow[i] = log_code(lumaRow[i]);
        }
    }
}
