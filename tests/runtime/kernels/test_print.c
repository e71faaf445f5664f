/* Every thread prints its coordinates; thread (0, 0) also prints its argument. */
#include "gk/gk_kernel_abi.h"

GK_KERNEL(test_print, GK_ARG_SCALAR(int32_t))
static void test_print(const GkLaunch* launch, const GkThreadRun* run)
{
    for (uint32_t x = run->x0; x < run->x1; ++x) {
        if (x == 0 && run->y == 0) {
            gk_printf(launch, "argument %d\n", gk_arg_i32(launch, 0));
        }
        gk_printf(launch, "thread (%u, %u)\n", x, run->y);
    }
}
