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

// With GKRT_TIMELINE set, every launch and every job of GkRunOnHostWorkers
// ("(host)") with its start and end on the steady clock (nowNs), printed to
// standard error when the process ends, one "gkrt span: NAME START END" line
// each in the order they ended: a host program's own marks on the same clock
// then tell which of its steps ran which launches, and how long its thread
// spent outside them.
bool timeline();
void recordSpan(const std::string& name, uint64_t start, uint64_t end);

}  // namespace gkrt
