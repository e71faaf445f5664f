/* offset_clamp with every fractional block taken from the four by four
 * samples of its own Bayer phase (the Catmull-Rom cubic, two samples apart):
 * the library's resampling before fractional blocks took the other phases'
 * samples into account. For the photograph benchmark's comparison. */
#include "same_phase_resampling.h"

GK_KERNEL(offset_clamp_same_phase, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SCALAR(uint16_t),
          GK_ARG_SCALAR(uint16_t))
static void offset_clamp_same_phase(const GkLaunch* launch, const GkThreadRun* run)
{
    resample_blocks(launch, run, 0);
}
