#include "pipeline/rld_record_parser.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <sys/stat.h>

#include "fifo_watchdog.h"
#include "log_capture.h"
#include "tuning_container.h"
#include "platform/platform_services.h"

namespace {

// Gives as a float what a container stores with 16 fractional bits, so 65536 in the bytes reads as
// 1.0. Word 0, the gain, has 8 fractional bits there, so 256 reads as 1.0.
float word(const StrellRldRecordParser& p, int w) { return p.current().value(w); }

// A parser that has read nothing already holds a full default entry. Exact comparison works
// because fractions such as word 134, 6553 / 65536, fit a float without rounding.
TEST(RldRecordParser, DefaultEntry) {
    StrellRldRecordParser p;
    EXPECT_EQ(word(p, 0), 1.0f);
    EXPECT_EQ(word(p, 1), 65.0f / 65536.0f);
    EXPECT_EQ(word(p, 128), 1164.0f / 65536.0f);
    EXPECT_EQ(p.current().motionModel(), 3u);
    EXPECT_EQ(word(p, 134), 0.0999908447265625f);
    EXPECT_EQ(word(p, 148), 80.0f);
    EXPECT_EQ(word(p, 154), 58982.0f / 65536.0f);
}

TEST(RldRecordParser, PicksOrInterpolatesTheEntryForTheGain) {
    struct Case {
        float gain;
        std::vector<Entry> entries;
        float expectedProbe;
        // Word 0 reports the requested gain, not that of the entry picked: gain 0.5 takes the
        // settings stored for 1.0 and still reads 0.5.
        float expectedGain;
        uint32_t expectedModel;
    };
    // The first probe is 4 / 3 as a float; cutting the blend to 16 fractional bits would give
    // 87381 / 65536 = 1.3333282 and fail. The motion model is not blended but taken whole from the
    // entry at gain 1.0. Two equal gains have a span of 0, which cannot serve as a divisor.
    const Case cases[] = {
        // Between 1.0 and 4.0: (131072 * 256 + 65536 * 512) / 768 / 65536.
        {2.0f, {entry(256, 65536, 1), entry(1024, 131072, 2)}, 1.33333337f, 2.0f, 1},
        {0.5f, {entry(256, 65536), entry(512, 131072)}, 1.0f, 0.5f, 1},     // below all: the lowest
        {4.0f, {entry(256, 65536), entry(512, 131072)}, 2.0f, 4.0f, 1},     // above all: the highest
        {2.0f, {entry(512, 65536, 2), entry(512, 131072, 0)}, 1.0f, 2.0f, 2},  // equal gains: the first
        {1.505859375f, {entry(385, 196608)}, 3.0f, 1.50390625f, 1},        // gain truncated to 385 / 256
    };
    for (const Case& c : cases) {
        StrellRldRecordParser p;
        const std::vector<uint8_t> blob = container(c.entries);
        p.parseTuvoFile(blob.data());
        EXPECT_EQ(p.interpolateTuning(c.gain), 0);
        EXPECT_EQ(word(p, kProbeWord), c.expectedProbe) << "gain " << c.gain;
        EXPECT_EQ(word(p, 0), c.expectedGain) << "gain " << c.gain;
        EXPECT_EQ(p.current().motionModel(), c.expectedModel) << "gain " << c.gain;
    }
}

TEST(RldRecordParser, NegativeSettingsStayNegative) {
    StrellRldRecordParser p;
    std::vector<Entry> entries = {entry(256, 65536), entry(1024, 65536)};
    for (Entry& e : entries) e.words[141] = 0xFFFE8000u;  // mAlpha -1.5
    const std::vector<uint8_t> blob = container(entries);
    p.parseTuvoFile(blob.data());
    ASSERT_EQ(p.interpolateTuning(1.0f), 0);
    EXPECT_EQ(word(p, 141), -1.5f);
    ASSERT_EQ(p.interpolateTuning(2.0f), 0);  // interpolated: still read as signed
    EXPECT_EQ(word(p, 141), -1.5f);
}

// Gains at the ends of the 32-bit range make the interpolation's differences
// and weighted sums exceed 32 bits; they are exact in 64.
TEST(RldRecordParser, InterpolationBetweenExtremeGainsDoesNotOverflow) {
    StrellRldRecordParser p;
    // The upper probe is 32767.0. Even the distance from the lower gain to 0 is 2^31, one more
    // than a signed 32-bit number can hold.
    const std::vector<uint8_t> blob = container({entry(INT32_MIN, 0), entry(INT32_MAX, 0x7FFF0000u)});
    p.parseTuvoFile(blob.data());
    ASSERT_EQ(p.interpolateTuning(0.0f), 0);
    // Gain 0 lies in the middle of the span: 32767 * 2^31 / (2^32 - 1).
    EXPECT_FLOAT_EQ(word(p, kProbeWord), 16383.5f);
    EXPECT_EQ(word(p, 1), 65.0f / 65536.0f);
}

// The interpolation in single precision in the order of its formula, only the
// gains' differences in 64 bits, every word read signed: (hi * wLo + lo * wHi)
// / span * 2^-16. The expected values were worked out apart from this code, in
// Python with every step rounded to single precision (struct.pack('<f')): each
// word and difference converted to float, the two products, their sum, the
// quotient, then the exact scaling. Each differs from the exact quotient but the
// last (for example 1.33333337 for 4 / 3, -10226.3496 for -10226.348936).
TEST(RldRecordParser, InterpolationIsTheSinglePrecisionFormula) {
    struct Case {
        float gain;
        int32_t loGain, loWord, hiGain, hiWord;
        uint32_t expectedBits;
    };
    const Case cases[] = {
        {2.0f, 256, 65536, 1024, 131072, 0x3FAAAAABu},                     // 1.33333337
        {6.0f, 256, 123456789, 2048, -987654321, 0xC61FC966u},             // -10226.3496: words rounded to float
        {0.0f, INT32_MIN, 0, INT32_MAX, 0x7FFF0000, 0x467FFE00u},          // 16383.5: span 2^32 - 1 as 2^32
        {-100.0f, -70000, -5, 256, 3, 0x35648A4Au},                        // 8.5137856e-07, negative gains
        {1.2f, 256, 1, 385, INT32_MAX, 0x464A6B2Au},                       // 12954.791, gain truncated to 307
        {7.0f, 1000, INT32_MIN, 2048, INT32_MIN, 0xC7000000u},             // -32768: read signed
    };
    for (const Case& c : cases) {
        // The case's words in every word whose domain takes any finite value.
        Entry lo = entry(c.loGain, 3 * 65536, 1), hi = entry(c.hiGain, 3 * 65536, 2);
        std::vector<int> words;
        for (const TuningWordDomain& d : kTuningWordDomains)
            if (d.domain == TuningDomain::Finite)
                for (int w = d.first; w < d.first + d.count; ++w) words.push_back(w);
        for (const int w : words) {
            lo.words[size_t(w)] = uint32_t(c.loWord);
            hi.words[size_t(w)] = uint32_t(c.hiWord);
        }
        const std::vector<uint8_t> blob = container({lo, hi});
        StrellRldRecordParser p;
        p.parseTuvoFile(blob.data());
        ASSERT_EQ(p.interpolateTuning(c.gain), 0) << c.gain;
        for (const int w : words)
            EXPECT_EQ(std::bit_cast<uint32_t>(word(p, w)), c.expectedBits)
                << "gain " << c.gain << " word " << w << ": " << word(p, w);
        EXPECT_EQ(word(p, kProbeWord), 3.0f);
        EXPECT_EQ(p.current().motionModel(), 1u) << "the lower entry's model";
    }
}

// Each word is checked against the domain its stage is defined on, not
// against a range of advice: outside it the word alone takes its default,
// with a trace-level message; the rest of the entry, the noise table above
// all, stays.
TEST(RldRecordParser, WordsOutsideTheirDomainTakeTheirDefaultAlone) {
    struct Case {
        int word;
        int32_t value;  // container form, 16 fractional bits, in both entries
        bool inDomain;
    };
    const Case cases[] = {
        {141, -32768, true},         // mAlpha below 0: the remap softens detail
        {136, 98304, true},          // mTextBlendWeights above 1: the share is clamped
        {155, 131072, true},         // mTextBlendWSnrNorm above 1
        {144, 559242, true},         // mGtmManualStr at the top of its domain, 8.533356
        {144, 559243, false},        // and just above, 8.533371
        {144, INT32_MAX, false},     // 32768: the frame goes black
        {144, 1, true},              // just above 0
        {144, 0, false},             // a flat frame
        {145, 89369, true},          // mAveLogLAdjust at the top of its domain, 1.363663
        {145, 89370, false},         // and just above, 1.363678
        {145, 0, true},              // at its edge
        {145, -1, false},            // an anchor above full scale
        {148, 1, true},              // mDRangeTarget just above 0
        {148, 0, false},             // no logarithm
        {1, 2 * 65536, true},        // a noise sigma above full scale
        {139, 0, true},              // mTextureSelTrans at the edge of its domain
        {139, -1, false},            // and just outside
        {147, 0, true},              // mThresDark0 at its edge
        {147, -1, false},
        {149, 1, true},              // mFallOffAdjust just off 0, either side
        {149, -1, true},
        {149, 0, false},             // a zero divisor
    };
    const StrellRldRecordParser defaults;
    for (const Case& c : cases) {
        std::vector<Entry> entries = {entry(256, 3 * 65536), entry(2048, 3 * 65536)};
        for (Entry& e : entries) {
            for (int w = 1; w <= 128; ++w) e.words[size_t(w)] *= 14;  // the sensor's own noise table
            e.words[size_t(c.word)] = uint32_t(c.value);
        }
        const std::vector<uint8_t> blob = container(entries);
        for (const float gain : {8.0f, 6.0f}) {  // the entry itself, and between the two
            LogCapture trace(LOG_TRACE);
            StrellRldRecordParser p;
            p.parseTuvoFile(blob.data());
            ASSERT_EQ(p.interpolateTuning(gain), 0);
            const float taken = float(c.value) / 65536.0f;
            const float expected = c.inDomain ? taken : defaults.current().value(c.word);
            EXPECT_EQ(word(p, c.word), expected) << "word " << c.word << " at gain " << gain;
            if (c.word != kProbeWord) {
                EXPECT_EQ(word(p, kProbeWord), 3.0f);
            }
            EXPECT_EQ(word(p, 64), float(entries[0].words[64]) / 65536.0f) << "the noise table stays";
            const std::string message = "Tuning word " + std::to_string(c.word);
            EXPECT_EQ(trace.text().find(message) != std::string::npos, !c.inDomain) << trace.text();
        }
        LogCapture always(0);
        StrellRldRecordParser p;
        p.parseTuvoFile(blob.data());
        p.interpolateTuning(6.0f);
        EXPECT_EQ(always.text(), "") << "nothing beyond the trace level";
    }
    LogCapture trace(LOG_TRACE);
    StrellRldRecordParser p;
    const std::vector<uint8_t> zeroFallOff = [] {
        Entry e = entry(1536, 3 * 65536);
        e.words[149] = 0;
        return container({e});
    }();
    p.parseTuvoFile(zeroFallOff.data());
    p.interpolateTuning(6.0f);
    EXPECT_TRUE(trace.has("Tuning word 149 (mFallOffAdjust) of 0.000000 at gain 6.000000 is outside its domain "
                          "(divides the log dynamic range into the ramp width); using its default 2.000000"))
        << trace.text();
}

TEST(RldRecordParser, NoEntriesGiveTheDefaults) {
    LogCapture log(LOG_TRACE);
    StrellRldRecordParser p;
    const std::vector<uint8_t> blob = container({});
    p.parseTuvoFile(blob.data());
    EXPECT_TRUE(log.has("Number of gains = 0"));
    EXPECT_EQ(p.interpolateTuning(2.0f), 8);
    EXPECT_TRUE(log.has("Npts = 0"));
    EXPECT_EQ(word(p, 148), 80.0f);
}

TEST(RldRecordParser, ContainersWithoutUsableRecordMessages) {
    struct Case {
        std::vector<uint8_t> blob;
        std::string message;
    };
    std::vector<uint8_t> badTag = container({entry(256, 65536)}, 101, "ABCD");
    // Only the id differs from a good container, so the walk passes the filler and this record and
    // finds nothing to use.
    std::vector<uint8_t> noRecord = container({entry(256, 65536)}, 101, "TUVO", 721);
    std::vector<uint8_t> oldVersion = container({entry(256, 65536)}, 100);
    const Case cases[] = {
        {badTag, "rld_header->tag is not kdx_tag_tuvo or kdx_tag_rldf"},
        {noRecord, "burst_rec_header is NULL"},
        {oldVersion, "Unsupported strell record version 100 detected, reverting to default tunings"},
    };
    for (const Case& c : cases) {
        LogCapture log(LOG_TRACE);
        StrellRldRecordParser p;
        p.parseTuvoFile(c.blob.data());
        EXPECT_TRUE(log.has(c.message)) << c.message << "\n" << log.text();
        EXPECT_EQ(p.interpolateTuning(2.0f), 8);
        EXPECT_EQ(word(p, 148), 80.0f);
    }
}

// A corrupt container must never be walked outside its bytes, and must not
// leave the tuning of an earlier container in use.
TEST(RldRecordParser, CorruptContainerFallsBackToDefaultsNotToThePreviousTuning) {
    std::vector<uint8_t> zeroSize = container({entry(256, 65536)});
    put32(zeroSize, 24, 0);  // the filler record claims 0 bytes: the walk would never advance
    std::vector<uint8_t> pastEnd = container({entry(256, 65536)});
    // The record starts at 24, and 24 + 0xFFFFFFF0 is 8 in 32 bits, which lies inside the header.
    put32(pastEnd, 24, 0xFFFFFFF0u);  // would wrap a 32-bit offset back into the container
    std::vector<uint8_t> tooManyEntries = container({entry(256, 65536)});
    put32(tooManyEntries, 36 + 16, 0x00800000);  // 8 million entries in a one-entry record
    std::vector<uint8_t> shortHeader(12, 0);
    std::memcpy(shortHeader.data(), "TUVO", 4);
    // The stated size of 12 is true, but a full header takes 24 bytes before the first record.
    put32(shortHeader, 4, 12);
    const std::vector<uint8_t>* corrupt[] = {&zeroSize, &pastEnd, &tooManyEntries, &shortHeader};

    for (const auto* blob : corrupt) {
        LogCapture log(0);
        StrellRldRecordParser p;
        const std::vector<uint8_t> good = container({entry(256, 3 * 65536)});
        // A good table is loaded first in the same parser. If the corrupt one left it in place,
        // gain 1.0 would return 0 and the probe would stay at 3.0.
        p.parseTuvoFile(good.data());
        ASSERT_EQ(p.interpolateTuning(1.0f), 0);
        ASSERT_EQ(word(p, 148), 3.0f);

        p.parseTuvoFile(blob->data());
        EXPECT_EQ(p.interpolateTuning(1.0f), 8);
        EXPECT_EQ(word(p, 148), 80.0f);
        EXPECT_FALSE(log.text().empty()) << "a corrupt container is reported at the always-written level";
    }
}

class TuningDirectory : public platform::LinuxServices {
public:
    std::string dir = "/tmp/strell_tuning_test_" + std::to_string(getpid()) + "/";
    std::string systemDirectory() override { return dir; }
};

TEST(RldRecordParser, ReadsTheTuningFileWhenTheHostGivesNone) {
    TuningDirectory fakeOs;
    platform::OsServices* previous = platform::setServices(&fakeOs);
    std::filesystem::create_directories(fakeOs.dir);
    {
        LogCapture log(LOG_TRACE);
        StrellRldRecordParser p;
        p.parseTuvoFile(nullptr);
        EXPECT_TRUE(log.has("Failed to read Strell TUVO file " + fakeOs.dir + "strell_quen3.tuvo"));
    }
    const std::vector<uint8_t> blob = container({entry(256, 2 * 65536)});
    // The stream is a temporary, so the file is closed and complete at the end of this statement,
    // before the parser opens it.
    std::ofstream(fakeOs.dir + "strell_quen3.tuvo", std::ios::binary)
        .write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));
    {
        LogCapture log(LOG_TRACE);
        StrellRldRecordParser p;
        p.parseTuvoFile(nullptr);
        EXPECT_TRUE(log.has("Internal TUVO size is " + std::to_string(blob.size())));
        EXPECT_EQ(p.interpolateTuning(1.0f), 0);
        EXPECT_EQ(word(p, 148), 2.0f);
    }
    std::filesystem::remove_all(fakeOs.dir);
    // The services hold a pointer to fakeOs, so the earlier ones must be back before it goes out
    // of scope.
    platform::setServices(previous);
}

