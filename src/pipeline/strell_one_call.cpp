// The one-call entries strell_quen4, strell_quen4_e2e and strell_quen3, and
// their drivers: each call builds its own parameters and pipeline, runs, writes
// the output and destroys everything before it returns.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/bayer_converter.h"
#include "pipeline/buffers.h"
#include "pipeline/export_guard.h"
#include "pipeline/host_block.h"
#include "pipeline/one_call.h"
#include "pipeline/strell.h"
#include "pipeline/strell_api.h"
#include "pipeline/strell_wrapper.h"
#include "pipeline/trace.h"
#include "platform/platform_services.h"
#include "platform/scoped_timer.h"

using strell::logTrace;
using strell::traceEnter;
using strell::traceExit;

namespace {

using Frames = std::vector<Halide::Buffer<short>>;

// The parameter block is held by value, so a null pointer from the host shows only in its given
// flag. Of the frames, only the array itself is tested here; its elements are tested by
// checkFrames, or by bypassCopy for the one frame it reads.
void checkPointers(const void* const* frames, const strell::HostBlock& block, const void* output) {
    if (!block.given) throw std::invalid_argument("null parameter block");
    if (frames == nullptr) throw std::invalid_argument("null frame array");
    if (output == nullptr) throw std::invalid_argument("null output frame");
}

// Checks the frame array for the pipeline: every one of numFrames pointers set.
void checkFrames(const void* const* frames, const StrellInputParams& p) {
    // The bound comes from the host's block and decides how many pointers are read from its array,
    // so both callers run validateInputParams first.
    for (int32_t i = 0; i < p.numFrames; ++i)
        if (frames[i] == nullptr) throw std::invalid_argument("frame " + std::to_string(i) + " is null");
}

void timeStampAndEnter(const char* name) {
    logTrace("\n\nCurrent date/time: " + getCurrentDateTime());
    traceEnter(name);
}

}  // namespace

