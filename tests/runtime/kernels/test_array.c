/* out[i] = the first 32-bit word of surface i of the array, or 0xFFFFFFFF for a filler. */
#include "gk/gk_kernel_abi.h"

GK_KERNEL(test_array, GK_ARG_SURFACE_ARRAY, GK_ARG_SURFACE)
static void test_array(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* list = gk_arg_surface_array(launch, 0);
    uint32_t* out = (uint32_t*)(void*)gk_arg_surface(launch, 1)->base;
    if (run->y != 0 || run->x0 != 0) {
        return;
    }
    for (uint32_t i = 0; i < GK_SURFACE_ARRAY_LENGTH; ++i) {
        if (list[i].kind == GK_SURFACE_KIND_NONE) {
            out[i] = 0xFFFFFFFFu;
        } else {
            uint32_t v;
            memcpy(&v, list[i].base, sizeof v);
            out[i] = v;
        }
    }
}
