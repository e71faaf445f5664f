// The handle interface as a host sees it: strell_wrapper_init,
// strell_enqueue_input_frame, strell_quen4_run, strell_wrapper_release.
#include <cstring>

#include "host_fixture.h"

namespace {

// Each test sets up a wrapper through the exports, feeds it frames, runs it and compares the
// output buffer, the callback count and the log with what the scenario calls for. The library, its
// live wrapper and its log belong to the whole process, so the fixture zeroes the callback globals
// and drains the log before each test, and most bursts carry a reuse key of their own. A run needs
// an init and then as many enqueued frames as the block announces. An output still full of the
// sentinel means that nothing was run.
int gCallbacks = 0;
// Lets run() check that the context pointer handed to quen4Run comes back unchanged.
void* gLastContext = nullptr;
void onRun(void* context) {
    ++gCallbacks;
    gLastContext = context;
}

class HandleInterface : public ::testing::Test {
protected:
    void SetUp() override {
        gCallbacks = 0;
        gLastContext = nullptr;
        // The log offset carries on from test to test, so lines left by an earlier test must be
        // read away here or they could satisfy this one's hasLine checks.
        host().newLog();
    }
    StrellLibrary& lib() { return HostLibrary::get().exports(); }
    HostLibrary& host() { return HostLibrary::get(); }

    // Enqueues in index order, so a frame's place in the wrapper matches its index in the burst.
    // The pointers lead into the burst's own vectors, not to copies.
    void enqueueAll(void* handle, const HostBurst& burst) {
        for (const void* f : burst.vectorisedPointers()) lib().enqueueInputFrame(handle, f);
    }
    // Runs into a fresh output filled with a sentinel; returns it.
    std::vector<uint16_t> run(void* handle, const HostBurst& burst) {
        std::vector<uint16_t> out(burst.vectorised[0].size(), 0xABCD);
        // A local of this call: its address may only be compared before run() returns, which is
        // why the check stands here and not in the tests. A refused run makes no callback, hence
        // the guard on the count.
        int context = 0;
        lib().quen4Run(handle, onRun, &context, out.data());
        if (gCallbacks > 0) {
            EXPECT_EQ(gLastContext, &context);
        }
        return out;
    }
    // A single changed sample is enough to return false; an empty buffer counts as untouched.
    bool untouched(const std::vector<uint16_t>& out) {
        for (uint16_t v : out)
            if (v != 0xABCD) return false;
        return true;
    }
};

TEST_F(HandleInterface, BurstRunsEndToEndWithTheKeyFrameAsOutput) {
    HostBurst burst(3);
    // An explicit index other than 0, so a run that ignored the field and took the first frame
    // would fail the comparison below. With the later stages bypassed the output is that frame,
    // sample for sample.
    burst.params.keyFrame = 2;
    void* h = lib().wrapperInit(&burst.params);
    ASSERT_NE(h, nullptr) << host().newLog();
    enqueueAll(h, burst);
    const std::vector<uint16_t> out = run(h, burst);
    EXPECT_EQ(gCallbacks, 1);
    EXPECT_EQ(out, burst.vectorised[2]);
    const std::string log = host().newLog();
    EXPECT_TRUE(hasLine(log, "strell_quen4_run_exit")) << log;
    EXPECT_TRUE(hasLine(log, "3"));  // the enqueue count of the last frame
}

TEST_F(HandleInterface, SameShapeReusesTheWrapperAndRestartsTheCount) {
    HostBurst burst(3, 64, 32, 11);
    void* first = lib().wrapperInit(&burst.params);
    ASSERT_NE(first, nullptr);
    lib().enqueueInputFrame(first, burst.vectorised[0].data());
    lib().enqueueInputFrame(first, burst.vectorised[1].data());

    // Only the key frame and a bypass byte differ: same wrapper, new values.
    burst.params.keyFrame = 1;
    // Tone mapping itself stays bypassed, so the expected output is still the plain key frame.
    burst.params.bypassGtmCtrl = 0;
    void* second = lib().wrapperInit(&burst.params);
    EXPECT_EQ(second, first);
    // No frame has been enqueued since the second init, so this run must leave the output alone
    // and make no callback.
    EXPECT_TRUE(untouched(run(second, burst))) << "the count restarted at 0";
    EXPECT_EQ(gCallbacks, 0);

    enqueueAll(second, burst);
    // Frame 1 comes out only if the reused wrapper took keyFrame from the second block; the first
    // block's -1 would have given frame 0.
    EXPECT_EQ(run(second, burst), burst.vectorised[1]);
    EXPECT_EQ(gCallbacks, 1);
}

// The shape that decides on reuse takes in the reuse key as well as size and frame count. Each
// init with another shape leaves one live handle, the newest, and calls with older handles must
// only log.
TEST_F(HandleInterface, OtherShapeReplacesTheWrapperAndRetiresItsHandle) {
    HostBurst burst(3, 64, 32, 21);
    void* first = lib().wrapperInit(&burst.params);
    ASSERT_NE(first, nullptr);

    HostBurst other(3, 64, 32, 22);  // differs only in reuseKey
    void* second = lib().wrapperInit(&other.params);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);

