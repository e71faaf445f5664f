/* pyramid_16x16: one further level of the motion pyramid.
 *
 * Arguments: 0 level l - 1 (8-bit surface), 1 level l (8-bit surface of half
 * its size, remainders dropped).
 *
 * Pixel (x, y) of level l is the rounded mean of pixels 2x, 2x + 1 of rows
 * 2y, 2y + 1 of level l - 1: (a + b + c + d + 2) >> 2. The 2x2 mean is
 * centred between its four pixels, so pixel (x, y) of level l lies at
 * (2x + 0.5, 2y + 0.5) of level l - 1: coordinates halve from one level to
 * the next with a shift of half a pixel of the finer level,
 * x_l = (x_(l-1) - 0.5) / 2. A translation therefore halves exactly, but a
 * transform x' = A x + t carried between levels by halving or doubling t
 * alone is off by (A - I) (0.25, 0.25) in its translation unless it is
 * conjugated with that shift.
 *
 * Thread (tx, ty) covers the 16 x 16 block of level l - 1 at (16 tx, 16 ty),
 * 8 x 8 pixels of level l, and then every block a whole thread space further
 * on. Pixels outside level l, or whose 2x2 source is not inside level l - 1,
 * are not written.
 */
#include "gk/gk_kernel_abi.h"

static void reduce_block(const GkSurface* src, const GkSurface* dst, uint32_t bx, uint32_t by)
{
    const uint32_t x0 = bx * 8u;
    const uint32_t y0 = by * 8u;
    uint32_t xEnd = x0 + 8u;
    uint32_t yEnd = y0 + 8u;
    if (xEnd > dst->width) xEnd = dst->width;
    if (yEnd > dst->height) yEnd = dst->height;
    if (xEnd > src->width / 2u) xEnd = src->width / 2u;
    if (yEnd > src->height / 2u) yEnd = src->height / 2u;
    for (uint32_t y = y0; y < yEnd; ++y) {
        const uint8_t* top = gk_row_u8(src, 2u * y);
        const uint8_t* bottom = gk_row_u8(src, 2u * y + 1u);
        uint8_t* out = gk_row_u8(dst, y);
        for (uint32_t x = x0; x < xEnd; ++x) {
            const uint32_t sum = (uint32_t)top[2u * x] + top[2u * x + 1u] + bottom[2u * x] + bottom[2u * x + 1u];
            out[x] = (uint8_t)((sum + 2u) >> 2);
        }
    }
}

GK_KERNEL(pyramid_16x16, GK_ARG_SURFACE, GK_ARG_SURFACE)
static void pyramid_16x16(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* src = gk_arg_surface(launch, 0);
    const GkSurface* dst = gk_arg_surface(launch, 1);
    /* An empty level (a frame too small for the depth) has no memory: nothing to write. */
    if (src->base == NULL || dst->base == NULL) return;
    if (src->elementSize != 1u || dst->elementSize != 1u) {
        gk_fail(launch, 1);
        return;
    }
    const uint32_t blocksAcross = (dst->width + 7u) / 8u;
    const uint32_t blocksDown = (dst->height + 7u) / 8u;
    for (uint32_t tx = run->x0; tx < run->x1; ++tx) {
        for (uint32_t by = run->y; by < blocksDown; by += launch->height) {
            for (uint32_t bx = tx; bx < blocksAcross; bx += launch->width) reduce_block(src, dst, bx, by);
        }
    }
}
