/* The device's smoke test: the first thread of the launch prints one line. */
#include "gk/gk_kernel_abi.h"

GK_KERNEL_NO_ARGS(hello_world)
static void hello_world(const GkLaunch* launch, const GkThreadRun* run)
{
    if (run->y == 0 && run->x0 == 0) {
        gk_printf(launch, "Hello from thread (0, 0) of %u x %u threads\n", launch->width, launch->height);
    }
}
