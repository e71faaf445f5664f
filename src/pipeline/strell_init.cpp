// strell::Strell: construction and set-up of every stage.
#include <stdexcept>
#include <string>

#include "pipeline/buffers.h"
#include "pipeline/strell.h"
#include "pipeline/trace.h"
#include "platform/platform_services.h"
#include "platform/scoped_timer.h"

namespace strell {

void validateFrameSetup(int32_t numFrames, int32_t keyFrame, int32_t width, int32_t height) {
    if (numFrames < 2 || numFrames > 8)
        throw std::invalid_argument("Unsupported number of input frames (" + std::to_string(numFrames) +
                                    "), expected 2-8");
    if (keyFrame < -1 || keyFrame > numFrames - 1)
        throw std::invalid_argument("Keyframe index " + std::to_string(keyFrame) + "not in valid range");
    if (width < 1 || height < 1) throw std::invalid_argument("Frame dimensions are not positive");
}

Strell::Strell() = default;

bool Strell::dumpConfigured() const { return params.dumpAll != 0 || anyDumpBit(); }

// LLF_CPP is read at every run, and the host reference then reads the fused
// frame and writes the tone-mapped frame and its gain on the CPU.
bool Strell::toneMapReferenceOn() const {
    return !params.mBypassToneMapping && platform::getEnv("LLF_CPP").has_value();
}

namespace {

// Replaces b by a new buffer when asked to, or when it must be host-visible
// and is not (a dump or a bypass copy configured after it was created).
template <typename T>
void ensureBuffer(Halide::Buffer<T>& b, int32_t w, int32_t h, bool create, bool hostVisible) {
    if (create || (hostVisible && !hasHostMemory(b))) b = newBuffer<T>(w, h, hostVisible);
}

// A new w x h buffer in b, unless b already is one with the same memory kind.
// For the tone-mapping buffers, which every run writes in full before reading
// them (the tone map, or the bypass's copy and its gain of 1 in host memory),
// a kept buffer is as good as a new one, and a reused wrapper then maps and
// faults in no frame-sized memory at set-up.
template <typename T>
void renewBuffer(Halide::Buffer<T>& b, int32_t w, int32_t h, bool hostVisible) {
    const bool same = b.memory && b.width == w && b.height == h && hasHostMemory(b) == hostVisible;
    if (!same) b = newBuffer<T>(w, h, hostVisible);
}

}  // namespace

void Strell::init(const StrellParams& p, bool allocate) {
    traceEnter("strell::Strell::init");
    params = p;
    ScopedTimer timer("init", params.profiling != 0);
    validateFrameSetup(params.numFrames, params.keyFrame, params.width, params.height);

    initNoiseModelStage(allocate);
    initBlendingStage(allocate);

    const float* wb = hostRow(params.wbGains, 0);
    statistics.setGains(wb);
    if (allocate) {
        statistics.level = params.mStatsLevel;
        statsImage = newBuffer<short>(levelScaledSize(statistics.level, params.width),
                                      levelScaledSize(statistics.level, params.height), true);
    }

    GlobalToneMapParams gtm;
    gtm.mDRangeTarget = params.mDRangeTarget;
    gtm.mFallOffAdjust = params.mFallOffAdjust;
    gtm.mClipPercent = params.mClipPercent;
    gtm.mNumFrames = params.numFrames;
    gtm.mBypassGtmCtrl = params.mBypassGtmCtrl;
    globalToneMap.setParams(gtm);
    if (allocate) globalToneMap.setup(uint32_t(statsImage.width), uint32_t(statsImage.height));

    initToneMappingStage(allocate);

    for (int c = 0; c < 4; ++c) noiseNormaliser.channelGains[c] = params.quen3Mode ? 1.0f : wb[c];
    BilateralFilterParams& bf = noiseNormaliser.params;
    bf = BilateralFilterParams{params.mInvSigmaS,           params.mInvSigmaR,           params.mRangeScale,
                               0.8f,                        params.mTextureThreshold[0], params.mTextureThreshold[1],
                               params.mTextBlendWSnrNorm[0], params.mTextBlendWSnrNorm[1], params.mTextBlendWSnrNorm[2],
                               params.mTextureSelTrans};
    noiseNormaliser.setGains(noiseNormaliser.gainPattern);

    MotionEstimationConfig& m = params.motionConfig;
    m.dumpAll = params.dumpAll;
    m.profiling = params.profiling;
    m.mNumFrames = uint8_t(params.numFrames);
    m.mKeyFrame = int8_t(params.keyFrame);
    m.mWidth = uint32_t(params.width);
    m.mHeight = uint32_t(params.height);
    motion.configure(m, allocate);

    if (allocate) {
        unpacker.initUnpack(uint32_t(params.width), uint32_t(params.height));
        repacker.initRepack(uint32_t(params.width), uint32_t(params.height));
    }
    traceExit("strell::Strell::init");
    timer.report();
}

void Strell::initNoiseModelStage(bool allocate) {
    noiseModel.setTables(NoiseModelTables{params.mNoiseSigmaTable, params.gainTable});
    if (allocate) noiseModel.allocate(params.width, params.height);
    ensureBuffer(invNoiseSigmaMap, params.width, params.height, allocate, dumpConfigured());
}

void Strell::initBlendingStage(bool allocate) {
    BayerBlending& b = blending;
    b.mKeyFrame = params.keyFrame;
    b.mWidth = params.width;
    b.mHeight = params.height;
    b.mNumFrames = params.numFrames - 1;
    b.mPxlNoiseThreshold0 = params.mPxlNoiseThreshold[0];
    b.mPxlNoiseThreshold1 = params.mPxlNoiseThreshold[1];
    b.mLclNoiseThreshold0 = params.mLclNoiseThreshold[0];
    b.mLclNoiseThreshold1 = params.mLclNoiseThreshold[1];
    b.mTextureThreshold0 = params.mTextureThreshold[0];
    b.mTextureThreshold1 = params.mTextureThreshold[1];
    b.mTextBlendWeight0 = params.mTextBlendWeights[0];
    b.mTextBlendWeight1 = params.mTextBlendWeights[1];
    b.mTextBlendWeight2 = params.mTextBlendWeights[2];
    b.mTextureSelTrans = params.mTextureSelTrans;
    b.mLocalSadWidth = uint16_t(params.mLocalSadWidth);
    b.mBlockWidth = params.mBlockWidth;
    b.mMinWidth = 3;
    b.mMaxWidth = 3;
    b.mBoxWidth = 3;
    b.mSearchRadius = uint16_t(params.mSearchRadius);
    b.mMvSensitivity = params.mMvSensitivity;
    b.mUseBruteForce = 0;
    if (traceOn()) b.printParameters();

    const bool dump = dumpConfigured();
    if (allocate) {
        b.allocate(params.width, params.height);
        frameTransforms.clear();
        for (int i = 0; i < params.numFrames; ++i) frameTransforms.push_back(newBuffer<float>(3, 3, true));
    }
    // The fusion bypass writes the fused frame and the blend map on the CPU, and
    // the tone-mapping bypass reads the fused frame there: those need host memory.
    ensureBuffer(fusedFrame, params.width, params.height, allocate,
                 dump || params.mBypassFusion || params.mBypassToneMapping || toneMapReferenceOn());
    ensureBuffer(blendMap, params.width, params.height, allocate, dump || params.mBypassFusion);
    ensureBuffer(contentMap, params.width, params.height, allocate, dump);
}

void Strell::initToneMappingStage(bool allocate) {
    LlfParams llf;
    llf.mLevels = 5;
    llf.mWidth = params.width;
    llf.mHeight = params.height;
    llf.mAlpha = params.mAlpha;
    llf.mBeta = params.mBeta;
    llf.mSigma = params.mSigma;
    llf.mILevel = params.mILevel;
    const float* wb = hostRow(params.wbGains, 0);
    llf.mWbGainGr = wb[0];
    llf.mWbGainR = wb[1];
    llf.mWbGainB = wb[2];
    llf.mWbGainGb = wb[3];
    llf.avgLogLum0 = 0.0f;
    llf.avgLogLum1 = 0.0f;
    llf.gtmSigma = 1.0f;
    llf.gtmScale = 1.0f;
    llf.mAveLogLAdjust = params.mAveLogLAdjust;
    llf.mThresDark0 = params.mThresDark0;
    llf.mThresDark1 = params.mThresDark1;
    llf.mGtmManualStr = params.mGtmManualStr;
    localLaplacianFilter.configure(llf, allocate);

    // New at every set-up; host memory with allocation, while a dump is
    // configured, when a bypass copies into or out of them on the CPU, or
    // when the CPU reference of the tone map runs.
    const bool host = allocate || dumpConfigured() || params.mBypassToneMapping || params.mBypassSnrNormalization ||
                      toneMapReferenceOn();
    renewBuffer(tonemappedFrame, params.width, params.height, host);
    renewBuffer(toneMapGain, params.width, params.height, host);
    if (traceOn()) localLaplacianFilter.printParams();
}

void Strell::ensureReferenceBuffers() {
    if (!toneMapReferenceOn()) return;
    ensureBuffer(fusedFrame, params.width, params.height, false, true);
    ensureBuffer(tonemappedFrame, params.width, params.height, false, true);
    ensureBuffer(toneMapGain, params.width, params.height, false, true);
}

}  // namespace strell
