// Tuning container parser: finds the burst tuning record and produces the
// tuning entry for the burst's analog gain.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/strell_input_params.h"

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
    // 0 done, 8 no entries (defaults used), 32 bad gain span.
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
};

// Reads the tuning for a burst: parseTuvoFile with the host's container, then
// interpolateTuning for the host's analog gain.
void parseTuvo(StrellInputParams params, StrellRldRecordParser& parser);
