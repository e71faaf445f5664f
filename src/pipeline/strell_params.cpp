/*
 * Checks the host's gains and gain grid and combines them with the parser's current tuning entry
 * into the parameter block that the pipeline stages read. convertParams does the combining and
 * printParams logs the result, so the parser must have been filled before either is called. Tuning
 * values are addressed by fixed word numbers between 1 and 155, and printParams reads many of them
 * again from the entry, so a changed number has to be changed in both functions. The two
 * validators throw std::invalid_argument; validateInputParams calls them ahead of conversion, and
 * conversion applies them again.
 */
#include "pipeline/strell_params.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "pipeline/buffers.h"
#include "pipeline/trace.h"

namespace {

using strell::fmtFloat;
using strell::logTrace;

// Word numbers are those of the tuning entry, not offsets into the result: first 136 with count 3
// returns words 136, 137 and 138 at indexes 0 to 2.
std::vector<float> takeWords(const BurstTuningEntry& e, int first, int count) {
    std::vector<float> values(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) values[size_t(i)] = e.value(first + i);
    return values;
}

// Writes words first..first+count-1 with printFloats and returns them.
std::vector<float> printAndTake(const BurstTuningEntry& e, int first, int count) {
    std::vector<float> values = takeWords(e, first, count);
    Logger::instance().printFloats(values.data(), count);
    return values;
}

void printMotionConfig(const MotionEstimationConfig& m) {
    logTrace("mBypassMotionEstimation: " + std::to_string(unsigned(m.mBypassMotionEstimation)));
    logTrace("mNumFrames: " + std::to_string(unsigned(m.mNumFrames)));
    // Converted through int, so that the automatic key frame prints as -1.
    logTrace("mKeyFrame: " + std::to_string(int(m.mKeyFrame)));
    logTrace("mWidth: " + std::to_string(unsigned(m.mWidth)));
    logTrace("mHeight: " + std::to_string(unsigned(m.mHeight)));
    logTrace("mMotionModel: " + std::to_string(unsigned(m.mMotionModel)));
    logTrace("mPyramidDepth: " + std::to_string(unsigned(m.mPyramidDepth)));
    logTrace("mUseTranslationOnly: " + std::to_string(unsigned(m.mUseTranslationOnly)));
}

// The factor is 1/8192: 8192 gives 1.0 and 16384 gives 2.0. In the older mode the host's value is
// the part above one, so 0 gives 1.0 and 8192 gives 2.0. Checking and conversion both use this
// function, so the gain that is tested is the gain that is stored.
float wbGain(uint32_t value, bool quen3Mode) { return float(value) * 0.00012207031f + (quen3Mode ? 1.0f : 0.0f); }

}  // namespace

void validateWbGains(const uint32_t (&wbGains)[4], bool quen3Mode) {
    static const char* const kNames[4] = {"Gr", "R", "B", "Gb"};
    for (int c = 0; c < 4; ++c) {
        const float g = wbGain(wbGains[c], quen3Mode);
        // Both ends are allowed: 1024 (0.125) and 131072 (16) pass, 1023 and 131073 are refused.
        // In the older mode the added 1 puts every value above the lower limit, and the largest
        // accepted value is 122880, since 15 + 1 is 16.
        if (!(g >= kMinWbGain && g <= kMaxWbGain)) {
            char text[160];
            std::snprintf(text, sizeof text, "White-balance gain %s of %u / 8192 is %g, expected %g to %g",
                          kNames[c], wbGains[c], double(g), double(kMinWbGain), double(kMaxWbGain));
            throw std::invalid_argument(text);
        }
    }
}

// The channel count is not examined, because only the first plane is ever read.
void validateGainTable(const GainTableDesc& d) {
    if (d.data == nullptr) throw std::invalid_argument("Gain table descriptor has no data");
    // A zero height must not get through: makeGainTableBuffer computes height - 1 in unsigned
    // arithmetic, which would wrap.
    if (d.width == 0 || d.height == 0 || d.width > kMaxGainTableSide || d.height > kMaxGainTableSide)
        throw std::invalid_argument("Gain table size " + std::to_string(d.width) + " x " + std::to_string(d.height) +
                                    " not supported, expected 1 to " + std::to_string(kMaxGainTableSide) +
                                    " per side");
}