namespace strell {

// Holds the bypass path's own checks, since bypassed calls return before validateInputParams. It
// is looser: any side from 1 sample up passes, with no rule on even or aligned sizes, and neither
// the white-balance gains nor the gain grid is looked at.
int32_t keyFrameIndexForBypass(const StrellInputParams& p) {
    if (p.numFrames < 2 || p.numFrames > StrellQuenXWrapper::kMaxFrames)
        throw std::invalid_argument("Unsupported number of input frames (" + std::to_string(p.numFrames) +
                                    "), expected 2-8");
    // The frame count is checked first because it sets the upper bound: with 3 frames, -1 to 2
    // pass and 3 is refused.
    if (p.keyFrame < -1 || p.keyFrame > p.numFrames - 1)
        throw std::invalid_argument("Keyframe index " + std::to_string(p.keyFrame) + "not in valid range");
    if (p.width < 1 || p.height < 1) throw std::invalid_argument("Frame dimensions are not positive");
    // The copy reads stride x height bytes of the host's frame and writes them
    // to its output: within the frame sizes the processing path takes.
    if (p.width > kMaxFrameWidth)
        throw std::invalid_argument("Frame width " + std::to_string(p.width) + " not supported, expected 1 to " +
                                    std::to_string(kMaxFrameWidth));
    if (p.height > kMaxFrameHeight)
        throw std::invalid_argument("Frame height " + std::to_string(p.height) + " not supported, expected 1 to " +
                                    std::to_string(kMaxFrameHeight));
    // A sample takes 2 bytes, so a width of 640 needs a stride of at least 1280. As the width is
    // positive by now, this also refuses a zero or negative stride, which bypassCopy would
    // otherwise cast to a huge size_t.
    if (int64_t(p.stride) < 2 * int64_t(p.width))
        throw std::invalid_argument("Frame stride " + std::to_string(p.stride) + " is below 2 x width (" +
                                    std::to_string(2 * int64_t(p.width)) + ")");
    if (p.stride > 2 * kMaxFrameWidth)
        throw std::invalid_argument("Frame stride " + std::to_string(p.stride) + " not supported, expected 2 x width (" +
                                    std::to_string(2 * int64_t(p.width)) + ") to " + std::to_string(2 * kMaxFrameWidth));
    // Nothing is measured on this path, so the automatic choice, -1, becomes frame 0; an explicit
    // index is returned as it is.
    return p.keyFrame < 0 ? 0 : p.keyFrame;
}

// Copies the key frame unprocessed and calls the host only after the copy, whereas the processing
// entries call it before their pipeline runs. The output must hold stride x height bytes, not just
// the 2 x width x height bytes of samples.
void bypassCopy(const void* const* frames, const StrellInputParams& p, StrellFramesCallback callback,
                void* output) {
    const int32_t key = keyFrameIndexForBypass(p);
    // Only the key frame has to be present: a null pointer at another index does not stop a
    // bypass.
    if (frames[key] == nullptr) throw std::invalid_argument("frame " + std::to_string(key) + " is null");
    logTrace("Strell is bypassed");
    // Row padding is copied too, so the output has the same stride as the input: 1280 x 480 gives
    // 614400 bytes. Both factors are widened before the product is formed.
    std::memcpy(output, frames[key], size_t(p.stride) * size_t(p.height));
    if (callback != nullptr) strell::callHost(callback);
}

// Number of pipeline runs in strell_quen4_e2e, from the environment. An unset variable gives 1,
// "5" gives 5, and text without a leading number gives 1 as well, because atoi returns 0 for it.
int32_t loopCount() {
    const std::optional<std::string> value = platform::getEnv("LOOP_COUNT");
    const int32_t n = value ? std::atoi(value->c_str()) : 1;
    // No repetition at all would repack an output that was never written.
    return n < 1 ? 1 : n;
}

// The order is fixed: parseTuvo fills the parser, convertParams reads its current entry, and
// printParams logs both blocks. The parser ends with this function, so s has to own its values,
// which convertParams copies out of the entry.
StrellParams computeStrellParams(const HostBlock& block, StrellParams& s) {
    const StrellInputParams& p = block.params;
    StrellRldRecordParser parser;
    parseTuvo(p, block.tuningFile, parser);
    s = convertParams(p, parser);
    printParams(p, parser, s);
    return s;
}

// Runs the pipeline on buffers that are already filled; parameters, tuning and pipeline live for
// this call only. Errors in the tuning or the block surface here as exceptions, before the output
// buffer is touched.
void runStrellPipeline(Frames frames, const HostBlock& block, Halide::Buffer<short>& output, int32_t iterations,
                       uint8_t blendMode) {
    StrellParams params;
    computeStrellParams(block, params);
    // Must follow computeStrellParams, which assigns a whole new block and so resets blendMode to
    // its default of 0.
    params.blendMode = blendMode;
    Strell pipeline;
    pipeline.init(params, true);
    for (int32_t i = 0; i < iterations; ++i) {
        logTrace("======= Iterate " + std::to_string(i) + " ======");
        // Every iteration uses the same inputs and the same output buffer, and the callers read
        // that buffer only after the last one. The one-call path has no motion estimator of its
        // own to hand over, so it passes null where the handle interface passes its own.
        pipeline.run(frames, output, nullptr);
    }
}

// Fills buffers that the caller has already allocated, one per frame; it indexes the vector and
// does not grow it. One BayerPlanes setup serves the whole burst because the frames share one
// size.
void unpackQuen4(const void* const* frames, Frames& buffers, const StrellInputParams& p) {
    traceEnter("unpackQuen4");
    ScopedTimer timer("vectorizedUnpack(CPU)", p.debugLevel > 0);
    BayerPlanes planes;
    planes.initUnpack(uint32_t(p.width), uint32_t(p.height));
    for (int32_t i = 0; i < p.numFrames; ++i) planes.unpack(frames[i], buffers[size_t(i)]);
    traceExit("unpackQuen4");
    timer.report();
}

// Called once, after all iterations, so LOOP_COUNT repeats the pipeline but not this conversion to
// the host's layout.
void repackQuen4(const Halide::Buffer<short>& output, void* out, const StrellInputParams& p) {
    traceEnter("repackQuen4");
    BayerPlanes planes;
    planes.initRepack(uint32_t(p.width), uint32_t(p.height));
    ScopedTimer timer("vectorizedRepack(CPU)", p.debugLevel > 0);
    planes.repack(output, out);
    traceExit("repackQuen4");
    timer.report();
}

// Serves strell_quen3. Only the bypass branch returns normally; otherwise the host's callback is
// still called and then the exception leaves, so the trace exit and timer report that follow the
// call in quen3 are reached only after a bypass copy.
void startStrellPipe(const void* const* frames, StrellInputParams q, StrellFramesCallback callback, void* out) {
    traceEnter("startStrellPipe");
    if (q.bypass) {
        bypassCopy(frames, q, callback, out);
        return;
    }
    // The older unit's raw format is not converted, so its pipeline would run on
    // buffers that hold no frame: refuse instead of writing a meaningless output.
    if (callback != nullptr) strell::callHost(callback);
    throw std::invalid_argument(
        "the older unit's raw format is not supported: only its bypass copy runs; the output was not written");
}

}  // namespace strell

