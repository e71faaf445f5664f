// The device's worker pool: one per process, started on the first launch,
// sized to the machine (GKRT_WORKERS overrides the count). The launching
// thread works as worker 0; the pool's threads are workers 1 .. count-1.
//
// A job is a count of items dealt out in chunks of `grain` consecutive items
// through one atomic counter; each worker calls the job function for the
// chunks it takes and the launching thread returns when the last chunk is
// done. Each worker owns GK_WORKER_SCRATCH_BYTES of scratch, allocated once
// when the pool starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace gkrt {

class WorkerPool {
public:
    using ChunkFn = void (*)(void* context, uint64_t begin, uint64_t end, unsigned worker);

    // The process's pool, started on the first call.
    static WorkerPool& instance();

    unsigned workerCount() const { return count_; }
    void* scratch(unsigned worker) const { return scratch_[worker]; }

    // Runs items 0 .. items-1 and returns when all are done. Jobs from several
    // host threads are run one after another.
    void run(uint64_t items, uint64_t grain, ChunkFn fn, void* context);

private:
    explicit WorkerPool(unsigned count);
    void workerLoop(unsigned worker);
    void work(unsigned worker);

    unsigned count_;
    std::vector<void*> scratch_;
    std::vector<std::thread> threads_;
    std::mutex runMutex_;

    // The current job, published by a new generation.
    ChunkFn fn_ = nullptr;
    void* context_ = nullptr;
    uint64_t items_ = 0;
    uint64_t grain_ = 1;
    std::atomic<uint64_t> nextItem_{0};
    std::atomic<uint32_t> generation_{0};
    std::atomic<uint32_t> busy_{0};  // pool threads still in the current job
};

}  // namespace gkrt
