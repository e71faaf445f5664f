// The one-call entries as a host sees them: strell_quen4, strell_quen4_e2e,
// strell_quen3, with their bypass copy.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "host_fixture.h"

namespace {

// The tests call the exported entries through one library instance shared by the process and judge
// each call by three things: the output buffer, the number of callbacks and the log lines it
// added. The counter and the log position are shared state, so they are reset before each test
// and, where a test makes several calls, between those calls. Outputs start with a fill pattern,
// which shows both what was written and what was left alone.
int gCallbacks = 0;
void onFrames() { ++gCallbacks; }

class OneCall : public ::testing::Test {
protected:
    void SetUp() override {
        gCallbacks = 0;
        // Reading the log consumes it, so lines from an earlier test cannot satisfy this one's
        // checks.
        HostLibrary::get().newLog();
    }
    StrellLibrary& lib() { return HostLibrary::get().exports(); }
    // Each call returns only what was logged since the last one; a test that checks several lines
    // must keep the text.
    std::string log() { return HostLibrary::get().newLog(); }
};

using Entry = void (*)(StrellLibrary&, const void* const*, const StrellInputParams*, void*);
// The name is also the prefix the entry puts on its log messages, and the tests build expected
// lines from it.
struct NamedEntry {
    const char* name;
    Entry call;
};
// The lambdas give the three entries one signature, with the extra last argument of quen4E2e fixed
// at 0. They capture nothing, which lets them convert to plain function pointers.
const NamedEntry kEntries[] = {
    {"strell_quen4", [](StrellLibrary& l, const void* const* f, const StrellInputParams* p,
                        void* o) { l.quen4(f, p, onFrames, o); }},
    {"strell_quen4_e2e", [](StrellLibrary& l, const void* const* f, const StrellInputParams* p,
                            void* o) { l.quen4E2e(f, p, onFrames, o, 0); }},
    {"strell_quen3", [](StrellLibrary& l, const void* const* f, const StrellInputParams* p,
                        void* o) { l.quen3(f, p, onFrames, o); }},
};

// Frames with a row stride wider than their samples, as a host's buffers may be.
struct StridedBurst {
    // The stride is in bytes: 128 for 64 samples plus 32 of padding makes 160, so a frame takes
    // 160 x 32 = 5120 bytes.
    int width = 64, height = 32, stride = 2 * 64 + 32;
    std::vector<std::vector<uint8_t>> frames;
    // Points into this object's own frames; a copy of the burst would still point at the
    // original's.
    std::vector<const void*> pointers;
    StrellInputParams params{};

    explicit StridedBurst(int n) {
        for (int f = 0; f < n; ++f) {
            std::vector<uint8_t> bytes(size_t(stride) * size_t(height));
            // The padding gets the pattern too, so a copy that skips it is noticed. Frames differ
            // at every position: byte 0 is 0, 37 and 74 in the first three.
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(f * 37 + i * 11);
            frames.push_back(bytes);
        }
        for (const auto& f : frames) pointers.push_back(f.data());
        params.bypass = 1;
        params.numFrames = n;
        params.keyFrame = -1;
        params.width = width;
        params.height = height;
        params.stride = stride;
    }
};

TEST_F(OneCall, BypassCopiesStrideTimesHeightBytesOfTheKeyFrame) {
    for (const NamedEntry& e : kEntries) {
        // A given key frame, and -1, for which the bypass takes frame 0.
        for (int key : {1, -1}) {
            StridedBurst burst(3);
            burst.params.keyFrame = key;
            // The 64 extra bytes give an overrun somewhere to land; the first of them is checked
            // below.
            std::vector<uint8_t> out(burst.frames[0].size() + 64, 0xEE);
            gCallbacks = 0;
            e.call(lib(), burst.pointers.data(), &burst.params, out.data());
            const auto& expected = burst.frames[size_t(key < 0 ? 0 : key)];
            EXPECT_EQ(std::memcmp(out.data(), expected.data(), expected.size()), 0) << e.name << " key " << key;
            EXPECT_EQ(out[expected.size()], 0xEE) << e.name << ": nothing written beyond stride x height";
            EXPECT_EQ(gCallbacks, 1) << e.name;
            const std::string text = log();
            EXPECT_TRUE(hasLine(text, "Strell is bypassed")) << e.name;
        }
    }
}

// Each case spoils one field of a valid block. The entry must then log the reason, leave the
// output untouched and make no callback, even though bypass is set.
TEST_F(OneCall, BypassChecksKeyFrameAndStrideFirst) {
    struct Case {
        void (*change)(StrellInputParams&);
        const char* message;
    };
    // Messages are matched as whole lines, so wording and spacing must equal the library's
    // exactly. Values sit just past a limit or far beyond it: key frame 3 of 3 frames, height 3073
    // against 3072. At width 4097 the stride of 160 is too small as well, but the line expected is
    // the one about the width.
    const Case cases[] = {
        {[](StrellInputParams& p) { p.stride = 2 * p.width - 2; }, "Frame stride 126 is below 2 x width (128)"},
        {[](StrellInputParams& p) { p.keyFrame = 3; }, "Keyframe index 3not in valid range"},
        {[](StrellInputParams& p) { p.numFrames = 0; }, "Unsupported number of input frames (0), expected 2-8"},
        // The copy stays within the frame sizes the processing path takes.
        {[](StrellInputParams& p) { p.height = 1000000; }, "Frame height 1000000 not supported, expected 1 to 3072"},
        {[](StrellInputParams& p) { p.height = 3073; }, "Frame height 3073 not supported, expected 1 to 3072"},
        {[](StrellInputParams& p) { p.stride = 8193; },
         "Frame stride 8193 not supported, expected 2 x width (128) to 8192"},
        {[](StrellInputParams& p) { p.stride = 0x7FFFFFFF; },
         "Frame stride 2147483647 not supported, expected 2 x width (128) to 8192"},
        {[](StrellInputParams& p) { p.width = 4097; }, "Frame width 4097 not supported, expected 1 to 4096"},
    };
    for (const NamedEntry& e : kEntries)
        for (const Case& c : cases) {
            // A new burst for each case, so that one case's change does not carry over into the
            // next.
            StridedBurst burst(3);
            c.change(burst.params);
            std::vector<uint8_t> out(burst.frames[0].size(), 0xEE);
            gCallbacks = 0;
            e.call(lib(), burst.pointers.data(), &burst.params, out.data());
            EXPECT_EQ(gCallbacks, 0) << e.name;
            EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xEE)) << e.name;
            const std::string text = log();
            EXPECT_TRUE(hasLine(text, std::string(e.name) + ": " + c.message)) << text;
        }
}

