/*
 * Sets up the local tone-mapping filter and plans its work; the pixel arithmetic is done
 * elsewhere. A configure call with first set derives the size and margin of every pyramid level,
 * allocates the buffers from those lists, and sizes the thread spaces from them, in that order,
 * because each step reads what the one before it stored. Later calls only replace the parameters,
 * the gain matrix and the tone coefficients. Once the minimum and maximum codes of the input
 * levels are in host memory, planRemapLevels turns them into the range of intensity layers needed
 * at each remap level. The level count lives in a process-wide variable that sizes every list and
 * bounds every loop over levels.
 */
#include "tonemap/local_laplacian.h"

#include "gk/gk_portable_math.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "fusion/stage_args.h"
#include "platform/logger.h"
#include "platform/platform_services.h"

// Set by configure only when first is given. Loops index the layout, buffer and thread-space lists
// up to this count, so it has to agree with the number of levels laid out.
int32_t gLlfLevelCount = 5;

namespace {

// The float just below the float epsilon that the filter adds before a log.
const float kEps = std::bit_cast<float>(uint32_t(0x33FFFFD7));

// Rounds up to a multiple of 24 for v >= 0: 4157 gives 4180 / 24 = 174, so 4176.
int32_t r24(int32_t v) { return (v + 23) / 24 * 24; }

LevelLayout entryOf(int32_t w, int32_t h, int32_t sx, int32_t sy) { return {w, h, sx, sy, r24(w), r24(h)}; }

// Both lists of a pair of entries get the allocation that holds the larger.
void matchAllocations(LevelLayout& a, LevelLayout& b) {
    // The input and output views of a level address the same buffer with different used sizes, so
    // the allocation must hold either. At level 0 of a 4096-wide frame the input needs 4157
    // columns and the output 4126; both entries get 4176.
    a.allocWidth = b.allocWidth = r24(std::max(a.width, b.width));
    a.allocHeight = b.allocHeight = r24(std::max(a.height, b.height));
}

}  // namespace

// The order must follow enum Kernel, since the constructor stores kernel k under name k and the
// launchers pick kernels by enum value.
const char* const LocalLaplacianFilter::kKernelNames[kKernelCount] = {
    "llf_inGPyramid0",  "llf_inGPyramid1_N", "llf_remapGPyramid0",
    "llf_remapGPyramid1_N", "llf_remapLPyramidN_0", "llf_outLPyramid0",
    "llf_outLPyramid1_N", "llf_outLPyramid1_N_fromRemapG", "llf_outGPyramidN_0",
    "llf_gtmGainmap",
};

// Only the kernels are created here. Buffers and thread spaces depend on the frame size and wait
// for configure with first set.
LocalLaplacianFilter::LocalLaplacianFilter() {
    GkInstance* gk = GkInstance::get(0);
    for (int k = 0; k < kKernelCount; ++k) kernels[k] = gk->createKernel(kKernelNames[k]);
}

LocalLaplacianFilter::~LocalLaplacianFilter() {
    GkInstance* gk = GkInstance::get(0);
    for (GkKernel*& kernel : kernels)
        if (kernel) gk->destroyKernel(kernel);
    for (auto* list : {&inGThreadSpaces, &remapGThreadSpaces, &remapLThreadSpaces, &outLThreadSpaces,
                       &outGThreadSpaces})
        for (GkThreadSpace*& space : *list)
            if (space) gk->destroyThreadSpace(space);
    if (gainThreadSpace) gk->destroyThreadSpace(gainThreadSpace);
}

