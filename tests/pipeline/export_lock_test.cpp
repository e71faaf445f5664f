// The two handler calls take no lock: they return while another thread's run
// holds the library lock (here held still by a clock that waits for the test).
// Nothing that may wait on the file system holds the lock: the tuning file is
// read before it is taken, and a FIFO there is not waited on.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "fifo_watchdog.h"
#include "host_fixture.h"
#include "log_capture.h"
#include "pipeline/strell_api.h"
#include "platform/platform_services.h"

namespace {

// The first clock read after arm() waits until release().
class HeldClock : public platform::LinuxServices {
public:
    void arm() { armed_ = true; }
    std::future<void> reached() { return reached_.get_future(); }
    void release() { release_.set_value(); }

    int64_t monotonicNanoseconds() override {
        if (armed_.exchange(false)) {
            reached_.set_value();
            held_.wait();
        }
        return LinuxServices::monotonicNanoseconds();
    }

private:
    std::atomic<bool> armed_{false};
    std::promise<void> reached_;
    std::promise<void> release_;
    std::shared_future<void> held_ = release_.get_future().share();
};

HeldClock* gClock = nullptr;
// The run's stage timer reads the clock next, inside the locked pipeline run.
void armTheClock(void*) { gClock->arm(); }

TEST(ExportLock, HandlerCallsReturnWhileARunHoldsTheLock) {
    HeldClock clock;
    gClock = &clock;
    platform::OsServices* previous = platform::setServices(&clock);
    HostBurst burst(3, 64, 32, 900);
    burst.params.debugLevel = 1;  // the run's timer reads the clock
    void* h = strell::api::wrapperInit(&burst.params);
    ASSERT_NE(h, nullptr);
    for (const void* f : burst.vectorisedPointers()) strell::api::enqueueInputFrame(h, f);

    std::future<void> reached = clock.reached();
    std::vector<uint16_t> out(burst.vectorised[0].size(), 0);
    std::thread run([&] { strell::api::quen4Run(h, armTheClock, nullptr, out.data()); });
    const bool held = reached.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(held) << "the run read no clock after its callback";

    void* word = nullptr;
    std::future<void> handlers = std::async(std::launch::async, [&word] {
        word = strell::api::openclHandlerInit();
        strell::api::openclHandlerRelease();
    });
    if (held) {
        EXPECT_EQ(handlers.wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << "the handler calls waited for the run";
    }
    clock.release();
    run.join();
    handlers.wait();
    EXPECT_NE(word, nullptr);
    EXPECT_EQ(out, burst.vectorised[0]);
    platform::setServices(previous);
}

// The tuning file's folder elsewhere; the first read after arm() waits until
// release() (a file system that does not answer).
class HeldTuningRead : public platform::LinuxServices {
public:
    std::string dir = "/tmp/strell_lock_tuning_" + std::to_string(getpid()) + "/";
    std::string systemDirectory() override { return dir; }
    void arm() { armed_ = true; }
    std::future<void> reached() { return reached_.get_future(); }
    void release() { release_.set_value(); }

    platform::FileRead readRegularFile(const std::string& path, uint64_t maxBytes) override {
        if (armed_.exchange(false)) {
            reached_.set_value();
            held_.wait();
        }
        return LinuxServices::readRegularFile(path, maxBytes);
    }

private:
    std::atomic<bool> armed_{false};
    std::promise<void> reached_;
    std::promise<void> release_;
    std::shared_future<void> held_ = release_.get_future().share();
};

// A FIFO without a writer at the tuning file's path: each entry that reads
// tuning returns, with the file unreadable, and runs on the default tuning.
TEST(ExportLock, TuningFifoWithoutAWriterBlocksNoEntry) {
    HeldTuningRead os;
    platform::OsServices* previous = platform::setServices(&os);
    std::filesystem::create_directories(os.dir);
    const std::string fifo = os.dir + "strell_quen3.tuvo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    HostBurst burst(3, 64, 32, 901);
    LogCapture log(LOG_TRACE);
    void* h = nullptr;
    EXPECT_TRUE(returnsWithoutAWriter(fifo, [&] { h = strell::api::wrapperInit(&burst.params); }));
    EXPECT_NE(h, nullptr);
    std::vector<uint16_t> out(burst.frames[0].samples.size(), 0);
    EXPECT_TRUE(returnsWithoutAWriter(
        fifo, [&] { strell::api::quen4(burst.plainPointers().data(), &burst.params, nullptr, out.data()); }));
    EXPECT_EQ(out, burst.frames[0].samples);
    const std::string text = log.text();
    EXPECT_EQ(countLines(text, "Failed to read Strell TUVO file " + fifo), 2u) << text;
    std::filesystem::remove_all(os.dir);
    platform::setServices(previous);
}

// While one thread's strell_wrapper_init waits on the tuning file, another
// thread's exports run.
TEST(ExportLock, ExportsRunWhileAnotherThreadReadsTheTuningFile) {
    HeldTuningRead os;
    platform::OsServices* previous = platform::setServices(&os);
    HostBurst first(3, 64, 32, 902);
    void* h = strell::api::wrapperInit(&first.params);
    ASSERT_NE(h, nullptr);

    os.arm();
    std::future<void> reached = os.reached();
    HostBurst second(3, 64, 32, 903);
    void* h2 = nullptr;
    std::thread init([&] { h2 = strell::api::wrapperInit(&second.params); });
    const bool held = reached.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(held) << "strell_wrapper_init read no tuning file";

    std::vector<uint16_t> out(first.vectorised[0].size(), 0);
    std::future<void> others = std::async(std::launch::async, [&] {
        for (const void* f : first.vectorisedPointers()) strell::api::enqueueInputFrame(h, f);
        strell::api::quen4Run(h, nullptr, nullptr, out.data());
        strell::api::wrapperRelease(h);
    });
    if (held) {
        EXPECT_EQ(others.wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << "the other thread's exports waited for the tuning file";
    }
    os.release();
    init.join();
    others.wait();
    EXPECT_EQ(out, first.vectorised[0]);
    EXPECT_NE(h2, nullptr);
    platform::setServices(previous);
}

}  // namespace
