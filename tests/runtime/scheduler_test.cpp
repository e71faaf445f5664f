// The worker pool on its own: how a job's items are dealt out, its timing
// figures, and jobs back to back across the pool's spin and sleep.
#include "scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace gkrt_test {
namespace {

using gkrt::JobTimes;
using gkrt::WorkerPool;

// What the chunks of one job did: each item's runs, and any chunk that broke
// the rules (empty, past the end, larger than the grain, a bad worker).
struct Record {
    Record(uint64_t n, uint64_t g, unsigned w) : counts(new std::atomic<uint32_t>[n]), items(n), grain(g), workers(w) {
        for (uint64_t i = 0; i < n; ++i) counts[i].store(0);
    }
    std::unique_ptr<std::atomic<uint32_t>[]> counts;
    const uint64_t items;
    const uint64_t grain;
    const unsigned workers;
    std::atomic<uint32_t> badChunks{0};
    std::atomic<uint32_t> chunks{0};
};

void countChunk(void* context, uint64_t begin, uint64_t end, unsigned worker)
{
    auto* r = static_cast<Record*>(context);
    r->chunks.fetch_add(1);
    if (begin >= end || end > r->items || end - begin > r->grain || worker >= r->workers) {
        r->badChunks.fetch_add(1);
        return;
    }
    for (uint64_t i = begin; i < end; ++i) r->counts[i].fetch_add(1, std::memory_order_relaxed);
}

// Every item runs exactly once, in chunks of at most the grain, whatever the
// count against the grain and the workers (parts of one item or none, a last
// part shorter than the rest, a count just above the grain).
TEST(WorkerPool, EveryItemRunsOnceInChunksOfAtMostTheGrain)
{
    WorkerPool& pool = WorkerPool::instance();
    const uint64_t w = pool.workerCount();
    struct Case {
        uint64_t items, grain;
    };
    const Case cases[] = {{1, 1},          {2, 1},          {w - 1 ? w - 1 : 1, 1}, {w, 1},    {w + 1, 1},
                          {5, 4},          {17, 16},        {3 * w + 2, 3},         {384, 3},  {1000, 7},
                          {4099, 64},      {100003, 977},   {65536, 1},             {7, 1000}, {2 * w, 2}};
    for (const Case& c : cases) {
        Record r(c.items, c.grain, pool.workerCount());
        pool.run(c.items, c.grain, countChunk, &r);
        EXPECT_EQ(r.badChunks.load(), 0u) << c.items << " items, grain " << c.grain;
        for (uint64_t i = 0; i < c.items; ++i) {
            ASSERT_EQ(r.counts[i].load(), 1u) << "item " << i << " of " << c.items << ", grain " << c.grain;
        }
    }
}

// The timing figures add up: busy, start, tail and unused time stay within
// workers x wall, and a job of one chunk runs on the launching thread alone.
TEST(WorkerPool, TimedJobsAccountForTheWorkersTime)
{
    WorkerPool& pool = WorkerPool::instance();
    for (uint64_t items : {uint64_t(1), uint64_t(5000)}) {
        Record r(items, 8, pool.workerCount());
        JobTimes t;
        pool.run(items, 8, countChunk, &r, &t);
        EXPECT_EQ(t.workers, pool.workerCount());
        EXPECT_GE(t.took, 1u);
        EXPECT_LE(t.took, t.workers);
        if (items > 1) {  // one item can take less than a tick of the clock (100 ns under Wine)
            EXPECT_GT(t.wall, 0u);
            EXPECT_GT(t.busy, 0u);
        }
        EXPECT_LE(t.busy + t.start + t.tail + t.unused, t.wall * t.workers) << items << " items";
        EXPECT_EQ(t.unused, t.wall * (t.workers - t.took)) << items << " items";
        if (items <= 8) {
            EXPECT_EQ(t.took, 1u);
            EXPECT_EQ(t.busy, t.wall);
        }
        EXPECT_EQ(r.badChunks.load(), 0u);
    }
    JobTimes empty;
    pool.run(0, 1, countChunk, nullptr, &empty);
    EXPECT_EQ(empty.wall, 0u);
    EXPECT_EQ(empty.busy, 0u);
}

// Short jobs back to back, with pauses that let the workers spin, fall asleep
// just before the next job or sleep long: none is lost or runs twice.
TEST(WorkerPool, JobsAfterPausesOfEveryLengthAllComplete)
{
    WorkerPool& pool = WorkerPool::instance();
    const uint64_t items = 4 * uint64_t(pool.workerCount()) + 3;
    for (int pauseUs : {0, 20, 250, 350, 2000}) {
        for (int job = 0; job < 40; ++job) {
            Record r(items, 1, pool.workerCount());
            pool.run(items, 1, countChunk, &r);
            for (uint64_t i = 0; i < items; ++i) {
                ASSERT_EQ(r.counts[i].load(), 1u) << "pause " << pauseUs << " us, job " << job;
            }
            if (pauseUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
        }
    }
}

// Jobs from several host threads at once run one after another, each whole.
TEST(WorkerPool, JobsFromSeveralThreadsEachRunWhole)
{
    WorkerPool& pool = WorkerPool::instance();
    std::atomic<uint32_t> failures{0};
    std::vector<std::thread> hosts;
    for (int h = 0; h < 4; ++h) {
        hosts.emplace_back([&pool, &failures, h] {
            for (int job = 0; job < 50; ++job) {
                const uint64_t items = 97 + uint64_t(h) * 31 + uint64_t(job);
                Record r(items, 2, pool.workerCount());
                pool.run(items, 2, countChunk, &r);
                for (uint64_t i = 0; i < items; ++i) {
                    if (r.counts[i].load() != 1) failures.fetch_add(1);
                }
                if (r.badChunks.load() != 0) failures.fetch_add(1);
            }
        });
    }
    for (std::thread& t : hosts) t.join();
    EXPECT_EQ(failures.load(), 0u);
}

}  // namespace
}  // namespace gkrt_test
