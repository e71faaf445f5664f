#include "tonemap/global_tone_map.h"

#include "gk/gk_portable_math.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "fusion/stage_args.h"
#include "platform/logger.h"

namespace {
// ln 2 in single precision, for the frame-count floor of the low clip.
const float kLn2 = gk_logf(2.0f);
// ln of the offset the kernel adds to every luminance (the float nearest
// 1.19209e-7, not the float epsilon): what a zero pad sample contributes.
const float kLnLumaOffset = gk_logf(1.19209e-7f);
// Smallest dynamic range: from the highest low-clip floor (bin 32) to the next bin.
constexpr float kMinDynamicRange = 33.0f / 32.0f;
}  // namespace

GlobalToneMap::GlobalToneMap() { histogramKernel = GkInstance::get(0)->createKernel("histogram_atomic_32x192"); }

GlobalToneMap::~GlobalToneMap() {
    GkInstance* gk = GkInstance::get(0);
    cumulativeHistogram.reset();
    if (groupSpace) gk->destroyThreadGroupSpace(groupSpace);
    if (histogramKernel) gk->destroyKernel(histogramKernel);
    histogramArgs.clear();
}

void GlobalToneMap::setup(uint32_t w, uint32_t h) {
    statsWidth = int32_t(w);
    statsHeight = int32_t(h);
    paddedWidth = (statsWidth + 31) / 32 * 32;
    paddedHeight = (statsHeight + 191) / 192 * 192;
    statsArea = statsWidth * statsHeight;
    paddedArea = paddedWidth * paddedHeight;
    const int32_t gx = paddedWidth / 32, gy = paddedHeight / 192;
    tileCount = gx * gy;

    GkInstance* gk = GkInstance::get(0);
    if (groupSpace) gk->destroyThreadGroupSpace(groupSpace);
    groupSpace = nullptr;
    gk->createThreadGroupSpace(1, 1, uint32_t(gx), uint32_t(gy), groupSpace);

    cumulativeHistogram = std::make_unique<float[]>(kBins);
    paddedStats = stage::makeBuffer<short>("paddedStats", paddedWidth, paddedHeight, true);
    lumaHistogram = stage::makeBuffer<unsigned int>("lumaHistogram", kBins, 1, true);
    tileLogSums = stage::makeBuffer<float>("tileLogSums", tileCount, 1, true);
    histogramHost = static_cast<unsigned int*>(lumaHistogram.memory->hostPtr);
    tileSumsHost = static_cast<float*>(tileLogSums.memory->hostPtr);
    std::memset(paddedStats.memory->hostPtr, 0, paddedStats.byteSize);
    std::memset(lumaHistogram.memory->hostPtr, 0, lumaHistogram.byteSize);

    histogramArgs = {stage::bufferArg(paddedStats, "paddedStats"), stage::bufferArg(lumaHistogram, "lumaHistogram"),
                     stage::bufferArg(tileLogSums, "tileLogSums")};
}

void GlobalToneMap::compute(const Halide::Buffer<short>& statsImage, GlobalToneMapStats& stats) {
    if (params.mBypassGtmCtrl) {
        stats.avgLogLum0 = 0.0f;
        stats.avgLogLum1 = 0.0f;
        stats.sigma = 1.0f;
        stats.scale = 1.0f;
        return;
    }
    computeStatistics(statsImage, stats.avgLogLum0, stats.avgLogLum1, stats.dynamicRange, stats.sigma, stats.scale,
                      stats.yMin, stats.yMax);
}

