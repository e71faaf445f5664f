// strell::Strell: the run, its steps, and the layout steps around it.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "pipeline/buffers.h"
#include "pipeline/strell.h"
#include "pipeline/trace.h"
#include "platform/debug_dump.h"
#include "platform/platform_services.h"
#include "platform/scoped_timer.h"

namespace strell {

// The automatic choice is frame 0, whatever the region or the frames hold. keyFrameIndexForBypass
// maps -1 to the same frame, so change both together.
int32_t selectKeyFrame(const KeyFrameRegion&, const std::vector<Halide::Buffer<short>>&) { return 0; }

// Centres a window of the given percentage in the frame. Halving before doubling keeps sizes and
// unbiased offsets even. For 4096 x 3072 at 70 percent the size is 2866 x 2150 and the offset 614,
// 460; the x bias of 1 used by run makes it 615. Results must fit int16_t.
KeyFrameRegion keyFrameRegion(int32_t w, int32_t h, int32_t percent, int32_t xBias, int32_t yBias) {
    KeyFrameRegion r;
    r.width = int16_t(2 * (w * percent / 200));
    r.height = int16_t(2 * (h * percent / 200));
    r.x = int16_t(2 * ((w - r.width) * 50 / 200) + xBias);
    r.y = int16_t(2 * ((h - r.height) * 50 / 200) + yBias);
    return r;
}

// Copies only the area both allocations share; samples of d outside it keep their old values.
// Buffers without host memory are refused, as the copy goes through host rows.
void copyBufferRows(Halide::Buffer<short>& d, const Halide::Buffer<short>& s) {
    if (!hasHostMemory(d) || !hasHostMemory(s))
        throw std::invalid_argument("copyBufferRows: both buffers need host memory");
    const int32_t rows = std::min(d.allocHeight, s.allocHeight);
    // Two bytes per sample, so a shared width of 4000 copies 8000 bytes per row. The limit is d's
    // byte size.
    const uint64_t bytes = std::min<uint64_t>(2ull * uint64_t(std::min(d.allocWidth, s.allocWidth)), d.byteSize);
    for (int32_t r = 0; r < rows; ++r) std::memcpy(hostRow(d, r), hostRow(s, r), size_t(bytes));
}

// Starts from 0, so an empty or wholly negative buffer yields 0. A NaN never replaces m, because
// the comparison inside std::max is false for it. The step skips interleaved values, so only the
// first value of each cell counts.
float bufferMax(const Halide::Buffer<float>& b) {
    float m = 0.0f;
    for (int32_t y = 0; y < b.height; ++y) {
        const float* row = hostRow(b, y);
        for (int32_t x = 0; x < b.width; ++x) m = std::max(m, row[x * b.step]);
    }
    return m;
}

// Writes a scaled copy for viewing, in which the largest value becomes 1.0: with a maximum of 4, a
// value of 1 is stored as 0.25. The source must stay unchanged, because run hands the same map on
// to fusion.
void normalizeByMax(const Halide::Buffer<float>& b, const std::string& fileName) {
    const float m = bufferMax(b);
    // A maximum of 0, from an all-zero or empty map, would make every quotient below undefined.
    if (m == 0.0f) throw std::invalid_argument("Zero division attempted");
    Halide::Buffer<float> n = newBuffer<float>(b.width, b.height, true);
    for (int32_t y = 0; y < b.height; ++y) {
        const float* src = hostRow(b, y);
        float* dst = hostRow(n, y);
        for (int32_t x = 0; x < b.width; ++x) dst[x] = src[x * b.step] / m;
    }
    save(n, fileName);
}

// Fills the whole allocation, padding included, whereas bufferMax visits only the cells in use. It
// needs host memory, which the callers test first.
void fillBuffer(Halide::Buffer<float>& b, float value) {
    for (int32_t y = 0; y < b.allocHeight; ++y) std::fill_n(hostRow(b, y), b.allocWidth, value);
}

// A dump group is on if the host's debug level asked for all of them or its own bit is set in the
// logger's level.
bool Strell::dumpGroup(uint32_t bit) const {
    return params.dumpAll != 0 || (uint32_t(Logger::instance().getLevel()) & bit) != 0;
}

// While a dump bit is set the dump files go to the dump directory when it
// exists (else to the current directory). The process's current directory is
// never changed: the host's relative paths keep their meaning.
std::string Strell::dumpPath(const std::string& name) const {
    if (!anyDumpBit()) return name;
    const std::string dir = platform::dumpDirectory();
    std::error_code ec;
    // The error_code overload reports a missing or unreadable directory as false instead of
    // throwing. The two strings are joined as they are, so the directory has to bring its own
    // trailing separator.
    return std::filesystem::is_directory(dir, ec) ? dir + name : name;
}

// Each step feeds the next: the key frame gives the noise map, motion estimation gives one
// transform per frame, fusion uses both, and postprocessing turns the fused frame into the output.
// The intermediate maps are members of the object and are overwritten by the next run, so one
// object must not run twice at the same time.
void Strell::run(const std::vector<Halide::Buffer<short>>& frames, Halide::Buffer<short>& output,
                 MotionEstimator* provider) {
    traceEnter("strell::Strell::run");
    if (frames.size() < size_t(params.numFrames))
        throw std::invalid_argument("Pipeline run given " + std::to_string(frames.size()) + " frames, expected " +
                                    std::to_string(params.numFrames));
    // The choice is written back into params, so it also holds for later runs of the same object:
    // after one automatic run, the key frame is no longer negative and selection is skipped.
    if (params.keyFrame < 0) {
        const KeyFrameRegion region = keyFrameRegion(frames[0].width, frames[0].height, 70, 1, 0);
        params.keyFrame = selectKeyFrame(region, frames);
        logTrace("selected frame:" + std::to_string(params.keyFrame));
    }
    const Halide::Buffer<short>& key = frames[size_t(params.keyFrame)];
    ensureReferenceBuffers();

    computeNoiseModel(key, invNoiseSigmaMap);
    logTrace("computeNoiseModel() returned");
    if (dumpGroup(LOG_DUMP_PNG)) {
        save(invNoiseSigmaMap, dumpPath("invNoiseSigmaMap.png"));
        normalizeByMax(invNoiseSigmaMap, dumpPath("normedInvNoiseSigmaMap.png"));
        saveScaled(key, 15, 1.0f, dumpPath("keyFrame.png"));
    }

    // Indexed by the frame's position in the burst, key frame included; fuse relies on that when
    // it looks up a transform.
    std::vector<MotionResult> results(frames.size());
    {
        ScopedTimer timer("motionEstimationGlobal", params.profiling != 0);
        MotionEstimator& estimator = provider ? *provider : motion;
        // The key index and the file path must be set before the estimate call. With a provider,
        // it is the provider's configuration that is changed, not that of the member estimator.
        estimator.mConfig.mKeyFrame = int8_t(params.keyFrame);
        estimator.mHomographyPath = dumpPath("homography.txt");
        if (provider)
            estimator.estimateWithPyramids(frames, results);
        else
            estimator.estimate(frames, results);
        timer.report();
    }
    logTrace("computeMotion() returned");

    // Fills fusedFrame, blendMap and contentMap, which postprocess reads below, so this order
    // cannot be swapped.
    fuse(frames, results, invNoiseSigmaMap, fusedFrame, blendMap, contentMap);
    if (dumpGroup(LOG_DUMP_PNG)) {
        save(blendMap, dumpPath("blendMap.png"));
        save(contentMap, dumpPath("contentMap.png"));
    }
    postprocess(fusedFrame, blendMap, invNoiseSigmaMap, contentMap, output);
    if (dumpGroup(LOG_DUMP_PNG)) {
        saveScaled(fusedFrame, 15, 1.0f, dumpPath("fusedFrame.png"));
        saveScaled(tonemappedFrame, 15, 1.0f, dumpPath("tonemappedFrame.png"));
        saveScaled(output, 15, 1.0f, dumpPath("normNoiseFrame.png"));
    }
    logTrace("Post Process function returned");
    traceExit("strell::Strell::run");
}

void Strell::computeNoiseModel(const Halide::Buffer<short>& key, Halide::Buffer<float>& map) {
    ScopedTimer timer("noiseModel", params.profiling != 0);
    // The map is computed from the key frame alone, before any other frame is looked at.
    noiseModel.realize(key, map);
    if (dumpGroup(LOG_DUMP_NOISE_MODEL)) writeBin(map, dumpPath("invNoiseSigmaMap.bin"));
    timer.report();
}

// Splits the burst into the key frame and the others, then blends. The two lists grow together, so
// entry k of both belongs to the same frame: with 3 frames and key frame 1, entry 0 is frame 0 and
// entry 1 is frame 2.
void Strell::fuse(const std::vector<Halide::Buffer<short>>& frames, const std::vector<MotionResult>& results,
                  Halide::Buffer<float>& noiseMap, Halide::Buffer<short>& fused, Halide::Buffer<float>& blendMapOut,
                  Halide::Buffer<float>& content) {
    traceEnter("strell::Strell::fuse");
    ScopedTimer copyTimer("bufferCopy2DTo3D", params.profiling != 0);
    Halide::Buffer<short> key;
    std::vector<Halide::Buffer<short>> others;
    std::vector<Halide::Buffer<float>> matrices;
    for (int32_t i = 0; i < params.numFrames; ++i) {
        if (i == params.keyFrame) {
            key = frames[size_t(i)];
            continue;
        }
        others.push_back(frames[size_t(i)]);
        Halide::Buffer<float>& m = frameTransforms[size_t(i)];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) hostRow(m, r)[c] = results[size_t(i)].h[3 * r + c];
        matrices.push_back(m);
    }
    copyTimer.stopNow();  // its line is written by report(), after the fusion's
    ScopedTimer fusionTimer("fusion", params.profiling != 0);
    blend(key, others, matrices, noiseMap, fused, blendMapOut, content);
    fusionTimer.stopNow();
    if (dumpGroup(LOG_DUMP_FUSION)) {
        writeBin(blendMapOut, dumpPath("blendMap.bin"));
        writeBin(content, dumpPath("contentMap.bin"));
        writeBin(fused, dumpPath("fusedFrame.bin"));
        saveScaled(key, 15, 1.0f, dumpPath("keyFrame.png"));
        saveScaled(fused, 15, 1.0f, dumpPath("fusedFrame.png"));
    }
    traceExit("strell::Strell::fuse");
    fusionTimer.report();
    copyTimer.report();
}

