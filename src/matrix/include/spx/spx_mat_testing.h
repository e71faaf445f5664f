// Test-only hooks of the small-matrix library: force a level, and see which
// level's variant the last entry call on this thread reached.
#pragma once

#include "spx/spx_mat.h"

// Sets the process-wide level: 0 to 6 forces that level, -1 makes the next
// entry call choose the level again. Only tests call this.
void spx_mat_testing_set_level(SpxMatCpuLevel level);

// Level of the variant that the last entry call on this thread ran (-1 when none ran).
SpxMatCpuLevel spx_mat_testing_last_variant();
