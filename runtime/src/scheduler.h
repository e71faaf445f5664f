// The device's worker pool: one per process, started on the first launch,
// sized to the machine (GKRT_WORKERS overrides the count). The launching
// thread works as worker 0; the pool's threads are workers 1 .. count-1.
//
// A job is a count of items dealt out in chunks of consecutive items. The
// items are split into one contiguous part per worker, each with its own
// atomic counter: a worker first takes chunks of its own part, then of the
// others' (so a late or slow worker's share is done by the rest). A chunk is
// a quarter of what is left of its part, at most `grain` items and at least
// one, so the last chunks of a job, which set how long the others wait for
// it, are single items. Repeated launches of one shape give each worker the
// same part, which keeps its data in that core's cache. The launch is
// complete when every item is done, whichever workers did them: a worker that
// sleeps through a short job is not waited for. Each worker owns
// GK_WORKER_SCRATCH_BYTES of scratch, allocated once when the pool starts.
//
// On request a job is timed (the profile's pool figures): each worker's time
// inside chunks and when it took its first and finished its last, which splits
// the workers' idle time into waiting to start, the tail and the gaps between.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace gkrt {

// The steady clock in nanoseconds (launch and job times).
uint64_t nowNs();

// How the workers spent one job, in nanoseconds summed over all the pool's
// workers: busy + start + tail + gaps + unused = workers x wall.
struct JobTimes {
    uint64_t wall = 0;    // the job on the launching thread, from start to return
    uint64_t busy = 0;    // inside chunks
    uint64_t start = 0;   // from the job's start to a worker's first chunk
    uint64_t tail = 0;    // from a worker's last chunk to the job's end
    uint64_t unused = 0;  // the whole wall of each worker that took no chunk
    unsigned workers = 0; // the pool's workers
    unsigned took = 0;    // workers that took at least one chunk
};

class WorkerPool {
public:
    using ChunkFn = void (*)(void* context, uint64_t begin, uint64_t end, unsigned worker);

    // The process's pool, started on the first call.
    static WorkerPool& instance();

    unsigned workerCount() const { return count_; }

    // Whether the calling thread is one of the pool's or is running a job:
    // a job started from there would wait on itself.
    bool insideJob() const;
    void* scratch(unsigned worker) const { return scratch_[worker]; }

    // Runs items 0 .. items-1 (fewer than 2^32) and returns when all are done.
    // Jobs from several host threads run one after another. With times, the
    // job is timed into it. Not from inside a job (see insideJob).
    void run(uint64_t items, uint64_t grain, ChunkFn fn, void* context, JobTimes* times = nullptr);

private:
    // One worker's share of a job; on a cache line of its own.
    struct alignas(64) Part {
        std::atomic<uint32_t> next{0};  // first item of the part not yet handed out
        uint32_t end = 0;
    };
    // One worker's clock for a timed job; on a cache line of its own.
    struct alignas(64) Clock {
        uint64_t first = 0;  // start of its first chunk (0: none yet)
        uint64_t last = 0;   // end of its last chunk
        uint64_t busy = 0;
    };
    struct Job {
        ChunkFn fn;
        void* context;
        uint32_t items;
        uint32_t grain;
        Part* parts;  // count_ parts (the pool's, reused: jobs never overlap)
        Clock* clocks;  // count_ clocks for a timed job, else null
        alignas(64) std::atomic<uint32_t> done{0};  // items finished
    };

    explicit WorkerPool(unsigned count);
    void workerLoop(unsigned worker);
    void work(Job& job, unsigned worker) const;

    unsigned count_;
    std::vector<void*> scratch_;
    std::vector<std::thread> threads_;
    std::unique_ptr<Part[]> parts_;
    std::unique_ptr<Clock[]> clocks_;
    std::mutex runMutex_;

    // The job being run, or null. A worker announces itself in active_ before
    // it reads current_, so the launching thread, once the job is done and
    // withdrawn, waits only for the workers that may still hold it.
    std::atomic<Job*> current_{nullptr};
    std::atomic<uint32_t> active_{0};
    std::atomic<uint32_t> generation_{0};  // bumped for every job, wakes the workers
    std::atomic<std::thread::id> runner_{};  // the thread running a job, if any
};

}  // namespace gkrt
