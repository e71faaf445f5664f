// Writes its scalar arguments into a buffer, to check how scalars arrive
// (and that a kernel may be C++).
#include "gk/gk_kernel_abi.h"

namespace {
struct Block {
    float values[19];
};
}  // namespace

GK_KERNEL(test_scalars, GK_ARG_SURFACE, GK_ARG_SCALAR(int16_t), GK_ARG_SCALAR(uint32_t), GK_ARG_SCALAR(float),
          GK_ARG_SCALAR(double), GK_ARG_SCALAR(Block))
static void test_scalars(const GkLaunch* launch, const GkThreadRun* run)
{
    if (run->x0 != 0 || run->y != 0) {
        return;
    }
    auto* out = reinterpret_cast<float*>(gk_arg_surface(launch, 0)->base);
    Block b;
    gk_arg_bytes(launch, 5, &b, sizeof b);
    out[0] = float(gk_arg_i16(launch, 1));
    out[1] = float(gk_arg_u32(launch, 2));
    out[2] = gk_arg_f32(launch, 3);
    out[3] = float(gk_arg_f64(launch, 4));
    for (int i = 0; i < 19; ++i) {
        out[4 + i] = b.values[i];
    }
}
