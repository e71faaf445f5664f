// Per-kernel launch times, kept when GKRT_PROFILE is set and printed to
// standard error when the process ends: one line per kernel with its
// launches, total and mean milliseconds, and the bytes of the surfaces and
// buffers its launches were given (what it must read and write at least),
// busiest first; then how the worker pool spent its launches: busy as a share
// of workers x time, and the workers' idle time over their count (the time
// lost, in milliseconds), all of it and split into waiting for a first chunk,
// the tail after the last, the gaps between chunks, and workers taking none.
#pragma once

#include "scheduler.h"

#include <cstdint>
#include <string>

namespace gkrt {

bool profiling();
void recordLaunch(const std::string& kernel, uint64_t nanoseconds, uint64_t bytes, const JobTimes& pool);

}  // namespace gkrt
