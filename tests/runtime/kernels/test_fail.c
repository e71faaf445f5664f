/* Reports a failure of its own from thread (1, 1). */
#include "gk/gk_kernel_abi.h"

GK_KERNEL_NO_ARGS(test_fail)
static void test_fail(const GkLaunch* launch, const GkThreadRun* run)
{
    if (run->y == 1 && run->x0 <= 1 && 1 < run->x1) {
        gk_fail(launch, 7);
    }
}
