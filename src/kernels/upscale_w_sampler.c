/* upscale_w_sampler: the gain grid upscaled to half resolution.
 *
 * Arguments: 0 sampler, 1 sampler surface over the gain grid, 2 the gain grid
 * itself, 3 halfGainMap (out, float, (W / 2) x (H / 2)), 4 f32 1 / (0.5 W),
 * 5 f32 1 / (0.5 H).
 *
 * The grid covers the whole frame with its cells side by side: grid value
 * (i, j) of a gw x gh grid stands for the centre of cell i, j, at normalised
 * position ((i + 0.5) / gw, (j + 0.5) / gh) - exactly where the sampler puts
 * texel centres. Half-resolution sample (x, y) covers full-resolution samples
 * 2x .. 2x + 1, so its centre is at normalised ((x + 0.5) / (W / 2),
 * (y + 0.5) / (H / 2)); the bilinear sampler with clamped addressing gives its
 * gain, flat beyond the outermost cell centres. W / 2 is the fractional half,
 * so an odd frame's grid still spans the whole frame.
 *
 * The sampler the library makes (bilinear, clamped, float texels) is looked
 * up here with the sampler's own arithmetic, column weights once per chunk of
 * columns, so that no sample costs a call into the runtime; other sampler
 * states go through the runtime's lookup. When the host could not make a
 * sampler (its argument then names no sampler), the grid itself is read with
 * the same arithmetic, so a failed sampler creation changes nothing. With
 * neither, the launch fails.
 *
 * Each thread writes 16 columns of 2 rows: the thread space is
 * ((W + 31) / 32) x ((H + 3) / 4); threads beyond the map write nothing. */
#include "gk/gk_kernel_abi.h"
#include "gk/gk_portable_math.h"

#define COLUMNS_PER_THREAD 16u
#define ROWS_PER_THREAD 2u
#define FORMAT_R32_FLOAT 41u /* the surface format of float texels */

GK_KERNEL(upscale_w_sampler, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE,
          GK_ARG_SCALAR(float), GK_ARG_SCALAR(float))

/* The sampler's own arithmetic for bilinear, clamped float texels: the texel
 * coordinate limited to +-1e9 (NaN to 0), floor by truncation, the four
 * neighbours clamped to the surface. */
static inline float sampler_coordinate(float t)
{
    t = gk_pick_f(t == t, t, 0.0f);
    t = gk_pick_f(t < -1.0e9f, -1.0e9f, t);
    return gk_pick_f(t > 1.0e9f, 1.0e9f, t);
}

static inline int32_t floor_to_int(float t)
{
    const int32_t i = (int32_t)t;
    return i - (int32_t)((float)i > t);
}

static inline int32_t clamp_index(int32_t i, int32_t n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

/* Columns x0 .. x1 of rows y0 .. y1 looked up bilinearly with clamped
 * addressing over the float texels of s, as the sampler does: the column
 * positions and weights once per chunk of columns (in scratch), then the rows. */
#define COLUMN_CHUNK 1024u

static void sample_rows_bilinear_clamped(const GkSurface* s, float invHalfWidth, float invHalfHeight,
                                         const GkSurface* out, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1,
                                         void* scratch)
{
    const int32_t w = (int32_t)s->width, h = (int32_t)s->height;
    int32_t* xa = (int32_t*)scratch;
    int32_t* xb = xa + COLUMN_CHUNK;
    float* fx = (float*)(xb + COLUMN_CHUNK);
    for (uint32_t c0 = x0; c0 < x1; c0 += COLUMN_CHUNK) {
        const uint32_t n = x1 - c0 < COLUMN_CHUNK ? x1 - c0 : COLUMN_CHUNK;
        for (uint32_t i = 0; i < n; ++i) {
            const float tx = sampler_coordinate(((float)(int32_t)(c0 + i) + 0.5f) * invHalfWidth * (float)w - 0.5f);
            const int32_t c = floor_to_int(tx);
            fx[i] = tx - (float)c;
            xa[i] = clamp_index(c, w);
            xb[i] = clamp_index(c + 1, w);
        }
        for (uint32_t y = y0; y < y1; ++y) {
            const float ty = sampler_coordinate(((float)(int32_t)y + 0.5f) * invHalfHeight * (float)h - 0.5f);
            const int32_t r = floor_to_int(ty);
            const float fy = ty - (float)r;
            const float* ra = gk_row_f32(s, (uint32_t)clamp_index(r, h));
            const float* rb = gk_row_f32(s, (uint32_t)clamp_index(r + 1, h));
            float* row = gk_row_f32(out, y) + c0;
            for (uint32_t i = 0; i < n; ++i) {
                const float r0 = ra[xa[i]] * (1.0f - fx[i]) + ra[xb[i]] * fx[i];
                const float r1 = rb[xa[i]] * (1.0f - fx[i]) + rb[xb[i]] * fx[i];
                row[i] = r0 * (1.0f - fy) + r1 * fy;
            }
        }
    }
}

static void upscale_w_sampler(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* sampler = gk_arg_surface(launch, 0);
    const GkSurface* gains = gk_arg_surface(launch, 1);
    const GkSurface* grid = gk_arg_surface(launch, 2);
    const GkSurface* out = gk_arg_surface(launch, 3);
    const float invHalfWidth = gk_arg_f32(launch, 4);
    const float invHalfHeight = gk_arg_f32(launch, 5);
    if (out->kind != GK_SURFACE_KIND_2D && out->kind != GK_SURFACE_KIND_BUFFER) return;
    const int useSampler = sampler->kind == GK_SURFACE_KIND_SAMPLER && gains->kind == GK_SURFACE_KIND_SAMPLER_SURFACE;
    if (!useSampler && !(grid->kind == GK_SURFACE_KIND_2D && grid->elementSize == 4 &&
                         grid->width > 0 && grid->height > 0)) {
        gk_fail(launch, 1);
        return;
    }
    const uint32_t rows = out->height;
    const uint32_t cols = out->kind == GK_SURFACE_KIND_BUFFER ? (uint32_t)(out->size / sizeof(float)) : out->width;

    const uint32_t y0 = run->y * ROWS_PER_THREAD;
    const uint32_t x0 = run->x0 * COLUMNS_PER_THREAD;
    if (y0 >= rows || x0 >= cols) return;
    uint32_t x1 = run->x1 * COLUMNS_PER_THREAD;
    if (x1 > cols) x1 = cols;
    const uint32_t y1 = y0 + ROWS_PER_THREAD < rows ? y0 + ROWS_PER_THREAD : rows;

    if (!useSampler) {
        sample_rows_bilinear_clamped(grid, invHalfWidth, invHalfHeight, out, x0, x1, y0, y1, run->scratch);
        return;
    }
    const GkSamplerDesc* d = sampler->sampler;
    if (d && d->filter == GK_FILTER_LINEAR && d->addressU == GK_ADDRESS_CLAMP && d->addressV == GK_ADDRESS_CLAMP &&
        gains->format == FORMAT_R32_FLOAT && gains->base && gains->width > 0 && gains->height > 0) {
        sample_rows_bilinear_clamped(gains, invHalfWidth, invHalfHeight, out, x0, x1, y0, y1, run->scratch);
        return;
    }
    for (uint32_t y = y0; y < y1; ++y) {
        const float v = ((float)y + 0.5f) * invHalfHeight;
        float* row = gk_row_f32(out, y);
        for (uint32_t x = x0; x < x1; ++x)
            row[x] = gk_sample(launch, gains, sampler, ((float)x + 0.5f) * invHalfWidth, v);
    }
}
