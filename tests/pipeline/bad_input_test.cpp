// Bad input at the exports: each refusal names what it met, leaves the output
// untouched and the next valid burst as it would have been.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "host_fixture.h"
#include "pipeline/default_noise_table.h"
#include "pipeline/rld_record_parser.h"

namespace {

// Drives the library's exported entry points with bad parameters, tuning words and handles, and
// checks the output, the log and the run that follows. Each case fills the output with a marker
// pattern before the call, so a refusal shows as an unchanged buffer and a valid run as a copy of
// the expected frame. The log is read in slices: a newLog() before the call drops older text, and
// the one after it yields what the case wrote. The callback counter is shared by both callback
// forms, so it is set to zero before a case that checks it.
int gCallbacks = 0;
void onRun(void*) { ++gCallbacks; }
void onFrames() { ++gCallbacks; }

// Fill value for outputs. A refused call must leave every word equal to it.
constexpr uint16_t kUntouched = 0xABCD;

StrellLibrary& lib() { return HostLibrary::get().exports(); }
std::string newLog() { return HostLibrary::get().newLog(); }
// Compares the whole buffer, so one word that differs from the marker is enough to return false.
bool untouched(const std::vector<uint16_t>& out) { return out == std::vector<uint16_t>(out.size(), kUntouched); }

enum class Entry { Handle, Quen4, Quen4E2e };
struct NamedEntry {
    Entry entry;
    const char* name;
};
// The names double as log prefixes: a refusal through the handle interface is expected under
// strell_wrapper_init, since the parameters are checked there and not at the later run.
const NamedEntry kEntries[] = {
    {Entry::Handle, "strell_wrapper_init"}, {Entry::Quen4, "strell_quen4"}, {Entry::Quen4E2e, "strell_quen4_e2e"}};

// Runs a burst through one entry into a fresh output; for the handle
// interface, init, enqueue and run (the handle is returned in handle).
std::vector<uint16_t> runBurst(Entry e, const HostBurst& b, const StrellInputParams* p, void** handle = nullptr) {
    // Sized from the plain samples of the first frame and used for the vectorised entries too,
    // whose output is compared with a vectorised frame.
    std::vector<uint16_t> out(b.frames[0].samples.size(), kUntouched);
    if (e == Entry::Handle) {
        void* h = lib().wrapperInit(p);
        // Stored before the null check, so the caller can tell a refused init from a successful
        // one.
        if (handle != nullptr) *handle = h;
        if (h == nullptr) return out;
        for (const void* f : b.vectorisedPointers()) lib().enqueueInputFrame(h, f);
        lib().quen4Run(h, onRun, nullptr, out.data());
    } else if (e == Entry::Quen4) {
        // The temporary pointer list lives until the end of this full expression, so it is valid
        // only while the call runs.
        lib().quen4(b.plainPointers().data(), p, onFrames, out.data());
    } else {
        lib().quen4E2e(b.vectorisedPointers().data(), p, onFrames, out.data(), 0);
    }
    return out;
}

// The output expected from a burst whose stages are bypassed: frame 0 unchanged, in the layout the
// entry takes. strell_quen4 works on plain samples, the other two on the vectorised form.
const std::vector<uint16_t>& keyFrame(Entry e, const HostBurst& b) {
    return e == Entry::Quen4 ? b.frames[0].samples : b.vectorised[0];
}

// For each entry, one good run comes first, then every bad block is followed by another good run.
// With the handle interface the first wrapper stays live throughout, so a refused init must
// neither replace nor disturb it.
TEST(BadInput, RefusedBlocksNameTheValueLeaveTheOutputAndTheNextBurstAlone) {
    struct Row {
        const char* name;
        void (*change)(StrellInputParams&);
        const char* message;
        // Set where only the vectorised layout forbids the value; strell_quen4 takes plain frames
        // and skips such a row.
        bool vectorisedOnly;
    };
    // Gains are in units of 1/8192, so the accepted 0.125 to 16 is 1024 to 131072, and 1023 and
    // 131073 are the nearest values outside. Likewise the bad key frame 3 is one past the last
    // index of a 3-frame burst, and width 4128 is a multiple of 32, so it breaks only the upper
    // limit. The messages are matched as the library writes them, spacing included.
    const Row rows[] = {
        {"white balance 0", [](StrellInputParams& p) { p.wbGains[1] = 0; },
         "White-balance gain R of 0 / 8192 is 0, expected 0.125 to 16", false},
        {"white balance 1/8192", [](StrellInputParams& p) { p.wbGains[0] = 1; },
         "White-balance gain Gr of 1 / 8192 is 0.00012207, expected 0.125 to 16", false},
        {"white balance just below 1/8", [](StrellInputParams& p) { p.wbGains[3] = 1023; },
         "White-balance gain Gb of 1023 / 8192 is 0.124878, expected 0.125 to 16", false},
        {"white balance just above 16", [](StrellInputParams& p) { p.wbGains[2] = 131073; },
         "White-balance gain B of 131073 / 8192 is 16.0001, expected 0.125 to 16", false},
        {"white balance 2^31", [](StrellInputParams& p) { p.wbGains[1] = 0x80000000u; },
         "White-balance gain R of 2147483648 / 8192 is 262144, expected 0.125 to 16", false},
        {"white balance 2^32 - 1", [](StrellInputParams& p) { p.wbGains[2] = 0xFFFFFFFFu; },
         "White-balance gain B of 4294967295 / 8192 is 524288, expected 0.125 to 16", false},
        {"one frame", [](StrellInputParams& p) { p.numFrames = 1; },
         "Unsupported number of input frames (1), expected 2-8", false},
        {"key frame past the burst", [](StrellInputParams& p) { p.keyFrame = 3; },
         "Keyframe index 3not in valid range", false},
        {"too wide", [](StrellInputParams& p) { p.width = 4128; },
         "Frame width 4128 not supported, expected 32 to 4096", false},
        {"too high", [](StrellInputParams& p) { p.height = 3076; },
         "Frame height 3076 not supported, expected 32 to 3072", false},
        {"width off the vectorised layout", [](StrellInputParams& p) { p.width = 48; },
         "Frame width 48 is not a multiple of 32, as the vectorised layout needs", true},
        {"gain grid without data", [](StrellInputParams& p) { p.gainTable.data = nullptr; },
         "Gain table descriptor has no data", false},
        {"gain grid of no rows", [](StrellInputParams& p) { p.gainTable.height = 0; },
         "Gain table size 64 x 0 not supported, expected 1 to 4096 per side", false},
        {"gain grid too wide", [](StrellInputParams& p) { p.gainTable.width = 5000; },
         "Gain table size 5000 x 48 not supported, expected 1 to 4096 per side", false},
    };
    for (const NamedEntry& e : kEntries) {
        HostBurst good(3, 64, 32, 700);
        void* live = nullptr;
        // An assertion rather than an expectation: without a working first run and a live handle
        // the rows below would prove nothing.
        ASSERT_EQ(runBurst(e.entry, good, &good.params, &live), keyFrame(e.entry, good)) << e.name;
        for (const Row& r : rows) {
            if (r.vectorisedOnly && e.entry == Entry::Quen4) continue;
            // Built anew for each row so that one change cannot leak into the next. Its seed
            // differs from the good burst's, so its samples turning up in a later output would
            // fail the comparison.
            HostBurst bad(3, 64, 32, 701);
            r.change(bad.params);
            newLog();
            gCallbacks = 0;
            // Only the handle interface writes this; for the one-call entries it stays null and
            // the check below holds trivially.
            void* refused = nullptr;
            EXPECT_TRUE(untouched(runBurst(e.entry, bad, &bad.params, &refused))) << e.name << ": " << r.name;
            EXPECT_EQ(refused, nullptr) << e.name << ": " << r.name;
            EXPECT_EQ(gCallbacks, 0) << e.name << ": " << r.name;
            const std::string log = newLog();
            EXPECT_TRUE(hasLine(log, std::string(e.name) + ": " + r.message)) << r.name << "\n" << log;

            // The next valid burst: the live wrapper as it was, or a one-call run as before.
            std::vector<uint16_t> out(good.vectorised[0].size(), kUntouched);
            if (e.entry == Entry::Handle) {
                // The frames are enqueued again for every run on the live wrapper. Anything the
                // refused call had left behind would show as a different output.
                for (const void* f : good.vectorisedPointers()) lib().enqueueInputFrame(live, f);
                lib().quen4Run(live, onRun, nullptr, out.data());
            } else {
                out = runBurst(e.entry, good, &good.params);
            }
            EXPECT_EQ(out, keyFrame(e.entry, good)) << e.name << " after " << r.name;
        }
    }
}

// A tuning container of two entries, at gains 1 and 8, each the default
// entry with the noise table of a sensor of its own (14 times the default)
// and the given words changed (container form, 16 fractional bits).
struct WordValue {
    int word;
    int32_t value;
};
std::vector<uint8_t> tuningWith(const std::vector<WordValue>& changes) {
    const size_t recordSize = 20 + 2 * 624;
    std::vector<uint8_t> b(24 + recordSize, 0);
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
    std::memcpy(b.data(), "TUVO", 4);
    put32(4, uint32_t(b.size()));
    put32(24, uint32_t(recordSize));
    put32(28, 101u | 720u << 16);
    put32(40, 2);
    // The defaults of words 130 to 155.
    const int32_t settings[26] = {393216, 524288, 157286, 170393, 6553,   117964, 9830,    65536,  0,
                                  65536,  62259,  29491,  65536,  6553,   65536,  16384,   26214,  262,
                                  5242880, 131072, 983,   52428,  12602,  19660,  58982,   0};
    for (int e = 0; e < 2; ++e) {
        const size_t at = 44 + size_t(e) * 624;
        put32(at, e == 0 ? 256u : 2048u);
        for (int i = 0; i < 128; ++i) put32(at + 4 * size_t(1 + i), uint32_t(14 * kDefaultNoiseSigmaQ16[i]));
        put32(at + 129 * 4, 3);
        for (int i = 0; i < 26; ++i) put32(at + 4 * size_t(130 + i), uint32_t(settings[i]));
        for (const WordValue& c : changes) put32(at + 4 * size_t(c.word), uint32_t(c.value));
    }
    return b;
}

// A burst through every stage, at a gain between the two entries.
HostBurst processedBurst(uint32_t reuseKey) {
    HostBurst burst(3, 128, 64, reuseKey);
    burst.params.bypassMotionEstimation = burst.params.bypassFusion = burst.params.bypassToneMapping = 0;
    burst.params.bypassGtmCtrl = burst.params.bypassSnrNormalization = 0;
    burst.params.analogGain = 6.0f;
    return burst;
}

// A picture: a quarter of the samples or more between black and full scale,
// in 64 or more levels (a blanked frame is all 0, a saturated one all 32767).
bool isPicture(const std::vector<uint16_t>& out) {
    const size_t between =
        size_t(std::count_if(out.begin(), out.end(), [](uint16_t v) { return v > 0 && v < STRELL_FULL_SCALE; }));
    std::vector<uint16_t> levels = out;
    std::sort(levels.begin(), levels.end());
    const size_t distinct = size_t(std::unique(levels.begin(), levels.end()) - levels.begin());
    return 4 * between >= out.size() && distinct >= 64;
}

// Each bounded word just inside its domain runs through every stage to a
// picture; just outside it, and at the values that blanked or saturated the
// frame, it takes its default alone: the burst is the one with that word at
// its default, and the rest of the table (its noise table) stays. Both tone
// map paths, the reference too (the hardening suites run this under the
// sanitizers, which stop at an undefined conversion).
TEST(BadInput, TuningWordsJustInsideTheirDomainsRunJustOutsideTakeTheirDefaults) {
    struct Row {
        int word;
        std::vector<int32_t> inside, outside;  // container form, 16 fractional bits
        std::vector<WordValue> with;           // other words of the row's table
    };
    const int32_t q = 65536;
    const Row rows[] = {
        {139, {0}, {-1, INT32_MIN}, {}},  // mTextureSelTrans: not negative
        {144, {1, 559242}, {0, -1, -q, -2 * q, 559243, 16 * q, 32 * q, 64 * q, 128 * q, INT32_MAX}, {}},  // 0..8.533358
        // mAveLogLAdjust, 0..1.363676, with a target range of 1, which
        // compresses the whole frame towards the anchor.
        {145, {0, 89369}, {-1, 89370, INT32_MIN, INT32_MAX}, {{148, q}}},
        {147, {0}, {-1, INT32_MIN}, {}},       // mThresDark0: not negative
        {148, {1}, {0, -1, INT32_MIN}, {}},    // mDRangeTarget: above 0
        {149, {1, -1}, {0}, {}},               // mFallOffAdjust: not 0
    };
    auto nameOf = [](int word) {
        for (const TuningWordDomain& d : kTuningWordDomains)
            if (word >= d.first && word < d.first + d.count) return std::string(d.name);
        return std::string();
    };
    auto plus = [](std::vector<WordValue> words, WordValue w) {
        words.push_back(w);
        return words;
    };
    for (const bool reference : {false, true}) {
        if (reference) setenv("LLF_CPP", "1", 1);
        for (const Entry e : {Entry::Handle, Entry::Quen4E2e}) {
            const std::string path = std::string(reference ? "reference " : "") + (e == Entry::Handle ? "handle" : "e2e");
            // A wrapper of its own per pass: a reused one without a container
            // keeps the table it read before.
            HostBurst burst = processedBurst(reference ? 712 : 710);
            const std::vector<uint16_t> withDefaults = runBurst(e, burst, &burst.params);
            StrellInputParams p = burst.params;
            for (const Row& r : rows) {
                const std::vector<uint8_t> own = tuningWith(r.with);
                p.tuningData = own.data();
                const std::vector<uint16_t> withOwn = runBurst(e, burst, &p);
                ASSERT_TRUE(isPicture(withOwn)) << path << ": word " << r.word;
                EXPECT_NE(withOwn, withDefaults) << path << ": the sensor's own noise table is used";
                for (const int32_t v : r.inside) {
                    const std::vector<uint8_t> tuning = tuningWith(plus(r.with, {r.word, v}));
                    p.tuningData = tuning.data();
                    newLog();
                    const std::vector<uint16_t> out = runBurst(e, burst, &p);
                    const std::string log = newLog();
                    EXPECT_TRUE(isPicture(out)) << path << ": word " << r.word << " of " << v << " / 65536";
                    EXPECT_EQ(log.find("outside its domain"), std::string::npos) << log;
                }
                for (const int32_t v : r.outside) {
                    const std::vector<uint8_t> tuning = tuningWith(plus(r.with, {r.word, v}));
                    p.tuningData = tuning.data();
                    newLog();
                    EXPECT_EQ(runBurst(e, burst, &p), withOwn) << path << ": word " << r.word << " of " << v << " / 65536";
                    const std::string log = newLog();
                    const std::string message = "Tuning word " + std::to_string(r.word) + " (" + nameOf(r.word) +
                                                ") of " + std::to_string(double(float(v) / 65536.0f)) +
                                                " at gain 6.000000 is outside its domain";
                    EXPECT_NE(log.find(message), std::string::npos) << message << "\n" << log;
                    EXPECT_EQ(log.find("using the default tuning"), std::string::npos) << log;
                }
            }
        }
        unsetenv("LLF_CPP");
    }
}

// The case that lost a sensor's tuning: a negative detail gain (the remap
// softens detail) and texture weights above 1 (the share is clamped) at a
// high gain are taken as they are, with the rest of the entry.
TEST(BadInput, TuningTheStagesHandleFinitelyIsTaken) {
    const std::vector<uint8_t> tuning =
        tuningWith({{141, -32768}, {136, 98304}, {137, 131072}, {153, 78643}});
    for (const Entry e : {Entry::Handle, Entry::Quen4E2e}) {
        HostBurst burst = processedBurst(711);
        StrellInputParams p = burst.params;
        p.tuningData = tuning.data();
        newLog();
        const std::vector<uint16_t> out = runBurst(e, burst, &p);
        const std::string log = newLog();
        EXPECT_FALSE(untouched(out));
        EXPECT_EQ(log.find("outside its domain"), std::string::npos) << log;
        EXPECT_TRUE(hasLine(log, "mAlpha: -0.500000")) << log;
        EXPECT_NE(log.find("mTextBlendWeights: \n1.500000\n2.000000\n"), std::string::npos) << log;
        // The noise table's first entry, 14 x 65 / 65536.
        EXPECT_NE(log.find("mNoiseSigmaTable: \n0.013885\n"), std::string::npos) << log;
    }
}

// Near misses of the live handle, small integers and its complement must all be rejected by both
// calls, with a log line from each. The wrapper is kept live meanwhile, so a stray value has
// something to be confused with.
TEST(BadInput, StrayHandlesNameNoWrapper) {
    HostBurst burst(2, 64, 32, 720);
    void* live = lib().wrapperInit(&burst.params);
    ASSERT_NE(live, nullptr);
    const auto bits = reinterpret_cast<uintptr_t>(live);
    for (uintptr_t stray : {uintptr_t(1), uintptr_t(2), bits + 1, bits - 1, bits ^ 1, ~bits}) {
        void* h = reinterpret_cast<void*>(stray);
        newLog();
        lib().enqueueInputFrame(h, burst.vectorised[0].data());
        std::vector<uint16_t> out(burst.vectorised[0].size(), kUntouched);
        lib().quen4Run(h, onRun, nullptr, out.data());
        EXPECT_TRUE(untouched(out)) << stray;
        const std::string log = newLog();
        EXPECT_TRUE(hasLine(log, "strell_enqueue_input_frame: handle is not the live wrapper; frame ignored")) << log;
        EXPECT_TRUE(hasLine(log, "strell_quen4_run: handle is not the live wrapper; nothing run")) << log;
    }
    // The real handle must still work, and its queue must hold just these frames: the run returns
    // frame 0 unchanged.
    for (const void* f : burst.vectorisedPointers()) lib().enqueueInputFrame(live, f);
    std::vector<uint16_t> out(burst.vectorised[0].size(), kUntouched);
    lib().quen4Run(live, onRun, nullptr, out.data());
    EXPECT_EQ(out, burst.vectorised[0]);
}

// Gain grids of one row or one value are gains uniform down the frame: the
// noise model samples them as it does any grid.
TEST(BadInput, GainGridsOfOneRowOrOneValueRun) {
    struct Row {
        uint32_t width, height;
    };
    for (const Row r : {Row{1, 1}, Row{64, 1}, Row{1, 48}}) {
        HostBurst burst(3, 64, 32, 730);
        // One value throughout, so the three shapes describe the same uniform gain. The descriptor
        // points into this vector, which therefore lives across both runs.
        std::vector<uint32_t> grid(size_t(r.width) * r.height, 1024);
        burst.params.gainTable = GainTableDesc{r.width, r.height, 1, 0, grid.data()};
        for (const Entry e : {Entry::Handle, Entry::Quen4E2e}) {
            // Empties the log first, because the newLog() in the message below is evaluated only
            // on failure and should then show this run alone.
            newLog();
            EXPECT_EQ(runBurst(e, burst, &burst.params), keyFrame(e, burst)) << r.width << " x " << r.height << "\n"
                                                                              << newLog();
        }
    }
}

}  // namespace