namespace strell::api {

// Each entry copies the host's block once, at its entry, and reads only the
// copy: the host's callback may rewrite or free its block.
void quen4(const void* const* frames, const StrellInputParams* params, StrellFramesCallback callback, void* out) {
    // The copy is made ahead of the guarded body. A null params pointer does not throw at this
    // point but is reported by checkPointers, inside the guard.
    const strell::HostBlock block = strell::takeHostBlock(params, strell::ReadsTuning::UnlessBypassed);
    const StrellInputParams& p = block.params;
    strell::guardExport("strell_quen4", [&] {
        timeStampAndEnter("strell_quen4");
        checkPointers(frames, block, out);
        // Tested before validateInputParams, so a block whose gains or gain grid would be refused
        // for processing can still be bypassed.
        if (p.bypass) {
            ScopedTimer timer("strellQuen4", p.debugLevel > 0);
            strell::bypassCopy(frames, p, callback, out);
            timer.report();
            return;
        }
        // The plain layout asks only for even sides: 642 x 482 meets that rule, while the
        // vectorised layout of quen4E2e refuses it because 642 is not a multiple of 32.
        validateInputParams(p, FrameLayout::Plain);
        checkFrames(frames, p);
        // Host rows are taken as packed, 2 bytes per sample, for both input and output. The
        // block's stride field plays no part here; it matters only to the bypass copy.
        const size_t rowBytes = 2 * size_t(p.width);
        ScopedTimer bufferTimer("buffer", p.debugLevel > 0);
        Frames buffers;
        for (int32_t i = 0; i < p.numFrames; ++i) {
            // Each row is copied on its own, with hostRow giving its place in the buffer, so the
            // buffer's row spacing need not match the host's.
            buffers.push_back(strell::newBuffer<short>(p.width, p.height, true));
            const auto* src = static_cast<const uint8_t*>(frames[i]);
            for (int32_t y = 0; y < p.height; ++y)
                std::memcpy(strell::hostRow(buffers.back(), y), src + size_t(y) * rowBytes, rowBytes);
        }
        bufferTimer.report();
        ScopedTimer timer("strellQuen4", p.debugLevel > 0);
        logTrace("Strell repackQuen4 bypassed");
        // All frames have been copied by now and the frame array is not read again, so the host
        // may reuse its frames from this callback on. Moving the call above the copy loop would
        // break that.
        if (callback != nullptr) strell::callHost(callback);
        Halide::Buffer<short> output = strell::newBuffer<short>(p.width, p.height, true);
        // Always one iteration with blend mode 0; LOOP_COUNT is not consulted by this entry.
        strell::runStrellPipeline(buffers, block, output, 1, 0);
        logTrace("Strell repackQuen4 bypassed");
        auto* dst = static_cast<uint8_t*>(out);
        for (int32_t y = 0; y < p.height; ++y)
            std::memcpy(dst + size_t(y) * rowBytes, strell::hostRow(output, y), rowBytes);
        traceExit("strell_quen4");
        timer.report();
    });
}

// Differs from quen4 in three ways: frames pass through BayerPlanes on the way in and out instead
// of a row copy, LOOP_COUNT can repeat the pipeline, and the caller chooses the blend mode.
void quen4E2e(const void* const* frames, const StrellInputParams* params, StrellFramesCallback callback, void* out,
              uint8_t blendMode) {
    const strell::HostBlock block = strell::takeHostBlock(params, strell::ReadsTuning::UnlessBypassed);
    const StrellInputParams& p = block.params;
    strell::guardExport("strell_quen4_e2e", [&] {
        timeStampAndEnter("strell_quen4_e2e");
        checkPointers(frames, block, out);
        const int32_t iterations = strell::loopCount();
        if (p.bypass) {
            ScopedTimer timer("strellQuen4", p.debugLevel > 0);
            strell::bypassCopy(frames, p, callback, out);
            timer.report();
            return;
        }
        validateInputParams(p, FrameLayout::Vectorised);
        checkFrames(frames, p);
        ScopedTimer bufferTimer("buffer", p.debugLevel > 0);
        Frames buffers;
        // Allocated up front because unpackQuen4 writes to existing elements.
        for (int32_t i = 0; i < p.numFrames; ++i) buffers.push_back(strell::newBuffer<short>(p.width, p.height, true));
        bufferTimer.report();
        ScopedTimer timer("strellQuen4", p.debugLevel > 0);
        strell::unpackQuen4(frames, buffers, p);
        // Comes after unpacking, the last read of the host's frames in this call.
        if (callback != nullptr) strell::callHost(callback);
        Halide::Buffer<short> output = strell::newBuffer<short>(p.width, p.height, true);
        strell::runStrellPipeline(buffers, block, output, iterations, blendMode);
        strell::repackQuen4(output, out, p);
        traceExit("strell_quen4_e2e");
        timer.report();
    });
}

void quen3(const void* const* frames, const StrellInputParams* params, StrellFramesCallback callback, void* out) {
    // Its pipeline never runs, so it reads no tuning.
    const strell::HostBlock block = strell::takeHostBlock(params, strell::ReadsTuning::Never);
    strell::guardExport("strell_quen3", [&] {
        timeStampAndEnter("strell_quen3");
        checkPointers(frames, block, out);
        ScopedTimer timer("strellQuen3", block.params.debugLevel > 0);
        // The copied block is passed by value, so the callback cannot change what this call works
        // on.
        strell::startStrellPipe(frames, block.params, callback, out);
        traceExit("strell_quen3");
        timer.report();
    });
}

}  // namespace strell::api
