// Noise normalisation: a spatial bilateral filter of the tone-mapped Bayer
// frame, steered by the blend, content, inverse noise-sigma and tone-map gain
// maps, with the channel gains laid out by Bayer phase.
#pragma once

#include <cstdint>

#include "platform/gk_instance.h"
#include "platform/halide_buffer.h"

// The ten settings of the filter, in the kernel's argument order.
struct BilateralFilterParams {
    float invSigmaS = 1.0f;          // inverse spatial sigma, 1 / samples
    float invSigmaR = 1.0f;          // inverse range sigma, in units of the noise at the sample
    float rangeScale = 1.0f;         // scales the noise the range kernel expects (1: as the noise model says)
    float strengthLimit = 0.8f;      // the largest share of the filtered value in the output
    float textureThreshold0 = 0.1f;  // content below which a sample counts as flat
    float textureThreshold1 = 1.8f;  // content above which it counts as fully textured
    float textBlendWeight0 = 0.1f;   // share kept of the sample's own value at threshold 0
    float textBlendWeight1 = 0.5f;   // ... at threshold 1 and above
    float textBlendWeight2 = 0.0f;   // ... on a flat area (content 0)
    float textureSelTrans = 1.0f;    // exponent of the transition between the thresholds
};

class SpatialBilateralFilter {
public:
    SpatialBilateralFilter();
    ~SpatialBilateralFilter();
    SpatialBilateralFilter(const SpatialBilateralFilter&) = delete;
    SpatialBilateralFilter& operator=(const SpatialBilateralFilter&) = delete;

    // Fills an 8 x 8 host-visible pattern with the channel gain of each Bayer
    // phase (GRBG: Gr at even rows and columns). Always 0.
    int setGains(Halide::Buffer<float>& pattern);

    // Filters input into output; complete on return. Always 0.
    int realize(const Halide::Buffer<short>& input, const Halide::Buffer<float>& blendMap,
                const Halide::Buffer<float>& invNoiseSigmaMap, const Halide::Buffer<float>& gainMap,
                const Halide::Buffer<float>& contentMap, Halide::Buffer<short>& output);

    Halide::Buffer<float> gainPattern{"gainPattern"};   // 8 x 8, host-visible
    float channelGains[4] = {1.0f, 1.0f, 1.0f, 1.0f};     // Gr, R, B, Gb
    BilateralFilterParams params;
    GkKernel* kernel = nullptr;
    GkThreadSpace* threadSpace = nullptr;
    uint16_t spaceWidth = 0, spaceHeight = 0;  // the size threadSpace was made for
};
