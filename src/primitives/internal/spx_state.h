// Process-wide state of the primitives shared by the core's translation units.
#pragma once

#include <atomic>
#include <cstdint>

#include "spx/spx_core.h"

class SpxCpuProvider;

namespace spx::core {

// The level every dispatcher reads; -1 until spx_init stores it.
extern std::atomic<int32_t> g_cpu_level;

// The provider of CPUID and XGETBV answers in use.
const SpxCpuProvider& cpu_provider();

// Detected features of a provider, computed afresh.
SpxFeatureMask detect_features(const SpxCpuProvider& provider);

// Forgets the cached detection, cache size, level and enabled mask.
void reset_detection();
void reset_cache_size();

// Counters read by the tests.
extern std::atomic<int64_t> g_stream_count;
extern std::atomic<int64_t> g_cache_query_count;
extern std::atomic<int64_t> g_init_count;

} // namespace spx::core
