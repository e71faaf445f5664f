// Global tone-map statistics: from the statistics image, a 4096-bin luminance
// histogram and per-tile log sums on the device, then on the host the average
// log luminance, the clip luminances, the dynamic range and the scale and
// sigma derived from it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/gk_instance.h"
#include "platform/halide_buffer.h"

struct GlobalToneMapParams {
    float mDRangeTarget = 120.0f;
    float mFallOffAdjust = 2.0f;
    float mClipPercent = 0.001f;  // a fraction, not a percentage
    int32_t mNumFrames = 8;       // all frames of the burst
    uint8_t mBypassGtmCtrl = 0;
};

struct GlobalToneMapStats {
    float avgLogLum0 = 0.0f;
    float avgLogLum1 = 0.0f;
    float dynamicRange = 0.0f;
    float sigma = 1.0f;
    float scale = 1.0f;
    float yMin = 0.0f;
    float yMax = 1.0f;
};

class GlobalToneMap {
public:
    GlobalToneMap();
    ~GlobalToneMap();
    GlobalToneMap(const GlobalToneMap&) = delete;
    GlobalToneMap& operator=(const GlobalToneMap&) = delete;

    void setParams(const GlobalToneMapParams& p) { params = p; }
    // Sets the stage up for a w x h statistics image.
    void setup(uint32_t w, uint32_t h);
    // Fills stats from statsImage (host-visible, w x h).
    void compute(const Halide::Buffer<short>& statsImage, GlobalToneMapStats& stats);
    // The statistics print, at trace level only.
    void print(const GlobalToneMapStats& stats);

    GlobalToneMapParams params;
    Halide::Buffer<short> paddedStats{"paddedStats"};              // Wp x Hp, host-visible
    Halide::Buffer<unsigned int> lumaHistogram{"lumaHistogram"};   // 4096 x 1, host-visible
    Halide::Buffer<float> tileLogSums{"tileLogSums"};              // T x 1, host-visible
    std::unique_ptr<float[]> cumulativeHistogram;                  // 4096 floats
    unsigned int* histogramHost = nullptr;
    float* tileSumsHost = nullptr;
    GkKernel* histogramKernel = nullptr;
    GkThreadGroupSpace* groupSpace = nullptr;
    std::vector<GkKernelArg> histogramArgs;
    int32_t statsWidth = 0, statsHeight = 0;      // w, h
    int32_t paddedWidth = 0, paddedHeight = 0;    // Wp, Hp
    int32_t statsArea = 0, paddedArea = 0;        // w x h, Wp x Hp
    int32_t tileCount = 0;                        // T

    static constexpr int kBins = 4096;

private:
    void computeStatistics(const Halide::Buffer<short>& statsImage, float& avgLogLum0, float& avgLogLum1,
                           float& dynamicRange, float& sigma, float& scale, float& yMin, float& yMax);
};