// Fusion can be bypassed, but later stages still read its outputs, so both branches have to fill
// the fused frame and the two maps.
void Strell::blend(const Halide::Buffer<short>& key, std::vector<Halide::Buffer<short>>& others,
                   std::vector<Halide::Buffer<float>>& matrices, Halide::Buffer<float>& noiseMap,
                   Halide::Buffer<short>& fused, Halide::Buffer<float>& blendMapOut, Halide::Buffer<float>& content) {
    traceEnter("strell::Strell::blend");
    if (params.mBypassFusion) {
        copyBufferRows(fused, key);
        if (hasHostMemory(blendMapOut)) fillBuffer(blendMapOut, 1.0f);
        // Noise normalisation reads both maps: defined values on the device too.
        blending.fillBypassMaps(key, blendMapOut, content);
        return;
    }
    // A nonzero blend mode selects zero local motion vectors; otherwise they start from the
    // projection mode. The matrices are passed either way.
    blending.realize(key, others, matrices, noiseMap, fused, blendMapOut, content,
                     params.blendMode ? MV_MODE_ZERO : MV_MODE_PROJECTION);
    traceExit("strell::Strell::blend");
}

void Strell::postprocess(Halide::Buffer<short>& fused, Halide::Buffer<float>& blendMapIn,
                         Halide::Buffer<float>& noiseMap, Halide::Buffer<float>& content,
                         Halide::Buffer<short>& output) {
    ScopedTimer timer("postprocess", params.profiling != 0);
    // Starting values for the statistics. With tone mapping bypassed they are not used; otherwise
    // globalToneMap.compute receives them before the local stage reads them.
    GlobalToneMapStats stats{0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
    if (params.mBypassToneMapping) {
        copyBufferRows(tonemappedFrame, fused);
        // Noise normalisation takes this gain map in both branches, so a bypass has to leave gains
        // of 1.0 instead of an earlier run's values.
        if (hasHostMemory(toneMapGain)) fillBuffer(toneMapGain, 1.0f);
    } else {
        ScopedTimer tonemapTimer("tonemap", params.profiling != 0);
        // The statistics image must be ready before compute, and the statistics before
        // localLaplacian. This timer is reported ahead of the local stage, which has a timer of
        // its own.
        statistics.realize(fused, statsImage);
        globalToneMap.compute(statsImage, stats);
        if (traceOn()) globalToneMap.print(stats);
        tonemapTimer.report();
        localLaplacian(fused, tonemappedFrame, toneMapGain, stats);
    }
    normalizeNoise(tonemappedFrame, blendMapIn, noiseMap, toneMapGain, content, output);
    timer.report();
}

void Strell::localLaplacian(Halide::Buffer<short>& input, Halide::Buffer<short>& tonemapped,
                            Halide::Buffer<float>& gain, const GlobalToneMapStats& stats) {
    ScopedTimer timer("localLaplacian", params.profiling != 0);
    // The tone statistics belong to this frame, so they have to be set before realize; otherwise
    // the filter would work with those of an earlier run.
    localLaplacianFilter.setToneStats(stats.avgLogLum0, stats.avgLogLum1, stats.scale, stats.sigma);
    localLaplacianFilter.realize(input, tonemapped, gain);
    if (dumpGroup(LOG_DUMP_TONE_MAP)) {
        writeBin(input, dumpPath("toneMapInput.bin"));
        writeBin(gain, dumpPath("toneMapGain.bin"));
        writeBin(tonemapped, dumpPath("toneMapOutput.bin"));
        localLaplacianFilter.writeParams(dumpPath("toneMapParams.bin"));
        saveScaled(tonemapped, 15, 1.0f, dumpPath("tonemappedFrame.png"));
    }
    timer.report();
}

void Strell::normalizeNoise(Halide::Buffer<short>& tonemapped, Halide::Buffer<float>& blendMapIn,
                            Halide::Buffer<float>& noiseMap, Halide::Buffer<float>& gain,
                            Halide::Buffer<float>& content, Halide::Buffer<short>& output) {
    // The bypass still has to deliver a frame, so the tone-mapped one is copied to the output. It
    // returns before the timer and dumps, so neither appears in this case.
    if (params.mBypassSnrNormalization) {
        copyBufferRows(output, tonemapped);
        return;
    }
    ScopedTimer timer("normalizeNoise", params.profiling != 0);
    noiseNormaliser.realize(tonemapped, blendMapIn, noiseMap, gain, content, output);
    if (dumpGroup(LOG_DUMP_NOISE_NORM)) {
        writeBin(tonemapped, dumpPath("normNoiseTonemappedFrame.bin"));
        writeBin(blendMapIn, dumpPath("normNoiseBlendMap.bin"));
        writeBin(noiseMap, dumpPath("normNoiseInvNoiseSigmaMap.bin"));
        writeBin(gain, dumpPath("normNoiseGainMap.bin"));
        writeBin(output, dumpPath("normNoiseOutput.bin"));
        writeBin(content, dumpPath("normNoiseContentMap.bin"));
        saveScaled(output, 15, 1.0f, dumpPath("normNoiseFrame.png"));
    }
    timer.report();
}

// The index serves only to name the dump: index 3 writes Input3.bin. The converted frame goes to
// the destination alone, so the caller has to keep it for run.
void Strell::unpack(const void* raw, Halide::Buffer<short>& destination, int32_t index) {
    traceEnter("strell::Strell::unpack");
    ScopedTimer timer("vectorizedUnpack(CPU)", params.profiling != 0);
    unpacker.unpack(raw, destination);
    if (dumpGroup(LOG_DUMP_FUSION)) writeBin(destination, dumpPath("Input" + std::to_string(index) + ".bin"));
    traceExit("strell::Strell::unpack");
    timer.report();
}

// Call after run, with the output buffer it filled. The dump shows the samples before conversion,
// not the raw bytes handed to the host.
void Strell::repack(const Halide::Buffer<short>& source, void* rawOutput) {
    traceEnter("strell::Strell::repack");
    ScopedTimer timer("vectorizedRepack(CPU)", params.profiling != 0);
    repacker.repack(source, rawOutput);
    if (dumpGroup(LOG_DUMP_FUSION)) writeBin(source, dumpPath("Output.bin"));
    traceExit("strell::Strell::repack");
    timer.report();
}

}  // namespace strell
