// Per-kernel launch times, kept when GKRT_PROFILE is set and printed to
// standard error when the process ends: one line per kernel with its
// launches, total and mean milliseconds, busiest first.
#pragma once

#include <cstdint>
#include <string>

namespace gkrt {

bool profiling();
void recordLaunch(const std::string& kernel, uint64_t nanoseconds);

}  // namespace gkrt
