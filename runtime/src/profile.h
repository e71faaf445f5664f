// Per-kernel launch times, kept when GKRT_PROFILE is set and printed to
// standard error when the process ends: one line per kernel with its
// launches, total and mean milliseconds, and the bytes of the surfaces and
// buffers its launches were given (what it must read and write at least),
// busiest first.
#pragma once

#include <cstdint>
#include <string>

namespace gkrt {

bool profiling();
void recordLaunch(const std::string& kernel, uint64_t nanoseconds, uint64_t bytes);

}  // namespace gkrt
