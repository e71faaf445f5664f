/* gk_expf and gk_logf over arrays, built at each instruction-set level of the
 * kernels (-O3, baseline and x86-64-v3), so that the tests see the vectorised
 * forms the kernels run. PORTABLE_MATH_LEVEL names the level. */
#include "gk/gk_portable_math.h"

#define GLUE_(a, b) a##b
#define GLUE(a, b) GLUE_(a, b)

void GLUE(portable_expf_loop_, PORTABLE_MATH_LEVEL)(const float* in, float* out, int n)
{
    for (int i = 0; i < n; ++i) out[i] = gk_expf(in[i]);
}

void GLUE(portable_logf_loop_, PORTABLE_MATH_LEVEL)(const float* in, float* out, int n)
{
    for (int i = 0; i < n; ++i) out[i] = gk_logf(in[i]);
}
