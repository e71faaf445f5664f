/*
 * Checks how convertParams() merges the host's parameter block with the parser's current tuning
 * entry into the settings the pipeline runs on, and how printParams() logs them. Host integers
 * become floats, the gain grid becomes a buffer, and tuning words land in named fields. Input that
 * cannot be converted, such as a zero gain or a grid without data, raises std::invalid_argument.
 * Tests start from a valid HostBlock and change just the fields under test.
 */
#include "pipeline/strell_params.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "log_capture.h"
#include "pipeline/buffers.h"

namespace {

// A valid block of three frames with unit gains, as 8192 stands for 1.0. The grid descriptor
// points into this object's own vector, so the block must stay alive, and the vector unresized,
// while it is converted.
struct HostBlock {
    std::vector<uint32_t> grid;
    StrellInputParams p{};

    HostBlock() : grid(64 * 48, 0) {
        p.numFrames = 3;
        p.keyFrame = -1;
        p.width = 64;
        p.height = 32;
        for (uint32_t& g : p.wbGains) g = 8192;
        p.gainTable = GainTableDesc{64, 48, 1, 0, grid.data()};
    }
};

// The step is the distance in floats between neighbouring cells: with four gains per cell, x = 63
// reads float 252, the first gain of that cell.
float at(const Halide::Buffer<float>& b, int x, int y) { return strell::hostRow(b, y)[x * b.step]; }

TEST(ConvertParams, WhiteBalanceGainsWithAndWithoutTheOlderUnitMode) {
    HostBlock h;
    const uint32_t gains[4] = {8192, 16384, 4096, 8192};
    std::copy(gains, gains + 4, h.p.wbGains);
    StrellRldRecordParser parser;
    StrellParams s = convertParams(h.p, parser);
    EXPECT_EQ(std::vector<float>(strell::hostRow(s.wbGains, 0), strell::hostRow(s.wbGains, 0) + 4),
              (std::vector<float>{1.0f, 2.0f, 0.5f, 1.0f}));
    // In this mode a gain is 1 + value / 8192 instead of value / 8192, so 4096 gives 1.5 where it
    // gave 0.5.
    h.p.quen3Mode = 1;
    s = convertParams(h.p, parser);
    EXPECT_EQ(std::vector<float>(strell::hostRow(s.wbGains, 0), strell::hostRow(s.wbGains, 0) + 4),
              (std::vector<float>{2.0f, 3.0f, 1.5f, 2.0f}));
    // The older unit's gain table: 64 x 48 cells of four gains of 1.0.
    EXPECT_EQ(s.gainTable.width, 64);
    EXPECT_EQ(s.gainTable.step, 4);
    EXPECT_EQ(s.gainTable.allocWidth, 256);
    EXPECT_EQ(at(s.gainTable, 63, 47), 1.0f);
}

TEST(ConvertParams, WhiteBalanceGainOfZeroIsRefused) {
    HostBlock h;
    h.p.wbGains[2] = 0;
    EXPECT_THROW(convertParams(h.p, StrellRldRecordParser()), std::invalid_argument);
    h.p.quen3Mode = 1;  // the older unit's gains are 1 + value
    EXPECT_NO_THROW(convertParams(h.p, StrellRldRecordParser()));
}

TEST(ConvertParams, GainGridUsesTheFirstPlaneOnly) {
    HostBlock h;
    // A cell becomes 1 + value / 2048: 2048 gives 2.0, 1024 gives 1.5 and 0 gives 1.0. Index 4 * 3
    // - 1 is x = 3, y = 2, the last cell of the first plane. The second plane would read as 3.0,
    // so any use of it would show.
    std::vector<uint32_t> planes(4 * 3 * 2, 0);  // 4 x 3, two planes
    planes[0] = 2048;
    planes[4 * 3 - 1] = 1024;
    for (size_t i = 4 * 3; i < planes.size(); ++i) planes[i] = 4096;
    h.p.gainTable = GainTableDesc{4, 3, 2, 0, planes.data()};
    const StrellParams s = convertParams(h.p, StrellRldRecordParser());
    EXPECT_EQ(s.gainTable.width, 4);
    EXPECT_EQ(s.gainTable.height, 3);
    EXPECT_EQ(at(s.gainTable, 0, 0), 2.0f);
    EXPECT_EQ(at(s.gainTable, 1, 0), 1.0f);
    EXPECT_EQ(at(s.gainTable, 3, 2), 1.5f);
}

TEST(ConvertParams, GainGridDescriptorWithoutDataOrSizeIsAnError) {
    struct Case {
        GainTableDesc desc;
        const char* message;
    };
    // Gives the bad sizes a non-null pointer, so that the size check is what refuses them. It must
    // do so before reading cells, since 5000 x 1 has just this one value behind it.
    uint32_t one = 0;
    const Case cases[] = {
        {{64, 48, 1, 0, nullptr}, "Gain table descriptor has no data"},
        {{0, 48, 1, 0, &one}, "Gain table size 0 x 48 not supported, expected 1 to 4096 per side"},
        {{64, 0, 1, 0, &one}, "Gain table size 64 x 0 not supported, expected 1 to 4096 per side"},
        {{5000, 1, 1, 0, &one}, "Gain table size 5000 x 1 not supported, expected 1 to 4096 per side"},
    };
    for (const Case& c : cases) {
        HostBlock h;
        h.p.gainTable = c.desc;
        try {
            convertParams(h.p, StrellRldRecordParser());
            ADD_FAILURE() << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// Level 1 turns on profiling and level 2 adds the dumps. The results are flags, so 7 gives 1, and
// a negative level counts as 0.
TEST(ConvertParams, DebugLevelSetsProfilingAndDumps) {
    const struct {
        int32_t level;
        uint8_t profiling, dumpAll;
    } cases[] = {{-1, 0, 0}, {0, 0, 0}, {1, 1, 0}, {2, 1, 1}, {7, 1, 1}};
    for (const auto& c : cases) {
        HostBlock h;
        h.p.debugLevel = c.level;
        const StrellParams s = convertParams(h.p, StrellRldRecordParser());
        EXPECT_EQ(s.profiling, c.profiling) << c.level;
        EXPECT_EQ(s.dumpAll, c.dumpAll) << c.level;
    }
}

TEST(ConvertParams, TuningWordsReachTheirSettings) {
    HostBlock h;
    h.p.bypassFusion = 1;
    h.p.bypassMotionEstimation = 1;
    StrellRldRecordParser parser;
    parser.currentEntry.setValue(146, 0.25f);
    parser.currentEntry.setValue(147, 0.75f);
    // The motion model is a plain integer, so it is stored in the raw word and not through
    // setValue().
    parser.currentEntry.words[129] = 2;
    const StrellParams s = convertParams(h.p, parser);
    EXPECT_EQ(s.mThresDark1, 0.25f);  // word 146
    EXPECT_EQ(s.mThresDark0, 0.75f);  // word 147
    EXPECT_EQ(s.motionConfig.mMotionModel, 2u);
    EXPECT_TRUE(s.motionConfig.mBypassMotionEstimation);
    EXPECT_EQ(s.mBypassFusion, 1);
    EXPECT_EQ(s.mPxlNoiseThreshold, (std::vector<float>{6.0f, 8.0f}));
    EXPECT_EQ(s.mDRangeTarget, 80.0f);
    const float* sigma = strell::hostRow(s.mNoiseSigmaTable, 0);
    EXPECT_EQ(sigma[0], 65.0f / 65536.0f);
    // Entry 0 comes from word 1 and word 129 is already the motion model, so entry 128 has no word
    // of its own and repeats entry 127.
    EXPECT_EQ(sigma[128], sigma[127]);
    EXPECT_EQ(s.mLocalSadWidth, 3);  // defaults only
    EXPECT_EQ(s.mILevel, 32);
}

TEST(ConvertParams, KeyFrameIsStoredAsOneByteInTheMotionConfig) {
    LogCapture log(LOG_TRACE);
    HostBlock h;
    h.p.keyFrame = 300;
    const StrellParams s = convertParams(h.p, StrellRldRecordParser());
    EXPECT_EQ(s.keyFrame, 300);
    // One byte keeps 300 - 256 = 44. The conversion does not refuse the index; Strell::init()
    // checks its range.
    EXPECT_EQ(s.motionConfig.mKeyFrame, 44);
    EXPECT_TRUE(log.has("mKeyFrame: 44")) << log.text();
    EXPECT_TRUE(log.has("convertParams_enter"));
    EXPECT_FALSE(log.has("convertParams_exit"));
}

TEST(PrintParams, WritesBothBlocksAtTraceLevel) {
    HostBlock h;
    h.p.analogGain = 2.5f;
    h.p.blackLevels[2] = 64;
    StrellRldRecordParser parser;
    parser.currentEntry.setValue(146, 0.25f);
    parser.currentEntry.setValue(147, 0.75f);
    // The conversion writes trace lines of its own, so it runs before either capture opens and
    // cannot add to what printParams() is checked for.
    const StrellParams s = convertParams(h.p, parser);
    {
        LogCapture silent(0);
        printParams(h.p, parser, s);
        EXPECT_EQ(silent.text(), "");
    }
    LogCapture log(LOG_TRACE);
    printParams(h.p, parser, s);
    for (const char* line : {"Num Frames: 3", "Key Frame: -1", "Width: 64", "Analog Gain: 2.500000", "BlackLevel_B: 64",
                             "mNoiseSigmaTable: ", "mThresDark0: 0.750000", "mThresDark1: 0.250000",
                             "mTextBlendWSnrNorm:", "mMotionModel: 3", "mDRangeTarget: 80.000000"})
        EXPECT_TRUE(log.has(line)) << line << "\n" << log.text();
}

}  // namespace
