/*
 * Turns a binary tuning container, from host memory or the tuning file, into the one set of tuning
 * words that applies at a given analog gain. The container's header is validated, its records are
 * walked until the burst tuning record is found, and that record's entries are copied into table.
 * interpolateTuning then picks or blends entries by gain into currentEntry and swaps values
 * outside their domain for defaults. Parsing must come first, since table and numEntries carry the
 * result from one step to the next. A container that is refused, or has no usable burst record,
 * empties the table, and interpolation then yields the defaults.
 */
#include "pipeline/rld_record_parser.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "pipeline/default_noise_table.h"
#include "pipeline/trace.h"
#include "platform/platform_services.h"

namespace {

// Container header: the tag at byte 0 and the total size at byte 4; records start right after its
// 24 bytes.
constexpr uint32_t kHeaderBytes = 24;
// Record header: 32-bit size at byte 0 (header included), 16-bit version at 4, 16-bit id at 6.
constexpr uint32_t kRecordHeaderBytes = 8;
// The record header plus two words kept at bytes 8 and 12 and the entry count at byte 16; entries
// follow from byte 20.
constexpr uint32_t kBurstRecordHeaderBytes = 20;

// Goes through memcpy because records may start at any byte offset, where a direct 32-bit load
// could be misaligned.
uint32_t readU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint16_t readU16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Puts the first character in the lowest byte, to match readU32 on a little-endian host: "TUVO"
// becomes 0x4F565554.
constexpr uint32_t tag(const char (&t)[5]) {
    return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
           uint32_t(uint8_t(t[3])) << 24;
}

// Defaults of words 130..155, as q / 65536 (words 1..128: kDefaultNoiseSigmaQ16).
constexpr int32_t kDefaultSettings[26] = {
    393216, 524288,         // mPxlNoiseThreshold
    157286, 170393,         // mLclNoiseThreshold
    6553,   117964,         // mTextureThreshold
    9830,   65536,  0,      // mTextBlendWeights
    65536,                  // mTextureSelTrans
    62259,                  // mMvSensitivity
    29491,                  // mAlpha
    65536,                  // mBeta
    6553,                   // mSigma
    65536,                  // mGtmManualStr
    16384,                  // mAveLogLAdjust
    26214,                  // mThresDark1
    262,                    // mThresDark0
    5242880,                // mDRangeTarget
    131072,                 // mFallOffAdjust
    983,                    // mClipPercent
    52428,                  // mInvSigmaR
    12602,                  // mInvSigmaS
    19660,  58982,  0};     // mTextBlendWSnrNorm

// A power of two, so the scaling itself adds no rounding: 393216 becomes exactly 6.0.
constexpr float kQ16 = 1.0f / 65536.0f;

// Word 0 is the entry's gain in 1/256 steps and word 129 a plain integer; scaling either by
// 1/65536 would corrupt it.
bool isFixedPointWord(int w) { return w >= 1 && w != 129; }

}  // namespace

// The finiteness test has to come first: NaN compares unequal to zero and would otherwise pass as
// NonZero. The upper bound is inclusive, and is consulted for NotNegative and Positive alone.
bool inTuningDomain(float v, const TuningWordDomain& d) {
    if (!std::isfinite(v)) return false;
    switch (d.domain) {
        case TuningDomain::Finite:
            return true;
        case TuningDomain::NotNegative:
            return v >= 0.0f && v <= d.highest;
        case TuningDomain::Positive:
            return v > 0.0f && v <= d.highest;
        case TuningDomain::NonZero:
            return v != 0.0f;
    }
    return false;
}

// Fills words 0 to 155 for a gain of 1.0. Word 129 is stored as the integer 3, not through
// setValue, because it is read back as an integer.
void setDefaultTuningValues(BurstTuningEntry& entry) {
    entry.setValue(0, 1.0f);
    for (int i = 0; i < 128; ++i) entry.setValue(1 + i, float(kDefaultNoiseSigmaQ16[i]) * kQ16);
    entry.words[129] = 3;
    for (int i = 0; i < 26; ++i) entry.setValue(130 + i, float(kDefaultSettings[i]) * kQ16);
}

