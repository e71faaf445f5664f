/* calc_content: the content (texture-to-noise) map of the key frame over a
 * 5 x 5 window; see content_map.h. */
#define RADIUS 2
#define NOISE_VARIANCE_SHARE 0.7947f
#include "content_map.h"

GK_KERNEL(calc_content, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SCALAR(uint16_t), GK_ARG_SCALAR(uint16_t))
static void calc_content(const GkLaunch* launch, const GkThreadRun* run)
{
    content_map(launch, run);
}
