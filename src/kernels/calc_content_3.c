/* calc_content_3: the content (texture-to-noise) map of the key frame over a
 * 3 x 3 window; see content_map.h. */
#define RADIUS 1
#define NOISE_VARIANCE_SHARE 0.5556f
#include "content_map.h"

GK_KERNEL(calc_content_3, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SCALAR(uint16_t), GK_ARG_SCALAR(uint16_t))
static void calc_content_3(const GkLaunch* launch, const GkThreadRun* run)
{
    content_map(launch, run);
}
