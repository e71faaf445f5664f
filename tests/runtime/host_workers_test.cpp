// GkRunOnHostWorkers: the worker pool lent to the host's own loops, reached
// through the module's export as the library reaches it.
#include "runtime_fixture.h"

#include <atomic>
#include <thread>

namespace gkrt_test {
namespace {

// Each item's runs, and ranges that broke the rules (empty or past the end).
struct Items {
    explicit Items(uint32_t n) : count(n), runs(new std::atomic<uint32_t>[n]) {
        for (uint32_t i = 0; i < n; ++i) runs[i].store(0);
    }
    const uint32_t count;
    std::unique_ptr<std::atomic<uint32_t>[]> runs;
    std::atomic<uint32_t> badRanges{0};
};

void countRange(void* context, uint32_t begin, uint32_t end)
{
    auto* items = static_cast<Items*>(context);
    if (begin >= end || end > items->count) {
        items->badRanges.fetch_add(1);
        return;
    }
    for (uint32_t i = begin; i < end; ++i) items->runs[i].fetch_add(1, std::memory_order_relaxed);
}

// Every item runs once, whatever the count against the pool's workers.
TEST(HostWorkers, EveryItemRunsOnce)
{
    GkRunOnHostWorkersFn run = hostWorkersFunction();
    ASSERT_NE(run, nullptr);
    for (uint32_t count : {1u, 2u, 3u, 15u, 16u, 17u, 100u, 4099u, 100003u}) {
        Items items(count);
        ASSERT_EQ(run(count, countRange, &items), GK_SUCCESS);
        EXPECT_EQ(items.badRanges.load(), 0u) << count;
        for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(items.runs[i].load(), 1u) << "item " << i << " of " << count;
    }
}

TEST(HostWorkers, NoItemsRunNothingAndANullFunctionIsRefused)
{
    GkRunOnHostWorkersFn run = hostWorkersFunction();
    ASSERT_NE(run, nullptr);
    Items items(1);
    EXPECT_EQ(run(0, countRange, &items), GK_SUCCESS);
    EXPECT_EQ(items.runs[0].load(), 0u);
    EXPECT_EQ(run(5, nullptr, nullptr), GK_NULL_POINTER);
}

// A range function that calls again: every such call, on the calling thread
// and on the workers, is refused at once rather than waiting on the job it is
// part of; a call after the job runs as usual.
struct Nested {
    GkRunOnHostWorkersFn run;
    std::atomic<uint32_t> calls{0};
    std::atomic<uint32_t> refused{0};
};

void callAgain(void* context, uint32_t begin, uint32_t end)
{
    auto* nested = static_cast<Nested*>(context);
    for (uint32_t i = begin; i < end; ++i) {
        Items items(3);
        nested->calls.fetch_add(1);
        if (nested->run(items.count, countRange, &items) == GK_NESTED_CALL && items.runs[0].load() == 0) {
            nested->refused.fetch_add(1);
        }
    }
}

TEST(HostWorkers, ACallFromARangeFunctionIsRefused)
{
    GkRunOnHostWorkersFn run = hostWorkersFunction();
    ASSERT_NE(run, nullptr);
    for (uint32_t count : {1u, 4099u}) {
        Nested nested{run};
        ASSERT_EQ(run(count, callAgain, &nested), GK_SUCCESS);
        EXPECT_EQ(nested.calls.load(), count);
        EXPECT_EQ(nested.refused.load(), count);
    }
    Items items(100);
    ASSERT_EQ(run(items.count, countRange, &items), GK_SUCCESS);
    for (uint32_t i = 0; i < items.count; ++i) ASSERT_EQ(items.runs[i].load(), 1u) << i;
}

class HostWorkersBesideLaunches : public DeviceTest {};

// A kernel that calls GkRunOnHostWorkers gets the refusal in every thread,
// whichever worker runs it.
TEST_F(HostWorkersBesideLaunches, ACallFromAKernelIsRefused)
{
    GkRunOnHostWorkersFn call = hostWorkersFunction();
    ASSERT_NE(call, nullptr);
    HostSurface status = hostSurface(64, 32, GK_SURFACE_FORMAT_R32_FLOAT);
    GkKernel* k = kernel("test_call_host");
    GkThreadSpace* space = threadSpace(64, 32);
    ASSERT_EQ(k->bindThreadSpace(space), GK_SUCCESS);
    ASSERT_EQ(k->setArg(0, 16, status.index), GK_SUCCESS);
    ASSERT_EQ(k->setArg(1, sizeof call, &call), GK_SUCCESS);
    ASSERT_EQ(run(k, space), GK_SUCCESS);
    for (uint32_t y = 0; y < 32; ++y) {
        const auto* row = reinterpret_cast<const int32_t*>(status.row(y));
        for (uint32_t x = 0; x < 64; ++x) ASSERT_EQ(row[x], GK_NESTED_CALL) << x << ", " << y;
    }
    Items items(10);
    EXPECT_EQ(call(items.count, countRange, &items), GK_SUCCESS);
}


// One host thread's jobs and another's kernel launches share the pool: each
// runs whole, one after the other, and gives what it gives alone.
TEST_F(HostWorkersBesideLaunches, EachRunsWhole)
{
    GkRunOnHostWorkersFn run = hostWorkersFunction();
    ASSERT_NE(run, nullptr);
    HostSurface surface = hostSurface(512, 64, GK_SURFACE_FORMAT_R32_FLOAT);
    GkKernel* fill = kernel("test_fill");
    GkThreadSpace* space = threadSpace(512, 64);
    ASSERT_EQ(fill->bindThreadSpace(space), GK_SUCCESS);
    ASSERT_EQ(fill->setArg(0, 16, surface.index), GK_SUCCESS);

    std::atomic<uint32_t> failures{0};
    std::thread host([&] {
        for (int job = 0; job < 200; ++job) {
            Items items(1000 + uint32_t(job));
            if (run(items.count, countRange, &items) != GK_SUCCESS || items.badRanges.load() != 0) failures.fetch_add(1);
            for (uint32_t i = 0; i < items.count; ++i) {
                if (items.runs[i].load() != 1) failures.fetch_add(1);
            }
        }
    });
    for (uint32_t value = 1; value <= 50; ++value) {
        ASSERT_EQ(fill->setArg(1, 4, &value), GK_SUCCESS);
        ASSERT_EQ(task->reset(), GK_SUCCESS);
        ASSERT_EQ(task->addKernel(fill), GK_SUCCESS);
        GkEvent* event = GK_NO_EVENT;
        ASSERT_EQ(queue->enqueue(task, event), GK_SUCCESS);
        for (uint32_t y = 0; y < 64; ++y) {
            const auto* row = reinterpret_cast<const uint32_t*>(surface.row(y));
            for (uint32_t x = 0; x < 512; ++x) ASSERT_EQ(row[x], value) << x << ", " << y;
        }
    }
    host.join();
    EXPECT_EQ(failures.load(), 0u);
}

}  // namespace
}  // namespace gkrt_test
