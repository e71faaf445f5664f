// Bayer blending: fuses the non-key frames of a burst into the key frame.
//
// Per frame: local motion vectors by projection matching, motion compensation,
// a ghost map from the difference to the key frame, and a weighted sum; then
// the sum is normalised into the blended frame and blend map, and texture is
// restored from the key frame by a content map.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gk_instance.h"
#include "platform/halide_buffer.h"

// How the motion vectors of each frame are found.
enum MvMode : int32_t {
    MV_MODE_PROJECTION = 0,              // projection matching
    MV_MODE_ZERO = 1,                    // no local motion
    MV_MODE_PROJECTION_BRUTE_FORCE = 2,  // projection matching, exhaustive search
};

class BayerBlending {
public:
    BayerBlending();
    ~BayerBlending();
    BayerBlending(const BayerBlending&) = delete;
    BayerBlending& operator=(const BayerBlending&) = delete;

    // Stores the size and gives the 17 working buffers fresh device storage.
    void allocate(int32_t width, int32_t height);
    // The parameter print, at trace level only.
    void printParameters();
    // The parameter print as text.
    std::string parameterText() const;

    // Fuses frames (the non-key frames, in order, with their 3 x 3 matrices)
    // into output, blendMap and contentMap.
    void realize(const Halide::Buffer<short>& key, const std::vector<Halide::Buffer<short>>& frames,
                 const std::vector<Halide::Buffer<float>>& matrices, const Halide::Buffer<float>& invNoiseSigmaMap,
                 Halide::Buffer<short>& output, Halide::Buffer<float>& blendMap, Halide::Buffer<float>& contentMap,
                 int32_t mvMode);

    // With fusion bypassed: the blend map as one merged frame (1) and the
    // content map as no texture (0), so that noise normalisation reads
    // defined values. Two launches on the in-order queue, the last not
    // waited for (as the blend in a run).
    void fillBypassMaps(const Halide::Buffer<short>& key, Halide::Buffer<float>& blendMap,
                        Halide::Buffer<float>& contentMap);

    // Launchers, one per kernel family.
    void runMvProjection(const Halide::Buffer<short>& key, const Halide::Buffer<short>& frame,
                         const Halide::Buffer<float>& matrix, uint16_t searchRadius, float sensitivity,
                         Halide::Buffer<short>& mvOut, uint8_t bruteForce);
    void runOffsetClamp(const Halide::Buffer<short>& frame, const Halide::Buffer<short>& mvIn,
                        Halide::Buffer<short>& currPixelOut);
    void runDiffSqrClamp(const Halide::Buffer<short>& key, const Halide::Buffer<float>& invNoiseSigmaMap,
                         const Halide::Buffer<short>& currPixelIn, Halide::Buffer<float>& ewDiffSqrBoundedOut);
    void runInitGhostMap(const Halide::Buffer<float>& ewDiffSqrBoundedIn, Halide::Buffer<unsigned short>& ghostOut);
    void runMaxFilter(const Halide::Buffer<unsigned short>& in, Halide::Buffer<unsigned short>& out);
    void runMinFilter(const Halide::Buffer<unsigned short>& in, Halide::Buffer<unsigned short>& out);
    void runWeightedOutput(const Halide::Buffer<short>& currPixelIn, const Halide::Buffer<unsigned short>& minMapIn,
                           uint16_t frameIndex, Halide::Buffer<float>& weightedOut, Halide::Buffer<float>& blendSumOut);
    void runBlendOutput(const Halide::Buffer<float>& weightedIn, const Halide::Buffer<float>& blendSumIn,
                        const Halide::Buffer<short>& key, int16_t frameCount, Halide::Buffer<short>& out,
                        Halide::Buffer<float>& blendMapOut);
    void runBayerToLuminance(const Halide::Buffer<short>& key, const Halide::Buffer<float>& invNoiseSigmaMap,
                             Halide::Buffer<float>& luminanceOut, Halide::Buffer<float>& noiseGrayOut);
    void runCalcContent(const Halide::Buffer<float>& luminance, const Halide::Buffer<float>& noiseGray,
                        Halide::Buffer<float>& contentMapOut);
    void runRestoreOutput(const Halide::Buffer<short>& blended, const Halide::Buffer<short>& key,
                          const Halide::Buffer<float>& contentMapIn, Halide::Buffer<short>& out);

