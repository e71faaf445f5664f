// The handle interface: strell_wrapper_init, strell_enqueue_input_frame,
// strell_quen4_run, strell_wrapper_release, and the wrapper behind them.
#include "pipeline/strell_wrapper.h"

#include <random>
#include <stdexcept>

#include "pipeline/buffers.h"
#include "pipeline/export_guard.h"
#include "pipeline/strell_api.h"
#include "pipeline/trace.h"
#include "platform/platform_services.h"
#include "platform/scoped_timer.h"

using strell::logTrace;
using strell::traceEnter;
using strell::traceExit;

namespace {

// The values that decide whether an existing pipeline can be reused. It is all zeros while no
// wrapper is recorded, and since accepted blocks have sides of at least 32, a cleared shape
// matches none of them.
struct RecordedShape {
    int32_t width = 0;
    int32_t height = 0;
    uint32_t reuseKey = 0;
    int32_t numFrames = 0;
};

std::shared_ptr<StrellQuenXWrapper> gWrapper;
RecordedShape gRecordedShape;
// Only the address of this word is used, as the value the OpenCL handler init returns; its content
// is not read.
uint64_t gOpenclHandlerWord = 0;
uint64_t gHandlesIssued = 0;

// Handles are the splitmix64 finaliser of a per-process random key plus a
// counter. The finaliser is a bijection, so no handle is issued twice, and no
// small or stray value names a wrapper except by a 2^-64 chance.
uint64_t mixHandle(uint64_t v) {
    // Each xor-shift and each multiplication by an odd constant can be undone modulo 2^64, which
    // is what makes the mix one-to-one. Zero maps to zero, so the caller has to watch for that one
    // result.
    v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ull;
    v = (v ^ (v >> 27)) * 0x94D049BB133111EBull;
    return v ^ (v >> 31);
}

uintptr_t nextHandleToken() {
    // Drawn once, on the first call, and kept for the life of the process; a new key per call
    // would break the promise that handles differ.
    static const uint64_t key = [] {
        std::random_device device;
        // The shift binds tighter than the xor, so the first draw fills the upper 32 bits and the
        // second the lower 32.
        return uint64_t(device()) << 32 ^ uint64_t(device());
    }();
    // Zero would read as a null handle, which fromHandle refuses. Only one counter value can mix
    // to zero, so the loop runs at most twice.
    uint64_t token = 0;
    while (token == 0) token = mixHandle(key + ++gHandlesIssued);
    return uintptr_t(token);
}

// Drops the wrapper when the library is unloaded.
struct SingletonRelease {
    // This object is defined after gWrapper in the same file, so it is destroyed first and
    // gWrapper is still a live pointer when it is reset here. Moving it above gWrapper would
    // reverse that.
    ~SingletonRelease() { StrellQuenXWrapper::releaseSingleton(); }
} gSingletonRelease;

// Gains, tuning and the other settings are left out on purpose of reuse: they may differ between
// bursts, and MakeShared reads them again even when the shape matches.
bool sameShape(const StrellInputParams& p) {
    return p.width == gRecordedShape.width && p.height == gRecordedShape.height &&
           p.reuseKey == gRecordedShape.reuseKey && p.numFrames == gRecordedShape.numFrames;
}

}  // namespace

std::string getCurrentDateTime() {
    const std::tm local = platform::localTime();
    // The text needs 16 bytes: eight digits, an underscore, six digits and the terminator.
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
    return text;
}

void validateInputParams(const StrellInputParams& p, FrameLayout layout) {
    strell::validateFrameSetup(p.numFrames, p.keyFrame, p.width, p.height);
    if (p.width < kMinFrameSide || p.width > kMaxFrameWidth)
        throw std::invalid_argument("Frame width " + std::to_string(p.width) + " not supported, expected " +
                                    std::to_string(kMinFrameSide) + " to " + std::to_string(kMaxFrameWidth));
    if (p.height < kMinFrameSide || p.height > kMaxFrameHeight)
        throw std::invalid_argument("Frame height " + std::to_string(p.height) + " not supported, expected " +
                                    std::to_string(kMinFrameSide) + " to " + std::to_string(kMaxFrameHeight));
    if (layout == FrameLayout::Vectorised) {
        if (p.width % 32 != 0)
            throw std::invalid_argument("Frame width " + std::to_string(p.width) +
                                        " is not a multiple of 32, as the vectorised layout needs");
        if (p.height % 4 != 0)
            throw std::invalid_argument("Frame height " + std::to_string(p.height) +
                                        " is not a multiple of 4, as the vectorised layout needs");
    } else if (p.width % 2 != 0 || p.height % 2 != 0) {
        throw std::invalid_argument("Frame size " + std::to_string(p.width) + " x " + std::to_string(p.height) +
                                    " does not hold whole 2 x 2 Bayer quads");
    }
    validateWbGains(p.wbGains, p.quen3Mode != 0);
    if (!p.quen3Mode) validateGainTable(p.gainTable);
}