// Gives currentEntry usable values before anything has been parsed.
StrellRldRecordParser::StrellRldRecordParser() { setDefaultTuningValues(currentEntry); }

// The file name is appended without a separator, so the directory string has to end with one.
std::string StrellRldRecordParser::tuningFilePath() {
    return platform::systemDirectory() + "strell_quen3.tuvo";
}

platform::FileRead StrellRldRecordParser::readTuningFile() {
    return platform::services().readRegularFile(tuningFilePath(), kMaxTuningFileBytes);
}

// Touches the file system only when the host gave no container; otherwise an empty FileRead is
// passed, which the other overload does not look at.
void StrellRldRecordParser::parseTuvoFile(const void* hostBlob) {
    parseTuvoFile(hostBlob, hostBlob != nullptr ? platform::FileRead{} : readTuningFile());
}

void StrellRldRecordParser::parseTuvoFile(const void* hostBlob, const platform::FileRead& tuningFile) {
    strell::traceEnter("StrellRldRecordParser::parseTuvoFile");
    if (hostBlob != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(hostBlob);
        // A host container comes without a separate length, so its own size word is taken, and
        // that many bytes must be readable. The size comparison in validateBinaryData therefore
        // has an effect only for file contents.
        TuningBinary binary{bytes, readU32(bytes + 4)};
        strell::logTrace("External TUVO size is " + std::to_string(binary.size));
        parseTuvoBinary(binary);
    } else {
        const std::string path = tuningFilePath();
        switch (tuningFile.result) {
            case platform::FileRead::Result::Unreadable:
                // Missing, or not a regular file (a FIFO, socket, device or
                // folder): the tuning read before stays.
                strell::logTrace("Failed to read Strell TUVO file " + path);
                // table and numEntries are untouched, so a following interpolateTuning still works
                // from an earlier table, or from the defaults if there is none.
                return;
            case platform::FileRead::Result::TooLarge:
                // Refused before it is read, as a file that cannot be opened:
                // the tuning read before stays.
                strell::logTrace("Strell TUVO file " + path + " of " + std::to_string(tuningFile.size) +
                                 " bytes is larger than any tuning container (" +
                                 std::to_string(kMaxTuningFileBytes) + " bytes); not read");
                return;
            case platform::FileRead::Result::Short:
                strell::logAlways("Strell TUVO file " + path + " could not be read whole; using the default tuning");
                // Unlike the two cases above, this discards an earlier table. takeHostBlock
                // reports Short as well when its read threw.
                dropTable();
                return;
            case platform::FileRead::Result::Read:
                break;
        }
        strell::logTrace("Internal TUVO size is " + std::to_string(tuningFile.bytes.size()));
        parseTuvoBinary(TuningBinary{tuningFile.bytes.data(), uint32_t(tuningFile.bytes.size())});
    }
    strell::traceExit("StrellRldRecordParser::parseTuvoFile");
}

void StrellRldRecordParser::parseTuvoBinary(const TuningBinary& binary) {
    strell::traceEnter("StrellRldRecordParser::parseTuvoBinary");
    // A null record is passed on deliberately: parseBurstTuningRecord answers it by dropping the
    // table, so a bad header and a missing record both end in the defaults.
    parseBurstTuningRecord(parseRldfRecord(binary, kBurstTuningRecordId));
    strell::traceExit("StrellRldRecordParser::parseTuvoBinary");
}

// The result points into the container and is valid only as long as the container's memory.
const uint8_t* StrellRldRecordParser::parseRldfRecord(const TuningBinary& binary, uint16_t id) {
    strell::traceEnter("StrellRldRecordParser::parseRldfRecord");
    // Must precede the search, which takes the container's size word as its limit.
    if (validateBinaryData(binary) != 0) {
        strell::logTrace("validateBinaryData returned NULL");
        return nullptr;
    }
    const uint8_t* record = findTuningRecord(binary, id);
    if (record == nullptr) {
        strell::logTrace("burst_rec_header is NULL");
        return nullptr;
    }
    strell::traceExit("StrellRldRecordParser::parseRldfRecord");
    return record;
}

