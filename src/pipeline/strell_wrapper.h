// The process-wide wrapper behind the handle interface: keeps one pipeline,
// its parameters and the burst's buffers alive across calls.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "motion/motion_estimator.h"
#include "pipeline/host_block.h"
#include "pipeline/rld_record_parser.h"
#include "pipeline/strell.h"
#include "pipeline/strell_params.h"
#include "platform/halide_buffer.h"
#include "strell_quenx.h"

class StrellQuenXWrapper {
public:
    static constexpr int kMaxFrames = 8;

    // The singleton for this host block: the current wrapper when the shape
    // (width, height, reuseKey, numFrames) is unchanged, else a new, fully
    // initialised one that replaces it. A refused block leaves the previous
    // wrapper in place; the previous pipeline is released before the new one
    // allocates, so a failure while allocating leaves no wrapper. A wrapper
    // that a run holds through its host callback is not reused: a block of
    // its shape gets a new wrapper under the same handle, and the run keeps
    // its burst.
    static std::shared_ptr<StrellQuenXWrapper> MakeShared(const strell::HostBlock& block);
    // The current wrapper, or null.
    static StrellQuenXWrapper* current();
    // The wrapper a handle names, or null when it is not the live wrapper. The
    // reference keeps it alive through a host callback that replaces it.
    static std::shared_ptr<StrellQuenXWrapper> fromHandle(void* handle);
    // The opaque handle of this wrapper given to the host.
    void* handle() const { return reinterpret_cast<void*>(handleToken); }
    // Drops the singleton (at unload).
    static void releaseSingleton();

    // Reads the block and its tuning into params and hostParams; throws when
    // the block is refused. Nothing else changes.
    void readConfigParams(const strell::HostBlock& block);
    // Initialises the pipeline from params (and, with allocate, the frames' buffers).
    void setUpPipeline(bool allocate);
    // Both of the above.
    void initConfigParams(const strell::HostBlock& block, bool allocate);
    void initMotion(bool allocate);
    void enqueueFrame(const void* frame);
    void preProcess(int32_t index);
    bool allFramesEnqueued() const { return framesEnqueued == hostParams.numFrames; }
    void process(void* output);

    // Handles are tokens that are never issued twice, rather than addresses,
    // which a later wrapper may reuse: a stale handle can then never name the
    // live wrapper. They are mixed with a per-process random key, so a stray
    // value does not name it either.
    uintptr_t handleToken = 0;
    // Runs of this wrapper that are in their host callback, with the export
    // lock released (counted under the lock).
    int32_t runsInCallback = 0;
    int32_t framesEnqueued = 0;
    const void* rawFrames[kMaxFrames] = {};
    std::mutex mutex;
    std::vector<Halide::Buffer<short>> inputs;  // each frame as plain 16-bit Bayer
    Halide::Buffer<short> outputFrame;          // the pipeline's output before repacking
    StrellInputParams hostParams{};
    StrellRldRecordParser parser;
    StrellParams params;
    strell::Strell pipeline;
    MotionEstimator motion;
};

// Local time as YYYYMMDD_hhmmss.
std::string getCurrentDateTime();

// Largest frame the fixed-size pyramid kernels cover, and the smallest whose
// pyramid levels (4 of them, from half resolution) are all non-empty.
constexpr int32_t kMaxFrameWidth = 4096;
constexpr int32_t kMaxFrameHeight = 3072;
constexpr int32_t kMinFrameSide = 32;

// Frame layouts a host block can describe.
enum class FrameLayout { Vectorised, Plain };

// Checks everything of a host block that the pipeline relies on before any of
// it is used; throws std::invalid_argument naming the offending value.
void validateInputParams(const StrellInputParams& p, FrameLayout layout);