// All checks come before the first assignment to a member, so a throw leaves the previous
// configuration usable.
void LocalLaplacianFilter::configure(const LlfParams& params, bool first) {
    // A surface-list argument holds 32 layers, and a layer's code divides by K - 1.
    if (params.mILevel < 2 || params.mILevel > kSurfaceListEntries)
        throw std::invalid_argument("Intensity layer count " + std::to_string(params.mILevel) +
                                    " not in valid range 2-32");
    // Two levels are the minimum because level 0 takes its detail against an upsampled level 1.
    // Without first the count is not checked, as the layout keeps using the one in gLlfLevelCount.
    if (first && (params.mLevels < 2 || params.mLevels > 16))
        throw std::invalid_argument("Pyramid level count " + std::to_string(params.mLevels) +
                                    " not in valid range 2-16");
    // Without first the layers stay as allocated; another count would name
    // layers that do not exist.
    if (!first && !remapLayers.empty() && size_t(params.mILevel) != remapLayers.front().size())
        throw std::invalid_argument("Intensity layer count " + std::to_string(params.mILevel) +
                                    " differs from the allocated " + std::to_string(remapLayers.front().size()));
    // The output divides by the white-balance gain of each position.
    const struct {
        const char* name;
        float value;
    } gains[] = {{"Gr", params.mWbGainGr}, {"R", params.mWbGainR}, {"B", params.mWbGainB}, {"Gb", params.mWbGainGb}};
    // Negative gains pass; zero, infinity and NaN do not.
    for (const auto& g : gains)
        if (g.value == 0.0f || !std::isfinite(g.value)) {
            std::ostringstream s;
            s << "White-balance gain " << g.name << " is " << g.value << "; it must be a finite value other than 0";
            throw std::invalid_argument(s.str());
        }
    mParams = params;
    if (first) {
        gLlfLevelCount = int32_t(mParams.mLevels);
        // Despite its name, printLayout computes the level lists that the next two calls read, so
        // it must run first.
        printLayout();
        allocate();
        createThreadSpaces();
    }
    // Gains and thresholds can change without a new layout, so both are refreshed on every call.
    // The matrix buffer is made by allocate, hence the first configure call needs first set.
    fillWbGainMatrix();
    updateLlfCoefficients();
}

// Replaces only the frame's tone statistics. The coefficients must be derived again at once,
// because the anchor c[4] and the ramps around it depend on them.
void LocalLaplacianFilter::setToneStats(float avgLogLum0, float avgLogLum1, float scale, float sigma) {
    mParams.avgLogLum0 = avgLogLum0;
    mParams.avgLogLum1 = avgLogLum1;
    mParams.gtmScale = scale;
    mParams.gtmSigma = sigma;
    updateLlfCoefficients();
}

void LocalLaplacianFilter::updateLlfCoefficients() { mCoeffs = llfCoefficientsOf(mParams); }

// Derives the borders and slopes that llfToneWeight uses. In log luminance the borders run c[3],
// c[6], c[8], c[4]: the weight falls over the first interval, stays 0 over the second and rises
// over the third.
LlfCoefficients llfCoefficientsOf(const LlfParams& p) {
    LlfCoefficients coeffs;
    float* c = coeffs.c;
    const float s = p.mSigma, gs = p.gtmSigma;
    c[0] = s * s;
    // Constant part of the remap curve's edge branch: (|d| - sigma) * beta + sigma equals beta *
    // |d| + c[1]. It is 0 when beta is 1.
    c[1] = s - s * p.mBeta;
    c[2] = p.mThresDark0;
    // Adding kEps keeps the log finite for a threshold of 0; c[5] is floored for the same reason.
    c[3] = gk_logf(p.mThresDark0 + kEps);
    c[4] = std::max(p.avgLogLum0, p.avgLogLum1) * p.mAveLogLAdjust;
    c[5] = std::max(p.mThresDark1, kEps);
    c[6] = gk_logf(c[5]);
    c[7] = c[4] - 2.0f * gs;
    // The rise to the anchor may not start before the dark ramp has ended. With c[4] = -4,
    // gtmSigma = 1 and a threshold of 0.01, c[7] is -6 but c[6] is about -4.605, so the rise
    // starts at -4.605.
    c[8] = std::max(c[7], c[6]);
    c[9] = c[7] - c[8];
    // Equal thresholds can make this infinite; llfRamp then treats the ramp as a step.
    c[10] = 1.0f / (c[6] - c[3]);
    // c[9] + 2 * gs is c[4] - c[8], the width left for the rise, so the weight reaches 1 exactly
    // at the anchor. In the example above the width is about 0.605 and the slope about 1.65.
    c[11] = float(1.0 / std::fabs(double(c[9] + 2.0f * gs)));
    // A slope of 0 holds the weight at 1 above the anchor. Otherwise it falls to 0 over 2 *
    // gtmSigma.
    c[12] = p.avgLogLum1 > p.avgLogLum0 ? float(1.0 / std::fabs(double(2.0f * gs))) : 0.0f;
    return coeffs;
}