// Only a regular file is read at the tuning file's path: a FIFO (with no
// writer, whose opening would wait for one), a folder or a device there is
// an unreadable file, and the tuning read before stays.
TEST(RldRecordParser, TuningPathThatIsNoRegularFileIsUnreadable) {
    TuningDirectory fakeOs;
    platform::OsServices* previous = platform::setServices(&fakeOs);
    std::filesystem::create_directories(fakeOs.dir);
    const std::string path = fakeOs.dir + "strell_quen3.tuvo";
    struct Case {
        const char* name;
        void (*make)(const std::string& path);
    };
    const Case cases[] = {
        {"FIFO", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
        {"folder", [](const std::string& at) { std::filesystem::create_directory(at); }},
        {"device", [](const std::string& at) { std::filesystem::create_symlink("/dev/zero", at); }},
    };
    const std::vector<uint8_t> blob = container({entry(256, 2 * 65536)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));
        StrellRldRecordParser p;
        p.parseTuvoFile(nullptr);
        ASSERT_EQ(p.interpolateTuning(1.0f), 0);
        std::filesystem::remove(path);
        c.make(path);

        LogCapture log(LOG_TRACE);
        EXPECT_TRUE(returnsWithoutAWriter(path, [&] { p.parseTuvoFile(nullptr); }));
        EXPECT_TRUE(log.has("Failed to read Strell TUVO file " + path)) << log.text();
        EXPECT_EQ(p.interpolateTuning(1.0f), 0);
        EXPECT_EQ(word(p, 148), 2.0f);
        std::filesystem::remove(path);
    }
    std::filesystem::remove_all(fakeOs.dir);
    platform::setServices(previous);
}