// The largest frame the processing path takes is copied whole.
TEST_F(OneCall, BypassCopiesTheLargestFrame) {
    std::vector<uint8_t> key(8192 * 3072), other(key.size(), 0x55), out(key.size() + 64, 0xEE);
    // The i / 8192 term adds the row number. Without it all rows would be equal, since 8192 x 7 is
    // a multiple of 256, and a copy displaced by a row would pass.
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 7 + i / 8192);
    // The key frame is second and the other holds a constant, so copying the wrong frame shows.
    const void* frames[2] = {other.data(), key.data()};
    StrellInputParams p{};
    p.bypass = 1;
    p.numFrames = 2;
    p.keyFrame = 1;
    p.width = 4096;
    p.height = 3072;
    p.stride = 8192;
    for (const NamedEntry& e : kEntries) {
        // Refilled for each entry, or the previous entry's output would pass for this one's.
        std::fill(out.begin(), out.end(), 0xEE);
        gCallbacks = 0;
        e.call(lib(), frames, &p, out.data());
        EXPECT_EQ(gCallbacks, 1) << e.name;
        EXPECT_EQ(std::memcmp(out.data(), key.data(), key.size()), 0) << e.name;
        EXPECT_EQ(out[key.size()], 0xEE) << e.name;
    }
}

// With the stages bypassed only the layout conversions remain, and they must undo each other: the
// output equals the key frame sample for sample.
TEST_F(OneCall, PlainRowsRoundTripWithTheStagesBypassed) {
    HostBurst burst(3);
    burst.params.keyFrame = 1;
    burst.params.stride = 4 * burst.width;  // not read by the plain entry: rows are 2 x width apart
    std::vector<uint16_t> out(burst.frames[0].samples.size(), 0xABCD);
    lib().quen4(burst.plainPointers().data(), &burst.params, onFrames, out.data());
    EXPECT_EQ(out, burst.frames[1].samples);
    EXPECT_EQ(gCallbacks, 1);
    const std::string text = log();
    // An exact count, so a missing line fails as well as an extra one.
    EXPECT_EQ(countLines(text, "Strell repackQuen4 bypassed"), 2u) << text;
    EXPECT_TRUE(hasLine(text, "strell_quen4_exit"));
}

