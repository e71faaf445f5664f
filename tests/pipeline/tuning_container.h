// Tuning containers for tests: a header, a filler record, then the burst record.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pipeline/rld_record_parser.h"

namespace {

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

struct Entry {
    int32_t gainQ8;
    std::vector<uint32_t> words;  // all 156 as in the container
};

// Word 148 (the tone map's dynamic range target, which takes any value above
// 0) carries each case's value; the other settings are the defaults.
constexpr int kProbeWord = 148;

Entry entry(int32_t gainQ8, uint32_t probe, uint32_t model = 1) {
    BurstTuningEntry defaults;
    setDefaultTuningValues(defaults);
    Entry e{gainQ8, std::vector<uint32_t>(kTuningWords)};
    for (int w = 1; w < kTuningWords; ++w) e.words[size_t(w)] = uint32_t(int32_t(std::lround(defaults.value(w) * 65536.0f)));
    e.words[0] = uint32_t(gainQ8);
    e.words[129] = model;
    e.words[kProbeWord] = probe;
    return e;
}

// A container: header, then a filler record, then the burst record.
std::vector<uint8_t> container(const std::vector<Entry>& entries, uint16_t version = 101, const char* tag = "TUVO",
                               uint16_t id = kBurstTuningRecordId) {
    const size_t at = 24 + 12;
    const size_t size = 20 + entries.size() * kTuningEntryBytes;
    std::vector<uint8_t> b(at + size);
    std::memcpy(b.data(), tag, 4);
    put32(b, 24, 12);  // filler record of 12 bytes, id 5
    put16(b, 28, 1);
    put16(b, 30, 5);
    put32(b, at, uint32_t(size));
    put16(b, at + 4, version);
    put16(b, at + 6, id);
    put32(b, at + 16, uint32_t(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i)
        std::memcpy(b.data() + at + 20 + i * kTuningEntryBytes, entries[i].words.data(), kTuningEntryBytes);
    put32(b, 4, uint32_t(b.size()));
    return b;
}

}  // namespace
