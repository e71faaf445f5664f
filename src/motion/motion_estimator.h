// The host of motion estimation: keeps the motion configuration and the 8-bit
// image pyramids of the key frame and the frames, builds pyramids on the
// device, and aligns every frame other than the key frame to it, writing one
// MotionResult per frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "motion/motion_types.h"
#include "motion/pyramid_kernels.h"
#include "platform/halide_buffer.h"

class MotionEstimator {
public:
    // Default configuration, model 3, depth 4, no pyramids.
    MotionEstimator() = default;

    // Takes the configuration. With an unchanged pyramid depth and force false
    // it only takes over the motion model; otherwise it validates the
    // configuration (std::invalid_argument), replaces the key pyramid and
    // allocates one frame pyramid.
    void configure(const MotionEstimationConfig& config, bool force);
    // The same, allocating count frame pyramids and leaving the key pyramid.
    void configureForFrames(const MotionEstimationConfig& config, bool force, int32_t count);

    // Builds the key frame's pyramid and, unless bypassed, each other frame's
    // pyramid into frame pyramid 0 and aligns it into results[i].
    void estimate(const std::vector<Halide::Buffer<short>>& frames, std::vector<MotionResult>& results);
    // Aligns the frame pyramids built beforehand (one per frame index); frames is not read.
    void estimateWithPyramids(const std::vector<Halide::Buffer<short>>& frames, std::vector<MotionResult>& results);

    void buildPyramid(const Halide::Buffer<short>& frame, std::vector<Halide::Buffer<unsigned char>>& pyramid);
    // Aligns frame pyramid 0 to the key pyramid; a failure leaves the identity.
    void computeMotion(MotionResult& result);
    // Appends the frame's transform to mHomographyPath.
    void writeHomography(MotionResult result, int32_t index);

    // The key frame of the run: mKeyFrame, or frame 0 when automatic.
    int32_t keyFrameIndex() const { return mConfig.mKeyFrame >= 0 ? mConfig.mKeyFrame : 0; }

    MotionEstimationConfig mConfig;                                          // the configuration last given
    std::string mHomographyPath = "homography.txt";                          // where dumpAll appends
    uint32_t mModel = kMotionHomography;                                     // motion model in use
    uint32_t mLevels = 4;                                                    // depth of the allocated pyramids
    std::vector<Halide::Buffer<unsigned char>> mKeyPyramid;                  // level 0 first
    std::vector<std::vector<Halide::Buffer<unsigned char>>> mFramePyramids;  // level 0 first in each

private:
    // Steps 1 to 4 of both configure calls; true when pyramids are to be allocated.
    bool takeConfiguration(const MotionEstimationConfig& config, bool force);
    std::vector<Halide::Buffer<unsigned char>> allocatePyramid() const;
    void alignInto(const std::vector<Halide::Buffer<unsigned char>>& framePyramid, MotionResult& result) const;
};