TEST_F(OneCall, VectorisedRoundTripRepeatsLoopCountTimes) {
    HostBurst burst(3);
    burst.params.keyFrame = 2;
    for (const char* loops : {"3", "0", "-1"}) {
        // The library is loaded once per process, so the changed value must be picked up by the
        // call itself.
        setenv("LOOP_COUNT", loops, 1);
        std::vector<uint16_t> out(burst.vectorised[0].size(), 0xABCD);
        gCallbacks = 0;
        lib().quen4E2e(burst.vectorisedPointers().data(), &burst.params, onFrames, out.data(), 1);
        EXPECT_EQ(out, burst.vectorised[2]) << "LOOP_COUNT " << loops;
        // One callback for the whole call, however many iterations it runs.
        EXPECT_EQ(gCallbacks, 1);
        const std::string text = log();
        // Counts below 1 still run once. For "3" the lines for iterations 0, 1 and 2 must appear;
        // for "0" and "-1" only that of iteration 0.
        const int runs = std::atoi(loops) < 1 ? 1 : std::atoi(loops);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(hasLine(text, "======= Iterate " + std::to_string(i) + " ======"), i < runs)
                << "LOOP_COUNT " << loops << " iteration " << i;
    }
    // The environment belongs to the whole process; left set, the value would reach later tests.
    unsetenv("LOOP_COUNT");
}

// Unlike a refused block, this call still makes its callback, so the host gets its frames back,
// but the output stays as it was.
TEST_F(OneCall, OlderUnitEntryRefusesToRunOnUnconvertedFrames) {
    HostBurst burst(3);
    std::vector<uint16_t> out(burst.frames[0].samples.size(), 0xABCD);
    lib().quen3(burst.plainPointers().data(), &burst.params, onFrames, out.data());
    EXPECT_EQ(out, std::vector<uint16_t>(out.size(), 0xABCD));
    EXPECT_EQ(gCallbacks, 1);
    const std::string text = log();
    // Searches for part of a line, as the message may go on after these words.
    EXPECT_NE(text.find("strell_quen3: the older unit's raw format is not supported"), std::string::npos) << text;
}

TEST_F(OneCall, InvalidBlocksAndPointersAreRefused) {
    HostBurst burst(3);
    std::vector<uint16_t> out(burst.vectorised[0].size(), 0xABCD);
    // The width stays invalid for the later calls with this block, so the null frame array must be
    // reported even beside a bad width.
    burst.params.width = 4128;
    lib().quen4E2e(burst.vectorisedPointers().data(), &burst.params, onFrames, out.data(), 0);
    HostBurst odd(3, 64, 32);
    // Changed after construction: the buffers still hold 32 rows, so the entry has to refuse
    // before it reads a 33rd.
    odd.params.height = 33;
    lib().quen4(odd.plainPointers().data(), &odd.params, onFrames, out.data());
    lib().quen4(burst.plainPointers().data(), nullptr, onFrames, out.data());
    lib().quen4(nullptr, &burst.params, onFrames, out.data());
    EXPECT_EQ(gCallbacks, 0);
    EXPECT_EQ(out, std::vector<uint16_t>(out.size(), 0xABCD));
    // Read once after all four calls, because a second read would not return these lines again.
    const std::string text = log();
    EXPECT_TRUE(hasLine(text, "strell_quen4_e2e: Frame width 4128 not supported, expected 32 to 4096")) << text;
    EXPECT_TRUE(hasLine(text, "strell_quen4: Frame size 64 x 33 does not hold whole 2 x 2 Bayer quads")) << text;
    EXPECT_TRUE(hasLine(text, "strell_quen4: null parameter block"));
    EXPECT_TRUE(hasLine(text, "strell_quen4: null frame array"));
}

// A host's callback may rewrite or free its block (a host preparing its next
// burst): the entry goes on with the block as it was when it was called, and
// writes nothing past the output.
StrellInputParams* gBlock = nullptr;
// Takes the pointer by reference so that a disturbance can free the block and clear gBlock itself.
void (*gDisturb)(StrellInputParams*&) = nullptr;
// The callback has no arguments, so the block and the change to make reach it through the two
// globals.
void onFramesDisturbing() {
    ++gCallbacks;
    gDisturb(gBlock);
}

