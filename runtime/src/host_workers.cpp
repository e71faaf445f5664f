// GkRunOnHostWorkers: the worker pool lent to the host's own loops.
#include "gk/gk_host_workers.h"

#include "profile.h"
#include "scheduler.h"

#include <algorithm>

namespace {

struct HostJob {
    GkHostRangeFn fn;
    void* context;
};

void runRange(void* context, uint64_t begin, uint64_t end, unsigned)
{
    const auto* job = static_cast<const HostJob*>(context);
    job->fn(job->context, uint32_t(begin), uint32_t(end));
}

// As for a launch (queue.cpp): about 8 takes per worker while its part is full.
constexpr uint64_t kTakesPerWorker = 8;

}  // namespace

extern "C" GK_RUNTIME_EXPORT GkStatus GkRunOnHostWorkers(uint32_t count, GkHostRangeFn fn, void* context)
{
    if (!fn) {
        return GK_NULL_POINTER;
    }
    gkrt::WorkerPool& pool = gkrt::WorkerPool::instance();
    if (pool.insideJob()) {
        return GK_NESTED_CALL;
    }
    if (count == 0) {
        return GK_SUCCESS;
    }
    const HostJob job{fn, context};
    const uint64_t grain = std::max<uint64_t>(1, count / (uint64_t(pool.workerCount()) * kTakesPerWorker));
    const uint64_t start = gkrt::timeline() ? gkrt::nowNs() : 0;
    pool.run(count, grain, runRange, const_cast<HostJob*>(&job));
    if (start != 0) {
        gkrt::recordSpan("(host)", start, gkrt::nowNs());
    }
    return GK_SUCCESS;
}