// Returns 0 when accepted, 32 for null data and 8 for any other refusal; parseRldfRecord tests
// only for non-zero. The checks run in the order that lets each one read what the previous one
// established.
int32_t StrellRldRecordParser::validateBinaryData(const TuningBinary& binary) {
    strell::traceEnter("StrellRldRecordParser::validateBinaryData");
    if (binary.data == nullptr) {
        strell::logTrace("binary or binary data is NULL");
        return 32;
    }
    if (binary.size < kHeaderBytes) {
        // Too short to hold its own header: nothing beyond the size word may be read.
        strell::logAlways("Tuning container of " + std::to_string(binary.size) +
                          " bytes is shorter than its 24-byte header");
        return 8;
    }
    const uint32_t t = readU32(binary.data);
    strell::logTrace("RLD_Header Tag is " + std::to_string(t));
    if (t != tag("TUVO") && t != tag("RLDF")) {
        strell::logTrace("rld_header->tag is not kdx_tag_tuvo or kdx_tag_rldf");
        return 8;
    }
    // The sizes must be equal, so a file with extra trailing bytes is refused just like a
    // truncated one.
    if (readU32(binary.data + 4) != binary.size) {
        strell::logTrace("rld_header->size != binary->size");
        return 8;
    }
    strell::traceExit("StrellRldRecordParser::validateBinaryData");
    return 0;
}

// Returns the first record with the id; a later duplicate is never reached. Null means either no
// match or a malformed record on the way.
const uint8_t* StrellRldRecordParser::findTuningRecord(const TuningBinary& binary, uint16_t id) {
    strell::traceEnter("StrellRldRecordParser::findTuningRecord");
    // Every record must lie wholly inside the container; sizes are added in
    // 64 bits so that no record size can wrap the walk back to the start.
    const uint64_t total = readU32(binary.data + 4);
    uint64_t offset = kHeaderBytes;
    while (offset < total) {
        // The size and id fields may be read only once the whole 8-byte header is known to fit.
        if (offset + kRecordHeaderBytes > total) {
            strell::logAlways("Tuning record header at offset " + std::to_string(offset) +
                              " runs past the container end (" + std::to_string(total) + " bytes)");
            return nullptr;
        }
        const uint8_t* record = binary.data + offset;
        const uint64_t size = readU32(record);
        // The lower limit also keeps the walk moving, as a size of 0 would revisit the same record
        // forever. With a total of 100, a record at 64 may have size 36, ending exactly at 100;
        // size 37 is refused.
        if (size < kRecordHeaderBytes || offset + size > total) {
            strell::logAlways("Tuning record at offset " + std::to_string(offset) + " has size " +
                              std::to_string(size) + ", which does not fit the container of " +
                              std::to_string(total) + " bytes");
            return nullptr;
        }
        if (readU16(record + 6) == id) {
            strell::traceExit("StrellRldRecordParser::findTuningRecord");
            return record;
        }
        offset += size;
    }
    strell::traceExit("StrellRldRecordParser::findTuningRecord");
    return nullptr;
}

