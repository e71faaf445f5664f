#include "fusion/noise_model.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fusion/stage_args.h"
#include "platform/logger.h"
#include "platform/scoped_timer.h"

namespace {

// Stands in for the sampler's index when its creation failed, so that the
// launch is refused by the device instead of reading through a null pointer.
SurfaceIndex gNoSampler(0xFFFF);

}  // namespace

using stage::bufferArg;

NoiseModelStage::NoiseModelStage() {
    GkInstance* gk = GkInstance::get(0);
    upscaleKernel = gk->createKernel("upscale");
    upscaleSamplerKernel = gk->createKernel("upscale_w_sampler");
    noiseMapKernel = gk->createKernel("noise_map");
}

NoiseModelStage::~NoiseModelStage() {
    GkInstance* gk = GkInstance::get(0);
    halfGainMap = Halide::Buffer<float>();
    for (GkKernel** kernel : {&upscaleKernel, &upscaleSamplerKernel, &noiseMapKernel})
        if (*kernel) gk->destroyKernel(*kernel);
    for (GkThreadSpace** space : {&upscaleThreadSpace, &noiseMapThreadSpace})
        if (*space) gk->destroyThreadSpace(*space);
    releaseSampler();
}

void NoiseModelStage::releaseSampler() {
    GkInstance* gk = GkInstance::get(0);
    if (sampler) gk->destroySampler(sampler);
    if (samplerSurfaceIndex) gk->destroySamplerSurface(samplerSurfaceIndex);
    sampler = nullptr;
    samplerIndex = nullptr;
    samplerSurfaceIndex = nullptr;
}

void NoiseModelStage::setTables(NoiseModelTables tables) {
    // The kernels read every entry of the sigma table and the whole gain grid
    // through its host surface: a table that is not there, or too small, would
    // be read out of bounds on the device.
    const Halide::Buffer<float>& sigma = tables.sigmaTable;
    if (!sigma.memory || sigma.allocWidth * sigma.allocHeight < kSigmaTableSize)
        throw std::invalid_argument("Noise sigma table holds " +
                                    std::to_string(sigma.memory ? sigma.allocWidth * sigma.allocHeight : 0) +
                                    " values, expected " + std::to_string(kSigmaTableSize));
    const Halide::Buffer<float>& gain = tables.gainTable;
    if (gain.width < 1 || gain.height < 1)
        throw std::invalid_argument("Gain table size " + std::to_string(gain.width) + "x" +
                                    std::to_string(gain.height) + " is empty");
    if (!gain.memory || !gain.memory->hostSurface)
        throw std::invalid_argument("Gain table has no host 2-D surface");

    sigmaTable = std::move(tables.sigmaTable);
    gainTable = std::move(tables.gainTable);

    releaseSampler();
    GkInstance* gk = GkInstance::get(0);
    // A failed creation is reported by the instance and leaves no sampler; the
    // stage carries on and its launch is refused (see gNoSampler).
    gk->createSampler(sampler, samplerIndex);
    gk->createSamplerSurface(gainTable.memory->hostSurface, samplerSurfaceIndex);
}

void NoiseModelStage::allocate(int32_t w, int32_t h) {
    width = w;
    height = h;
    halfGainMap = stage::makeBuffer<float>("halfGainMap", w / 2, h / 2, false);

    GkInstance* gk = GkInstance::get(0);
    for (GkThreadSpace** space : {&upscaleThreadSpace, &noiseMapThreadSpace})
        if (*space) gk->destroyThreadSpace(*space);
    upscaleThreadSpace = nullptr;
    noiseMapThreadSpace = nullptr;
    gk->createThreadSpace(uint32_t((w + 31) / 32), uint32_t((h + 3) / 4), upscaleThreadSpace);
    gk->createThreadSpace(uint32_t((w + 15) / 16), uint32_t((h + 3) / 4), noiseMapThreadSpace);
}

int NoiseModelStage::upscaleGainTable(const Halide::Buffer<float>& table, Halide::Buffer<float>& halfMap) {
    // Odd sizes give a fractional half: the sampler's coordinates span the
    // frame, not the integer half that halfGainMap holds.
    const float invHalfWidth = 1.0f / (0.5f * float(width));
    const float invHalfHeight = 1.0f / (0.5f * float(height));
    const std::vector<GkKernelArg> args{
        gkArg(samplerIndex ? samplerIndex : &gNoSampler),
        gkArg(samplerSurfaceIndex ? samplerSurfaceIndex : &gNoSampler),
        bufferArg(table, "gainTable"),
        bufferArg(halfMap, "halfGainMap"),
        gkArg(invHalfWidth),
        gkArg(invHalfHeight),
    };
    GkInstance::get(0)->runKernel(upscaleSamplerKernel, args, upscaleThreadSpace, false);
    return 0;
}

int NoiseModelStage::realize(const Halide::Buffer<short>& key, Halide::Buffer<float>& out) {
    ScopedTimer timer("NoiseModelRealize", false);
    upscaleGainTable(gainTable, halfGainMap);
    const std::vector<GkKernelArg> args{
        bufferArg(key, "key frame"),
        bufferArg(out, "invNoiseSigmaMap"),
        bufferArg(sigmaTable, "sigma table"),
        bufferArg(halfGainMap, "halfGainMap"),
    };
    GkInstance::get(0)->runKernel(noiseMapKernel, args, noiseMapThreadSpace, true);
    timer.report();
    return 0;
}
