// Two host threads calling the exports at once: every call runs as if the
// calls had come one after the other.
#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "host_fixture.h"

namespace {

enum class Entry { Handle, Quen4, Quen4E2e };

thread_local int tCallbacks = 0;
void onRun(void*) { ++tCallbacks; }
void onFrames() { ++tCallbacks; }

constexpr uint16_t kUntouched = 0xABCD;

// One host thread: runs its burst through one entry, again and again, and
// sorts each output into the key frame of its own burst, the key frame of
// another burst of the same shape, untouched, or anything else.
struct HostThread {
    Entry entry;
    HostBurst burst;
    int runs = 0;
    int own = 0, other = 0, untouched = 0, wrong = 0, missedCallbacks = 0;

    HostThread(Entry e, int frames, int w, int h, uint32_t reuseKey, int seed) : entry(e), burst(frames, w, h, reuseKey) {
        // Motion estimation runs on the device as well; the later stages stay bypassed,
        // so the output is the key frame.
        burst.params.bypassMotionEstimation = 0;
        for (Mosaic& m : burst.frames)
            for (uint16_t& v : m.samples) v = uint16_t((v + seed * 977) & 0xFFF);
        burst.vectorised.clear();
        for (const Mosaic& m : burst.frames) burst.vectorised.push_back(packVectorised(m));
    }

    const std::vector<uint16_t>& frame(const HostBurst& b, size_t i) const {
        return entry == Entry::Quen4 ? b.frames[i].samples : b.vectorised[i];
    }
    const std::vector<uint16_t>& key(const HostBurst& b) const { return frame(b, 0); }
    // Another frame of either burst: a shared wrapper whose count another
    // host's init reset between two of this host's enqueues holds a later
    // frame in the key frame's place.
    bool anyFrame(const std::vector<uint16_t>& out, const HostBurst* sameShape) const {
        for (const HostBurst* b : {&burst, sameShape})
            for (size_t i = 0; b != nullptr && i < b->frames.size(); ++i)
                if (out == frame(*b, i)) return true;
        return false;
    }

    void runOnce(StrellLibrary& lib, const HostBurst* sameShape) {
        std::vector<uint16_t> out(burst.frames[0].samples.size(), kUntouched);
        const int before = tCallbacks;
        if (entry == Entry::Handle) {
            void* h = lib.wrapperInit(&burst.params);
            for (const void* f : burst.vectorisedPointers()) lib.enqueueInputFrame(h, f);
            lib.quen4Run(h, onRun, nullptr, out.data());
        } else if (entry == Entry::Quen4) {
            lib.quen4(burst.plainPointers().data(), &burst.params, onFrames, out.data());
        } else {
            lib.quen4E2e(burst.vectorisedPointers().data(), &burst.params, onFrames, out.data(), 0);
        }
        ++runs;
        if (out == key(burst)) {
            ++own;
            if (tCallbacks == before) ++missedCallbacks;
        } else if (sameShape != nullptr && anyFrame(out, sameShape)) {
            ++other;
        } else if (out == std::vector<uint16_t>(out.size(), kUntouched)) {
            ++untouched;
        } else {
            ++wrong;
        }
    }
};

TEST(ConcurrentHosts, CallsRunAsIfOneAfterTheOther) {
    struct Case {
        const char* name;
        Entry a, b;
        int aw, ah, bw, bh;
        uint32_t aKey, bKey;
        // Both handle threads share the one wrapper: a burst may find its
        // handle replaced, its count reset or the other burst's frames in it.
        bool sharedWrapper;
    };
    const Case cases[] = {
        {"handle and one-call, same shape", Entry::Handle, Entry::Quen4E2e, 64, 32, 64, 32, 1, 1, false},
        {"handle and one-call, other shapes", Entry::Handle, Entry::Quen4, 64, 32, 128, 64, 2, 2, false},
        {"two one-call entries", Entry::Quen4, Entry::Quen4E2e, 128, 64, 64, 32, 0, 0, false},
        {"two handle hosts, same shape", Entry::Handle, Entry::Handle, 64, 32, 64, 32, 3, 3, true},
        {"two handle hosts, other shapes", Entry::Handle, Entry::Handle, 64, 32, 96, 64, 4, 5, true},
    };
    constexpr int kRuns = 12;
    StrellLibrary& lib = HostLibrary::get().exports();
    for (const Case& c : cases) {
        HostThread a(c.a, 3, c.aw, c.ah, c.aKey, 1);
        HostThread b(c.b, 3, c.bw, c.bh, c.bKey, 2);
        const bool same = c.aw == c.bw && c.ah == c.bh && c.aKey == c.bKey;
        std::thread ta([&] {
            for (int i = 0; i < kRuns; ++i) a.runOnce(lib, same ? &b.burst : nullptr);
        });
        std::thread tb([&] {
            for (int i = 0; i < kRuns; ++i) b.runOnce(lib, same ? &a.burst : nullptr);
        });
        ta.join();
        tb.join();
        HostLibrary::get().newLog();
        for (const HostThread* t : {&a, &b}) {
            EXPECT_EQ(t->wrong, 0) << c.name;
            EXPECT_EQ(t->missedCallbacks, 0) << c.name;
            if (!c.sharedWrapper) {
                EXPECT_EQ(t->own, kRuns) << c.name;
            } else {
                EXPECT_EQ(t->own + t->other + t->untouched, kRuns) << c.name;
            }
        }
        // One after the other again: each host gets its own frame.
        for (HostThread* t : {&a, &b}) {
            t->own = 0;
            t->runOnce(lib, nullptr);
            EXPECT_EQ(t->own, 1) << c.name;
        }
    }
}

}  // namespace

