/* Group kernel: a 256-bin histogram of the high bytes of a 16-bit surface.
 * Group (gx, gy) covers groupWidth x groupHeight elements; it counts them in a
 * group-local histogram kept in the worker's scratch memory, then adds that to
 * the global bins atomically. */
#include "gk/gk_kernel_abi.h"

GK_GROUP_KERNEL(test_histogram, GK_ARG_SURFACE, GK_ARG_SURFACE)
static void test_histogram(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* src = gk_arg_surface(launch, 0);
    const GkSurface* bins = gk_arg_surface(launch, 1);
    uint32_t* local = (uint32_t*)run->scratch;
    if (((uintptr_t)local & 63u) != 0) {
        gk_fail(launch, 1);
        return;
    }
    memset(local, 0, 256 * sizeof *local);
    uint32_t gw = launch->groupWidth;
    uint32_t gh = launch->groupHeight;
    for (uint32_t ty = 0; ty < gh; ++ty) {
        uint32_t y = run->y * gh + ty;
        if (y >= src->height) {
            break;
        }
        const uint16_t* row = gk_row_u16(src, y);
        for (uint32_t tx = 0; tx < gw; ++tx) {
            uint32_t x = run->x0 * gw + tx;
            if (x < src->width) {
                ++local[row[x] >> 8];
            }
        }
    }
    uint32_t* global = (uint32_t*)(void*)bins->base;
    for (int i = 0; i < 256; ++i) {
        if (local[i]) {
            gk_atomic_add_u32(&global[i], local[i]);
        }
    }
}
