/* Calls a host function given as a pointer (GkRunOnHostWorkers) from each
 * element of a thread space and writes what it returns to status(x, y). */
#include "gk/gk_kernel_abi.h"

typedef void (*RangeFn)(void* context, uint32_t begin, uint32_t end);
typedef int32_t (*RunOnHostWorkersFn)(uint32_t count, RangeFn fn, void* context);

static void nothing(void* context, uint32_t begin, uint32_t end)
{
    (void)context;
    (void)begin;
    (void)end;
}

GK_KERNEL(test_call_host, GK_ARG_SURFACE, GK_ARG_SCALAR(RunOnHostWorkersFn))
static void test_call_host(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* status = gk_arg_surface(launch, 0);
    RunOnHostWorkersFn call;
    gk_arg_bytes(launch, 1, &call, sizeof call);
    int32_t* row = gk_row_i32(status, run->y);
    for (uint32_t x = run->x0; x < run->x1; ++x) {
        row[x] = call(4, nothing, 0);
    }
}