void LocalLaplacianFilter::fillWbGainMatrix() {
    const float gains[4] = {mParams.mWbGainGr, mParams.mWbGainR, mParams.mWbGainB, mParams.mWbGainGb};
    auto* base = static_cast<uint8_t*>(stage::hostPtrOf(wbGainMatrix, "wbGainMatrix"));
    for (int r = 0; r < wbGainMatrix.height; ++r) {
        auto* row = reinterpret_cast<float*>(base + r * wbGainMatrix.pitch);
        // The pitch counts bytes and the step counts floats. Even rows alternate Gr and R, odd
        // rows B and Gb: row 3, column 2 takes index 2, the B gain.
        for (int c = 0; c < wbGainMatrix.width; ++c) row[c * wbGainMatrix.step] = gains[(r & 1) * 2 + (c & 1)];
    }
}

// Rebuilds the four level lists from coarsest to finest, because each margin follows from the
// level below it in resolution. Printing is optional and comes last.
void LocalLaplacianFilter::printLayout() {
    const int N = gLlfLevelCount;
    inGLayout.clear();
    remapGLayout.clear();
    remapLLayout.clear();
    outLayout.clear();

    int32_t w = mParams.mWidth, h = mParams.mHeight;
    for (int i = 0; i < N - 1; ++i) {
        // The extra sample gives upsampling its right-hand neighbour: in a 4096-wide level the
        // last column, 4095, reads coarse column (4095 + 1) / 2 = 2048, the last of 2049.
        w = w / 2 + 1;
        h = h / 2 + 1;
    }
    inGLayout.push_back(entryOf(w, h, 0, 0));
    remapGLayout.push_back(inGLayout.front());
    // A finer level starts two samples before twice the coarser start and ends
    // two after twice its last sample: room for every stride-2 3 x 3 filter.
    for (int level = N - 2; level >= 0; --level) {
        const LevelLayout& c = inGLayout.front();
        // Built as a copy before the insert, which invalidates the reference c. For five levels
        // and a width of 4096 the widths grow 257, 517, 1037, 2077, 4157 and the starts go 0, -2,
        // -6, -14, -30.
        const LevelLayout finer = entryOf(2 * c.width + 3, 2 * c.height + 3, 2 * c.startX - 2, 2 * c.startY - 2);
        inGLayout.insert(inGLayout.begin(), finer);
        // Level 0 is never remapped, so entry j of the remap lists describes pyramid level j + 1.
        if (level >= 1) remapGLayout.insert(remapGLayout.begin(), finer);
    }

    // The output level covers the input level's start and ends at the image's
    // last column and row.
    int32_t dimW = mParams.mWidth, dimH = mParams.mHeight;
    for (int l = 0; l < N; ++l) {
        const LevelLayout& in = inGLayout[l];
        // Keeping the input's start puts an image position at the same buffer sample in both
        // views, which lets the output pyramid overwrite the input codes in place. Level 0 gets
        // 4096 + 30 = 4126 columns.
        outLayout.push_back(entryOf(dimW - in.startX, dimH - in.startY, in.startX, in.startY));
        if (l >= 1) remapLLayout.push_back(outLayout.back());
        dimW = dimW / 2 + 1;
        dimH = dimH / 2 + 1;
    }
    // Must precede allocate, which takes its sizes from the input and remapped Gaussian lists
    // alone.
    for (int l = 0; l < N; ++l) matchAllocations(inGLayout[l], outLayout[l]);
    for (int j = 0; j < N - 1; ++j) matchAllocations(remapGLayout[j], remapLLayout[j]);
    wbMatrixLayout = {64, 64, 0, 0, 72, 72};

    // The layout is complete at this point; the rest is debug output.
    if (!platform::getEnv("WKE_DEBUG")) return;
    std::cout << "Image resolution " << mParams.mWidth << "x" << mParams.mHeight << std::endl;
    const struct {
        const char* title;
        const char* label;
        const std::vector<LevelLayout>* list;
    } groups[] = {{"--------------inPyramid------------ ", "inPyramid ", &inGLayout},
                  {"--------------remapGPyramid------------ ", "remapGPyramid ", &remapGLayout},
                  {"--------------remapLPyramid------------ ", "remapLPyramid ", &remapLLayout},
                  {"--------------outGPyramid/outLPyramid------------ ", "outPyramid ", &outLayout}};
    for (const auto& g : groups) {
        std::cout << g.title << std::endl;
        for (size_t i = 0; i < g.list->size(); ++i) {
            std::cout << g.label << i << std::endl;
            printBuffer((*g.list)[i]);
        }
    }
    std::cout << "--------------WbGmainMatrix------------ " << std::endl;
    printBuffer(wbMatrixLayout);
}

