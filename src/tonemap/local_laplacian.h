// Local Laplacian filter: local tone mapping of the fused Bayer frame.
//
// A luminance of the white-balanced mosaic is turned into log codes, a Gaussian
// pyramid is built of them, every level is remapped through one curve per
// intensity layer, an output Laplacian pyramid is assembled by blending, per
// pixel, the two layers around the input's own value, and the collapsed result
// goes through a global tone curve to give a gain map and the output frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernels/sample_range.h"
#include "platform/gk_instance.h"
#include "platform/halide_buffer.h"

// The filter's parameter block; this layout is also the parameter file.
struct LlfParams {
    uint32_t mLevels = 5;
    int32_t mWidth = 4096;
    int32_t mHeight = 3072;
    float mAlpha = 0.0f;
    float mBeta = 1.0f;
    float mSigma = 0.1f;
    int32_t mILevel = 8;
    float mWbGainGr = 1.0f;
    float mWbGainR = 1.0f;
    float mWbGainB = 1.0f;
    float mWbGainGb = 1.0f;
    float avgLogLum0 = 0.0f;
    float avgLogLum1 = 0.0f;
    float gtmSigma = 1.0f;
    float gtmScale = 1.0f;
    float mAveLogLAdjust = 0.0f;
    float mThresDark0 = 0.004f;
    float mThresDark1 = 0.01f;
    float mGtmManualStr = 0.8f;
};
static_assert(sizeof(LlfParams) == 76, "the parameter file is 76 bytes");

// Coefficients derived from the parameters; some reach the kernels as scalars.
struct LlfCoefficients {
    float c[13] = {};
};

// Log code of a luminance value (signed, in codes of 1/32767): the normalised
// luminance limited to eps..1, its natural log mapped so that eps gives 0 and
// 1 gives 32767.
int16_t llfLogCode(int16_t luma);

// The coefficients of a parameter block (what updateLlfCoefficients stores).
LlfCoefficients llfCoefficientsOf(const LlfParams& params);

// Weight of the global tone curve at output log luminance a: 1 in deep
// shadows, falling to 0 at the dark threshold, rising again to 1 at the anchor
// c4 and, when c12 is not 0, falling back above it. A zero-wide ramp (infinite
// slope) is a step; the weight is always within 0..1.
float llfToneWeight(float a, const LlfCoefficients& coeffs);

// Placement of one pyramid level in its buffer: sample (bx, by) holds image
// position (startX + bx, startY + by); start is 0 or negative (a margin).
struct LevelLayout {
    int32_t width = 0, height = 0;        // used region
    int32_t startX = 0, startY = 0;
    int32_t allocWidth = 0, allocHeight = 0;  // buffer size
};

// Intensity layers lo to hi + 1 are built at a remap level (lo > hi: none).
struct RemapLevelRange {
    int32_t lo = 100, hi = -100;
};

// Number of pyramid levels, shared by every filter of the process.
extern int32_t gLlfLevelCount;

class LocalLaplacianFilter {
public:
    // Entries of a surface-list argument, and its byte size.
    static constexpr int kSurfaceListEntries = 32;

    LocalLaplacianFilter();
    ~LocalLaplacianFilter();
    LocalLaplacianFilter(const LocalLaplacianFilter&) = delete;
    LocalLaplacianFilter& operator=(const LocalLaplacianFilter&) = delete;

    // Copies params; with first, also lays out, allocates and makes the thread
    // spaces. Throws std::invalid_argument (changing nothing) for a layer count
    // outside 2..32, a level count outside 2..16, or a white-balance gain of 0
    // (or not finite), by which the output would be divided.
    void configure(const LlfParams& params, bool first);
    void setToneStats(float avgLogLum0, float avgLogLum1, float scale, float sigma);
    void updateLlfCoefficients();
    void printLayout();
    void allocate();
    void createThreadSpaces();
    void planRemapLevels();
    void printParams();
    void writeParams(const std::string& fileName);
    void printBuffer(const LevelLayout& entry);

    // input: fused frame; output: tone-mapped frame; gainMap: per-pixel gain.
    void realize(const Halide::Buffer<short>& input, Halide::Buffer<short>& output, Halide::Buffer<float>& gainMap);
    void realizeGpu(const Halide::Buffer<short>& input, Halide::Buffer<short>& output, Halide::Buffer<float>& gainMap);
    // The host reference of the whole filter (LLF_CPP).
    void realizeCpu(const Halide::Buffer<short>& input, Halide::Buffer<short>& output, Halide::Buffer<float>& gainMap);

    // One launcher per device stage.
    void buildInGPyramid0(const Halide::Buffer<short>& input);
    void buildInGPyramid1_N();
    void buildRemapGPyramid0();
    void buildRemapGPyramid1_N();
    void buildOutLPyramid0();
    void buildOutLPyramid1_N_fromRemapG();
    void buildOutGPyramidN_0();
    void buildOutputGainmap(const Halide::Buffer<short>& input, Halide::Buffer<short>& output,
                            Halide::Buffer<float>& gainMap);

    LlfParams mParams;
    LevelLayout wbMatrixLayout{64, 64, 0, 0, 72, 72};
    Halide::Buffer<float> wbGainMatrix{"wbGainMatrix"};  // white-balance gain by Bayer phase, 64 x 64
    std::vector<LevelLayout> inGLayout;     // input Gaussian pyramid, levels 0 .. N-1
    std::vector<LevelLayout> remapGLayout;  // remapped Gaussian levels 1 .. N-1
    std::vector<LevelLayout> remapLLayout;  // remapped Laplacian levels 1 .. N-1
    std::vector<LevelLayout> outLayout;     // output pyramid, levels 0 .. N-1
    Halide::Buffer<short> lumaBuffer{"lumaBuffer"};          // luminance of the white-balanced mosaic
    std::vector<Halide::Buffer<short>> pyramidLevels;        // input codes, then the output pyramid
    std::vector<Halide::Buffer<int>> levelMinMax;            // [0] min, [1] max code of a level
    Halide::Buffer<float> outLaplacian0{"outLaplacian0"};    // output Laplacian of level 0
    std::vector<std::vector<Halide::Buffer<float>>> remapLayers;  // per remap level, K layers
    std::vector<std::vector<SurfaceIndex>> remapSurfaceLists;    // per remap level, 32 entries
    std::vector<RemapLevelRange> remapLevelRanges;
    int32_t surfaceListBytes = 512;

    enum Kernel {
        kInGPyramid0, kInGPyramid1N, kRemapGPyramid0, kRemapGPyramid1N, kRemapLPyramidN0, kOutLPyramid0,
        kOutLPyramid1N, kOutLPyramid1NFromRemapG, kOutGPyramidN0, kGtmGainmap, kKernelCount
    };
    static const char* const kKernelNames[kKernelCount];
    GkKernel* kernels[kKernelCount] = {};

    std::vector<GkThreadSpace*> inGThreadSpaces;
    std::vector<GkThreadSpace*> remapGThreadSpaces;
    std::vector<GkThreadSpace*> remapLThreadSpaces;
    std::vector<GkThreadSpace*> outLThreadSpaces;
    std::vector<GkThreadSpace*> outGThreadSpaces;
    GkThreadSpace* gainThreadSpace = nullptr;

    LlfCoefficients mCoeffs;

private:
    void fillWbGainMatrix();
};
