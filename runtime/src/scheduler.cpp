// The device's worker pool.
#include "scheduler.h"

#include "aligned_memory.h"
#include "gk/gk_kernel_abi.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#ifdef _WIN32
#include <windows.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define GKRT_PAUSE() _mm_pause()
#else
#define GKRT_PAUSE() ((void)0)
#endif

namespace gkrt {
namespace {

// Workers spin this long before they sleep, so that back-to-back launches
// (the kernels of one task, the stages of a pipeline, which the host sets up
// in some tens of microseconds) find them awake; the launching thread spins
// as long for the last chunks of a job. Counted in time, as a pause takes from
// a few to a hundred cycles depending on the processor.
constexpr uint64_t kSpinNs = 200'000;
constexpr int kPausesPerClockRead = 32;

// A chunk is this share of what is left of its part (at most the grain).
constexpr uint32_t kChunkShare = 4;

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

// Sleeping on an atomic and waking its sleepers. On Windows the system's own
// address wait: the C++ library's std::atomic wait there (a waiter pool, for
// want of a futex) can lose a wake-up and leave the pool asleep for good.
#ifdef _WIN32
template <typename T>
void sleepOn(const std::atomic<T>& a, T old)
{
    static_assert(sizeof(std::atomic<T>) == sizeof(T));
    WaitOnAddress(const_cast<std::atomic<T>*>(&a), &old, sizeof(T), INFINITE);
}
template <typename T>
void wakeOne(std::atomic<T>& a) { WakeByAddressSingle(&a); }
template <typename T>
void wakeAll(std::atomic<T>& a) { WakeByAddressAll(&a); }
#else
template <typename T>
void sleepOn(const std::atomic<T>& a, T old) { a.wait(old, std::memory_order_acquire); }
template <typename T>
void wakeOne(std::atomic<T>& a) { a.notify_one(); }
template <typename T>
void wakeAll(std::atomic<T>& a) { a.notify_all(); }
#endif

// Waits until the atomic no longer holds old: spins first, then sleeps.
template <typename T>
void waitWhile(const std::atomic<T>& a, T old)
{
    const uint64_t until = nowNs() + kSpinNs;
    do {
        for (int i = 0; i < kPausesPerClockRead; ++i) {
            if (a.load(std::memory_order_acquire) != old) {
                return;
            }
            GKRT_PAUSE();
        }
    } while (nowNs() < until);
    while (a.load(std::memory_order_acquire) == old) {
        sleepOn(a, old);
    }
}

}  // namespace

uint64_t nowNs()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

bool WorkerPool::insideJob() const
{
    // No thread-local flag: sanitizers' leak check trips over the TLS of a
    // module loaded at run time.
    const std::thread::id self = std::this_thread::get_id();
    if (runner_.load() == self) {
        return true;
    }
    for (const std::thread& t : threads_) {
        if (t.get_id() == self) {
            return true;
        }
    }
    return false;
}

WorkerPool& WorkerPool::instance()
{
    // Never destroyed: its threads sleep until the process ends.
    static WorkerPool* pool = new WorkerPool(poolSize());
    return *pool;
}

WorkerPool::WorkerPool(unsigned count) : count_(count)
{
    for (unsigned i = 0; i < count_; ++i) {
        void* p = alignedAlloc(64, GK_WORKER_SCRATCH_BYTES);
        if (!p) {
            break;
        }
        std::memset(p, 0, GK_WORKER_SCRATCH_BYTES);
        scratch_.push_back(p);
    }
    if (scratch_.empty()) {
        alignas(64) static unsigned char fallback[GK_WORKER_SCRATCH_BYTES];
        scratch_.push_back(fallback);
    }
    count_ = unsigned(scratch_.size());
    parts_.reset(new Part[count_]);
    clocks_.reset(new Clock[count_]);
    for (unsigned w = 1; w < count_; ++w) {
        threads_.emplace_back([this, w] { workerLoop(w); });
    }
}

void WorkerPool::work(Job& job, unsigned worker) const
{
    // Own part first, then the others' in turn. A worker counts its items
    // itself and reports them once, when it finds nothing left.
    uint32_t mine = 0;
    Clock* clock = job.clocks ? &job.clocks[worker] : nullptr;
    for (unsigned k = 0; k < count_; ++k) {
        Part& part = job.parts[(worker + k) % count_];
        uint32_t begin = part.next.load(std::memory_order_relaxed);
        while (begin < part.end) {
            uint32_t take = (part.end - begin) / kChunkShare;
            take = take == 0 ? 1 : take > job.grain ? job.grain : take;
            if (!part.next.compare_exchange_weak(begin, begin + take, std::memory_order_relaxed)) {
                continue;  // begin now holds the part's next item
            }
            const uint32_t end = begin + take;
            if (clock) {
                uint64_t t0 = nowNs();
                job.fn(job.context, begin, end, worker);
                uint64_t t1 = nowNs();
                clock->first = clock->first ? clock->first : t0;
                clock->last = t1;
                clock->busy += t1 - t0;
            } else {
                job.fn(job.context, begin, end, worker);
            }
            mine += take;
            begin = part.next.load(std::memory_order_relaxed);
        }
    }
    if (mine != 0 && job.done.fetch_add(mine, std::memory_order_acq_rel) + mine == job.items) {
        wakeOne(job.done);
    }
}

void WorkerPool::workerLoop(unsigned worker)
{
    uint32_t seen = 0;
    for (;;) {
        waitWhile(generation_, seen);
        seen = generation_.load(std::memory_order_acquire);
        active_.fetch_add(1, std::memory_order_seq_cst);
        if (Job* job = current_.load(std::memory_order_seq_cst)) {
            work(*job, worker);
        }
        if (active_.fetch_sub(1, std::memory_order_seq_cst) == 1) {
            wakeOne(active_);
        }
    }
}

void WorkerPool::run(uint64_t items, uint64_t grain, ChunkFn fn, void* context, JobTimes* times)
{
    if (times) {
        *times = JobTimes{};
        times->workers = count_;
    }
    if (items == 0) {
        return;
    }
    if (grain == 0) {
        grain = 1;
    }
    std::lock_guard<std::mutex> lock(runMutex_);
    struct Runner {  // this thread, while it runs the job
        std::atomic<std::thread::id>& id;
        explicit Runner(std::atomic<std::thread::id>& r) : id(r) { id.store(std::this_thread::get_id()); }
        ~Runner() { id.store(std::thread::id()); }
    } runner(runner_);
    const uint64_t start = times ? nowNs() : 0;
    if (count_ == 1 || items <= grain) {
        fn(context, 0, items, 0);
        if (times) {
            times->wall = nowNs() - start;
            times->busy = times->wall;
            times->unused = times->wall * (count_ - 1);
            times->took = 1;
        }
        return;
    }
    Job job;
    job.fn = fn;
    job.context = context;
    job.items = uint32_t(items);
    job.grain = uint32_t(grain);
    job.parts = parts_.get();
    job.clocks = nullptr;
    if (times) {
        for (unsigned w = 0; w < count_; ++w) {
            clocks_[w] = Clock{};
        }
        job.clocks = clocks_.get();
    }
    for (unsigned p = 0; p < count_; ++p) {
        // Parts start on a multiple of the grain.
        uint64_t begin = items * p / count_ / grain * grain;
        uint64_t end = p + 1 == count_ ? items : items * (p + 1) / count_ / grain * grain;
        parts_[p].next.store(uint32_t(begin), std::memory_order_relaxed);
        parts_[p].end = uint32_t(end);
    }
    current_.store(&job, std::memory_order_seq_cst);
    generation_.fetch_add(1, std::memory_order_release);
    wakeAll(generation_);

    work(job, 0);
    for (uint32_t d = job.done.load(std::memory_order_acquire); d != job.items;
         d = job.done.load(std::memory_order_acquire)) {
        waitWhile(job.done, d);
    }
    // Withdraw the job; it lives on this stack until no worker can hold it.
    current_.store(nullptr, std::memory_order_seq_cst);
    for (uint32_t a = active_.load(std::memory_order_seq_cst); a != 0; a = active_.load(std::memory_order_seq_cst)) {
        waitWhile(active_, a);
    }
    if (times) {
        const uint64_t end = nowNs();
        times->wall = end - start;
        for (unsigned w = 0; w < count_; ++w) {
            const Clock& c = clocks_[w];
            if (c.first == 0) {
                times->unused += times->wall;
                continue;
            }
            ++times->took;
            times->busy += c.busy;
            times->start += c.first - start;
            times->tail += end - c.last;
        }
    }
}

}  // namespace gkrt