void LocalLaplacianFilter::printBuffer(const LevelLayout& e) {
    std::cout << "     buffer dim " << e.width << "x" << e.height << " (allocation " << e.allocWidth << "x"
              << e.allocHeight << ")" << std::endl
              << "     start x/y " << e.startX << ", " << e.startY << std::endl
              << "     X iterator  " << e.startX << " - " << (e.startX + e.width - 1) << std::endl
              << "     Y iterator  " << e.startY << " - " << (e.startY + e.height - 1) << std::endl;
}

void LocalLaplacianFilter::allocate() {
    using stage::makeBuffer;
    const int N = gLlfLevelCount;
    const int K = mParams.mILevel;
    wbGainMatrix = makeBuffer<float>("wbGainMatrix", wbMatrixLayout.width, wbMatrixLayout.height, true);
    // Every range starts empty, with lo above hi, until planRemapLevels fills it.
    remapLevelRanges.assign(size_t(N - 1), RemapLevelRange{});
    pyramidLevels.clear();
    remapLayers.clear();
    const LevelLayout& level0 = inGLayout[0];
    // lumaBuffer, outLaplacian0 and the remapped layers are the device's working
    // storage, but the host reference (LLF_CPP, which may be set at any run)
    // works in them too, so they get host memory. On this device that costs
    // nothing: its memory is host memory either way.
    lumaBuffer = makeBuffer<short>("lumaBuffer", level0.allocWidth, level0.allocHeight, true);
    for (const LevelLayout& e : inGLayout) {
        // One buffer per level serves first the input codes and then the output pyramid.
        pyramidLevels.push_back(makeBuffer<short>("pyramidLevel", e.allocWidth, e.allocHeight, true));
        levelMinMax.push_back(makeBuffer<int>("levelMinMax", 16, 1, true));
    }
    outLaplacian0 = makeBuffer<float>("outLaplacian0", level0.allocWidth, level0.allocHeight, true);
    surfaceListBytes = int32_t(kSurfaceListEntries * sizeof(SurfaceIndex));
    for (const LevelLayout& e : remapGLayout) {
        std::vector<Halide::Buffer<float>> layers;
        std::vector<SurfaceIndex> list;
        // All K layers are allocated at every remap level, since the range actually needed is
        // known only once a frame's codes have been measured.
        for (int k = 0; k < K; ++k) {
            layers.push_back(makeBuffer<float>("remapLayer", e.allocWidth, e.allocHeight, true));
            // The list keeps layer k at entry k; the entries past K are filled up to the fixed
            // argument size.
            list.push_back(*stage::indexOf(layers.back(), "remapLayer"));
        }
        while (list.size() < size_t(kSurfaceListEntries)) list.push_back(SurfaceIndex(0xFFFF));
        remapLayers.push_back(std::move(layers));
        remapSurfaceLists.push_back(std::move(list));
    }
}

