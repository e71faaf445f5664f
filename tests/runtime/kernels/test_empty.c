/* Does nothing: measures the cost of a launch. */
#include "gk/gk_kernel_abi.h"

GK_KERNEL_NO_ARGS(test_empty)
static void test_empty(const GkLaunch* launch, const GkThreadRun* run)
{
    (void)launch;
    (void)run;
}
