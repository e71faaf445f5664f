// Tasks: kernels run in the order added with their captured arguments; tasks
// run in submission order; events report the measured execution time.
#include "runtime_fixture.h"

namespace gkrt_test {
namespace {

class TaskTest : public DeviceTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first because everything below is created on its device.
        DeviceTest::SetUp();
        a = hostSurface(512, 64, GK_SURFACE_FORMAT_R16_UINT);
        b = hostSurface(512, 64, GK_SURFACE_FORMAT_R16_UINT);
        c = hostSurface(512, 64, GK_SURFACE_FORMAT_R16_UINT);
        pixels = threadSpace(512, 64);
        // Sixteen by eight blocks of 32 x 8 samples cover the 512 x 64 surfaces exactly, while the
        // space above has one thread for each sample.
        blocks = threadSpace(16, 8);
        fill = kernel("test_fill");
        copy = kernel("test_copy");
        ASSERT_EQ(copy->setArg(2, 4, &blockWidth), GK_SUCCESS);
        ASSERT_EQ(copy->setArg(3, 4, &blockHeight), GK_SUCCESS);
    }
    // Adds fill(dst, value) and a sync point, as the library adds every kernel.
    void addFill(HostSurface& dst, uint32_t value)
    {
        // One kernel object serves every fill. Its arguments are captured by addKernel, so they
        // must be set before that call and can be changed freely after it.
        ASSERT_EQ(fill->setArg(0, 16, dst.index), GK_SUCCESS);
        ASSERT_EQ(fill->setArg(1, 4, &value), GK_SUCCESS);  // a temporary: setArg copies it
        ASSERT_EQ(fill->bindThreadSpace(pixels), GK_SUCCESS);
        ASSERT_EQ(task->addKernel(fill), GK_SUCCESS);
        ASSERT_EQ(task->addSync(), GK_SUCCESS);
    }
    void addCopy(HostSurface& src, HostSurface& dst)
    {
        ASSERT_EQ(copy->setArg(0, 16, src.index), GK_SUCCESS);
        ASSERT_EQ(copy->setArg(1, 16, dst.index), GK_SUCCESS);
        ASSERT_EQ(copy->bindThreadSpace(blocks), GK_SUCCESS);
        ASSERT_EQ(task->addKernel(copy), GK_SUCCESS);
        ASSERT_EQ(task->addSync(), GK_SUCCESS);
    }
    static bool all(const HostSurface& s, uint16_t v)
    {
        // Host surfaces are written in place, so reading their memory directly shows what the
        // kernels did.
        for (uint32_t y = 0; y < 64; ++y) {
            for (uint32_t x = 0; x < 512; ++x) {
                if (reinterpret_cast<const uint16_t*>(s.row(y))[x] != v) {
                    return false;
                }
            }
        }
        return true;
    }

    HostSurface a, b, c;
    GkThreadSpace* pixels = nullptr;
    GkThreadSpace* blocks = nullptr;
    GkKernel* fill = nullptr;
    GkKernel* copy = nullptr;
    uint32_t blockWidth = 32;
    uint32_t blockHeight = 8;
};

// If arguments were read when the task runs, both copies would go to c and b would stay zero. If
// the order were lost, b could receive 2.
TEST_F(TaskTest, KernelsRunInOrderWithTheArgumentsTheyHadWhenAdded)
{
    task->reset();
    addFill(a, 1);
    addCopy(a, b);  // sees 1
    addFill(a, 2);
    addCopy(a, c);  // sees 2
    // Passing GK_NO_EVENT in asks for no event, whereas a null pointer asks for one. With nothing
    // to wait on, the checks below rely on the work being finished when enqueue returns.
    GkEvent* event = GK_NO_EVENT;
    ASSERT_EQ(queue->enqueue(task, event), GK_SUCCESS);
    EXPECT_EQ(event, GK_NO_EVENT);  // no event asked, none made
    EXPECT_TRUE(all(a, 2));
    EXPECT_TRUE(all(b, 1));
    EXPECT_TRUE(all(c, 2));
}

TEST_F(TaskTest, TasksRunInSubmissionOrderAndCanBeReenqueued)
{
    // Rounds start at 1 because the surfaces start zeroed, and a value of 0 would match memory
    // that was never written.
    for (uint32_t round = 1; round <= 20; ++round) {
        task->reset();
        addFill(a, round);
        GkEvent* none = GK_NO_EVENT;
        ASSERT_EQ(queue->enqueue(task, none), GK_SUCCESS);
        task->reset();
        addCopy(a, b);
        ASSERT_EQ(queue->enqueue(task, none), GK_SUCCESS);
        ASSERT_TRUE(all(b, uint16_t(round))) << round;
    }
    // The same task again: it keeps its kernels until reset.
    ASSERT_EQ(fill->setArg(1, 4, &blockWidth), GK_SUCCESS);  // changed after adding: not seen
    task->reset();
    addFill(c, 77);
    GkEvent* none = GK_NO_EVENT;
    ASSERT_EQ(queue->enqueue(task, none), GK_SUCCESS);
    // Clears the first run's result, so the 77 found afterwards must come from the second enqueue.
    std::memset(c.memory.get(), 0, c.size);
    ASSERT_EQ(queue->enqueue(task, none), GK_SUCCESS);
    EXPECT_TRUE(all(c, 77));
    EXPECT_EQ(task->reset(), GK_SUCCESS);
    // A task emptied by reset is refused rather than run as an empty job.
    EXPECT_EQ(queue->enqueue(task, none), GK_INVALID_TASK);
}

TEST_F(TaskTest, EventsReportTheMeasuredTime)
{
    HostSurface big = hostSurface(4096, 1024, GK_SURFACE_FORMAT_R32_FLOAT);
    GkThreadSpace* bigSpace = threadSpace(4096, 1024);
    uint32_t v = 1;
    ASSERT_EQ(fill->setArg(0, 16, big.index), GK_SUCCESS);
    ASSERT_EQ(fill->setArg(1, 4, &v), GK_SUCCESS);
    uint64_t small = 0, large = 0;
    // This must come before the large task is built, because run resets the shared task.
    ASSERT_EQ(run(kernel("test_empty"), threadSpace(1, 1), &small), GK_SUCCESS);
    ASSERT_EQ(fill->bindThreadSpace(bigSpace), GK_SUCCESS);
    task->reset();
    // The same kernel is added eight times, and the event covers the whole task, so the time
    // includes every pass.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(task->addKernel(fill), GK_SUCCESS);
        ASSERT_EQ(task->addSync(), GK_SUCCESS);
    }
    GkEvent* event = nullptr;
    ASSERT_EQ(queue->enqueue(task, event), GK_SUCCESS);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->wait(0), GK_SUCCESS);  // done already: even a zero time-out holds
    ASSERT_EQ(event->getExecutionTime(large), GK_SUCCESS);
    EXPECT_GT(large, 0u);
    EXPECT_GT(large, small);  // 8 passes over 16 MiB against one empty thread
    // The limit is ten seconds in nanoseconds, which catches wildly wrong readings without
    // depending on the machine's speed.
    EXPECT_LT(large, 10'000'000'000ull);
    EXPECT_EQ(queue->destroyEvent(event), GK_SUCCESS);
}

}  // namespace
}  // namespace gkrt_test
