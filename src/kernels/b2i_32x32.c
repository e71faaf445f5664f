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
#include "gk/gk_kernel_abi.h"
#include "sample_range.h"

static inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

/* One bit of the root: grey | bit where its square is still within half. */
static inline uint16_t root_bit(uint16_t grey, uint16_t bit, uint16_t half)
{
    const uint16_t trial = (uint16_t)(grey | bit);
    return (uint16_t)(trial * trial) <= half ? trial : grey;
}

/* floor(sqrt(sum / 2)) limited to 255, exactly, in integers: the largest g
 * with g * g <= sum / 2, that is g * g <= floor(sum / 2) as g * g is whole,
 * found bit by bit. A half sum of 255 * 255 or more gives 255, so it is
 * limited to that and the search runs in 16-bit lanes that vectorise. */
static inline uint8_t quad_grey(uint32_t sum)
{
    const uint16_t half = (uint16_t)min_u32(sum >> 1, 255u * 255u);
    uint16_t grey = root_bit(0, 128, half);
    grey = root_bit(grey, 64, half);
    grey = root_bit(grey, 32, half);
    grey = root_bit(grey, 16, half);
    grey = root_bit(grey, 8, half);
    grey = root_bit(grey, 4, half);
    grey = root_bit(grey, 2, half);
    grey = root_bit(grey, 1, half);
    return (uint8_t)grey;
}

/* A row's samples read two at a time: the pair (2x, 2x + 1) is one 32-bit
 * word, its sum the word's halves added. */
typedef uint32_t sample_pair __attribute__((may_alias, aligned(2)));

static inline uint32_t pair_sum(uint32_t pair) { return (pair & 0xFFFFu) + (pair >> 16); }

/* Level-0 pixels x0 .. x1 - 1 of rows y0 .. y1 - 1. */
static void reduce_rows(const GkSurface* frame, const GkSurface* level, uint32_t x0, uint32_t x1, uint32_t y0,
                        uint32_t y1)
{
    for (uint32_t y = y0; y < y1; ++y) {
        const sample_pair* restrict top = (const sample_pair*)gk_row_u16(frame, 2u * y);
        const sample_pair* restrict bottom = (const sample_pair*)gk_row_u16(frame, 2u * y + 1u);
        uint8_t* restrict out = gk_row_u8(level, y);
        for (uint32_t x = x0; x < x1; ++x) out[x] = quad_grey(pair_sum(top[x]) + pair_sum(bottom[x]));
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
    const uint32_t width = min_u32(level->width, frame->width / 2u);
    const uint32_t height = min_u32(level->height, frame->height / 2u);
    const uint32_t blocksAcross = (level->width + 15u) / 16u;
    const uint32_t blocksDown = (level->height + 15u) / 16u;
    /* The run's blocks side by side are one span of each row: reduced row by
     * row, once per pass of the thread space over the level. */
    for (uint32_t by = run->y; by < blocksDown; by += launch->height) {
        const uint32_t y1 = min_u32(16u * by + 16u, height);
        for (uint32_t bx = run->x0; bx < blocksAcross; bx += launch->width) {
            const uint32_t x1 = min_u32(16u * (bx + run->x1 - run->x0), width);
            if (16u * bx < x1) reduce_rows(frame, level, 16u * bx, x1, 16u * by, y1);
        }
    }
}
