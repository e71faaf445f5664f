/*
 * Keeps a configuration and two kinds of image pyramid, one for the key frame and one or more for
 * the other frames, and fills one transform per frame. A configure call must allocate pyramids
 * first. After that, estimate builds the key pyramid and then builds and aligns the frames one at
 * a time through a single reused pyramid, while estimateWithPyramids takes pyramids that were
 * built beforehand, one per frame. Both routes end in alignInto, which reads the shared model,
 * level count and key pyramid and turns a failed alignment into the identity.
 */
#include "motion/motion_estimator.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>

#include "motion/align_bridge.h"
#include "platform/scoped_timer.h"

namespace {

// Frame sizes the pyramid kernels' thread spaces are made for.
constexpr int32_t kPyramidMaxWidth = 4096;
constexpr int32_t kPyramidMaxHeight = 3072;

// Rejects a configuration before anything is allocated from it. With 8 frames the accepted key
// indices are -1 to 7, where -1 means automatic. Width and height are unsigned, so zero is the one
// value left to refuse.
void validate(const MotionEstimationConfig& c) {
    if (c.mNumFrames < 2 || c.mNumFrames > 8) {
        throw std::invalid_argument("Unsupported number of input frames (" + std::to_string(c.mNumFrames) +
                                    "), expected 2-8");
    }
    if (c.mKeyFrame < -1 || c.mKeyFrame > static_cast<int32_t>(c.mNumFrames) - 1) {
        throw std::invalid_argument("Keyframe index " + std::to_string(c.mKeyFrame) + "not in valid range");
    }
    if (c.mWidth == 0 || c.mHeight == 0) throw std::invalid_argument("Frame dimensions are not positive");
}

// Keeps the order of the levels and gives a level without storage a view too, so view l still
// describes level l.
std::vector<PyramidLevelView> levelViews(const std::vector<Halide::Buffer<unsigned char>>& pyramid) {
    std::vector<PyramidLevelView> views;
    views.reserve(pyramid.size());
    for (const auto& level : pyramid) views.push_back({level.hostBytes(), level.pitch, level.width, level.height});
    return views;
}

// A fresh MotionResult holds the identity and a cleared failed flag, so the caller of the
// estimator sees no trace of the failure.
void setIdentity(MotionResult& result) {
    result = MotionResult{};
}

}  // namespace

bool MotionEstimator::takeConfiguration(const MotionEstimationConfig& config, bool force) {
    const uint8_t previousDepth = mConfig.mPyramidDepth;
    mConfig = config;
    // A depth change or force is what leads to validation and new pyramids; a new frame size alone
    // does not. The starting depth is 4 and no pyramids exist at first, so a first configuration
    // with depth 4 needs force to get them allocated.
    if (mConfig.mPyramidDepth == previousDepth && !force) {
        mModel = mConfig.mMotionModel;
        return false;
    }
    validate(mConfig);
    return true;
}

std::vector<Halide::Buffer<unsigned char>> MotionEstimator::allocatePyramid() const {
    std::vector<Halide::Buffer<unsigned char>> pyramid;
    for (uint32_t l = 0; l < mConfig.mPyramidDepth; ++l) {
        Halide::Buffer<unsigned char> level;
        // Level 0 is half the frame size, one pixel per 2x2 Bayer quad, and each further level
        // halves again, rounding down. A width of 4096 with depth 4 gives 2048, 1024, 512 and 256.
        level.width = static_cast<int32_t>((mConfig.mWidth >> 1) >> l);
        level.height = static_cast<int32_t>((mConfig.mHeight >> 1) >> l);
        level.allocWidth = level.width;
        level.allocHeight = level.height;
        level.step = 1;
        level.dense = false;
        // A frame too small for the depth gives empty levels; the device has
        // no surface of width or height 0 (creating one is a fatal runtime
        // error), so such a level stays without storage. The pyramid build
        // stops before it and the alignment fails, leaving the identity.
        if (level.width > 0 && level.height > 0) level.allocate(nullptr, true);
        pyramid.push_back(level);
    }
    return pyramid;
}

void MotionEstimator::configure(const MotionEstimationConfig& config, bool force) {
    if (!takeConfiguration(config, force)) return;
    mFramePyramids.clear();
    mKeyPyramid.clear();
    mKeyPyramid = allocatePyramid();
    mFramePyramids.push_back(allocatePyramid());
    // mLevels changes only together with the pyramids, so it matches the number of levels
    // allocated in each of them.
    mLevels = mConfig.mPyramidDepth;
    mModel = mConfig.mMotionModel;
}