// A tuning file larger than any container the parser can use is refused
// before it is read, as one that cannot be opened: the tuning read before
// stays, and the message is trace-level as that one's. One of that size is
// read (a file of zeros here: no container).
TEST(RldRecordParser, TuningFileLargerThanAnyContainerIsNotRead) {
    EXPECT_EQ(kMaxTuningFileBytes, 24u + 20u + 65535u * 624u);
    TuningDirectory fakeOs;
    platform::OsServices* previous = platform::setServices(&fakeOs);
    std::filesystem::create_directories(fakeOs.dir);
    const std::string path = fakeOs.dir + "strell_quen3.tuvo";
    const std::vector<uint8_t> blob = container({entry(256, 2 * 65536)});
    for (const uint64_t size : {kMaxTuningFileBytes, kMaxTuningFileBytes + 1}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));
        StrellRldRecordParser p;
        p.parseTuvoFile(nullptr);
        ASSERT_EQ(p.interpolateTuning(1.0f), 0);
        std::filesystem::resize_file(path, size);  // sparse: no disk written

        if (size > kMaxTuningFileBytes) {
            LogCapture quiet(0);
            p.parseTuvoFile(nullptr);
            EXPECT_EQ(quiet.text(), "") << "written below trace level";
        }
        LogCapture log(LOG_TRACE);
        p.parseTuvoFile(nullptr);
        const bool read = size <= kMaxTuningFileBytes;
        EXPECT_EQ(log.has("Internal TUVO size is " + std::to_string(size)), read) << log.text();
        EXPECT_EQ(log.has("Strell TUVO file " + path + " of " + std::to_string(size) +
                          " bytes is larger than any tuning container (40893884 bytes); not read"),
                  !read)
            << log.text();
        EXPECT_EQ(p.interpolateTuning(1.0f), read ? 8 : 0);
        EXPECT_EQ(word(p, 148), read ? 80.0f : 2.0f);
    }
    std::filesystem::remove_all(fakeOs.dir);
    platform::setServices(previous);
}

}  // namespace
