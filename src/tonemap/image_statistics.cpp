/*
 * Runs a device kernel that turns a frame into a smaller statistics image, using four channel
 * gains kept in a host-visible buffer. Kernels and buffer last as long as the stage, while the
 * thread space follows each frame's size.
 */
#include "tonemap/image_statistics.h"

#include "fusion/stage_args.h"

using stage::bufferArg;

// Adds a whole divisor, 2^(level + 2), before shifting, so even exact multiples gain one: at level
// 1, 96 and 100 both give 13. A level below 1 would make the inner shift count negative.
int32_t levelScaledSize(int32_t level, int32_t x) { return (x + (8 << (level - 1))) >> (level + 2); }

ImageStatisticsStage::ImageStatisticsStage() {
    // Must precede setGains, which writes through this buffer's host pointer.
    gainBuffer = stage::makeBuffer<float>("statsGains", 4, 1, true);
    setGains(channelGains);
    GkInstance* gk = GkInstance::get(0);
    computeKernel = gk->createKernel("compute");
    statKernel = gk->createKernel("compute_stat_y");
}

ImageStatisticsStage::~ImageStatisticsStage() {
    GkInstance* gk = GkInstance::get(0);
    for (GkKernel** kernel : {&computeKernel, &statKernel})
        if (*kernel) gk->destroyKernel(*kernel);
    for (GkThreadSpace** space : {&computeThreadSpace, &statThreadSpace})
        if (*space) gk->destroyThreadSpace(*space);
}

void ImageStatisticsStage::setGains(const float gains[4]) {
    float* host = static_cast<float*>(gainBuffer.memory->hostPtr);
    for (int c = 0; c < 4; ++c) {
        channelGains[c] = gains[c];
        host[c] = gains[c];
    }
}

void ImageStatisticsStage::realize(const Halide::Buffer<short>& input, Halide::Buffer<short>& output) {
    const uint16_t w = uint16_t(input.width), h = uint16_t(input.height), l = uint16_t(level);
    const int32_t o = 8 << (l - 1);
    GkInstance* gk = GkInstance::get(0);
    // Made again on every call, so that it follows the input's size.
    if (statThreadSpace) gk->destroyThreadSpace(statThreadSpace);
    statThreadSpace = nullptr;
    // One thread per row and per four columns of the scaled size, rounded up: 13 columns take 4
    // threads.
    gk->createThreadSpace(uint32_t((((o + w) >> (l + 2)) + 3) / 4), uint32_t((o + h) >> (l + 2)), statThreadSpace);
    gk->runKernel(statKernel,
                  {bufferArg(input, "fused frame"), bufferArg(gainBuffer, "statsGains"),
                   bufferArg(output, "statsImage"), gkArg(w), gkArg(h), gkArg(l)},
                  statThreadSpace, true);
}
