// Sampler lookups of the device services (semantics in gk/gk_kernel_abi.h).
#pragma once

#include "gk/gk_kernel_abi.h"
#include "gk/gk_runtime.h"

namespace gkrt {

float sample2d(const GkSurface* surface, const GkSurface* sampler, float u, float v);
void sample2dRow(const GkSurface* surface, const GkSurface* sampler, float u0, float du, float v,
                 uint32_t count, float* out);

}  // namespace gkrt
