/* offset_clamp: the frame resampled by the motion vectors.
 *
 * Arguments: 0 frame (16-bit, W x H), 1 mv (16-bit, W x H / 2, per quad the
 * displacement in eighths of a quad as get_motion_vector_by_projection_matching
 * writes it), 2 currPixel (out, 16-bit, W x H), 3 u16 w, 4 u16 h.
 *
 * currPixel(x, y) = frame(x + 2 dx, y + 2 dy) with (dx, dy) the vector of the
 * quad of (x, y), in quads. The frame is read only at samples of the sample's
 * own Bayer phase: a whole-quad displacement copies a sample, a fractional one
 * interpolates between the 4 x 4 same-phase samples around the source with
 * the Catmull-Rom cubic (separable, integer weights in 1/1024, rounded to
 * nearest and clamped to 16 bits), which keeps fine texture that a bilinear
 * step of two samples would soften. A source
 * beyond the frame is clamped to the nearest sample of the same phase.
 * Samples whose quad lies beyond mv (an odd last row or column) use the
 * nearest quad's vector.
 * Each thread writes 16 x 16 samples: the thread space is
 * ((W + 15) / 16) x ((H + 15) / 16). */
#include "gk/gk_kernel_abi.h"

#define SAMPLES_PER_THREAD 16u
#define MV_SHIFT 3 /* motion vectors in eighths of a quad */
#define MV_STEPS (1 << MV_SHIFT)

/* Catmull-Rom weights of the same-phase samples at -1, 0, 1, 2 (steps of two
 * samples) for a fraction of a/8, in 1/1024 (each row sums to 1024). */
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
            const int32_t vx = vec[2 * q], vy = vec[2 * q + 1];
            const int32_t ax = vx & (MV_STEPS - 1), ay = vy & (MV_STEPS - 1);
            const int32_t bx = (int32_t)x + 2 * (vx >> MV_SHIFT), by = (int32_t)y + 2 * (vy >> MV_SHIFT);
            if ((ax | ay) == 0) {
                const int32_t x0 = same_phase_clamp(bx, (int32_t)(x & 1), (int32_t)W);
                const int32_t y0 = same_phase_clamp(by, (int32_t)(y & 1), (int32_t)H);
                o[x] = gk_row_i16(frame, (uint32_t)y0)[x0];
                continue;
            }
            int32_t xs[4];
            for (int i = 0; i < 4; ++i) xs[i] = same_phase_clamp(bx + 2 * (i - 1), (int32_t)(x & 1), (int32_t)W);
            int64_t sum = 0;
            for (int j = 0; j < 4; ++j) {
                const int32_t sy = same_phase_clamp(by + 2 * (j - 1), (int32_t)(y & 1), (int32_t)H);
                const int16_t* r = gk_row_i16(frame, (uint32_t)sy);
                int32_t row = 0;
                for (int i = 0; i < 4; ++i) row += kCubic[ax][i] * r[xs[i]];
                sum += (int64_t)kCubic[ay][j] * row;
            }
            const int64_t v = (sum + (1 << 19)) >> 20;
            o[x] = (int16_t)(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
        }
    }
}
