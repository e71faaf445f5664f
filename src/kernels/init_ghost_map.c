/* init_ghost_map: the initial ghost map from the bounded squared differences, with a
 * local window of 5 x 5 samples; see ghost_map.h. */
#define RADIUS 2
#include "ghost_map.h"

GK_KERNEL(init_ghost_map, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SCALAR(uint16_t), GK_ARG_SCALAR(float),
          GK_ARG_SCALAR(float), GK_ARG_SCALAR(float), GK_ARG_SCALAR(float), GK_ARG_SCALAR(uint16_t),
          GK_ARG_SCALAR(uint16_t))
static void init_ghost_map(const GkLaunch* launch, const GkThreadRun* run)
{
    ghost_map(launch, run);
}
