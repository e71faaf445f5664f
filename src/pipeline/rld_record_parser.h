// Tuning container parser: finds the burst tuning record and produces the
// tuning entry for the burst's analog gain.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/platform_services.h"
#include "strell_quenx.h"

// Id of the burst tuning record in the container.
constexpr uint16_t kBurstTuningRecordId = 720;
// Words of one per-gain entry.
constexpr int kTuningWords = 156;
constexpr uint32_t kTuningEntryBytes = kTuningWords * 4;

// One per-gain tuning entry. In the container every word but the gain (word 0,
// 8 fractional bits) and the motion model (word 129, plain integer) carries 16
// fractional bits; in the parser's current entry words 0..128 and 130..155 hold
// floats and word 129 stays an integer.
struct BurstTuningEntry {
    uint32_t words[kTuningWords] = {};

    float value(int i) const { return std::bit_cast<float>(words[i]); }
    void setValue(int i, float v) { words[i] = std::bit_cast<uint32_t>(v); }
    uint32_t motionModel() const { return words[129]; }
};

// The domain of a tuning word: the values for which the stage that reads it
// is defined and the frame keeps its picture. Every word must be finite; a few
// need more.
enum class TuningDomain {
    Finite,       // any finite value
    NotNegative,  // finite, at least 0 and at most the word's highest value
    Positive,     // finite, above 0 and at most the word's highest value
    NonZero,      // finite and not 0
};

// Highest strength of the global tone curve (word 144). The curve sends a
// sample of log luminance A to exp(c4 + S s (A - c4)) of full scale, S in 0..1
// (1 in the deep shadows and at the anchor c4), s the strength: every stop
// away from the anchor becomes S s stops, so at 0 the frame is flat, below 0
// reversed, and at 16 a sample a stop below even a full-scale anchor is under
// one code (2^16 > 32767): the frame goes black. The formula stays finite up
// to where, under the lowest anchor word 145 allows (one code, c4 = -ln 32767),
// a full-scale sample of a full-scale area, 32767 * 32767^(s - 1) = 32767^s
// codes, leaves the float range: s = ln(FLT_MAX) / ln 32767 = 8.533358.
constexpr float kGtmStrengthHighest = 8.533358f;
// Highest factor on the mean log luminance (word 145). The anchor c4 is the
// factor times the larger of the two mean log luminances, which lies in
// -7.624375..0.00025 (the second is half the log of the product of the clip
// luminances, at least 1/4095 and 4/4095). The anchor is the level the curve
// keeps: at a factor below 0 it is above full scale and the compressed part of
// the frame (S < 1) saturates; up to ln 32767 / 7.624375 = 1.363676 it is a
// level of the output, at least one code, for every frame.
constexpr float kAveLogLAdjustHighest = 1.363676f;

// The domains of words 1..128 and 130..155 of the current entry, each traced
// to the stage code that reads it (word 0 is the burst's own gain, word 129 a
// motion model that the motion stage maps itself). A word outside its domain
// takes its default alone. The words bounded are those whose exponential,
// power, logarithm or division leaves the float range or the picture outside
// the domain; the stages take every other finite value: they clamp, saturate
// or make a zero-wide ramp a step, so such values change the picture but
// never make it undefined.
struct TuningWordDomain {
    int first;  // first word
    int count;  // words sharing the domain
    TuningDomain domain;
    const char* name;
    const char* reason;  // what the stage does with the word
    float highest = std::numeric_limits<float>::max();  // for NotNegative and Positive
};
constexpr TuningWordDomain kTuningWordDomains[] = {
    {1, 128, TuningDomain::Finite, "mNoiseSigmaTable", "noise_map floors the sigma at the rounding noise"},
    {130, 2, TuningDomain::Finite, "mPxlNoiseThreshold", "ghost-map ramp, a step where t1 <= t0"},
    {132, 2, TuningDomain::Finite, "mLclNoiseThreshold", "ghost-map ramp, a step where t1 <= t0"},
    {134, 2, TuningDomain::Finite, "mTextureThreshold", "texture curve, a step where t1 <= t0"},
    {136, 3, TuningDomain::Finite, "mTextBlendWeights", "texture share, clamped to 0..1"},
    {139, 1, TuningDomain::NotNegative, "mTextureSelTrans",
     "exponent of the texture curve's rise s^p: at s = 0 a negative one is infinite, and the share NaN"},
    {140, 1, TuningDomain::Finite, "mMvSensitivity", "factor of the cost a local vector must beat"},
    {141, 1, TuningDomain::Finite, "mAlpha", "remap detail gain; the pyramid saturates to 16 bits"},
    {142, 1, TuningDomain::Finite, "mBeta", "remap edge gain; the pyramid saturates to 16 bits"},
    {143, 1, TuningDomain::Finite, "mSigma",
     "remap detail range; exp(-d^2 / sigma^2) only where |d| < sigma, 0 or less makes every sample an edge"},
    {144, 1, TuningDomain::Positive, "mGtmManualStr",
     "slope of the log tone curve: flat at 0, reversed below, and above 8.533358 a full-scale sample under "
     "the lowest anchor leaves the float range",
     kGtmStrengthHighest},
    {145, 1, TuningDomain::NotNegative, "mAveLogLAdjust",
     "places the tone curve's anchor on the mean log luminance: below 0 above full scale, above 1.363676 "
     "under one code in the darkest frames",
     kAveLogLAdjustHighest},
    {146, 1, TuningDomain::Finite, "mThresDark1",
     "raised to eps before its logarithm; a falling ramp of zero width is a step"},
    {147, 1, TuningDomain::NotNegative, "mThresDark0", "its logarithm (with eps added) is taken"},
    {148, 1, TuningDomain::Positive, "mDRangeTarget",
     "its logarithm over the frame's log dynamic range is the compression scale: no logarithm at 0 or below"},
    {149, 1, TuningDomain::NonZero, "mFallOffAdjust", "divides the log dynamic range into the ramp width"},
    {150, 1, TuningDomain::Finite, "mClipPercent", "compared with the cumulative histogram"},
    {151, 1, TuningDomain::Finite, "mInvSigmaR", "range weight; the inverse noise is capped"},
    {152, 1, TuningDomain::Finite, "mInvSigmaS", "spatial weight exp(-d^2 s^2 / 2), at most 1"},
    {153, 3, TuningDomain::Finite, "mTextBlendWSnrNorm", "texture share, clamped to 0..1"},
};