void GlobalToneMap::computeStatistics(const Halide::Buffer<short>& statsImage, float& avgLogLum0, float& avgLogLum1,
                                      float& dynamicRange, float& sigma, float& scale, float& yMin, float& yMax) {
    if (!statsImage.memory || !statsImage.memory->hostPtr)
        throw std::invalid_argument("Statistics image has no host memory");
    if (!groupSpace) throw std::invalid_argument("Global tone map is not set up");

    // 1. The statistics image into the top-left corner of the zero-padded copy.
    const int32_t rows = std::min(statsImage.allocHeight, paddedHeight);
    const int32_t cols = std::min(statsImage.allocWidth, paddedWidth);
    const size_t rowBytes = std::min<size_t>(size_t(2) * size_t(cols), paddedStats.byteSize);
    const auto* src = static_cast<const uint8_t*>(statsImage.memory->hostPtr);
    auto* dst = static_cast<uint8_t*>(paddedStats.memory->hostPtr);
    for (int32_t r = 0; r < rows; ++r)
        std::memcpy(dst + size_t(r) * size_t(paddedStats.pitch), src + size_t(r) * size_t(statsImage.pitch), rowBytes);

    // 2. Histogram and tile log sums on the device. Both are cleared before
    // every launch, so that each launch's results are its own whether the
    // kernel assigns or adds atomically (bin 1 is also decremented in place
    // below, which a kernel that only adds would carry into the next run).
    std::memset(lumaHistogram.memory->hostPtr, 0, lumaHistogram.byteSize);
    std::memset(tileLogSums.memory->hostPtr, 0, tileLogSums.byteSize);
    GkInstance::get(0)->runKernelGroup(histogramKernel, histogramArgs, groupSpace);

    // 3.-5. Mean log luminance over the real samples: the pad samples are zeros,
    // counted in bin 1 and each adding ln(offset) to its tile's sum.
    float logSum = 0.0f;
    for (int32_t t = 0; t < tileCount; ++t) logSum += tileSumsHost[t];
    // The kernel counts every zero pad sample in bin 1, so the bin holds at
    // least pad counts; the limit only keeps a faulty count from wrapping.
    const int32_t pad = paddedArea - statsArea;
    histogramHost[1] -= std::min(histogramHost[1], uint32_t(pad));
    avgLogLum0 = (logSum - kLnLumaOffset * float(pad)) / float(statsArea);

    // 6. Normalised cumulative histogram.
    float* cdf = cumulativeHistogram.get();
    const float n = float(statsArea);
    cdf[0] = float(histogramHost[0]) / n;
    for (int i = 1; i < kBins; ++i) cdf[i] = cdf[i - 1] + float(histogramHost[i]) / n;

    // 7.-8. Clip bins at both ends.
    const float clip = params.mClipPercent;
    int low = 0;
    if (clip > cdf[0]) {
        int i = 1;
        while (i < kBins - 1 && cdf[i] < clip) ++i;
        low = i - 1;
    }
    const float top = 1.0f - clip;
    int high = kBins - 1;
    if (cdf[kBins - 1] > top) {
        int i = kBins - 2;
        while (i > 0 && cdf[i] > top) --i;
        high = i;
    }

    // 9. The low clip never falls below a floor that halves per doubling of frames.
    const int k = int(gk_logf(float(params.mNumFrames)) / kLn2);
    const int floorBin = 1 << (5 - k);

    // 10.-14.
    const float inv4095 = 1.0f / 4095.0f;
    yMin = float(std::max(low, floorBin)) * inv4095;
    yMax = float(high + 1) * inv4095;
    avgLogLum1 = 0.5f * gk_logf(yMax * yMin);
    // A flat or dark frame can put the high clip at or below the low one; the
    // range is kept above 1 so that its log, which divides below, is positive.
    dynamicRange = std::clamp(yMax / yMin, kMinDynamicRange, 1024.0f);
    // A target range of 1 or less (its log 0, negative, -inf or NaN) asks for
    // no global compression at all: scale 0.
    const float r = gk_logf(params.mDRangeTarget) / gk_logf(dynamicRange);
    scale = r > 0.0f ? (r > 1.0f ? 1.0f : r) : 0.0f;
    // sigma is the width of the tone curve's ramps. A fall-off adjustment of 0
    // or less (or one so small that the width is not finite) makes them
    // zero-wide, steps, which the tone weight handles.
    sigma = gk_logf(dynamicRange) / params.mFallOffAdjust;
    if (!(params.mFallOffAdjust > 0.0f) || !std::isfinite(sigma)) sigma = 0.0f;
}

void GlobalToneMap::print(const GlobalToneMapStats& stats) {
    if (!(Logger::instance().getLevel() & LOG_TRACE)) return;
    std::ostringstream s;
    s << "------Tonemap Parameters------\n"
      << "average log luminance0: " << stats.avgLogLum0 << "\n"
      << "average log luminance1: " << stats.avgLogLum1 << "\n"
      << "dynamic range         : " << stats.dynamicRange << "\n"
      << "scale factor          : " << stats.scale << "\n"
      << "sigma                 : " << stats.sigma << "\n"
      << "YMin                 : " << stats.yMin << "\n"
      << "YMax                 : " << stats.yMax << "\n";
    Logger::instance().print(LOG_TRACE, s.str());
}