// Either replaces the whole table or drops it. On success currentEntry keeps its old values until
// interpolateTuning runs.
void StrellRldRecordParser::parseBurstTuningRecord(const uint8_t* record) {
    strell::traceEnter("StrellRldRecordParser::parseBurstTuningRecord");
    if (record == nullptr) {
        dropTable();
        strell::traceExit("StrellRldRecordParser::parseBurstTuningRecord");
        return;
    }
    const uint16_t version = readU16(record + 4);
    if (version == 101) {
        const uint64_t recordSize = readU32(record);
        // The search guarantees just 8 bytes, so this check is needed before the count at byte 16
        // is read.
        if (recordSize < kBurstRecordHeaderBytes) {
            strell::logAlways("Burst tuning record of " + std::to_string(recordSize) +
                              " bytes is too short for its header; using the default tuning");
            dropTable();
            strell::traceExit("StrellRldRecordParser::parseBurstTuningRecord");
            return;
        }
        const uint32_t n = readU32(record + 16);
        strell::logTrace("Number of gains = " + std::to_string(n));
        // The product is formed in 64 bits, so a huge count cannot wrap to a small size and pass.
        // Bytes left over after the last entry are accepted.
        if (kBurstRecordHeaderBytes + uint64_t(n) * kTuningEntryBytes > recordSize) {
            strell::logAlways("Burst tuning record of " + std::to_string(recordSize) + " bytes cannot hold " +
                              std::to_string(n) + " entries; using the default tuning");
            dropTable();
            strell::traceExit("StrellRldRecordParser::parseBurstTuningRecord");
            return;
        }
        headerWord0 = readU32(record + 8);
        headerWord1 = readU32(record + 12);
        table.assign(size_t(n) * kTuningWords, 0);
        // Copying frees the table from the lifetime of the host's block or the file bytes. The
        // count is tested because an empty vector may hand memcpy a null pointer. Zero entries are
        // accepted and later give the defaults.
        if (n > 0) std::memcpy(table.data(), record + kBurstRecordHeaderBytes, size_t(n) * kTuningEntryBytes);
        numEntries = n;
    } else {
        if (version == 100)
            strell::logTrace("Unsupported strell record version 100 detected, reverting to default tunings");
        // Every version other than 101 ends here; 100 merely gets its own trace message.
        dropTable();
    }
    strell::traceExit("StrellRldRecordParser::parseBurstTuningRecord");
}

void StrellRldRecordParser::setDefaultTuning() {
    strell::traceEnter("StrellRldRecordParser::setDefaultTuning");
    setDefaultTuningValues(currentEntry);
    strell::traceExit("StrellRldRecordParser::setDefaultTuning");
}

// With no entries left, the next interpolateTuning takes its early exit and keeps the defaults.
void StrellRldRecordParser::dropTable() {
    setDefaultTuning();
    numEntries = 0;
    table.clear();
}