void MotionEstimator::configureForFrames(const MotionEstimationConfig& config, bool force, int32_t count) {
    if (!takeConfiguration(config, force)) return;
    // mKeyPyramid is left alone because estimateWithPyramids assigns it from the key frame's entry
    // in this list.
    mFramePyramids.clear();
    for (int32_t i = 0; i < count; ++i) mFramePyramids.push_back(allocatePyramid());
    mLevels = mConfig.mPyramidDepth;
    mModel = mConfig.mMotionModel;
}

void MotionEstimator::buildPyramid(const Halide::Buffer<short>& frame,
                                   std::vector<Halide::Buffer<unsigned char>>& pyramid) {
    ScopedTimer timer("buildPyramid", mConfig.profiling);
    PyramidKernels kernels;
    // The kernels are set up and released within each build, so no kernel state carries over from
    // one frame to the next. Setup uses the fixed maximum size rather than the size of this frame.
    kernels.setup(mConfig.mPyramidDepth, kPyramidMaxWidth, kPyramidMaxHeight);
    kernels.run(frame, pyramid);
    timer.stopNow();
    kernels.release();
    timer.report();
}

void MotionEstimator::alignInto(const std::vector<Halide::Buffer<unsigned char>>& framePyramid,
                                MotionResult& result) const {
    alignGlobalMotion(mModel, mLevels, levelViews(mKeyPyramid), levelViews(framePyramid), result);
    // The check follows each alignment directly, so a partly written transform never reaches the
    // caller.
    if (result.failed) setIdentity(result);
}

void MotionEstimator::computeMotion(MotionResult& result) {
    ScopedTimer timer("computeMotion", mConfig.profiling);
    // Without a frame pyramid (never configured) there is nothing to align.
    if (mFramePyramids.empty()) return;
    alignInto(mFramePyramids.front(), result);
}

void MotionEstimator::estimate(const std::vector<Halide::Buffer<short>>& frames, std::vector<MotionResult>& results) {
    const auto key = static_cast<size_t>(keyFrameIndex());
    // The key pyramid has to be ready before the loop, since each alignment reads it. A key index
    // beyond the frames skips the build and leaves the previous key pyramid in place.
    if (key < frames.size()) buildPyramid(frames[key], mKeyPyramid);
    // The configuration's count, bounded by what the caller handed in.
    const size_t count = std::min<size_t>(mConfig.mNumFrames, results.size());
    for (size_t i = 0; i < count; ++i) {
        // The key frame, bypassed frames and frames without input keep whatever their result held
        // on entry, which is the identity for a newly constructed MotionResult.
        if (i != key && !mConfig.mBypassMotionEstimation && i < frames.size() && !mFramePyramids.empty()) {
            // Each build overwrites frame pyramid 0, so a frame must be aligned before the next
            // one is built.
            buildPyramid(frames[i], mFramePyramids.front());
            computeMotion(results[i]);
        }
        if (mConfig.dumpAll) writeHomography(results[i], static_cast<int32_t>(i));
    }
}

void MotionEstimator::estimateWithPyramids(const std::vector<Halide::Buffer<short>>&,
                                           std::vector<MotionResult>& results) {
    const auto key = static_cast<size_t>(keyFrameIndex());
    if (key < mFramePyramids.size()) mKeyPyramid = mFramePyramids[key];
    // With 8 configured frames and 5 results, 5 entries are processed.
    const size_t count = std::min<size_t>(mConfig.mNumFrames, results.size());
    for (size_t i = 0; i < count; ++i) {
        if (i != key && !mConfig.mBypassMotionEstimation && i < mFramePyramids.size()) {
            ScopedTimer timer("computeMotion", mConfig.profiling);
            alignInto(mFramePyramids[i], results[i]);
        }
        // Runs for skipped frames as well, so the file gets an entry for each index processed, the
        // key frame included.
        if (mConfig.dumpAll) writeHomography(results[i], static_cast<int32_t>(i));
    }
}

void MotionEstimator::writeHomography(MotionResult result, int32_t index) {
    // Append mode keeps the entries of earlier frames and earlier runs. If the file cannot be
    // opened the entry is dropped silently and estimation goes on.
    std::ofstream out(mHomographyPath, std::ios::out | std::ios::app);
    if (!out) return;
    const float* h = result.h;
    out << "INFO: Homography(3, 3) @ frame #" << index << ":" << std::endl;
    out << h[0] << ", " << h[1] << ", " << h[2] << std::endl;
    out << " " << h[3] << ", " << h[4] << ", " << h[5] << std::endl;
    out << " " << h[6] << ", " << h[7] << ", " << h[8] << std::endl;
}
