/* min_filter: the 3 x 3 minimum of a 16-bit ghost map; see rank_filter_3x3.h. */
#include <stdint.h>

static inline uint16_t pick(uint16_t a, uint16_t b) { return a < b ? a : b; }

#include "rank_filter_3x3.h"

GK_KERNEL(min_filter, GK_ARG_SURFACE, GK_ARG_SURFACE, GK_ARG_SCALAR(uint16_t), GK_ARG_SCALAR(uint16_t))
static void min_filter(const GkLaunch* launch, const GkThreadRun* run)
{
    rank_filter_3x3(launch, run);
}
