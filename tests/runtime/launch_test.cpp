// Kernel launches over thread spaces: results, parallel execution, coverage.
#include "runtime_fixture.h"

#include "kernel_program.h"

#include <algorithm>
#include <thread>

namespace gkrt_test {
namespace {

// Launches small kernels through the fixture's device and checks what they leave in host memory or
// on stdout. Each test creates its surfaces or buffers, sets them as arguments by index, runs the
// kernel over a thread space and then reads the results directly. The kernels leave evidence of
// how they were scheduled, such as per-thread counters and arrival counts, so the assertions can
// judge coverage and parallelism as well as values.
class LaunchTest : public DeviceTest {};

TEST_F(LaunchTest, FillWritesEveryElementOfAHostSurface)
{
    HostSurface s = hostSurface(1000, 37, GK_SURFACE_FORMAT_R16_UINT);
    GkKernel* fill = kernel("test_fill");
    uint32_t value = 0xBEEF;
    ASSERT_EQ(fill->setArg(0, sizeof(SurfaceIndex), s.index), GK_SUCCESS);
    ASSERT_EQ(fill->setArg(1, sizeof value, &value), GK_SUCCESS);
    ASSERT_EQ(run(fill, threadSpace(1000, 37)), GK_SUCCESS);
    for (uint32_t y = 0; y < 37; ++y) {
        const auto* row = reinterpret_cast<const uint16_t*>(s.row(y));
        for (uint32_t x = 0; x < 1000; ++x) {
            ASSERT_EQ(row[x], 0xBEEF) << x << "," << y;
        }
        // The pitch padding is not touched.
        for (uint32_t x = 1000; x < s.pitch / 2; ++x) {
            ASSERT_EQ(row[x], 0) << x << "," << y;
        }
    }
}

// Every thread runs exactly once, whatever the shape of the space.
TEST_F(LaunchTest, EveryThreadRunsExactlyOnce)
{
    for (auto [w, h] : {std::pair{1u, 1u}, {7u, 3u}, {128u, 96u}, {4096u, 2u}, {3u, 3000u}}) {
        HostSurface counts = hostSurface(w, h, GK_SURFACE_FORMAT_R32_FLOAT);
        HostSurface workers = hostSurface(w, h, GK_SURFACE_FORMAT_R32_FLOAT);
        GkKernel* count = kernel("test_count");
        ASSERT_EQ(count->setArg(0, 16, counts.index), GK_SUCCESS);
        ASSERT_EQ(count->setArg(1, 16, workers.index), GK_SUCCESS);
        GkThreadSpace* ts = threadSpace(w, h);
        ASSERT_EQ(run(count, ts), GK_SUCCESS);
        // The second launch adds to the counts of the first, so each element must reach 1 + 1 = 2;
        // a thread that was skipped or repeated in one launch shows as another total.
        ASSERT_EQ(run(count, ts), GK_SUCCESS);
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                ASSERT_EQ(reinterpret_cast<const uint32_t*>(counts.row(y))[x], 2u) << w << "x" << h;
                ASSERT_LT(reinterpret_cast<const uint32_t*>(workers.row(y))[x], 1024u);
            }
        }
    }
}

// Two runs of one launch meet while both are running: the space is spread
// over several workers at once (when the machine has more than one core).
TEST_F(LaunchTest, RunsExecuteInParallel)
{
    HostBuffer words = hostBuffer(4096);
    GkKernel* k = kernel("test_rendezvous");
    ASSERT_EQ(k->setArg(0, 16, words.index), GK_SUCCESS);
    ASSERT_EQ(run(k, threadSpace(64, 64)), GK_SUCCESS);
    const uint32_t* w = words.as<uint32_t>();
    EXPECT_GE(w[0], 2u);
    // w[2] is the worker count stored by the first run to arrive. With fewer than two workers the
    // kernel returns without waiting, so w[1] says nothing about parallelism.
    if (w[2] >= 2) {
        EXPECT_EQ(w[1], 1u) << "the first two runs never ran at the same time";
    } else {
        EXPECT_EQ(std::thread::hardware_concurrency() <= 1 || std::getenv("GKRT_WORKERS") != nullptr, true);
    }
}

TEST_F(LaunchTest, HelloWorldOfTheLibraryContainerRuns)
{
    GkProgram* library = nullptr;
    ASSERT_EQ(device->loadProgram(gkKernelProgram, gkKernelProgramSize, library), GK_SUCCESS);
    GkKernel* hello = nullptr;
    ASSERT_EQ(device->createKernel(library, "hello_world", hello), GK_SUCCESS);
    ASSERT_EQ(device->initPrintBuffer(1 << 20), GK_SUCCESS);
    ASSERT_EQ(run(hello, threadSpace(4, 2)), GK_SUCCESS);
    // Capture starts after the run and before the flush, so the expected text has to come out of
    // flushPrintBuffer and not out of the launch itself.
    testing::internal::CaptureStdout();
    ASSERT_EQ(device->flushPrintBuffer(), GK_SUCCESS);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Hello from thread (0, 0) of 4 x 2 threads\n");
}

}  // namespace
}  // namespace gkrt_test
