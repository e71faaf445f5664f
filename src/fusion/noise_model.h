// Noise model: the key frame's inverse noise sigma, one float per Bayer sample.
//
// Two device launches per run: the gain grid is upscaled to half resolution
// through a bilinear sampler (upscale_w_sampler), then every sample of the key
// frame is turned into 1 / sigma from its value, the 129-entry sigma table and
// the gain at its position (noise_map). The kernels' arithmetic is documented
// beside them in src/kernels/.
#pragma once

#include <cstdint>

#include "platform/gk_instance.h"
#include "platform/halide_buffer.h"

// The two tables the pipeline hands over, sharing storage with its parameter block.
struct NoiseModelTables {
    Halide::Buffer<float> sigmaTable;  // 129 noise sigmas over the sample range
    Halide::Buffer<float> gainTable;   // the host's gain grid as gains 1 + v/2048
};

class NoiseModelStage {
public:
    // Entries of the sigma table the noise_map kernel reads.
    static constexpr int kSigmaTableSize = 129;

    NoiseModelStage();
    ~NoiseModelStage();
    NoiseModelStage(const NoiseModelStage&) = delete;
    NoiseModelStage& operator=(const NoiseModelStage&) = delete;

    // Takes both tables (shared) and makes a new sampler and sampler surface over
    // the gain table. Throws std::invalid_argument when a table is missing, has
    // no host memory or is too small, and then keeps the previous tables.
    void setTables(NoiseModelTables tables);

    // Stores the frame size and creates halfGainMap and both thread spaces.
    void allocate(int32_t width, int32_t height);

    // key: width x height 16-bit key frame; out: width x height inverse sigma map.
    // Complete on return. Always 0.
    int realize(const Halide::Buffer<short>& key, Halide::Buffer<float>& out);

    // First launch of realize: the gain grid upscaled into halfMap; not waited for.
    int upscaleGainTable(const Halide::Buffer<float>& gainTable, Halide::Buffer<float>& halfMap);

    // Sigma table, 129 x 1 linear buffer.
    Halide::Buffer<float> sigmaTable;
    // Gain grid, a 2-D surface over host memory.
    Halide::Buffer<float> gainTable;
    // Frame size; 4096 x 3072 until allocate.
    int32_t width = 4096;
    int32_t height = 3072;
    // Gain grid upscaled to (width / 2) x (height / 2), device only.
    Halide::Buffer<float> halfGainMap{"halfGainMap"};

    GkKernel* upscaleKernel = nullptr;  // created and released, never run
    GkKernel* upscaleSamplerKernel = nullptr;
    GkKernel* noiseMapKernel = nullptr;
    GkThreadSpace* upscaleThreadSpace = nullptr;
    GkThreadSpace* noiseMapThreadSpace = nullptr;

    GkSampler* sampler = nullptr;
    SurfaceIndex* samplerIndex = nullptr;
    SurfaceIndex* samplerSurfaceIndex = nullptr;

private:
    void releaseSampler();
};
