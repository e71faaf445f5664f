/*
 * Builds tuning containers in memory, hands them to a parser and checks which settings it then
 * offers for a gain. The usual path is container() for the bytes, parseTuvoFile() to read them,
 * interpolateTuning() to turn the gain into one current entry, and word() to read that entry back.
 * The returned status separates the outcomes: 0 when the table supplied the entry, 8 when there is
 * no usable table, 16 when a chosen value is out of range. After 8 or 16 the current entry holds
 * the defaults.
 */
#include "pipeline/rld_record_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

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
    std::vector<Entry> entries = {entry(256, 0), entry(1024, 0)};
    // As a signed number the word is -98304, and -98304 / 65536 = -1.5; read as unsigned it would
    // become 65534.5.
    for (Entry& e : entries) e.words[145] = 0xFFFE8000u;  // mAveLogLAdjust -1.5
    const std::vector<uint8_t> blob = container(entries);
    p.parseTuvoFile(blob.data());
    ASSERT_EQ(p.interpolateTuning(1.0f), 0);
    EXPECT_EQ(word(p, 145), -1.5f);
    // Both entries hold the same word, so the weights cannot change the result and only the sign
    // handling is tested.
    ASSERT_EQ(p.interpolateTuning(2.0f), 0);  // interpolated: still read as signed
    EXPECT_EQ(word(p, 145), -1.5f);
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

// A value its stage cannot process refuses the whole table, like a corrupt
// container: the defaults now, and no table left for a later burst.
TEST(RldRecordParser, ValueOutOfItsRangeFallsBackToTheDefaults) {
    struct Case {
        int word;
        uint32_t value;  // container form, 16 fractional bits
        std::string message;
    };
    // Messages show the value as a float: 0x7FFFFFFF / 65536 is just under 32768 and rounds up to
    // it, and 0xFFFFFF00 is -256 / 65536 = -0.003906.
    const Case cases[] = {
        {139, 0xFFFF0000u, "word 139 (mTextureSelTrans) is -1.000000, expected 0 to 16"},
        {144, 0x7FFFFFFFu, "word 144 (mGtmManualStr) is 32768.000000, expected 0 to 8"},
        {1, 2 * 65536u, "word 1 (mNoiseSigmaTable) is 2.000000, expected 0 to 1"},
        {150, 65536u, "word 150 (mClipPercent) is 1.000000, expected 0 to 0.5"},
        {147, 0xFFFFFF00u, "word 147 (mThresDark0) is -0.003906, expected 0 to 1"},
    };
    for (const Case& c : cases) {
        LogCapture log(0);
        StrellRldRecordParser p;
        std::vector<Entry> entries = {entry(256, 3 * 65536), entry(1024, 3 * 65536)};
        // Only the entry at gain 4.0 is spoiled. Gain 1.0 still succeeds, which shows that the
        // range check applies to the entry in use and not to the whole table at parsing.
        entries[1].words[size_t(c.word)] = c.value;
        const std::vector<uint8_t> blob = container(entries);
        p.parseTuvoFile(blob.data());
        ASSERT_EQ(p.interpolateTuning(1.0f), 0) << "the other entry alone is in range";
        EXPECT_EQ(word(p, kProbeWord), 3.0f);

        EXPECT_EQ(p.interpolateTuning(4.0f), 16) << c.message;
        EXPECT_NE(log.text().find(c.message + "; using the default tuning"), std::string::npos) << log.text();
        EXPECT_EQ(word(p, kProbeWord), 80.0f);
        EXPECT_EQ(word(p, c.word), StrellRldRecordParser().current().value(c.word));
        EXPECT_EQ(p.entryCount(), 0u);
        EXPECT_EQ(p.interpolateTuning(1.0f), 8) << "the refused table is gone";
    }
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

}  // namespace
