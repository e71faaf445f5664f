// The burst pipeline: owns every stage and working buffer and runs the stages
// in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fusion/bayer_blending.h"
#include "fusion/noise_model.h"
#include "motion/motion_estimator.h"
#include "pipeline/bayer_converter.h"
#include "pipeline/strell_params.h"
#include "platform/halide_buffer.h"
#include "tonemap/global_tone_map.h"
#include "tonemap/image_statistics.h"
#include "tonemap/local_laplacian.h"
#include "tonemap/spatial_bilateral_filter.h"

namespace strell {

// Region of the frame that the key-frame choice looks at.
struct KeyFrameRegion {
    int16_t x = 0;
    int16_t y = 0;
    int16_t width = 0;
    int16_t height = 0;
};

class Strell {
public:
    Strell();
    Strell(const Strell&) = delete;
    Strell& operator=(const Strell&) = delete;

    // Takes a new parameter block; with allocate, (re)creates the buffers for
    // its frame size. Throws std::invalid_argument on an invalid block.
    void init(const StrellParams& p, bool allocate);

    // Runs the burst: frames are numFrames plain Bayer buffers with host
    // memory; provider, when given, holds the frame pyramids built beforehand.
    void run(const std::vector<Halide::Buffer<short>>& frames, Halide::Buffer<short>& output,
             MotionEstimator* provider);

    void computeNoiseModel(const Halide::Buffer<short>& key, Halide::Buffer<float>& map);
    void fuse(const std::vector<Halide::Buffer<short>>& frames, const std::vector<MotionResult>& results,
              Halide::Buffer<float>& noiseMap, Halide::Buffer<short>& fused, Halide::Buffer<float>& blend,
              Halide::Buffer<float>& content);
    void blend(const Halide::Buffer<short>& key, std::vector<Halide::Buffer<short>>& others,
               std::vector<Halide::Buffer<float>>& matrices, Halide::Buffer<float>& noiseMap,
               Halide::Buffer<short>& fused, Halide::Buffer<float>& blendMap, Halide::Buffer<float>& content);
    void postprocess(Halide::Buffer<short>& fused, Halide::Buffer<float>& blendMap, Halide::Buffer<float>& noiseMap,
                     Halide::Buffer<float>& content, Halide::Buffer<short>& output);
    void localLaplacian(Halide::Buffer<short>& input, Halide::Buffer<short>& tonemapped,
                        Halide::Buffer<float>& gain, const GlobalToneMapStats& stats);
    void normalizeNoise(Halide::Buffer<short>& tonemapped, Halide::Buffer<float>& blendMap,
                        Halide::Buffer<float>& noiseMap, Halide::Buffer<float>& gain, Halide::Buffer<float>& content,
                        Halide::Buffer<short>& output);

    // Layout steps around a run (the wrapper's path).
    void unpack(const void* raw, Halide::Buffer<short>& destination, int32_t index);
    void repack(const Halide::Buffer<short>& source, void* rawOutput);

    // True when the block's dumpAll is set or the level mask has a dump bit.
    bool dumpConfigured() const;
    // True when the tone map is to run as the host reference (LLF_CPP set).
    bool toneMapReferenceOn() const;
    // Gives the host reference's input and outputs host memory when it is to
    // run and they have none (LLF_CPP set after the set-up).
    void ensureReferenceBuffers();

    StrellParams params;
    NoiseModelStage noiseModel;
    Halide::Buffer<float> invNoiseSigmaMap;  // inverse noise sigma of the key frame
    BayerBlending blending;
    Halide::Buffer<short> fusedFrame;        // fused Bayer frame
    Halide::Buffer<float> blendMap;          // per-pixel blend weights of the fusion
    Halide::Buffer<float> contentMap;        // per-pixel texture content of the key frame
    std::vector<Halide::Buffer<float>> frameTransforms;  // 3 x 3 motion matrix per frame
    ImageStatisticsStage statistics;
    Halide::Buffer<short> statsImage;        // downscaled luminance of the fused frame
    GlobalToneMap globalToneMap;
    LocalLaplacianFilter localLaplacianFilter;
    Halide::Buffer<short> tonemappedFrame;   // tone-mapped frame
    Halide::Buffer<float> toneMapGain;       // gain map of the local tone mapping
    SpatialBilateralFilter noiseNormaliser;
    MotionEstimator motion;
    BayerPlanes unpacker;
    BayerPlanes repacker;

private:
    void initNoiseModelStage(bool allocate);
    void initBlendingStage(bool allocate);
    void initToneMappingStage(bool allocate);
    // A dump file name, in the dump directory while a dump bit is set.
    std::string dumpPath(const std::string& name) const;
    bool dumpGroup(uint32_t bit) const;
};

// Always frame 0.
int32_t selectKeyFrame(const KeyFrameRegion& region, const std::vector<Halide::Buffer<short>>& frames);
KeyFrameRegion keyFrameRegion(int32_t width, int32_t height, int32_t percent, int32_t xBias, int32_t yBias);
// Copies the common rows of two host-visible 16-bit buffers.
void copyBufferRows(Halide::Buffer<short>& destination, const Halide::Buffer<short>& source);
float bufferMax(const Halide::Buffer<float>& b);
// Writes b / max(b) as a PNG; throws "Zero division attempted" when the maximum is 0.
void normalizeByMax(const Halide::Buffer<float>& b, const std::string& fileName);
// Sets every element of a host-visible float buffer.
void fillBuffer(Halide::Buffer<float>& b, float value);

// Checks frame count, key frame and size as the pipeline's set-up does.
void validateFrameSetup(int32_t numFrames, int32_t keyFrame, int32_t width, int32_t height);

}  // namespace strell
