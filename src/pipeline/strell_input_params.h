// The host's parameter block, exactly as the camera host lays it out.
//
// This header is part of the host interface: it is plain C-compatible C++ and
// includes nothing of the library, so a host can use it on its own.
#pragma once

#include <cstddef>
#include <cstdint>

// Descriptor of the host's gain grid (24 bytes).
struct GainTableDesc {
    uint32_t width;      // values per row, 1 to 4096
    uint32_t height;     // rows per plane, 1 to 4096 (one row: uniform down the frame)
    int32_t channels;    // planes stored one after the other; only the first is used
    uint32_t reserved0;  // not read
    const uint32_t* data;  // height x max(channels, 1) rows of width values
};

// Host parameter block (152 bytes, little-endian). The library copies it and
// never writes into the host's block.
struct StrellInputParams {
    uint8_t quen3Mode;               // 0 from the host; set by the older unit's entry in its own copy
    uint8_t bypass;                  // one-call entries: copy the key frame to the output unprocessed
    uint8_t bypassMotionEstimation;  // no global alignment
    uint8_t bypassToneMapping;       // no tone mapping
    uint8_t bypassGtmCtrl;           // neutral global tone-map statistics
    uint8_t bypassSnrNormalization;  // no noise normalisation
    uint8_t bypassFusion;            // no Bayer blending
    uint8_t reserved0;
    int32_t debugLevel;              // > 0: stage timers on; > 1: every dump group
    uint8_t reserved1[8];
    int32_t numFrames;               // 2 to 8
    int32_t keyFrame;                // -1 automatic, else 0 to numFrames - 1
    uint8_t reserved2[4];
    const void* tuningData;          // tuning container in host memory, or null for the tuning file
    int32_t width;                   // samples per row
    int32_t height;                  // rows
    uint8_t reserved3[4];
    uint32_t reuseKey;               // compared by the wrapper's reuse test only
    uint8_t reserved4[4];
    int32_t stride;                  // bytes per row of the host's frames (one-call bypass copy)
    int32_t exposureTime;            // printed only
    float analogGain;                // selects and interpolates the tuning entry
    uint32_t wbGains[4];             // Gr, R, B, Gb in units of 1/8192; 1024 to 131072 (1/8 to 16)
    uint32_t blackLevels[4];         // Gr, R, B, Gb
    uint8_t reserved5[24];
    GainTableDesc gainTable;         // gain grid of the noise model
};

static_assert(sizeof(GainTableDesc) == 24, "GainTableDesc is 24 bytes");
static_assert(offsetof(GainTableDesc, channels) == 8);
static_assert(offsetof(GainTableDesc, data) == 16);

static_assert(sizeof(StrellInputParams) == 152, "StrellInputParams is 152 bytes");
static_assert(offsetof(StrellInputParams, bypass) == 1);
static_assert(offsetof(StrellInputParams, bypassFusion) == 6);
static_assert(offsetof(StrellInputParams, debugLevel) == 8);
static_assert(offsetof(StrellInputParams, numFrames) == 20);
static_assert(offsetof(StrellInputParams, keyFrame) == 24);
static_assert(offsetof(StrellInputParams, tuningData) == 32);
static_assert(offsetof(StrellInputParams, width) == 40);
static_assert(offsetof(StrellInputParams, height) == 44);
static_assert(offsetof(StrellInputParams, reuseKey) == 52);
static_assert(offsetof(StrellInputParams, stride) == 60);
static_assert(offsetof(StrellInputParams, exposureTime) == 64);
static_assert(offsetof(StrellInputParams, analogGain) == 68);
static_assert(offsetof(StrellInputParams, wbGains) == 72);
static_assert(offsetof(StrellInputParams, blackLevels) == 88);
static_assert(offsetof(StrellInputParams, gainTable) == 128);