StrellQuenXWrapper* StrellQuenXWrapper::current() { return gWrapper.get(); }

// The handle is only compared, not dereferenced, so a stale or stray value costs nothing worse
// than a null result.
std::shared_ptr<StrellQuenXWrapper> StrellQuenXWrapper::fromHandle(void* handle) {
    return handle != nullptr && gWrapper && handle == gWrapper->handle() ? gWrapper : nullptr;
}

void StrellQuenXWrapper::releaseSingleton() { gWrapper.reset(); }

std::shared_ptr<StrellQuenXWrapper> StrellQuenXWrapper::MakeShared(const strell::HostBlock& block) {
    const StrellInputParams& p = block.params;
    const bool shapeKept = gWrapper && sameShape(p);
    if (shapeKept && gWrapper->runsInCallback == 0) {
        gWrapper->framesEnqueued = 0;
        gWrapper->initConfigParams(block, false);
        gWrapper->initMotion(false);
        return gWrapper;
    }
    ScopedTimer timer("MakeShared", p.debugLevel >= 1);
    // The new block and its tuning are read and checked in full first, so a
    // refused block leaves the previous wrapper, its handle and shape as they
    // were. Then the previous pipeline goes before the new one allocates: two
    // pipelines are alive at once only while a run holds the previous one.
    auto fresh = std::make_shared<StrellQuenXWrapper>();
    // In place of a wrapper of this shape that a run holds through its
    // callback (resetting it would change that run's burst): the new one
    // takes over its tuning table and its handle, as reuse would keep them.
    if (shapeKept) fresh->parser = gWrapper->parser;
    fresh->readConfigParams(block);
    const uintptr_t token = shapeKept ? gWrapper->handleToken : nextHandleToken();
    gWrapper.reset();
    gRecordedShape = RecordedShape{};
    fresh->handleToken = token;
    fresh->setUpPipeline(true);
    fresh->initMotion(true);
    gWrapper = std::move(fresh);
    gRecordedShape = RecordedShape{p.width, p.height, p.reuseKey, p.numFrames};
    timer.report();
    return gWrapper;
}

void StrellQuenXWrapper::readConfigParams(const strell::HostBlock& block) {
    const StrellInputParams& p = block.params;
    parseTuvo(p, block.tuningFile, parser);
    params = convertParams(p, parser);
    printParams(p, parser, params);
    hostParams = p;
    // The host's memory is read only during its call: keep no pointer into it.
    hostParams.tuningData = nullptr;
    hostParams.gainTable.data = nullptr;
}

void StrellQuenXWrapper::setUpPipeline(bool allocate) {
    pipeline.init(params, allocate);
    if (allocate) {
        // Without allocate, the buffers of the earlier call are kept, which holds only because
        // MakeShared passes false solely for an unchanged width, height and frame count.
        inputs.clear();
        for (int32_t i = 0; i < hostParams.numFrames; ++i)
            inputs.push_back(strell::newBuffer<short>(hostParams.width, hostParams.height, true));
        outputFrame = strell::newBuffer<short>(hostParams.width, hostParams.height, true);
    }
}

void StrellQuenXWrapper::initConfigParams(const strell::HostBlock& block, bool allocate) {
    traceEnter("StrellQuenXWrapper::initConfigParams");
    readConfigParams(block);
    setUpPipeline(allocate);
    traceExit("StrellQuenXWrapper::initConfigParams");
}

// Needs params and hostParams from readConfigParams; allocate follows the same rule as in
// setUpPipeline.
void StrellQuenXWrapper::initMotion(bool allocate) {
    traceEnter("StrellQuenXWrapper::initMotion");
    motion.configureForFrames(params.motionConfig, allocate, hostParams.numFrames);
    traceExit("StrellQuenXWrapper::initMotion");
}

void StrellQuenXWrapper::enqueueFrame(const void* frame) {
    // Held through the whole intake, so two concurrent calls cannot take the same index.
    std::lock_guard<std::mutex> lock(mutex);
    traceEnter("StrellQuenXWrapper::enqueueFrame");
    // A surplus frame is traced and dropped without an error. With numFrames 4, indices 0 to 3 are
    // filled and a fifth call returns here.
    if (framesEnqueued >= hostParams.numFrames) {
        logTrace("Number of frames exceeded the max of " + std::to_string(hostParams.numFrames));
        return;
    }
    const int32_t index = framesEnqueued;
    // The host's pointer is read by preProcess within this same call; process later works from the
    // unpacked copy in inputs.
    rawFrames[index] = frame;
    logTrace(std::to_string(index + 1));
    preProcess(index);
    // Counted only once taken in, so a failed frame is not run on.
    framesEnqueued = index + 1;
    traceExit("StrellQuenXWrapper::enqueueFrame");
}