    HostBurst bigger(4, 96, 64, 22);  // another size and frame count
    void* third = lib().wrapperInit(&bigger.params);
    ASSERT_NE(third, nullptr);
    EXPECT_NE(third, second);
    // Drains the set-up lines, so the refusals looked for below can only come from the stale
    // calls.
    host().newLog();

    // Stale handles are refused, never used.
    for (void* stale : {first, second}) {
        lib().enqueueInputFrame(stale, burst.vectorised[0].data());
        EXPECT_TRUE(untouched(run(stale, burst)));
    }
    EXPECT_EQ(gCallbacks, 0);
    const std::string log = host().newLog();
    EXPECT_TRUE(hasLine(log, "strell_enqueue_input_frame: handle is not the live wrapper; frame ignored")) << log;
    EXPECT_TRUE(hasLine(log, "strell_quen4_run: handle is not the live wrapper; nothing run")) << log;

    // The live wrapper still takes exactly its four frames. Had a stale enqueue counted here, it
    // would have used up one of the four places and bigger's frame 0 would not be in the first.
    enqueueAll(third, bigger);
    EXPECT_EQ(run(third, bigger), bigger.vectorised[0]);
}

TEST_F(HandleInterface, InvalidHostBlocksAreRefusedWithTheirMessage) {
    HostBurst good(3, 64, 32, 31);
    void* live = lib().wrapperInit(&good.params);
    ASSERT_NE(live, nullptr);

    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything. Each one
        // spoils a single field of an otherwise valid block, which ties the message to that field.
        void (*change)(StrellInputParams&);
        const char* message;
    };
    // Messages are matched as whole lines, spacing included. The values break one rule at a time:
    // 4128 is 4096 + 32 and 3076 is 3072 + 4, so both are aligned and only too large, while 100 (3
    // x 32 + 4) and 34 (8 x 4 + 2) are within range and only misaligned. Key frame 3 is the first
    // index past a burst of three.
    const Case cases[] = {
        {"one frame", [](StrellInputParams& p) { p.numFrames = 1; },
         "strell_wrapper_init: Unsupported number of input frames (1), expected 2-8"},
        {"nine frames", [](StrellInputParams& p) { p.numFrames = 9; },
         "strell_wrapper_init: Unsupported number of input frames (9), expected 2-8"},
        {"key frame -2", [](StrellInputParams& p) { p.keyFrame = -2; },
         "strell_wrapper_init: Keyframe index -2not in valid range"},
        {"key frame = count", [](StrellInputParams& p) { p.keyFrame = 3; },
         "strell_wrapper_init: Keyframe index 3not in valid range"},
        {"zero width", [](StrellInputParams& p) { p.width = 0; },
         "strell_wrapper_init: Frame dimensions are not positive"},
        {"too wide", [](StrellInputParams& p) { p.width = 4128; },
         "strell_wrapper_init: Frame width 4128 not supported, expected 32 to 4096"},
        {"too high", [](StrellInputParams& p) { p.height = 3076; },
         "strell_wrapper_init: Frame height 3076 not supported, expected 32 to 3072"},
        {"misaligned width", [](StrellInputParams& p) { p.width = 100; },
         "strell_wrapper_init: Frame width 100 is not a multiple of 32, as the vectorised layout needs"},
        {"misaligned height", [](StrellInputParams& p) { p.height = 34; },
         "strell_wrapper_init: Frame height 34 is not a multiple of 4, as the vectorised layout needs"},
        {"no gain grid", [](StrellInputParams& p) { p.gainTable.data = nullptr; },
         "strell_wrapper_init: Gain table descriptor has no data"},
        {"empty gain grid", [](StrellInputParams& p) { p.gainTable.width = 0; },
         "strell_wrapper_init: Gain table size 0 x 48 not supported, expected 1 to 4096 per side"},
    };
    for (const Case& c : cases) {
        // Key 32 makes this another shape than the live wrapper's 31, so a block accepted by
        // mistake would replace that wrapper and the run at the end would be refused.
        HostBurst bad(3, 64, 32, 32);
        c.change(bad.params);
        EXPECT_EQ(lib().wrapperInit(&bad.params), nullptr) << c.name;
        const std::string log = host().newLog();
        EXPECT_TRUE(hasLine(log, c.message)) << c.name << "\n" << log;
    }
    EXPECT_EQ(lib().wrapperInit(nullptr), nullptr);
    EXPECT_TRUE(hasLine(host().newLog(), "strell_wrapper_init: null parameter block"));

    // The previous wrapper is still the live one.
    enqueueAll(live, good);
    EXPECT_EQ(run(live, good), good.vectorised[0]);
}

