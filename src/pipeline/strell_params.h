// The pipeline's parameter block and its conversion from the host's block and
// the tuning entry.
#pragma once

#include <cstdint>
#include <vector>

#include "motion/motion_estimator.h"
#include "pipeline/rld_record_parser.h"
#include "platform/halide_buffer.h"
#include "strell_quenx.h"

struct StrellParams {
    uint8_t dumpAll = 0;    // host debug level above 1: every dump group
    uint8_t profiling = 0;  // host debug level above 0: stage timers forced on
    uint8_t quen3Mode = 0;
    int32_t numFrames = 8;
    int32_t keyFrame = -1;  // -1: automatic
    int32_t width = 4096;
    int32_t height = 3072;
    Halide::Buffer<float> wbGains;          // 4 x 1: Gr, R, B, Gb
    Halide::Buffer<float> mNoiseSigmaTable;  // 129 x 1
    Halide::Buffer<float> gainTable;        // the noise model's gain grid
    MotionEstimationConfig motionConfig;
    uint8_t mBypassFusion = 0;
    uint8_t blendMode = 0;  // nonzero: zero local motion vectors in blending
    std::vector<float> mPxlNoiseThreshold{1.0f, 1.0f};
    std::vector<float> mLclNoiseThreshold{1.5f, 2.0f};
    std::vector<float> mTextureThreshold{0.1f, 1.8f};
    std::vector<float> mTextBlendWeights{0.1f, 0.5f, 0.0f};
    float mTextureSelTrans = 1.0f;
    int32_t mLocalSadWidth = 3;
    int32_t mSearchRadius = 2;
    int32_t mBlockWidth = 8;
    float mMvSensitivity = 0.5f;
    uint8_t mBypassToneMapping = 0;
    float mAlpha = 0.0f;
    float mBeta = 1.0f;
    float mSigma = 0.1f;
    float mGtmManualStr = 1.0f;
    int32_t mILevel = 32;
    float mAveLogLAdjust = 0.0f;
    float mThresDark0 = 0.0f;
    float mThresDark1 = 0.0f;
    int32_t mStatsLevel = 2;
    float mDRangeTarget = 120.0f;
    float mFallOffAdjust = 2.0f;
    float mClipPercent = 0.001f;
    uint8_t mBypassGtmCtrl = 0;
    uint8_t mBypassSnrNormalization = 0;
    float mInvSigmaR = 0.4f;
    float mInvSigmaS = 0.4f;
    float mRangeScale = 1.0f;
    std::vector<float> mTextBlendWSnrNorm{0.1f, 0.5f, 0.0f};
};

// Builds the pipeline block from the host's block and the parser's current entry.
StrellParams convertParams(const StrellInputParams& p, const StrellRldRecordParser& parser);

// Writes both blocks to the trace log.
void printParams(const StrellInputParams& p, const StrellRldRecordParser& parser, const StrellParams& s);

// Largest gain grid accepted from the host, per side.
constexpr uint32_t kMaxGainTableSide = 4096;

// White-balance gains the stages process: 1/8 to 16 (host values 1024 to
// 131072 in units of 1/8192). Below 1/8 a 15-bit frame keeps too few levels to
// tone-map (1/8192 gives an all-zero frame); at 16 a full-scale sample is
// 2^19, well inside the 32-bit sums of the 16-bit kernels, which saturate it.
constexpr float kMinWbGain = 0.125f;
constexpr float kMaxWbGain = 16.0f;

// Throws std::invalid_argument naming the first gain outside kMinWbGain to
// kMaxWbGain; gains are value / 8192, plus 1 in the older unit's mode.
void validateWbGains(const uint32_t (&wbGains)[4], bool quen3Mode);

// Throws std::invalid_argument for a descriptor without data or with an empty
// or oversized grid.
void validateGainTable(const GainTableDesc& d);

// The host's gain grid as gains 1 + value / 2048 (first plane only), after
// validateGainTable. A grid of one row is stored as two equal rows: the noise
// model samples a 2-D surface, and its bilinear lookup is the same on both.
Halide::Buffer<float> makeGainTableBuffer(const GainTableDesc& d);
