/* offset_clamp: the frame resampled by the motion vectors.
 *
 * Arguments: 0 frame (16-bit, W x H), 1 mv (16-bit, W x H / 2, per quad the
 * displacement in quads as get_motion_vector_by_projection_matching writes
 * it), 2 currPixel (out, 16-bit, W x H), 3 u16 w, 4 u16 h.
 *
 * currPixel(x, y) = frame(x + 2 dx, y + 2 dy) with (dx, dy) the vector of the
 * quad of (x, y). Displacements are whole quads, so every sample keeps its
 * Bayer phase; a source beyond the frame is clamped to the nearest sample of
 * the same phase. Samples whose quad lies beyond mv (an odd last row or
 * column) use the nearest quad's vector.
 * Each thread writes 16 x 16 samples: the thread space is
 * ((W + 15) / 16) x ((H + 15) / 16). */
#include "gk/gk_kernel_abi.h"

#define SAMPLES_PER_THREAD 16u

static inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

/* The largest index <= n - 1 with the parity of lo. */
static inline int32_t same_phase_clamp(int32_t v, int32_t lo, int32_t n)
{
    const int32_t hi = n - 1 - ((n - 1 - lo) & 1);
    return v < lo ? lo : (v > hi ? hi : v);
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
    const uint32_t mvQuads = mv->width / 2;
    for (uint32_t y = y0; y < y1; ++y) {
        const int16_t* vec = gk_row_i16(mv, min_u32(y >> 1, mv->height - 1));
        int16_t* o = gk_row_i16(out, y);
        for (uint32_t x = x0; x < x1; ++x) {
            const uint32_t q = min_u32(x >> 1, mvQuads - 1);
            const int32_t sx = same_phase_clamp((int32_t)x + 2 * vec[2 * q], (int32_t)(x & 1), (int32_t)W);
            const int32_t sy = same_phase_clamp((int32_t)y + 2 * vec[2 * q + 1], (int32_t)(y & 1), (int32_t)H);
            o[x] = gk_row_i16(frame, (uint32_t)sy)[sx];
        }
    }
}