// A block of another shape that is refused (here only at its gain grid, the
// last thing checked) leaves the running pipeline whole: with every stage on,
// the live wrapper still gives the output it gave before.
TEST_F(HandleInterface, RefusedNewShapeLeavesTheLivePipelineWhole) {
    HostBurst good(3, 128, 64, 35);
    // Every stage the fixture bypasses is switched on, so the output depends on the buffers and
    // tables of the whole pipeline and not just on a copied frame.
    good.params.bypassMotionEstimation = good.params.bypassFusion = good.params.bypassToneMapping = 0;
    good.params.bypassGtmCtrl = good.params.bypassSnrNormalization = 0;
    void* live = lib().wrapperInit(&good.params);
    ASSERT_NE(live, nullptr) << host().newLog();
    enqueueAll(live, good);
    const std::vector<uint16_t> before = run(live, good);
    // Without this, two runs that both did nothing would compare equal at the end and the test
    // would pass.
    ASSERT_FALSE(untouched(before));

    HostBurst bad(4, 256, 128, 36);
    // Size, frame count and reuse key are all valid and all different from the live wrapper's; the
    // zero grid height alone causes the refusal.
    bad.params.gainTable.height = 0;
    EXPECT_EQ(lib().wrapperInit(&bad.params), nullptr);

    enqueueAll(live, good);
    // Exact equality also requires that a run does not depend on what the run before it left
    // behind.
    EXPECT_EQ(run(live, good), before);
}

TEST_F(HandleInterface, ExtraFramesAreIgnored) {
    HostBurst burst(3, 64, 32, 41);
    void* h = lib().wrapperInit(&burst.params);
    ASSERT_NE(h, nullptr);
    enqueueAll(h, burst);
    HostBurst extra(3, 64, 32, 41);
    // A fourth frame for a burst of three. If it wrapped round into the first place, the output
    // would show frame 2's content instead of frame 0's.
    lib().enqueueInputFrame(h, extra.vectorised[2].data());
    EXPECT_TRUE(hasLine(host().newLog(), "Number of frames exceeded the max of 3"));
    EXPECT_EQ(run(h, burst), burst.vectorised[0]);
    EXPECT_EQ(gCallbacks, 1);
}

TEST_F(HandleInterface, EarlyRunDoesNothing) {
    HostBurst burst(3, 64, 32, 51);
    void* h = lib().wrapperInit(&burst.params);
    ASSERT_NE(h, nullptr);
    lib().enqueueInputFrame(h, burst.vectorised[0].data());
    lib().enqueueInputFrame(h, burst.vectorised[1].data());
    // Clears the set-up lines, so both log checks below speak of this run alone.
    host().newLog();
    EXPECT_TRUE(untouched(run(h, burst)));
    EXPECT_EQ(gCallbacks, 0);
    const std::string log = host().newLog();
    EXPECT_TRUE(hasLine(log, "All frames have not yet been enqueued")) << log;
    EXPECT_FALSE(hasLine(log, "strell_quen4_run_exit"));
}

TEST_F(HandleInterface, RepeatedRunsEachRunAndCallBack) {
    HostBurst burst(2, 64, 32, 61);
    void* h = lib().wrapperInit(&burst.params);
    ASSERT_NE(h, nullptr);
    enqueueAll(h, burst);
    // The frames stay enqueued after a run: the second run gets no new ones and must still give
    // the same output.
    EXPECT_EQ(run(h, burst), burst.vectorised[0]);
    EXPECT_EQ(run(h, burst), burst.vectorised[0]);
    EXPECT_EQ(gCallbacks, 2);
    // The text covers init and both runs, as nothing has read the log since SetUp. The block asks
    // for -1, which resolves to frame 0 here.
    EXPECT_EQ(countLines(host().newLog(), "selected frame:0"), 1u) << "the key frame is chosen once per set-up";
}

TEST_F(HandleInterface, ReleaseFreesNothing) {
    HostBurst burst(2, 64, 32, 71);
    void* h = lib().wrapperInit(&burst.params);
    ASSERT_NE(h, nullptr);
    lib().wrapperRelease(nullptr);
    // Release only logs, for a null handle as for a live one. The handle must go on taking frames
    // and running afterwards, as the end of the test shows.
    lib().wrapperRelease(h);
    const std::string log = host().newLog();
    EXPECT_TRUE(hasLine(log, "Warning - Strell Wrapper release was called on a NULL pointer"));
    EXPECT_TRUE(hasLine(log, "Strell Wrapper release skipped due to singleton patern"));
    enqueueAll(h, burst);
    EXPECT_EQ(run(h, burst), burst.vectorised[0]);
}