namespace {

// The lock is the host thread's own: a callback may call the exports, even
// replace the wrapper whose run called it, and the run still finishes on its burst.
StrellLibrary* gLib = nullptr;
HostBurst* gOtherShape = nullptr;
void replaceWrapper(void*) {
    ++tCallbacks;
    gLib->wrapperInit(&gOtherShape->params);
}

TEST(ConcurrentHosts, CallbackMayCallTheExports) {
    HostBurst burst(3, 64, 32, 800);
    HostBurst other(2, 96, 64, 801);
    gLib = &HostLibrary::get().exports();
    gOtherShape = &other;
    void* h = gLib->wrapperInit(&burst.params);
    ASSERT_NE(h, nullptr);
    for (const void* f : burst.vectorisedPointers()) gLib->enqueueInputFrame(h, f);
    std::vector<uint16_t> out(burst.vectorised[0].size(), kUntouched);
    tCallbacks = 0;
    gLib->quen4Run(h, replaceWrapper, nullptr, out.data());
    EXPECT_EQ(tCallbacks, 1);
    EXPECT_EQ(out, burst.vectorised[0]);
    HostLibrary::get().newLog();
    // The handle is retired now; the other shape's wrapper is live.
    std::fill(out.begin(), out.end(), kUntouched);
    gLib->quen4Run(h, onRun, nullptr, out.data());
    EXPECT_EQ(out, std::vector<uint16_t>(out.size(), kUntouched));
    EXPECT_TRUE(hasLine(HostLibrary::get().newLog(), "strell_quen4_run: handle is not the live wrapper; nothing run"));
}

}  // namespace

namespace {

// A burst of frames of its own: bursts of one shape then differ in every frame.
HostBurst distinctBurst(int frames, int w, int h, uint32_t reuseKey, int seed) {
    HostBurst b(frames, w, h, reuseKey);
    b.vectorised.clear();
    for (Mosaic& m : b.frames) {
        for (uint16_t& v : m.samples) v = uint16_t((v + seed * 977) & 0xFFF);
        b.vectorised.push_back(packVectorised(m));
    }
    return b;
}

// What another host thread does while the run's callback waits for it.
enum class Meanwhile { HandlerCalls, ExtraFrame, SameShapeBurst, OtherShapeBurst };

struct OtherThread {
    OtherThread(Meanwhile w, HostBurst b) : what(w), burst(std::move(b)) {}

    Meanwhile what;
    HostBurst burst;
    std::thread thread;
    std::promise<void> done;
    bool returnedInTime = false;
    void* handlerWord = nullptr;
    void* handle = nullptr;  // the run's, for an extra frame; else the other burst's
    std::vector<uint16_t> out;
    int callbacks = 0;

