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

static inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

/* A row's pixels read two at a time: the pair (2x, 2x + 1) is one 16-bit
 * word, its sum the word's bytes added. */
typedef uint16_t pixel_pair __attribute__((may_alias, aligned(1)));

static inline uint16_t pair_sum(uint16_t pair) { return (uint16_t)((pair & 0xFFu) + (pair >> 8)); }

/* Pixels x0 .. x1 - 1 of rows y0 .. y1 - 1 of level l. */
static void reduce_rows(const GkSurface* src, const GkSurface* dst, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1)
{
    for (uint32_t y = y0; y < y1; ++y) {
        const pixel_pair* restrict top = (const pixel_pair*)gk_row_u8(src, 2u * y);
        const pixel_pair* restrict bottom = (const pixel_pair*)gk_row_u8(src, 2u * y + 1u);
        uint8_t* restrict out = gk_row_u8(dst, y);
        for (uint32_t x = x0; x < x1; ++x) out[x] = (uint8_t)((pair_sum(top[x]) + pair_sum(bottom[x]) + 2u) >> 2);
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
    const uint32_t width = min_u32(dst->width, src->width / 2u);
    const uint32_t height = min_u32(dst->height, src->height / 2u);
    const uint32_t blocksAcross = (dst->width + 7u) / 8u;
    const uint32_t blocksDown = (dst->height + 7u) / 8u;
    /* The run's blocks side by side are one span of each row: reduced row by
     * row, once per pass of the thread space over the level. */
    for (uint32_t by = run->y; by < blocksDown; by += launch->height) {
        const uint32_t y1 = min_u32(8u * by + 8u, height);
        for (uint32_t bx = run->x0; bx < blocksAcross; bx += launch->width) {
            const uint32_t x1 = min_u32(8u * (bx + run->x1 - run->x0), width);
            if (8u * bx < x1) reduce_rows(src, dst, 8u * bx, x1, 8u * by, y1);
        }
    }
}