TEST_F(HandleInterface, HostBlockIsNotWritten) {
    HostBurst burst(3, 64, 32, 81);
    const StrellInputParams before = burst.params;
    ASSERT_NE(lib().wrapperInit(&burst.params), nullptr);
    // Compares the raw bytes of the block, so pointers are compared as addresses; the gain grid
    // behind them is not looked at.
    EXPECT_EQ(std::memcmp(&before, &burst.params, sizeof before), 0);
}

TEST_F(HandleInterface, NullFrameIsRefused) {
    HostBurst burst(2, 64, 32, 91);
    void* h = lib().wrapperInit(&burst.params);
    ASSERT_NE(h, nullptr);
    lib().enqueueInputFrame(h, nullptr);
    EXPECT_TRUE(hasLine(host().newLog(), "strell_enqueue_input_frame: null frame ignored"));
    // The null must not have used up a place: with a count of two, frame 0 still has to land first
    // and frame 1 still has to complete the burst.
    enqueueAll(h, burst);
    EXPECT_EQ(run(h, burst), burst.vectorised[0]);
}

TEST_F(HandleInterface, OpenclHandlerWordIsProcessWide) {
    void* a = lib().openclHandlerInit();
    ASSERT_NE(a, nullptr);
    // Repeated inits hand out the same address, and the word behind it reads 0. Release takes no
    // handle.
    EXPECT_EQ(lib().openclHandlerInit(), a);
    EXPECT_EQ(*static_cast<uint64_t*>(a), 0u);
    lib().openclHandlerRelease();
}

}  // namespace

namespace {

// A tuning container with one entry per gain; word 148 (the tone map's dynamic
// range target) set per entry.
std::vector<uint8_t> tuningContainer(const std::vector<std::pair<int32_t, float>>& gainsAndTargets) {
    // The container is 24 bytes of header and one record: 20 bytes, then 624 bytes (156 words) per
    // entry. Two entries give a record of 1268 bytes and a container of 1292.
    const size_t recordSize = 20 + gainsAndTargets.size() * 624;
    std::vector<uint8_t> b(24 + recordSize, 0);
    // Writes in the host's byte order; memcpy avoids any demand on the alignment of the offset.
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
    std::memcpy(b.data(), "TUVO", 4);
    put32(4, uint32_t(b.size()));
    put32(24, uint32_t(recordSize));
    put32(28, 101u | 720u << 16);  // version 101, id 720
    put32(40, uint32_t(gainsAndTargets.size()));
    for (size_t i = 0; i < gainsAndTargets.size(); ++i) {
        // 44 is the 24-byte header plus the record's first 20 bytes, so entries start at 44, 668
        // and so on.
        const size_t entry = 44 + i * 624;
        put32(entry, uint32_t(gainsAndTargets[i].first));
        put32(entry + 129 * 4, 3);
        // Stored as fixed point with 16 fraction bits: 100.0 becomes 6553600.
        put32(entry + 148 * 4, uint32_t(gainsAndTargets[i].second * 65536.0f));
    }
    return b;
}

TEST_F(HandleInterface, TuningContainerIsReadAndInterpolatedForTheGain) {
    HostBurst burst(2, 64, 32, 101);
    std::vector<uint8_t> tuning = tuningContainer({{256, 100.0f}, {1024, 200.0f}});
    burst.params.tuningData = tuning.data();
    // The table's gains are in units of 1/256, so 2.0 looks up 512. Between 256 and 1024 that is a
    // third of the way: 100 + 100 x 256 / 768 = 133.33, which prints as 133.333328 in single
    // precision.
    burst.params.analogGain = 2.0f;
    ASSERT_NE(lib().wrapperInit(&burst.params), nullptr);
    std::string log = host().newLog();
    EXPECT_TRUE(hasLine(log, "Number of gains = 2")) << log;
    EXPECT_TRUE(hasLine(log, "mDRangeTarget: 133.333328")) << log;

    // A corrupt container on the reused wrapper: the defaults, not the tuning above.
    std::vector<uint8_t> corrupt = tuning;
    const uint32_t hugeCount = 0x01000000;
    // Offset 40 holds the entry count. 16777216 entries of 624 bytes cannot fit in 1292 bytes, so
    // the reader has to compare the count with the size before it walks the entries.
    std::memcpy(corrupt.data() + 40, &hugeCount, 4);
    burst.params.tuningData = corrupt.data();
    ASSERT_NE(lib().wrapperInit(&burst.params), nullptr);
    log = host().newLog();
    EXPECT_NE(log.find("cannot hold 16777216 entries; using the default tuning"), std::string::npos) << log;
    EXPECT_TRUE(hasLine(log, "mDRangeTarget: 80.000000")) << log;
}

}  // namespace
