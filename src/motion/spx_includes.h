// The numeric libraries the alignment runs on.
#pragma once

#include "spx/spx_core.h"
#include "spx/spx_image.h"
#include "spx/spx_mat.h"
#include "spx/spx_vector.h"
