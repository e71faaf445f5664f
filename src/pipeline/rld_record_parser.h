// Tuning container parser: finds the burst tuning record and produces the
// tuning entry for the burst's analog gain.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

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

// Values each stage can process, checked on the current entry after
// interpolation (words 1..128 and 130..155; word 0 is the burst's own gain and
// word 129 a motion model that the motion stage maps itself). Outside them a
// stage turns the value into NaN, infinity or a saturated frame.
struct TuningWordRange {
    int first;  // first word
    int count;  // words sharing the range
    float min;
    float max;
    const char* name;
};
constexpr TuningWordRange kTuningWordRanges[] = {
    {1, 128, 0.0f, 1.0f, "mNoiseSigmaTable"},         // noise model: sigma as a fraction of full scale
    {130, 2, 0.0f, 64.0f, "mPxlNoiseThreshold"},      // blending: multiples of the noise sigma
    {132, 2, 0.0f, 64.0f, "mLclNoiseThreshold"},
    {134, 2, 0.0f, 64.0f, "mTextureThreshold"},       // blending, noise normaliser: texture-to-noise
    {136, 3, 0.0f, 1.0f, "mTextBlendWeights"},        // shares of the key frame
    {139, 1, 0.0f, 16.0f, "mTextureSelTrans"},        // exponent of the texture curve's rise
    {140, 1, 0.0f, 16.0f, "mMvSensitivity"},          // cost factor of the local motion search
    {141, 1, 0.0f, 16.0f, "mAlpha"},                  // local Laplacian: detail gain
    {142, 1, 0.0f, 16.0f, "mBeta"},                   // local Laplacian: edge gain
    {143, 1, 0.0f, 1.0f, "mSigma"},                   // local Laplacian: detail range on the 0..1 code
    {144, 1, 0.0f, 8.0f, "mGtmManualStr"},            // exponent factor of the tone gain (exp stays finite)
    {145, 1, -4.0f, 4.0f, "mAveLogLAdjust"},          // factor on the mean log luminance
    {146, 1, 0.0f, 1.0f, "mThresDark1"},              // dark thresholds on the 0..1 luminance (a log is taken)
    {147, 1, 0.0f, 1.0f, "mThresDark0"},
    {148, 1, 0.0f, 65536.0f, "mDRangeTarget"},        // global tone map: target dynamic range
    {149, 1, 0.0f, 64.0f, "mFallOffAdjust"},
    {150, 1, 0.0f, 0.5f, "mClipPercent"},             // histogram share clipped at each end
    {151, 1, 0.0f, 64.0f, "mInvSigmaR"},              // noise normaliser: range and spatial inverse sigmas
    {152, 1, 0.0f, 64.0f, "mInvSigmaS"},
    {153, 3, 0.0f, 1.0f, "mTextBlendWSnrNorm"},       // shares of the filtered frame
};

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
    void parseTuvoBinary(const TuningBinary& binary);
    // The record with that id, or null; the record lies wholly inside the container.
    const uint8_t* parseRldfRecord(const TuningBinary& binary, uint16_t id);
    // 0 valid, 8 bad tag or size, 32 no data.
    int32_t validateBinaryData(const TuningBinary& binary);
    const uint8_t* findTuningRecord(const TuningBinary& binary, uint16_t id);
    void parseBurstTuningRecord(const uint8_t* record);
    void setDefaultTuning();
    // 0 done, 8 no entries (defaults used), 16 a value out of its range
    // (defaults used, table dropped), 32 bad gain span.
    int32_t interpolateTuning(float analogGain);

    const BurstTuningEntry& current() const { return currentEntry; }
    uint32_t entryCount() const { return numEntries; }

    // The tuning file read when the host passes no container.
    static std::string tuningFilePath();

    BurstTuningEntry currentEntry;
    uint32_t numEntries = 0;
    uint32_t headerWord0 = 0;
    uint32_t headerWord1 = 0;
    std::vector<uint32_t> table;  // numEntries x kTuningWords words as in the container

private:
    // A container that could not be used: the defaults, and no table left from
    // an earlier parse.
    void dropTable();
    // False, with a message, when a word of the current entry is outside its range.
    bool currentEntryInRange() const;
};

// Reads the tuning for a burst: parseTuvoFile with the host's container, then
// interpolateTuning for the host's analog gain.
void parseTuvo(StrellInputParams params, StrellRldRecordParser& parser);