void LocalLaplacianFilter::createThreadSpaces() {
    GkInstance* gk = GkInstance::get(0);
    const int N = gLlfLevelCount;
    // Appends one space, so the position in a list is the level, or the level minus 1 for the
    // remap lists.
    auto make = [gk](std::vector<GkThreadSpace*>& list, int32_t across, int32_t down) {
        GkThreadSpace* space = nullptr;
        gk->createThreadSpace(uint32_t(across), uint32_t(down), space);
        list.push_back(space);
    };
    for (int l = 0; l < N; ++l) {
        const LevelLayout& e = inGLayout[l];
        // Divisions round up so that a partial block at the edge still gets a thread. Level 0 at
        // 4157 x 3133 in blocks of 14 x 6 gives 297 x 523 threads. The used size counts here, not
        // the allocation.
        if (l == 0)
            make(inGThreadSpaces, (e.width + 13) / 14, (e.height + 5) / 6);
        else
            make(inGThreadSpaces, (e.width + 5) / 6, (e.height + 2) / 3);
    }
    for (int j = 0; j < N - 1; ++j) {
        const LevelLayout& e = remapGLayout[j];
        if (j == 0)
            make(remapGThreadSpaces, (e.width + 7) / 8, (e.height + 7) / 8);
        else
            make(remapGThreadSpaces, (e.width + 11) / 12, (e.height + 2) / 3);
    }
    for (const LevelLayout& e : remapLLayout) make(remapLThreadSpaces, (e.width + 7) / 8, (e.height + 7) / 8);
    for (const LevelLayout& e : outLayout) {
        make(outLThreadSpaces, (e.width + 7) / 8, (e.height + 7) / 8);
        make(outGThreadSpaces, (e.width + 7) / 8, (e.height + 7) / 8);
    }
    if (gainThreadSpace) gk->destroyThreadSpace(gainThreadSpace);
    gainThreadSpace = nullptr;
    // The gain map has no margin, so this space covers just the image: 4096 x 3072 gives 512 x
    // 384.
    gk->createThreadSpace(uint32_t((mParams.mWidth + 7) / 8), uint32_t((mParams.mHeight + 7) / 8), gainThreadSpace);
}

