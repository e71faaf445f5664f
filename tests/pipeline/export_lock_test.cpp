// The two handler calls take no lock: they return while another thread's run
// holds the library lock (here held still by a clock that waits for the test).
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "host_fixture.h"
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

}  // namespace