// A 17 x 1 grid becomes a 17 x 2 buffer, while a 17 x 13 grid keeps its size. The values are
// copied, so the result does not depend on the host's memory afterwards.
Halide::Buffer<float> makeGainTableBuffer(const GainTableDesc& d) {
    validateGainTable(d);
    // Only the first plane is used, so only its rows are read from the host.
    const uint32_t rows = d.height < 2 ? 2 : d.height;
    Halide::Buffer<float> gains = strell::newBuffer<float>(int32_t(d.width), int32_t(rows), true);
    for (uint32_t y = 0; y < rows; ++y) {
        // Rows past the last one repeat it, which happens only for a one-row grid: there y = 1
        // reads row 0 again. Source rows are packed, width values each, with no padding.
        const uint32_t* src = d.data + size_t(y < d.height ? y : d.height - 1) * d.width;
        float* dst = strell::hostRow(gains, int32_t(y));
        // The factor is 1/2048: 0 gives 1.0, 1024 gives 1.5 and 2048 gives 2.0, so a gain is never
        // below 1.
        for (uint32_t x = 0; x < d.width; ++x) dst[x] = 1.0f + float(src[x]) * 0.00048828125f;
    }
    return gains;
}

// The returned block holds copies and no pointer into the host's grid. Settings not assigned here,
// such as mSearchRadius, mILevel and blendMode, keep the defaults of StrellParams. A refused gain
// or grid leaves by exception, so no half-filled block reaches a caller.
StrellParams convertParams(const StrellInputParams& p, const StrellRldRecordParser& parser) {
    strell::traceEnter("convertParams");
    const BurstTuningEntry& e = parser.current();
    StrellParams s;
    s.quen3Mode = p.quen3Mode;
    s.numFrames = p.numFrames;
    s.keyFrame = p.keyFrame;
    s.width = p.width;
    s.height = p.height;
    // The levels build on each other: 1 turns on the timers only, 2 the timers and the dumps.
    s.profiling = p.debugLevel > 0;
    s.dumpAll = p.debugLevel > 1;

    // Tone mapping divides by these gains: one out of range is refused before any stage is touched.
    validateWbGains(p.wbGains, p.quen3Mode != 0);
    s.wbGains = strell::newBuffer<float>(4, 1, true);
    float* wb = strell::hostRow(s.wbGains, 0);
    for (int c = 0; c < 4; ++c) wb[c] = wbGain(p.wbGains[c], p.quen3Mode != 0);

    s.mNoiseSigmaTable = strell::newBuffer<float>(129, 1, true);
    float* sigma = strell::hostRow(s.mNoiseSigmaTable, 0);
    for (int i = 0; i < 128; ++i) sigma[i] = e.value(1 + i);
    // Entries 0 to 127 come from words 1 to 128; the last entry repeats word 128, as word 129 is
    // not part of this table.
    sigma[128] = sigma[127];

    if (p.quen3Mode) {
        // 64 x 48 cells of four interleaved gains, all 1.0.
        Halide::Buffer<float> g("");
        // The width counts cells and allocWidth counts floats: 64 cells x 4 gains = 256. The
        // geometry is set first because allocate is given no sizes. The host's own grid is not
        // read in this mode, which is why validateInputParams does not check it then.
        g.width = 64;
        g.height = 48;
        g.allocWidth = 256;
        g.allocHeight = 48;
        g.step = 4;
        g.dense = false;
        g.allocate(nullptr, true);
        for (int y = 0; y < g.allocHeight; ++y) {
            float* row = strell::hostRow(g, y);
            for (int x = 0; x < g.allocWidth; ++x) row[x] = 1.0f;
        }
        s.gainTable = g;
    } else {
        s.gainTable = makeGainTableBuffer(p.gainTable);
    }

    MotionEstimationConfig& m = s.motionConfig;
    m.mBypassMotionEstimation = p.bypassMotionEstimation;
    // These fields are 8 bits wide. The documented 2 to 8 frames and key frame -1 to 7 fit, but
    // nothing in this function checks them, so callers validate the frame setup first.
    m.mNumFrames = uint8_t(p.numFrames);
    m.mKeyFrame = int8_t(p.keyFrame);
    m.mWidth = uint32_t(p.width);
    m.mHeight = uint32_t(p.height);
    m.mMotionModel = e.motionModel();
    // Depth and translation flag are the same for every tuning entry; only the motion model comes
    // from the tuning.
    m.mPyramidDepth = 4;
    m.mUseTranslationOnly = 0;
    printMotionConfig(m);

    s.mBypassFusion = p.bypassFusion;
    // The values are also logged here, without a label; printParams writes the labelled list
    // later.
    s.mPxlNoiseThreshold = printAndTake(e, 130, 2);
    s.mLclNoiseThreshold = printAndTake(e, 132, 2);
    s.mTextureThreshold = printAndTake(e, 134, 2);
    s.mTextBlendWeights = printAndTake(e, 136, 3);

    s.mTextureSelTrans = e.value(139);
    s.mMvSensitivity = e.value(140);
    s.mBypassToneMapping = p.bypassToneMapping;
    s.mAlpha = e.value(141);
    s.mBeta = e.value(142);
    s.mSigma = e.value(143);
    s.mGtmManualStr = e.value(144);
    s.mAveLogLAdjust = e.value(145);
    s.mThresDark0 = e.value(147);  // words 146 and 147 feed the two settings crossed
    s.mThresDark1 = e.value(146);
    s.mDRangeTarget = e.value(148);
    s.mFallOffAdjust = e.value(149);
    s.mClipPercent = e.value(150);
    s.mBypassGtmCtrl = p.bypassGtmCtrl;
    s.mBypassSnrNormalization = p.bypassSnrNormalization;
    s.mInvSigmaR = e.value(151);
    s.mInvSigmaS = e.value(152);

    s.mTextBlendWSnrNorm = printAndTake(e, 153, 3);
    return s;
}

