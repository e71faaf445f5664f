/* Adds 1 to counts(x, y) (32-bit) and records the worker in workers(x, y). */
#include "gk/gk_kernel_abi.h"

GK_KERNEL(test_count, GK_ARG_SURFACE, GK_ARG_SURFACE)
static void test_count(const GkLaunch* launch, const GkThreadRun* run)
{
    uint32_t* counts = gk_row_u32(gk_arg_surface(launch, 0), run->y);
    uint32_t* workers = gk_row_u32(gk_arg_surface(launch, 1), run->y);
    for (uint32_t x = run->x0; x < run->x1; ++x) {
        counts[x] += 1;
        workers[x] = run->worker;
    }
}