    // Parameters (set by every pipeline initialisation).
    int32_t mKeyFrame = 0;
    int32_t mWidth = 4032;
    int32_t mHeight = 3024;
    int32_t mNumFrames = 7;
    float mPxlNoiseThreshold0 = 6.0f;
    float mPxlNoiseThreshold1 = 8.0f;
    float mLclNoiseThreshold0 = 2.4f;
    float mLclNoiseThreshold1 = 4.8f;
    float mTextureThreshold0 = 0.1f;
    float mTextureThreshold1 = 1.8f;
    float mTextBlendWeight0 = 0.1f;
    float mTextBlendWeight1 = 0.5f;
    float mTextBlendWeight2 = 0.0f;
    float mTextureSelTrans = 1.0f;
    uint16_t mLocalSadWidth = 5;
    int32_t mBlockWidth = 8;
    int32_t mMinWidth = 3;
    int32_t mMaxWidth = 3;
    int32_t mBoxWidth = 3;
    uint16_t mSearchRadius = 4;
    float mMvSensitivity = 0.5f;
    bool mUseBruteForce = false;

    // Allocated size; 4096 x 3072 until allocate.
    int32_t allocWidth = 4096;
    int32_t allocHeight = 3072;

    // Working buffers, all device only; W x H is the allocated size.
    Halide::Buffer<short> mv{"mv"};                            // motion vectors, W x H/2
    Halide::Buffer<short> currPixel{"currPixel"};              // motion-compensated frame
    Halide::Buffer<float> ewDiffSqrBounded{"ewDiffSqrBounded"};  // bounded squared difference to the key
    Halide::Buffer<unsigned short> initGhostMap{"initGhostMap"};  // initial ghost map
    Halide::Buffer<unsigned short> maxMap{"maxMap"};           // ghost map after max_filter
    Halide::Buffer<unsigned short> minMap{"minMap"};           // ghost map after min_filter
    Halide::Buffer<float> CurrBlendMap{"CurrBlendMap"};        // accumulated weights
    Halide::Buffer<float> weightedOutput{"weightedOutput"};    // accumulated weighted samples
    Halide::Buffer<short> blendOutput{"blendOutput"};          // blended frame before restoration
    Halide::Buffer<float> refLuminance{"refLuminance"};        // key frame luminance
    Halide::Buffer<float> noiseMapGray{"noiseMapGray"};        // key frame noise in the luminance domain
    Halide::Buffer<float> refBq{"refBq"};                      // key frame, one value per 2 x 2 quad
    Halide::Buffer<float> refBqVS{"refBqVS"};                  // projection sums of refBq
    Halide::Buffer<float> refBqHS{"refBqHS"};                  // transposed projection sums of refBq
    Halide::Buffer<float> inseqBq{"inseqBq"};                  // the same three for the current frame
    Halide::Buffer<float> inseqBqVS{"inseqBqVS"};
    Halide::Buffer<float> inseqBqHS{"inseqBqHS"};

    // The key frame whose quads and projections refBq* hold; null after allocate
    // and at the start of every realize (a reused key buffer holds a new burst).
    SurfaceIndex* keyProjectionSource = nullptr;

    // Kernels in creation order.
    enum Kernel {
        kMvProjection, kVertHorzSum, kBayerQ, kOffsetClamp, kDiffSqrClamp, kLocalSadSum, kLocalSadSum3,
        kInitGhostMap, kInitGhostMap3, kMaxFilter, kMinFilter, kBoxFilter, kWeightedOutput, kBlendOutput,
        kBayerToLuminance, kLocalVariance, kLocalVariance3, kCalcContent, kCalcContent3, kSoftSelection,
        kRestoreOutput, kKernelCount
    };
    static const char* const kKernelNames[kKernelCount];
    GkKernel* kernels[kKernelCount] = {};

    // Thread spaces, one per kernel family, made on first launch and kept.
    enum Space {
        sMvProjection, sBayerQ, sVertHorzSum, sOffsetClamp, sDiffSqrClamp, sLocalSadSum, sInitGhostMap,
        sMaxFilter, sMinFilter, sBoxFilter, sWeightedOutput, sBlendOutput, sBayerToLuminance, sLocalVariance,
        sContent, sSoftSelection, sRestoreOutput, kSpaceCount
    };
    GkThreadSpace* threadSpaces[kSpaceCount] = {};

private:
    GkThreadSpace* threadSpace(Space slot, uint32_t across, uint32_t down);
    void launch(Kernel kernel, Space slot, uint32_t across, uint32_t down, const std::vector<GkKernelArg>& args,
                bool wait);
};
