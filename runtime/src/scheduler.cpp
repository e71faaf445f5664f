// The device's worker pool.
#include "scheduler.h"

#include "gk/gk_kernel_abi.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define GKRT_PAUSE() _mm_pause()
#else
#define GKRT_PAUSE() ((void)0)
#endif

namespace gkrt {
namespace {

// Spins before sleeping: back-to-back launches (the kernels of one task) then
// find the workers awake. About 30 microseconds on current machines.
constexpr int kSpinRounds = 4000;

unsigned poolSize()
{
    if (const char* env = std::getenv("GKRT_WORKERS")) {
        long n = std::strtol(env, nullptr, 10);
        if (n >= 1 && n <= 1024) {
            return unsigned(n);
        }
    }
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace

WorkerPool& WorkerPool::instance()
{
    // Never destroyed: its threads sleep until the process ends.
    static WorkerPool* pool = new WorkerPool(poolSize());
    return *pool;
}

WorkerPool::WorkerPool(unsigned count) : count_(count)
{
    for (unsigned i = 0; i < count_; ++i) {
        void* p = std::aligned_alloc(64, GK_WORKER_SCRATCH_BYTES);
        if (!p) {
            count_ = i == 0 ? 1 : i;
            break;
        }
        std::memset(p, 0, GK_WORKER_SCRATCH_BYTES);
        scratch_.push_back(p);
    }
    if (scratch_.empty()) {
        // No scratch at all: run on the host thread with whatever static room there is.
        alignas(64) static unsigned char fallback[GK_WORKER_SCRATCH_BYTES];
        scratch_.push_back(fallback);
        count_ = 1;
    }
    for (unsigned w = 1; w < count_; ++w) {
        threads_.emplace_back([this, w] { workerLoop(w); });
    }
}

void WorkerPool::work(unsigned worker)
{
    for (;;) {
        uint64_t begin = nextItem_.fetch_add(grain_, std::memory_order_relaxed);
        if (begin >= items_) {
            return;
        }
        uint64_t end = begin + grain_ < items_ ? begin + grain_ : items_;
        fn_(context_, begin, end, worker);
    }
}

void WorkerPool::workerLoop(unsigned worker)
{
    uint32_t seen = 0;
    for (;;) {
        uint32_t g = generation_.load(std::memory_order_acquire);
        for (int i = 0; g == seen && i < kSpinRounds; ++i) {
            GKRT_PAUSE();
            g = generation_.load(std::memory_order_acquire);
        }
        while (g == seen) {
            generation_.wait(seen, std::memory_order_acquire);
            g = generation_.load(std::memory_order_acquire);
        }
        seen = g;
        work(worker);
        if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            busy_.notify_one();
        }
    }
}

void WorkerPool::run(uint64_t items, uint64_t grain, ChunkFn fn, void* context)
{
    if (items == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(runMutex_);
    if (count_ == 1 || items <= grain) {
        fn(context, 0, items, 0);
        return;
    }
    fn_ = fn;
    context_ = context;
    items_ = items;
    grain_ = grain == 0 ? 1 : grain;
    nextItem_.store(0, std::memory_order_relaxed);
    busy_.store(count_ - 1, std::memory_order_relaxed);
    // Release: the job fields above are visible to every worker that sees the new generation.
    generation_.fetch_add(1, std::memory_order_release);
    generation_.notify_all();

    work(0);

    uint32_t b = busy_.load(std::memory_order_acquire);
    for (int i = 0; b != 0 && i < kSpinRounds; ++i) {
        GKRT_PAUSE();
        b = busy_.load(std::memory_order_acquire);
    }
    while (b != 0) {
        busy_.wait(b, std::memory_order_acquire);
        b = busy_.load(std::memory_order_acquire);
    }
}

}  // namespace gkrt
