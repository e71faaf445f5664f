/*
 * Checks GkInstance against a fake device that logs each call and can fail a chosen one. Most
 * tests note the length of the call log, run one operation and compare the entries added since,
 * which pins the order of runtime calls as well as their arguments. Failures are expected to end
 * the process, so those cases run as death tests that check the exit code and the error text. The
 * logger's level is shared by the whole process and decides whether execute measures time, so the
 * fixture sets it to 0 and restores it afterwards.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_gk_device.h"
#include "fake_os.h"
#include "platform/gk_instance.h"
#include "platform/logger.h"

namespace {

using ::testing::ExitedWithCode;

// The 12 elements not listed are zero. The fake device notes only the address and size and never
// parses the content.
const unsigned char kCode[16] = {'P', 'E', 'X', 'O'};

// A fresh instance over its own fake device, with the log level under the test's control.
class GkInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedLevel_ = Logger::instance().level;
        Logger::instance().level = 0;
        // The gk member is built before SetUp runs, so its creation calls are already in the log.
        // Clearing them lets tests start from an empty list.
        device.calls.clear();
    }
    void TearDown() override { Logger::instance().level = savedLevel_; }

    // Calls made after construction.
    std::vector<std::string> callsSince(size_t first) const {
        return std::vector<std::string>(device.calls.begin() + long(first), device.calls.end());
    }

    // Must be declared before gk: members are built in this order and destroyed in reverse, so the
    // device exists for the whole life of the instance.
    fake::Device device;
    GkInstance gk{&device, kCode, sizeof kCode};
    int32_t savedLevel_ = 0;
};

TEST(GkStatusNames, NamesTheRuntimeStatusesAndNothingOutsideTheTable) {
    EXPECT_STREQ(gkStatusNames[0], "GK_SUCCESS");
    EXPECT_STREQ(gkStatusNames[1], "GK_FAILURE");
    EXPECT_STREQ(gkStatusNames[10], "GK_INVALID_KERNEL_NAME");
    EXPECT_STREQ(gkStatusNames[25], "GK_LOAD_FAILED");
    // The runtime's statuses are all named; when it adds one, so must the table.
    EXPECT_EQ(GK_STATUS_COUNT, 27) << "name the runtime's new statuses in gkStatusNames";
    // rfind with position 0 can match only at the start, so this tests for the "GK_" prefix.
    for (int i = 0; i < kGkStatusNameCount; ++i) {
        ASSERT_NE(gkStatusNames[i], nullptr);
        EXPECT_EQ(std::string(gkStatusNames[i]).rfind("GK_", 0), 0u) << i;
    }
    // The index is the negated status, so -95 reads entry 95. -96 falls past the end and 3 has the
    // wrong sign; both get the fallback text.
    EXPECT_STREQ(gkStatusName(-95), gkStatusNames[95]);
    EXPECT_STREQ(gkStatusName(-96), "Internal Error");
    EXPECT_STREQ(gkStatusName(3), "Internal Error");
}

TEST(GkFatalReport, WritesTheStatusAndExitsWithIt) {
    struct Case {
        GkStatus status;
        std::string pattern;
    };
    const Case cases[] = {
        {-1, "^GK-ERROR: code -1,  GK_FAILURE some/file.cpp 42\n$"},
        {-95, "^GK-ERROR: code -95,  GK_UNASSIGNED_STATUS_95 some/file.cpp 42\n$"},
        {-96, "^GK-ERROR: code -96,  Internal Error some/file.cpp 42\n$"},
        {3, "^GK-ERROR: code 3,  Internal Error some/file.cpp 42\n$"},
    };
    // An exit status keeps only the low 8 bits, hence the mask: -1 becomes 255, -95 becomes 161,
    // and 3 stays 3. Each call runs in a child process, so the loop goes on after the exit.
    for (const Case& c : cases)
        EXPECT_EXIT(gkFatal(c.status, "some/file.cpp", 42), ExitedWithCode(c.status & 0xFF), c.pattern);
}

TEST_F(GkInstanceTest, CreationLoadsTheProgramAndCreatesTaskQueueAndPrintBuffer) {
    // Needs a device of its own, since the fixture's log was cleared after its instance was
    // created.
    fake::Device fresh;
    GkInstance created(&fresh, kCode, sizeof kCode);
    // The list fixes the order of the four steps. The print buffer size is 1024 * 1024 bytes.
    EXPECT_EQ(fresh.calls,
              (std::vector<std::string>{"loadProgram 16", "createTask", "createQueue", "initPrintBuffer 1048576"}));
    EXPECT_EQ(fresh.loadedCode, kCode);
    EXPECT_TRUE(created.kernelNames.empty());
    EXPECT_TRUE(created.taskKernelNames.empty());
}

TEST_F(GkInstanceTest, AFailingCreationStepEndsTheProcess) {
    for (const char* step : {"loadProgram", "createTask", "createQueue", "initPrintBuffer"}) {
        fake::Device failing;
        // Each round fails one step on a new device, so the steps before it succeed. Status -9
        // leaves the process as 256 - 9 = 247.
        failing.failures[step] = -9;
        EXPECT_EXIT(GkInstance(&failing, kCode, sizeof kCode), ExitedWithCode(256 - 9),
                    "GK-ERROR: code -9,  GK_INVALID_PROGRAM gk_instance.cpp [0-9]+\n")
            << step;
    }
}

TEST_F(GkInstanceTest, EveryFailingOperationEndsTheProcessWithItsStatus) {
    // The kernel and thread space are made while nothing fails yet, because the cases below need
    // them to get as far as the operation under test.
    GkKernel* kernel = gk.createKernel("k");
    GkThreadSpace* space = nullptr;
    gk.createThreadSpace(4, 4, space);
    int value = 0;
    // Pairs a device operation with an instance call that reaches it. At log level 0 execute takes
    // no timing, so the cases for getExecutionTime and flushPrintBuffer go through runKernelGroup,
    // which does both at any level.
    struct Case {
        const char* operation;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"createKernel", [&] { gk.createKernel("x"); }},
        {"setArg", [&] { gk.addKernel(kernel, {gkArg(value)}, space); }},
        {"bindThreadSpace", [&] { gk.addKernel(kernel, {}, space); }},
        {"task.addKernel", [&] { gk.addKernel(kernel, {}, space); }},
        {"task.addSync", [&] { gk.addKernel(kernel, {}, space); }},
        {"enqueue", [&] { gk.execute(false); }},
        {"event.wait", [&] { gk.execute(true); }},
        {"destroyEvent", [&] { gk.execute(true); }},
        {"enqueueWithGroup", [&] { gk.runKernelGroup(kernel, {}, nullptr); }},
        {"event.getExecutionTime", [&] { gk.runKernelGroup(kernel, {}, nullptr); }},
        {"flushPrintBuffer", [&] { gk.runKernelGroup(kernel, {}, nullptr); }},
        {"createBuffer", [&] { GkBuffer* b; gk.createBuffer(4096, b); }},
        {"createHostBuffer", [&] { GkHostBuffer* b; gk.createHostBuffer(4096, nullptr, b); }},
        {"create2DSurface", [&] { GkSurface2D* s; gk.create2DSurface(8, 8, GK_SURFACE_FORMAT_A8_UNORM, s); }},
        {"createHost2DSurface",
         [&] { GkHostSurface2D* s; gk.createHost2DSurface(8, 8, GK_SURFACE_FORMAT_A8_UNORM, nullptr, s); }},
        {"query2DSurfaceLayout",
         [&] { uint32_t p, s; gk.query2DSurfaceLayout(8, 8, GK_SURFACE_FORMAT_A8_UNORM, p, s); }},
        {"createSamplerSurface", [&] { SurfaceIndex* i; gk.createSamplerSurface(nullptr, i); }},
        {"createThreadSpace", [&] { GkThreadSpace* t; gk.createThreadSpace(1, 1, t); }},
        {"createThreadGroupSpace", [&] { GkThreadGroupSpace* g; gk.createThreadGroupSpace(1, 1, 1, 1, g); }},
        {"destroyBuffer", [&] { GkBuffer* b = nullptr; gk.destroyBuffer(b); }},
        {"destroyHostBuffer", [&] { GkHostBuffer* b = nullptr; gk.destroyHostBuffer(b); }},
        {"destroy2DSurface", [&] { GkSurface2D* s = nullptr; gk.destroy2DSurface(s); }},
        {"destroyHost2DSurface", [&] { GkHostSurface2D* s = nullptr; gk.destroyHost2DSurface(s); }},
        {"destroySampler", [&] { GkSampler* s = nullptr; gk.destroySampler(s); }},
        {"destroySamplerSurface", [&] { SurfaceIndex* i = nullptr; gk.destroySamplerSurface(i); }},
        {"destroyKernel", [&] { GkKernel* k = nullptr; gk.destroyKernel(k); }},
        {"destroyThreadSpace", [&] { GkThreadSpace* t = nullptr; gk.destroyThreadSpace(t); }},
        {"destroyThreadGroupSpace", [&] { GkThreadGroupSpace* g = nullptr; gk.destroyThreadGroupSpace(g); }},
    };
    for (const Case& c : cases) {
        // Clearing first leaves exactly one failing operation, so an earlier step cannot end the
        // process in its place.
        device.failures.clear();
        device.failures[c.operation] = -16;
        // The call runs in a child process, so its effects on gk and device do not carry over to
        // the next case. The exit code is 256 - 16 = 240.
        EXPECT_EXIT(c.call(), ExitedWithCode(256 - 16),
                    "^GK-ERROR: code -16,  GK_INVALID_THREAD_SPACE gk_instance.cpp [0-9]+\n$")
            << c.operation;
    }
    // The status of a task reset is never read.
    device.failures.clear();
    device.failures["task.reset"] = -18;
    // Runs in the test process itself: if the reset status were treated as fatal, the whole test
    // program would end here. The enqueue seen afterwards shows that the run carried on.
    gk.runKernel(kernel, {}, space, true);
    EXPECT_TRUE(device.called("enqueue event"));
}

TEST_F(GkInstanceTest, SamplerCreationPassesItsStateAndAFailureIsReportedThenFatal) {
    GkSampler* sampler = nullptr;
    SurfaceIndex* index = nullptr;
    EXPECT_EQ(gk.createSampler(sampler, index), 0);
    // The digits are the sampler state's words written one after another without separators.
    EXPECT_TRUE(device.called("createSampler 11333"));
    ASSERT_NE(index, nullptr);

    device.failures["createSampler"] = -21;
    // Two messages are expected in this order, first the one specific to samplers, then the
    // general fatal report. The exit code is 256 - 21 = 235.
    EXPECT_EXIT(gk.createSampler(sampler, index), ExitedWithCode(256 - 21),
                "^Error: GK CreateSampler fail \nGK-ERROR: code -21,  GK_INVALID_SAMPLER_STATE .*\n$");
}

TEST_F(GkInstanceTest, SurfaceLayoutIsPassedThroughUnchanged) {
    // 12345 is not a multiple of 256, so any rounding or recomputing of the size from the pitch
    // would show. The zero pair checks that zeros are not replaced by a default.
    for (auto [pitch, size] : {std::pair<uint32_t, uint32_t>{0, 0}, {256, 12345}}) {
        device.layoutPitch = pitch;
        device.layoutSize = size;
        // Starting at 1 makes the zero case meaningful: the outputs must really have been written.
        uint32_t gotPitch = 1, gotSize = 1;
        EXPECT_EQ(gk.query2DSurfaceLayout(100, 2, GK_SURFACE_FORMAT_A8_UNORM, gotPitch, gotSize), 0);
        EXPECT_EQ(gotPitch, pitch);
        EXPECT_EQ(gotSize, size);
    }
}

TEST_F(GkInstanceTest, KernelNamesFollowTheKernelPointer) {
    // Both kernels have the same name, so two entries prove that the map is keyed by pointer and
    // not by name.
    GkKernel* a = gk.createKernel("same");
    GkKernel* b = gk.createKernel("same");
    EXPECT_NE(a, b);
    EXPECT_EQ(gk.kernelNames.size(), 2u);
    gk.destroyKernel(a);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(gk.kernelNames.size(), 2u);  // destroying keeps the entry
    GkKernel* reused = gk.createKernel("renamed");
    EXPECT_EQ(gk.kernelNames.size(), 2u);  // the fake reuses the destroyed kernel's address
    // The new kernel sits at the address a used to have, so its name must overwrite the old entry
    // "same" that was kept there.
    EXPECT_EQ(gk.kernelNames[reused], "renamed");
    EXPECT_EQ(gk.kernelNames[b], "same");
}

TEST_F(GkInstanceTest, AddKernelSetsArgumentsInOrderThenBindsAddsAndSyncs) {
    GkKernel* kernel = gk.createKernel("noise_map");
    GkThreadSpace* space = nullptr;
    gk.createThreadSpace(128, 96, space);
    SurfaceIndex* surface = nullptr;
    GkHostBuffer* buffer = nullptr;
    gk.createHostBuffer(4096, nullptr, buffer);
    buffer->getIndex(surface);
    const int32_t width = 640;
    const uint16_t shortValue = 7;
    // Marks the log after the setup calls, so that only what resetTask and addKernel do is
    // compared.
    const size_t first = device.calls.size();
    gk.resetTask();
    gk.addKernel(kernel, {gkArg(surface), gkArg(width), gkArg(shortValue)}, space);
    EXPECT_EQ(callsSince(first), (std::vector<std::string>{"task.reset", "setArg 0:16", "setArg 1:4", "setArg 2:2",
                                                           "bindThreadSpace", "task.addKernel", "task.addSync"}));
    // 640 is 0x0280, stored with the low byte first: 80 02 00 00.
    EXPECT_EQ(device.args[kernel][1], (std::vector<unsigned char>{0x80, 0x02, 0, 0}));
    // A surface argument is the 16 bytes of its index object, as the object stands.
    EXPECT_EQ(std::memcmp(device.args[kernel][0].data(), static_cast<const void*>(surface), 16), 0);
    EXPECT_EQ(gk.taskKernelNames, std::vector<std::string>{"noise_map"});

    // A kernel the instance did not create gets an empty name.
    fake::Kernel stranger;
    // Needed because addKernel ends up in bindThreadSpace, which logs through this pointer.
    stranger.device = &device;
    gk.addKernel(&stranger, {}, space);
    EXPECT_EQ(gk.taskKernelNames, (std::vector<std::string>{"noise_map", ""}));
    // Looking up the unknown kernel leaves an entry for it in the map.
    EXPECT_EQ(gk.kernelNames.count(&stranger), 1u);
}

TEST_F(GkInstanceTest, ExecuteWithoutWaitOrTimingCreatesNoEvent) {
    const size_t first = device.calls.size();
    gk.execute(false);
    // Passing GK_NO_EVENT is what the fake logs as "no-event"; with no event there is nothing to
    // wait for or destroy.
    EXPECT_EQ(callsSince(first), std::vector<std::string>{"enqueue no-event"});
    EXPECT_EQ(device.liveEvents, 0);
}

TEST_F(GkInstanceTest, ExecuteWithWaitButNoTimingWaitsAndLogsNothing) {
    ::testing::internal::CaptureStdout();
    const size_t first = device.calls.size();
    gk.execute(true);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // The event is needed only for the wait and is destroyed straight after it, so liveEvents
    // returns to 0.
    EXPECT_EQ(callsSince(first), (std::vector<std::string>{"enqueue event", "event.wait 2000", "destroyEvent"}));
    EXPECT_EQ(device.liveEvents, 0);
}

TEST_F(GkInstanceTest, TimedExecuteWaitsLogsTimeAndKernelNamesAndFlushes) {
    GkKernel* first = gk.createKernel("get_bayerQ_surfaces");
    GkKernel* second = gk.createKernel("offset_clamp");
    gk.resetTask();
    gk.addKernel(first, {}, nullptr);
    gk.addKernel(second, {}, nullptr);
    // Timing is switched on only now, after the kernels were added: the names are collected at any
    // log level.
    Logger::instance().level = LOG_GPU_TIMING;
    device.executionNs = 2'500'000;
    const size_t mark = device.calls.size();
    ::testing::internal::CaptureStdout();
    // Although no wait is requested, timing needs the finished event, so the log below shows an
    // event and a wait all the same.
    gk.execute(false);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "----Kernel execution time = 2.500000 ms\nget_bayerQ_surfaces\noffset_clamp\n");
    EXPECT_EQ(callsSince(mark), (std::vector<std::string>{"enqueue event", "event.wait 2000",
                                                          "event.getExecutionTime", "flushPrintBuffer",
                                                          "destroyEvent"}));
}

TEST_F(GkInstanceTest, RunKernelResetsAddsAndExecutes) {
    GkKernel* kernel = gk.createKernel("max_filter");
    // Planted to show that runKernel clears names left from an earlier task before it adds its
    // own.
    gk.taskKernelNames = {"stale"};
    const int32_t radius = 3;
    const size_t mark = device.calls.size();
    gk.runKernel(kernel, {gkArg(radius)}, nullptr, true);
    EXPECT_EQ(callsSince(mark),
              (std::vector<std::string>{"task.reset", "setArg 0:4", "bindThreadSpace", "task.addKernel",
                                        "task.addSync", "enqueue event", "event.wait 2000", "destroyEvent"}));
    EXPECT_EQ(gk.taskKernelNames, std::vector<std::string>{"max_filter"});
}

TEST_F(GkInstanceTest, RunKernelGroupAlwaysWaitsAndFlushesAndRecordsNoName) {
    GkKernel* kernel = gk.createKernel("histogram_atomic_32x192");
    GkThreadGroupSpace* groups = nullptr;
    gk.createThreadGroupSpace(32, 1, 16, 8, groups);
    EXPECT_TRUE(device.called("createThreadGroupSpace 32,1,16,8"));
    const uint32_t bins = 192;
    const size_t mark = device.calls.size();
    gk.runKernelGroup(kernel, {gkArg(bins)}, groups);
    // Compared with runKernel, there is no bindThreadSpace and no task.addSync. The time is read
    // and the print buffer flushed even though the log level is 0.
    EXPECT_EQ(callsSince(mark), (std::vector<std::string>{"task.reset", "setArg 0:4", "task.addKernel",
                                                          "enqueueWithGroup", "event.wait 2000",
                                                          "event.getExecutionTime", "flushPrintBuffer",
                                                          "destroyEvent"}));
    // The group path bypasses the name list, and its reset has emptied it.
    EXPECT_TRUE(gk.taskKernelNames.empty());

    // A later timed execute of the same task logs the time but no names.
    Logger::instance().level = LOG_GPU_TIMING;
    ::testing::internal::CaptureStdout();
    // The task still holds the group kernel, but as no name was recorded for it, only the time
    // line is printed.
    gk.execute(true);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "----Kernel execution time = 2.500000 ms\n");
}

}  // namespace
