/* Writes the instruction-set level this code object was built for. */
#include "gk/gk_kernel_abi.h"

GK_KERNEL(test_isa, GK_ARG_SURFACE)
static void test_isa(const GkLaunch* launch, const GkThreadRun* run)
{
    uint32_t* out = (uint32_t*)(void*)gk_arg_surface(launch, 0)->base;
    if (run->x0 == 0 && run->y == 0) {
#if defined(__AVX2__)
        out[0] = 3;
#else
        out[0] = 1;
#endif
    }
}