// Returns 0 when currentEntry was filled from the table, or 8 when there were no entries and the
// defaults were set.
int32_t StrellRldRecordParser::interpolateTuning(float analogGain) {
    strell::traceEnter("StrellRldRecordParser::interpolateTuning");
    const uint32_t n = numEntries & 0xFFFF;
    if (n == 0) {
        strell::logTrace("Npts = 0");
        setDefaultTuning();
        return 8;
    }
    // A gain outside the 32-bit range (or not a number) would make the
    // conversion undefined; it is clamped to the nearest end of the range.
    const float scaled = analogGain * 256.0f;
    // Gains are compared as integers in 1/256 steps, cut toward zero: 1.5 gives 384, 1.999 gives
    // 511. NaN, the one value unequal to itself, becomes 0. The upper limit is the largest float
    // below 2^31.
    const int32_t gq = !(scaled == scaled)               ? 0
                       : scaled >= 2147483520.0f         ? INT32_MAX
                       : scaled <= -2147483648.0f        ? INT32_MIN
                                                         : int32_t(scaled);
    // Stores the gain after quantising, so 1.999 is recorded as 511/256 = 1.99609375.
    currentEntry.setValue(0, float(gq) * 0.00390625f);

    auto entryWord = [&](uint32_t e, int w) { return int32_t(table[size_t(e) * kTuningWords + w]); };
    int64_t exact = -1, lo = -1, hi = -1;
    // The entries need not be sorted. The scan keeps the closest gain on each side, and the
    // earlier entry among equals. For entry gains 256, 1024, 512 and a request of 640, lo ends at
    // index 2 and hi at index 1.
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t e = entryWord(i, 0);
        if (e == gq) {
            exact = i;
            break;
        }
        if (e > gq && (hi < 0 || e < entryWord(uint32_t(hi), 0))) hi = i;
        if (e < gq && (lo < 0 || e > entryWord(uint32_t(lo), 0))) lo = i;
    }

    // A gain beyond either end of the table takes the end entry as it is, without extrapolation.
    // With at least one entry, -1 remains only when lo and hi are both set.
    const int64_t single = exact >= 0 ? exact : (lo < 0 ? hi : (hi < 0 ? lo : -1));
    if (single >= 0) {
        const uint32_t e = uint32_t(single);
        // Starts at 1 so that word 0 keeps the requested gain, not that of the chosen entry.
        for (int w = 1; w < kTuningWords; ++w) {
            if (isFixedPointWord(w))
                currentEntry.setValue(w, float(entryWord(e, w)) * kQ16);
            else
                currentEntry.words[w] = uint32_t(entryWord(e, w));
        }
    } else {
        // Single precision in this order; only the gains' differences are
        // taken in 64 bits, since they span up to 2^32 (the products, up to
        // 2^63, stay far inside the float range).
        const int64_t eLo = entryWord(uint32_t(lo), 0);
        const int64_t eHi = entryWord(uint32_t(hi), 0);
        const float span = float(eHi - eLo);
        const float wLo = float(gq - eLo);
        const float wHi = float(eHi - gq);
        // Since eLo < gq < eHi, the span is at least 2 here; the test merely guards the division.
        if (span <= 0.0f) return 32;
        // An integer setting cannot be blended, so it comes from the lower entry even when the
        // gain lies closer to the upper one.
        currentEntry.words[129] = uint32_t(entryWord(uint32_t(lo), 129));
        for (int w = 1; w < kTuningWords; ++w) {
            if (!isFixedPointWord(w)) continue;
            // Words are read signed, so a negative setting stays negative.
            const float hiW = float(entryWord(uint32_t(hi), w));
            const float loW = float(entryWord(uint32_t(lo), w));
            // Each side is weighted by the distance to the other. With gains 512 and 1024 and a
            // request of 640, the weights are 128 for hi and 384 for lo over 512; words 65536 (lo)
            // and 131072 (hi) give 81920, or 1.25.
            currentEntry.setValue(w, (hiW * wLo + loW * wHi) / span * kQ16);
        }
    }
    // Has to follow the blend, because two valid entries can produce an invalid value: -1.0 and
    // 1.0 meet at 0, which a NonZero word may not be.
    keepWordsInTheirDomains();
    strell::traceExit("StrellRldRecordParser::interpolateTuning");
    return 0;
}

void StrellRldRecordParser::keepWordsInTheirDomains() {
    BurstTuningEntry defaults;
    setDefaultTuningValues(defaults);
    for (const TuningWordDomain& d : kTuningWordDomains)
        for (int w = d.first; w < d.first + d.count; ++w) {
            // Each word is judged alone, so one bad setting does not cost the entry its other
            // values.
            const float v = currentEntry.value(w);
            if (inTuningDomain(v, d)) continue;
            currentEntry.words[w] = defaults.words[w];
            strell::logTrace("Tuning word " + std::to_string(w) + " (" + d.name + ") of " + strell::fmtFloat(v) +
                             " at gain " + strell::fmtFloat(currentEntry.value(0)) + " is outside its domain (" +
                             d.reason + "); using its default " + strell::fmtFloat(defaults.value(w)));
        }
}

// The return code can be ignored because currentEntry holds defaults when the table is empty.
// Interpolation also runs after a file that could not be read, using whatever table is still
// there.
void parseTuvo(StrellInputParams params, const platform::FileRead& tuningFile, StrellRldRecordParser& parser) {
    strell::traceEnter("parseTuvo");
    parser.parseTuvoFile(params.tuningData, tuningFile);
    parser.interpolateTuning(params.analogGain);
    strell::traceExit("parseTuvo");
}
