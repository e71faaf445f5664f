// Test hooks of the performance primitives. Only tests include this header.
#pragma once

#include <cstdint>

#include "spx/spx_core.h"

// Source of CPUID and XGETBV answers. The default one asks the processor; a
// test installs its own to present another processor to detection, the level
// choice, the cache-size query and the memory kernels' own cache tests.
class SpxCpuProvider {
public:
    virtual ~SpxCpuProvider() = default;
    virtual void cpuid(uint32_t out[4], uint32_t leaf, uint32_t subleaf) const;
    // Only called for register 0 and only when CPUID reports OSXSAVE.
    virtual uint64_t xgetbv(uint32_t reg) const;
};

// Installs provider (null: the processor itself) and forgets every cached
// answer (detected features, cache size, level, enabled mask).
void spx_testing_set_cpu_provider(const SpxCpuProvider* provider);

// Forgets every cached answer, as at load: the next entry call initialises again.
void spx_testing_reset_state();

// Runs every entry at level (0 to 7) from now on, without detection; -1 lets
// the next entry call choose the level again.
void spx_testing_force_level(SpxCpuLevel level);

// The highest level whose variants this processor can execute (for the tests
// to skip the others), from the processor itself, whatever provider is set.
SpxCpuLevel spx_testing_max_runnable_level();

// 1 when the processor (null: this one, whatever provider is set) has every
// feature of level's own set (0 to 7), so that its variants can execute. The
// levels do not nest: a processor of level 7 has no AVX-512 ER or PF, which
// level 6 uses.
int32_t spx_testing_level_runnable(SpxCpuLevel level, const SpxCpuProvider* processor = nullptr);

// Number of calls that chose non-temporal stores, and of spx_get_cache_size
// calls, since the last reset of the counters.
int64_t spx_testing_stream_count();
int64_t spx_testing_cache_query_count();
void spx_testing_reset_counters();

// Number of spx_init runs since load (first-call behaviour of the entries).
int64_t spx_testing_init_count();

// The dispatch tables: entry count, names, and whether the slot of level
// (0 to 7) in the table of entry index holds that level's variant.
int32_t spx_testing_entry_count();
const char* spx_testing_entry_name(int32_t index);
int32_t spx_testing_dispatch_matches(int32_t index, SpxCpuLevel level);