    void calls(StrellLibrary& lib) {
        handlerWord = lib.openclHandlerInit();
        lib.openclHandlerRelease();
        if (what == Meanwhile::HandlerCalls) return;
        if (what == Meanwhile::ExtraFrame) {
            lib.enqueueInputFrame(handle, burst.vectorised[0].data());
            return;
        }
        handle = lib.wrapperInit(&burst.params);
        for (const void* f : burst.vectorisedPointers()) lib.enqueueInputFrame(handle, f);
        out.assign(burst.vectorised[0].size(), kUntouched);
        lib.quen4Run(handle, onRun, nullptr, out.data());
        callbacks = tCallbacks;
    }
};
OtherThread* gOther = nullptr;

// Starts the other thread's calls and waits for them to return. A lock held
// across the callback would keep them waiting for this run: after a minute
// the callback gives up, and the test joins the thread once the run is over.
void waitForAnotherThread(void*) {
    ++tCallbacks;
    std::future<void> returned = gOther->done.get_future();
    gOther->thread = std::thread([other = gOther] {
        other->calls(HostLibrary::get().exports());
        other->done.set_value();
    });
    gOther->returnedInTime = returned.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

// The library lock is not held across a host callback: the callback may wait
// for another thread's exports, and each call gives what it would give alone.
// The run keeps the burst it was started on, whatever the other thread does
// to the wrapper meanwhile (a new burst of the same shape gets a new wrapper
// under the same handle; another shape replaces the wrapper).
TEST(ConcurrentHosts, CallbackMayWaitForAnotherThreadsCalls) {
    StrellLibrary& lib = HostLibrary::get().exports();
    for (const Meanwhile what :
         {Meanwhile::HandlerCalls, Meanwhile::ExtraFrame, Meanwhile::SameShapeBurst, Meanwhile::OtherShapeBurst}) {
        const HostBurst burst = distinctBurst(3, 64, 32, 810, 1);
        OtherThread other(what, what == Meanwhile::OtherShapeBurst ? distinctBurst(2, 96, 64, 811, 2)
                                                                   : distinctBurst(3, 64, 32, 810, 2));
        gOther = &other;
        void* h = lib.wrapperInit(&burst.params);
        ASSERT_NE(h, nullptr);
        for (const void* f : burst.vectorisedPointers()) lib.enqueueInputFrame(h, f);
        if (what == Meanwhile::ExtraFrame) other.handle = h;
        std::vector<uint16_t> out(burst.vectorised[0].size(), kUntouched);
        tCallbacks = 0;
        HostLibrary::get().newLog();
        lib.quen4Run(h, waitForAnotherThread, nullptr, out.data());
        other.thread.join();
        EXPECT_TRUE(other.returnedInTime) << "the other thread's calls waited for the run's callback";
        EXPECT_EQ(tCallbacks, 1);
        EXPECT_EQ(out, burst.vectorised[0]) << "the run keeps its own burst";
        EXPECT_NE(other.handlerWord, nullptr);
        const std::string log = HostLibrary::get().newLog();

        std::vector<uint16_t> again(burst.vectorised[0].size(), kUntouched);
        lib.quen4Run(h, onRun, nullptr, again.data());
        if (what == Meanwhile::HandlerCalls || what == Meanwhile::ExtraFrame) {
            EXPECT_EQ(again, burst.vectorised[0]);
            if (what == Meanwhile::ExtraFrame) {
                EXPECT_TRUE(hasLine(log, "Number of frames exceeded the max of 3")) << "the burst is full, as alone";
            }
            continue;
        }
        EXPECT_EQ(other.out, other.burst.vectorised[0]) << "the other thread's burst, as alone";
        EXPECT_EQ(other.callbacks, 1);
        if (what == Meanwhile::SameShapeBurst) {
            EXPECT_EQ(other.handle, h) << "a burst of the same shape keeps the handle";
            EXPECT_EQ(again, other.burst.vectorised[0]) << "the handle now holds the other thread's burst";
        } else {
            EXPECT_NE(other.handle, h);
            EXPECT_EQ(again, std::vector<uint16_t>(again.size(), kUntouched)) << "the handle is retired";
        }
    }
}

}  // namespace