// Needs the minimum and maximum of levels 1 to N - 2 to be finished and readable by the host. With
// two levels there are none, and every range stays empty.
void LocalLaplacianFilter::planRemapLevels() {
    const int N = gLlfLevelCount;
    const int K = mParams.mILevel;
    const bool trace = Logger::instance().getLevel() & LOG_TRACE;
    for (RemapLevelRange& r : remapLevelRanges) r = RemapLevelRange{};
    auto layerOf = [K](int32_t code) {
        // With 8 layers, code 16384 gives 7 * 16384 / 32767 = 3.5, so layer 3. The limit of K - 2
        // leaves room for the upper layer of the blend: full scale gives 6, blended with 7. The
        // mapping never decreases, so the layers of the minimum and maximum enclose those of every
        // code between.
        const int32_t layer = int32_t(float((K - 1) * code) * (1.0f / STRELL_FULL_SCALE_F));
        return std::max(0, std::min(layer, K - 2));
    };
    for (int i = 1; i <= N - 2; ++i) {
        const auto* mm = static_cast<const int32_t*>(stage::hostPtrOf(levelMinMax[i], "levelMinMax"));
        const int32_t mn = mm[0], mx = mm[1];
        const int32_t lo = layerOf(mn), hi = layerOf(mx);
        if (trace) {
            Logger::instance().print(LOG_TRACE, "LLF: inGPyramid[" + std::to_string(i) + "]: min=" +
                                                    std::to_string(mn) + ",max=" + std::to_string(mx));
            Logger::instance().print(LOG_TRACE, "LLF:   corresponding remapG layer " + std::to_string(i - 1) + "/" +
                                                    std::to_string(i) + " level range: " + std::to_string(lo) +
                                                    ".." + std::to_string(hi));
        }
        // The Laplacian of level i subtracts the upsampled level i + 1 from level i, so the same
        // layers are needed at both; these are entries i - 1 and i.
        for (int j : {i - 1, i}) {
            remapLevelRanges[j].lo = std::min(remapLevelRanges[j].lo, lo);
            remapLevelRanges[j].hi = std::max(remapLevelRanges[j].hi, hi);
        }
    }
    // A layer needed at a coarse level is built at every finer remap level too.
    for (int j = 0; j <= N - 2; ++j)
        for (int k = j + 1; k <= N - 2; ++k) {
            // Each coarse layer is filtered from the same layer one level finer. If entry 0 needs
            // 2..4 and entry 2 needs 1..5, entry 0 becomes 1..5. An empty range changes nothing,
            // as its bounds lose both comparisons.
            remapLevelRanges[j].lo = std::min(remapLevelRanges[j].lo, remapLevelRanges[k].lo);
            remapLevelRanges[j].hi = std::max(remapLevelRanges[j].hi, remapLevelRanges[k].hi);
        }
    if (trace)
        for (int j = 0; j <= N - 2; ++j)
            Logger::instance().print(LOG_TRACE, "LLF: Remap layer " + std::to_string(j) +
                                                    " need build level range: " +
                                                    std::to_string(remapLevelRanges[j].lo) + ".." +
                                                    std::to_string(remapLevelRanges[j].hi));
}

void LocalLaplacianFilter::printParams() {
    // Leaves before any text is built when tracing is off.
    if (!(Logger::instance().getLevel() & LOG_TRACE)) return;
    const LlfParams& p = mParams;
    std::ostringstream s;
    s << "------LLF Parameters-----\n"
      << "mParams.mWidth         = " << p.mWidth << "\n"
      << "mParams.mHeight        = " << p.mHeight << "\n"
      << "mParams.mWbGainGr      = " << p.mWbGainGr << "\n"
      << "mParams.mWbGainR       = " << p.mWbGainR << "\n"
      << "mParams.mWbGainB       = " << p.mWbGainB << "\n"
      << "mParams.mWbGainGb      = " << p.mWbGainGb << "\n"
      << "mParams.mAlpha         = " << p.mAlpha << "\n"
      << "mParams.mBeta          = " << p.mBeta << "\n"
      << "mParams.mGtmManualStr  = " << p.mGtmManualStr << "\n"
      << "mParams.mILevel        = " << p.mILevel << "\n"
      << "mParams.mSigma         = " << p.mSigma << "\n"
      << "mParams.mAveLogLAdjust = " << p.mAveLogLAdjust << "\n"
      << "mParams.mThresDark0    = " << p.mThresDark0 << "\n"
      << "mParams.mThresDark1    = " << p.mThresDark1 << "\n";
    Logger::instance().print(LOG_TRACE, s.str());
}

// Dumps the block as it lies in memory, including statistics set since configure, and replaces an
// existing file. Reordering or resizing a field of LlfParams therefore changes the file format.
void LocalLaplacianFilter::writeParams(const std::string& fileName) {
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&mParams), sizeof(mParams));
}
