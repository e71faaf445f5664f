/* dst(x, y) = the sampler lookup at ((x + 0.5) * du, (y + 0.5) * dv). */
#include "gk/gk_kernel_abi.h"

/* Looks the image up once per thread and stores the float in that thread's column of dst; v is
   computed once because a run stays on one row. */
GK_KERNEL(test_sample, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SCALAR(float), GK_ARG_SCALAR(float))
static void test_sample(const GkLaunch* launch, const GkThreadRun* run)
{
    const GkSurface* sampler = gk_arg_surface(launch, 0);
    const GkSurface* image = gk_arg_surface(launch, 1);
    const GkSurface* dst = gk_arg_surface(launch, 2);
    float du = gk_arg_f32(launch, 3);
    float dv = gk_arg_f32(launch, 4);
    float* row = gk_row_f32(dst, run->y);
    float v = ((float)run->y + 0.5f) * dv;
    for (uint32_t x = run->x0; x < run->x1; ++x) {
        /* With du = 0.25, thread x = 1 looks up u = 0.375. */
        row[x] = gk_sample(launch, image, sampler, ((float)x + 0.5f) * du, v);
    }
}