TEST_F(OneCall, CallbackMayRewriteOrFreeTheBlock) {
    struct Disturbance {
        const char* name;
        void (*apply)(StrellInputParams*&);
    };
    // The undisturbed run must stay first: its output is what the others are compared with.
    const Disturbance disturbances[] = {
        {"undisturbed", [](StrellInputParams*&) {}},
        {"grown", [](StrellInputParams*& p) {
             // 128 x 64 becomes 256 x 128, that is 32768 samples where the output holds 8192.
             p->width *= 2;
             p->height *= 2;
             p->stride *= 2;
         }},
        {"shrunk", [](StrellInputParams*& p) {
             p->width /= 2;
             p->height /= 2;
             p->stride /= 2;
             // Two frames still include key frame 1, so the shrunk block stays consistent in
             // itself.
             p->numFrames = 2;
         }},
        {"scribbled", [](StrellInputParams*& p) { std::memset(static_cast<void*>(p), 0xA5, sizeof *p); }},
        {"zeroed", [](StrellInputParams*& p) { std::memset(static_cast<void*>(p), 0, sizeof *p); }},
        {"freed", [](StrellInputParams*& p) {
             // Overwritten before it is freed, so the old values are gone from it. The null
             // pointer turns the test's own delete after the call into a no-op.
             std::memset(static_cast<void*>(p), 0x5A, sizeof *p);
             delete p;
             p = nullptr;
         }},
    };
    // Every stage on, so that the run reads every part of the block.
    HostBurst burst(3, 128, 64);
    burst.params.bypassMotionEstimation = burst.params.bypassFusion = burst.params.bypassToneMapping = 0;
    burst.params.bypassGtmCtrl = burst.params.bypassSnrNormalization = 0;
    burst.params.keyFrame = 1;
    const size_t samples = size_t(burst.width) * size_t(burst.height);
    constexpr uint16_t kGuard = 0xABCD;
    // Each entry picks the frame layout it expects from the burst and takes its block from gBlock,
    // which must be set before the call.
    struct OneCallEntry {
        const char* name;
        std::function<void(StrellLibrary&, const HostBurst&, uint16_t*)> call;
    };
    const OneCallEntry entries[] = {
        {"strell_quen4", [](StrellLibrary& l, const HostBurst& b, uint16_t* out) {
             l.quen4(b.plainPointers().data(), gBlock, onFramesDisturbing, out);
         }},
        {"strell_quen4_e2e", [](StrellLibrary& l, const HostBurst& b, uint16_t* out) {
             l.quen4E2e(b.vectorisedPointers().data(), gBlock, onFramesDisturbing, out, 0);
         }},
    };
    for (const OneCallEntry& e : entries) {
        // Starts empty for each entry, as the plain and the vectorised outputs are not comparable
        // with each other.
        std::vector<uint16_t> expected;
        for (const Disturbance& d : disturbances) {
            // A heap copy for each run: the callback may delete it, and burst.params stays intact
            // for the next.
            gBlock = new StrellInputParams(burst.params);
            gDisturb = d.apply;
            gCallbacks = 0;
            // Four frames of guard after the output: the grown block's frame
            // (four times as large) written there shows in them.
            std::vector<uint16_t> out(5 * samples, kGuard);
            e.call(lib(), burst, out.data());
            delete gBlock;
            gBlock = nullptr;
            EXPECT_EQ(gCallbacks, 1) << e.name << " " << d.name;
            // All 4 x 8192 = 32768 guard samples after the output must still hold the guard value.
            EXPECT_EQ(std::count(out.begin() + std::ptrdiff_t(samples), out.end(), kGuard),
                      std::ptrdiff_t(4 * samples))
                << e.name << " " << d.name << ": written past the output";
            out.resize(samples);
            if (expected.empty()) {
                expected = out;
                // The reference run must have written something; otherwise outputs that were never
                // touched would all compare equal.
                EXPECT_NE(std::count(out.begin(), out.end(), kGuard), std::ptrdiff_t(samples)) << e.name;
            } else {
                EXPECT_EQ(out, expected) << e.name << " " << d.name;
            }
            const std::string text = log();
            EXPECT_TRUE(hasLine(text, std::string(e.name) + "_exit")) << e.name << " " << d.name << "\n" << text;
        }
    }
}

// Compares the library's whole dynamic symbol table with a fixed list, so an extra export fails
// the test just as a missing one does.
TEST(SharedLibrary, ExportsOnlyTheHostInterface) {
    HostLibrary::get();
    // -D reads the dynamic symbols, and --defined-only drops those the library merely imports.
    const std::string command = "nm -D --defined-only " + StrellLibrary::defaultPath();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512];
    std::vector<std::string> names;
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        text.erase(text.find_last_not_of("\n") + 1);
        // The name is what follows the last space: "0000000000001139 T strell_quen4" gives
        // strell_quen4.
        names.push_back(text.substr(text.rfind(' ') + 1));
    }
    // A failed nm stops the test here, before an empty or partial list is compared.
    ASSERT_EQ(pclose(pipe), 0);
    const std::vector<std::string> expected = {"strell_enqueue_input_frame", "strell_opencl_handler_init",
                                               "strell_opencl_handler_release", "strell_quen3", "strell_quen4",
                                               "strell_quen4_e2e", "strell_quen4_run", "strell_wrapper_init",
                                               "strell_wrapper_release"};
    // Sorted so that nm's order does not matter; a name added to the expected list must go in its
    // sorted place.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
}

}  // namespace
