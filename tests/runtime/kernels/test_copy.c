/* Copies a 2D surface: thread (x, y) copies the block of blockWidth x
 * blockHeight elements at (x * blockWidth, y * blockHeight), clipped to the
 * surface. A run of threads copies its blocks' rows in one go. */
#include "gk/gk_kernel_abi.h"

GK_KERNEL(test_copy, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SCALAR(uint32_t), GK_ARG_SCALAR(uint32_t))
static void test_copy(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* src = gk_arg_surface(launch, 0);
    const GkSurface* dst = gk_arg_surface(launch, 1);
    uint32_t bw = gk_arg_u32(launch, 2);
    uint32_t bh = gk_arg_u32(launch, 3);
    uint32_t es = src->elementSize;
    uint32_t width = src->width < dst->width ? src->width : dst->width;
    uint32_t height = src->height < dst->height ? src->height : dst->height;
    uint64_t x0 = (uint64_t)run->x0 * bw;
    uint64_t x1 = (uint64_t)run->x1 * bw;
    uint64_t y0 = (uint64_t)run->y * bh;
    uint64_t y1 = y0 + bh;
    if (x1 > width) {
        x1 = width;
    }
    if (y1 > height) {
        y1 = height;
    }
    if (x0 >= x1 || es != dst->elementSize) {
        return;
    }
    size_t bytes = (size_t)(x1 - x0) * es;
    for (uint64_t y = y0; y < y1; ++y) {
        const uint8_t* s = gk_row(src, (uint32_t)y) + x0 * es;
        uint8_t* d = gk_row(dst, (uint32_t)y) + x0 * es;
        for (size_t i = 0; i < bytes; ++i) {
            d[i] = s[i];
        }
    }
}
