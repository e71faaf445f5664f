/* b2i_32x32: level 0 of the motion pyramid from a 16-bit GRBG Bayer frame.
 *
 * Arguments: 0 the frame (16-bit surface), 1 level 0 (8-bit surface of
 * (width >> 1) x (height >> 1)).
 *
 * Level-0 pixel (x, y) stands for the 2x2 quad of rows 2y, 2y + 1 and columns
 * 2x, 2x + 1, and its centre (2x + 0.5, 2y + 0.5) of the frame. Its grey value
 * is the square root of half the sum of the quad's four samples, floored:
 *
 *     grey = floor(sqrt((Gr + R + B + Gb) / 2))
 *
 * that is 16 * sqrt(mean / 128) = sqrt(2 * mean). Over the 15-bit range
 * (samples 0 .. STRELL_FULL_SCALE) the sum is at most 131068, whose grey
 * value is 255, so no sample range the library works in clips: a quad of mean
 * 128 gives 16, 2048 gives 64, 8192 gives 128. The square root makes shot
 * noise about equally strong at every brightness, which suits the
 * alignment's robust least squares. Negative samples (read as unsigned, above
 * the 15-bit range) are limited to 255. No black level is taken off: the
 * mapping is one fixed function, the same for every frame of a burst, which
 * is all the alignment needs.
 *
 * Thread (tx, ty) covers the 32 x 32 block of the frame at (32 tx, 32 ty),
 * 16 x 16 pixels of level 0, and then every block a whole thread space further
 * on, so that frames larger than the space the host sized are covered too.
 * Pixels outside level 0, or whose quad is not wholly inside the frame, are
 * not written.
 */
#include <math.h>

#include "gk/gk_kernel_abi.h"
#include "sample_range.h"

/* Half the sum is exact in float (below 2^24), and sqrtf is correctly
 * rounded, so the truncation is the floor of the exact root. */
static inline uint8_t quad_grey(uint32_t sum)
{
    const float root = sqrtf(0.5f * (float)sum);
    return root >= 255.0f ? 255u : (uint8_t)root;
}

static void reduce_block(const GkSurface* frame, const GkSurface* level, uint32_t bx, uint32_t by)
{
    const uint32_t x0 = bx * 16u;
    const uint32_t y0 = by * 16u;
    uint32_t xEnd = x0 + 16u;
    uint32_t yEnd = y0 + 16u;
    if (xEnd > level->width) xEnd = level->width;
    if (yEnd > level->height) yEnd = level->height;
    if (xEnd > frame->width / 2u) xEnd = frame->width / 2u;
    if (yEnd > frame->height / 2u) yEnd = frame->height / 2u;
    for (uint32_t y = y0; y < yEnd; ++y) {
        const uint16_t* top = gk_row_u16(frame, 2u * y);
        const uint16_t* bottom = gk_row_u16(frame, 2u * y + 1u);
        uint8_t* out = gk_row_u8(level, y);
        for (uint32_t x = x0; x < xEnd; ++x) {
            const uint32_t sum = (uint32_t)top[2u * x] + top[2u * x + 1u] + bottom[2u * x] + bottom[2u * x + 1u];
            out[x] = quad_grey(sum);
        }
    }
}

GK_KERNEL(b2i_32x32, GK_ARG_SURFACE, GK_ARG_SURFACE)
static void b2i_32x32(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* frame = gk_arg_surface(launch, 0);
    const GkSurface* level = gk_arg_surface(launch, 1);
    /* An empty level (a frame too small for the depth) has no memory: nothing to write. */
    if (frame->base == NULL || level->base == NULL) return;
    if (frame->elementSize != 2u || level->elementSize != 1u) {
        gk_fail(launch, 1);
        return;
    }
    const uint32_t blocksAcross = (level->width + 15u) / 16u;
    const uint32_t blocksDown = (level->height + 15u) / 16u;
    for (uint32_t tx = run->x0; tx < run->x1; ++tx) {
        for (uint32_t by = run->y; by < blocksDown; by += launch->height) {
            for (uint32_t bx = tx; bx < blocksAcross; bx += launch->width) reduce_block(frame, level, bx, by);
        }
    }
}