// Unpacking comes first because the pyramid is built from the unpacked frame. A failure is
// rethrown after the kernels are released, so enqueueFrame leaves its count alone and the next
// frame takes the same slot.
void StrellQuenXWrapper::preProcess(int32_t index) {
    traceEnter("StrellQuenXWrapper::preProcess");
    PyramidKernels kernels;
    // The size must stay equal to kMaxWidth and kMaxHeight, which validation uses to keep larger
    // frames away from these kernels.
    kernels.setup(4, 4096, 3072);
    try {
        pipeline.unpack(rawFrames[index], inputs[size_t(index)], index);
        kernels.run(inputs[size_t(index)], motion.mFramePyramids[size_t(index)]);
    } catch (...) {
        kernels.release();
        throw;
    }
    traceExit("StrellQuenXWrapper::preProcess");
    kernels.release();
}

// The pipeline writes to the wrapper's own outputFrame, and repack then converts that into the
// host's memory. The frame count is left as it is, so another burst needs a new init call first.
void StrellQuenXWrapper::process(void* output) {
    ScopedTimer timer("strellQuen4", hostParams.debugLevel >= 1);
    pipeline.run(inputs, outputFrame, &motion);
    pipeline.repack(outputFrame, output);
    timer.report();
}

// ---- bodies of the exports -------------------------------------------------

namespace strell::api {

void* wrapperInit(const StrellInputParams* params) {
    void* handle = nullptr;
    const strell::HostBlock block = strell::takeHostBlock(params, strell::ReadsTuning::Always);
    strell::guardExport("strell_wrapper_init", [&] {
        traceEnter("strell_wrapper_init");
        if (!block.given) throw std::invalid_argument("null parameter block");
        validateInputParams(block.params, FrameLayout::Vectorised);
        handle = StrellQuenXWrapper::MakeShared(block)->handle();
        traceExit("strell_wrapper_init");
    });
    return handle;
}

void enqueueInputFrame(void* handle, const void* frame) {
    strell::guardExport("strell_enqueue_input_frame", [&] {
        traceEnter("strell_enqueue_input_frame");
        const std::shared_ptr<StrellQuenXWrapper> w = StrellQuenXWrapper::fromHandle(handle);
        if (w == nullptr) throw std::invalid_argument("handle is not the live wrapper; frame ignored");
        if (frame == nullptr) throw std::invalid_argument("null frame ignored");
        w->enqueueFrame(frame);
        traceExit("strell_enqueue_input_frame");
    });
}

void quen4Run(void* handle, StrellRunCallback callback, void* context, void* output) {
    strell::guardExport("strell_quen4_run", [&] {
        logTrace("\n\nCurrent date/time: " + getCurrentDateTime());
        traceEnter("strell_quen4_run");
        const std::shared_ptr<StrellQuenXWrapper> w = StrellQuenXWrapper::fromHandle(handle);
        if (w == nullptr) throw std::invalid_argument("handle is not the live wrapper; nothing run");
        if (output == nullptr) throw std::invalid_argument("null output frame; nothing run");
        if (!w->allFramesEnqueued()) {
            logTrace("All frames have not yet been enqueued");
            return;
        }
        if (callback != nullptr) {
            // The callback runs unlocked; w stays this run's wrapper meanwhile.
            struct InCallback {
                StrellQuenXWrapper& wrapper;
                explicit InCallback(StrellQuenXWrapper& w) : wrapper(w) { ++wrapper.runsInCallback; }
                ~InCallback() { --wrapper.runsInCallback; }
            } inCallback(*w);
            strell::callHost([&] { callback(context); });
        }
        w->process(output);
        traceExit("strell_quen4_run");
    });
}

// Frees nothing: the wrapper lives until an init with another shape replaces it or the library
// unloads, so the handle keeps working after this call. The handle is tested for null only, not
// matched with the live wrapper.
void wrapperRelease(void* handle) {
    strell::guardExport("strell_wrapper_release", [&] {
        traceEnter("strell_wrapper_release");
        if (handle != nullptr)
            logTrace("Strell Wrapper release skipped due to singleton patern");
        else
            logTrace("Warning - Strell Wrapper release was called on a NULL pointer");
        traceExit("strell_wrapper_release");
    });
}

// Neither takes the export lock: they touch no state, and return at once
// even while another thread runs a burst.
void* openclHandlerInit() { return &gOpenclHandlerWord; }

void openclHandlerRelease() {}

}  // namespace strell::api
