// The numeric libraries the alignment runs on.
#pragma once

#include "spx/spx_core.h"
#include "spx/spx_mat.h"
#include "spx/spx_primitives.h"
