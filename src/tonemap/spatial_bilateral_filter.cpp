#include "tonemap/spatial_bilateral_filter.h"

#include "fusion/stage_args.h"
#include "platform/logger.h"
#include "platform/scoped_timer.h"

using stage::bufferArg;

SpatialBilateralFilter::SpatialBilateralFilter() {
    gainPattern = stage::makeBuffer<float>("gainPattern", 8, 8, true);
    setGains(gainPattern);  // the default gains of 1 until an initialisation sets them
    kernel = GkInstance::get(0)->createKernel("bilateral_filter");
}

SpatialBilateralFilter::~SpatialBilateralFilter() {
    GkInstance* gk = GkInstance::get(0);
    if (kernel) gk->destroyKernel(kernel);
    if (threadSpace) gk->destroyThreadSpace(threadSpace);
}

int SpatialBilateralFilter::setGains(Halide::Buffer<float>& pattern) {
    auto* base = static_cast<uint8_t*>(stage::hostPtrOf(pattern, "gainPattern"));
    for (int y = 0; y < 8; ++y) {
        auto* row = reinterpret_cast<float*>(base + y * pattern.pitch);
        for (int x = 0; x < 8; ++x) row[x * pattern.step] = channelGains[(y % 2) * 2 + (x % 2)];
    }
    return 0;
}

int SpatialBilateralFilter::realize(const Halide::Buffer<short>& input, const Halide::Buffer<float>& blendMap,
                                    const Halide::Buffer<float>& invNoiseSigmaMap, const Halide::Buffer<float>& gainMap,
                                    const Halide::Buffer<float>& contentMap, Halide::Buffer<short>& output) {
    ScopedTimer timer("SpatialBilateralFilterRealize", false);
    const uint16_t w = uint16_t(input.width), h = uint16_t(input.height);
    // The kernel's floor of the blend map (a sample counts as merged from at
    // least 1 % of a burst, so a zero or broken map cannot push the filter
    // past its limit) and its ceiling of the inverse range sigma (a sample
    // without noise or gain is left as it is, never divided by zero).
    static const float kLow = 0.01f, kHigh = 100000.0f;
    const BilateralFilterParams& p = params;
    const std::vector<GkKernelArg> args{
        bufferArg(input, "tone-mapped frame"), bufferArg(blendMap, "blendMap"),
        bufferArg(invNoiseSigmaMap, "invNoiseSigmaMap"), bufferArg(gainMap, "toneMapGain"),
        bufferArg(contentMap, "contentMap"), bufferArg(gainPattern, "gainPattern"), bufferArg(output, "output"),
        gkArg(p.invSigmaS), gkArg(p.invSigmaR), gkArg(p.rangeScale), gkArg(p.strengthLimit),
        gkArg(p.textureThreshold0), gkArg(p.textureThreshold1), gkArg(p.textBlendWeight0),
        gkArg(p.textBlendWeight1), gkArg(p.textBlendWeight2), gkArg(p.textureSelTrans),
        gkArg(kLow), gkArg(kHigh), gkArg(w), gkArg(h)};
    GkInstance* gk = GkInstance::get(0);
    // Follows a change of frame size; kept while the size stays.
    if (!threadSpace || w != spaceWidth || h != spaceHeight) {
        if (threadSpace) gk->destroyThreadSpace(threadSpace);
        threadSpace = nullptr;
        gk->createThreadSpace(uint32_t((w + 7) >> 3), uint32_t((h + 7) >> 3), threadSpace);
        spaceWidth = w;
        spaceHeight = h;
    }
    gk->runKernel(kernel, args, threadSpace, true);
    timer.report();
    return 0;
}
