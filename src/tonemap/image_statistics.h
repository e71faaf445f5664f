// Image statistics: the fused Bayer frame reduced to a small white-balanced
// 16-bit luminance image, one value per 2^(level + 2) square block.
#pragma once

#include <cstdint>

#include "platform/gk_instance.h"
#include "platform/halide_buffer.h"

// Size of the statistics image along an axis of x samples; level >= 1.
int32_t levelScaledSize(int32_t level, int32_t x);

class ImageStatisticsStage {
public:
    ImageStatisticsStage();
    ~ImageStatisticsStage();
    ImageStatisticsStage(const ImageStatisticsStage&) = delete;
    ImageStatisticsStage& operator=(const ImageStatisticsStage&) = delete;

    // Takes the four white-balance gains (Gr, R, B, Gb) as channel gains and
    // into the kernel's gain buffer.
    void setGains(const float gains[4]);

    // input: the fused frame; output: the statistics image (host-visible).
    void realize(const Halide::Buffer<short>& input, Halide::Buffer<short>& output);

    int32_t level = 2;                                  // downscale by 2^(level + 2)
    float channelGains[4] = {1.0f, 1.0f, 1.0f, 1.0f};   // Gr, R, B, Gb
    Halide::Buffer<float> gainBuffer{"statsGains"};    // the same gains, 4 x 1, host-visible
    GkKernel* computeKernel = nullptr;                  // created and released, never run
    GkThreadSpace* computeThreadSpace = nullptr;        // never created
    GkKernel* statKernel = nullptr;                     // compute_stat_y
    GkThreadSpace* statThreadSpace = nullptr;
};