// Takes both blocks because neither has everything: analog gain, exposure time and black levels
// exist only in the host's block, the converted settings only in s.
void printParams(const StrellInputParams& p, const StrellRldRecordParser& parser, const StrellParams& s) {
    if (!strell::traceOn()) return;
    const BurstTuningEntry& e = parser.current();
    auto num = [](auto v) { return std::to_string(v); };
    logTrace("Num Frames: " + num(s.numFrames));
    logTrace("Key Frame: " + num(s.keyFrame));
    logTrace("Width: " + num(s.width));
    logTrace("Height: " + num(s.height));
    logTrace("Profiling Enabled: " + num(unsigned(s.profiling)));
    logTrace("Debug Enabled: " + num(unsigned(s.dumpAll)));
    logTrace("Analog Gain: " + fmtFloat(p.analogGain));
    logTrace("Exposure Time: " + num(p.exposureTime));
    // Logged as the host sent them, before scaling: a gain of 1.0 shows as 8192.
    logTrace("WbGain_Gr: " + num(p.wbGains[0]));
    logTrace("WbGain_R: " + num(p.wbGains[1]));
    logTrace("WbGain_B: " + num(p.wbGains[2]));
    logTrace("WbGain_Gb: " + num(p.wbGains[3]));
    logTrace("BlackLevel_Gr: " + num(p.blackLevels[0]));
    logTrace("BlackLevel_R: " + num(p.blackLevels[1]));
    logTrace("BlackLevel_B: " + num(p.blackLevels[2]));
    logTrace("BlackLevel_Gb: " + num(p.blackLevels[3]));
    logTrace("mNoiseSigmaTable: ");
    // Shows the 128 tuned words, without the repeated last entry of the converted table.
    printAndTake(e, 1, 128);
    printMotionConfig(s.motionConfig);
    logTrace("mBypassFusion: " + num(unsigned(s.mBypassFusion)));
    logTrace("mPxlNoiseThreshold: ");
    printAndTake(e, 130, 2);
    logTrace("mLclNoiseThreshold: ");
    printAndTake(e, 132, 2);
    logTrace("mTextureThreshold: ");
    printAndTake(e, 134, 2);
    logTrace("mTextBlendWeights: ");
    printAndTake(e, 136, 3);
    logTrace("mTextureSelTrans: " + fmtFloat(s.mTextureSelTrans));
    logTrace("mMvSensitivity: " + fmtFloat(s.mMvSensitivity));
    logTrace("mBypassToneMapping: " + num(unsigned(s.mBypassToneMapping)));
    logTrace("mAlpha: " + fmtFloat(s.mAlpha));
    logTrace("mBeta: " + fmtFloat(s.mBeta));
    logTrace("mSigma: " + fmtFloat(s.mSigma));
    logTrace("mGtmManualStr: " + fmtFloat(s.mGtmManualStr));
    logTrace("mAveLogLAdjust: " + fmtFloat(s.mAveLogLAdjust));
    // Taken from the converted block, so the crossing shows: this line prints word 147 and the
    // next one word 146.
    logTrace("mThresDark0: " + fmtFloat(s.mThresDark0));
    logTrace("mThresDark1: " + fmtFloat(s.mThresDark1));
    logTrace("mDRangeTarget: " + fmtFloat(s.mDRangeTarget));
    logTrace("mFallOffAdjust: " + fmtFloat(s.mFallOffAdjust));
    logTrace("mClipPercent: " + fmtFloat(s.mClipPercent));
    logTrace("mBypassGtmCtrl: " + num(unsigned(s.mBypassGtmCtrl)));
    logTrace("mBypassSnrNormalization: " + num(unsigned(s.mBypassSnrNormalization)));
    logTrace("mInvSigmaR: " + fmtFloat(s.mInvSigmaR));
    logTrace("mInvSigmaS: " + fmtFloat(s.mInvSigmaS));
    logTrace("mTextBlendWSnrNorm:");
    printAndTake(e, 153, 3);
}