// Whether v lies in the word's domain.
bool inTuningDomain(float v, const TuningWordDomain& d);

// The largest tuning file the parser can use, read whole: the 24-byte header
// and a burst tuning record (20 bytes) with the largest table interpolation
// reads (the low 16 bits of the entry count: 65535 entries of 624 bytes), so
// 40,893,884 bytes. Other records share the room a smaller table leaves.
constexpr uint64_t kMaxTuningFileBytes = 24 + 20 + uint64_t(0xFFFF) * 624;

// A tuning container in memory.
struct TuningBinary {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};

// Fills an entry with the built-in default tuning (float form).
void setDefaultTuningValues(BurstTuningEntry& entry);

class StrellRldRecordParser {
public:
    StrellRldRecordParser();

    // Reads the host's container, or the tuning file when hostBlob is null, and
    // takes over its per-gain table (or the defaults when it holds none).
    void parseTuvoFile(const void* hostBlob);
    // The same with the tuning file as read before (readTuningFile), so that
    // an export reads it before it takes its lock.
    void parseTuvoFile(const void* hostBlob, const platform::FileRead& tuningFile);
    void parseTuvoBinary(const TuningBinary& binary);
    // The record with that id, or null; the record lies wholly inside the container.
    const uint8_t* parseRldfRecord(const TuningBinary& binary, uint16_t id);
    // 0 valid, 8 bad tag or size, 32 no data.
    int32_t validateBinaryData(const TuningBinary& binary);
    const uint8_t* findTuningRecord(const TuningBinary& binary, uint16_t id);
    void parseBurstTuningRecord(const uint8_t* record);
    void setDefaultTuning();
    // 0 done, 8 no entries (defaults used), 32 bad gain span. A word of the
    // new entry outside its domain takes its default (kTuningWordDomains).
    int32_t interpolateTuning(float analogGain);

    const BurstTuningEntry& current() const { return currentEntry; }
    uint32_t entryCount() const { return numEntries; }

    // The tuning file read when the host passes no container.
    static std::string tuningFilePath();
    // Reads it whole when it is a regular file of at most kMaxTuningFileBytes.
    // It never waits for another process (a FIFO there is unreadable), but it
    // may wait on the file system: no lock is held across it.
    static platform::FileRead readTuningFile();

    BurstTuningEntry currentEntry;
    uint32_t numEntries = 0;
    uint32_t headerWord0 = 0;
    uint32_t headerWord1 = 0;
    std::vector<uint32_t> table;  // numEntries x kTuningWords words as in the container

private:
    // A container that could not be used: the defaults, and no table left from
    // an earlier parse.
    void dropTable();
    // Gives each word of the current entry outside its domain its default,
    // with a trace-level message.
    void keepWordsInTheirDomains();
};

// Reads the tuning for a burst: parseTuvoFile with the host's container (or
// the tuning file as read before), then interpolateTuning for the host's
// analog gain.
void parseTuvo(StrellInputParams params, const platform::FileRead& tuningFile, StrellRldRecordParser& parser);
