// The device sequence of the local Laplacian filter: eight stages, one kernel
// each, and the host step that plans which intensity layers are built. Every
// launch is its own task on the one in-order queue; the host waits only after
// the input pyramid (for the level minima and maxima) and after the gain map.
#include <vector>

#include "fusion/stage_args.h"
#include "platform/logger.h"
#include "platform/platform_services.h"
#include "platform/scoped_timer.h"
#include "tonemap/local_laplacian.h"

using stage::bufferArg;

namespace {

// The argument carries the address of the list's own storage and a size taken from bytes, not from
// list.size(). The list must therefore stay alive and unresized until the launch has taken its
// arguments, and bytes must not exceed what the list holds.
GkKernelArg listArg(std::vector<SurfaceIndex>& list, const int32_t& bytes) {
    return GkKernelArg{uint64_t(bytes), list.data()};
}

// start x, end x, start y, end y of a layout entry.
struct Extent {
    // Ends are inclusive: an entry that starts at 64 and is 32 wide gives 64 and 95. An entry of
    // width 0 would end before it starts.
    int32_t startX, endX, startY, endY;
    explicit Extent(const LevelLayout& e)
        : startX(e.startX), endX(e.startX + e.width - 1), startY(e.startY), endY(e.startY + e.height - 1) {}
};

// Arguments are positional, so this order is part of the kernels' signature: the x pair comes
// before the y pair, whereas pushPlacement sends both starts first and then two sizes.
void pushExtent(std::vector<GkKernelArg>& args, const Extent& e) {
    args.push_back(gkArg(e.startX));
    args.push_back(gkArg(e.endX));
    args.push_back(gkArg(e.startY));
    args.push_back(gkArg(e.endY));
}

// start x/y and alloc w/h of a layout entry.
void pushPlacement(std::vector<GkKernelArg>& args, const LevelLayout& e) {
    // The sizes are the allocated ones, not the width and height from which Extent derives its
    // ends.
    args.push_back(gkArg(e.startX));
    args.push_back(gkArg(e.startY));
    args.push_back(gkArg(e.allocWidth));
    args.push_back(gkArg(e.allocHeight));
}

}  // namespace

void LocalLaplacianFilter::realize(const Halide::Buffer<short>& input, Halide::Buffer<short>& output,
                                   Halide::Buffer<float>& gainMap) {
    ScopedTimer timer("LocalLaplacianRealize", false);
    // The variable is looked up on every call, so the path can change from one frame to the next.
    if (platform::getEnv("LLF_CPP"))
        realizeCpu(input, output, gainMap);
    else
        realizeGpu(input, output, gainMap);
    timer.report();
}

// The stages hand their results on through pyramidLevels, which is bound with inGLayout while the
// input pyramid is read and with outLayout once output levels are built. The order is therefore
// fixed: both Laplacian stages take the input levels before the collapse in buildOutGPyramidN_0
// works on the same buffers.
void LocalLaplacianFilter::realizeGpu(const Halide::Buffer<short>& input, Halide::Buffer<short>& output,
                                      Halide::Buffer<float>& gainMap) {
    if (inGThreadSpaces.empty()) throw std::invalid_argument("Local Laplacian filter is not configured");
    // Reported in reverse order when the function returns.
    // Each timer stops right after its stage; all report when this function
    // returns, in reverse order (the destructors).
    ScopedTimer t1("buildInGPyramid0", false);
    buildInGPyramid0(input);
    t1.stopNow();
    ScopedTimer t2("buildInGPyramid1_N", false);
    buildInGPyramid1_N();
    t2.stopNow();
    // Must follow the wait at the end of buildInGPyramid1_N and precede both remap stages, which
    // take their layer bounds from remapLevelRanges. Without it they would run with the ranges of
    // an earlier frame.
    planRemapLevels();
    ScopedTimer t4("buildRemapGPyramid0", false);
    buildRemapGPyramid0();
    t4.stopNow();
    ScopedTimer t5("buildRemapGPyramid1_N", false);
    buildRemapGPyramid1_N();
    t5.stopNow();
    ScopedTimer t6("buildOutLPyramid0", false);
    buildOutLPyramid0();
    t6.stopNow();
    ScopedTimer t7("buildOutLPyramid1_N_fromRemapG", false);
    buildOutLPyramid1_N_fromRemapG();
    t7.stopNow();
    ScopedTimer t8("buildOutGPyramidN_0", false);
    buildOutGPyramidN_0();
    t8.stopNow();
    ScopedTimer t9("buildOutputGainmap", false);
    buildOutputGainmap(input, output, gainMap);
    t9.stopNow();
}

void LocalLaplacianFilter::buildInGPyramid0(const Halide::Buffer<short>& input) {
    const Extent e(inGLayout[0]);
    const int32_t w = input.width, h = input.height;
    std::vector<GkKernelArg> args{bufferArg(input, "input"), bufferArg(wbGainMatrix, "wbGainMatrix"),
                                  bufferArg(lumaBuffer, "lumaBuffer"), bufferArg(pyramidLevels[0], "pyramidLevel")};
    pushExtent(args, e);
    args.push_back(gkArg(w));
    args.push_back(gkArg(h));
    // The last argument asks for no wait. The next launch may still read level 0, because the
    // queue is in order.
    GkInstance::get(0)->runKernel(kernels[kInGPyramid0], args, inGThreadSpaces[0], false);
}

void LocalLaplacianFilter::buildInGPyramid1_N() {
    const int N = gLlfLevelCount;
    GkInstance* gk = GkInstance::get(0);
    for (int l = 1; l < N; ++l) {
        // Each level is reduced from the one before it. The region is the output extent of the
        // source level, and its ends are passed to the kernel to bound the samples that count for
        // the minimum and maximum.
        const Extent prev(inGLayout[l - 1]), cur(inGLayout[l]), region(outLayout[l - 1]);
        // Launch l measures its source level l - 1, starting with level 1. With 8 levels, launches
        // 2 to 7 measure levels 1 to 6. The first launch still binds a levelMinMax buffer, since
        // the argument list is the same for every level.
        const int32_t withMinMax = l >= 2 ? 1 : 0;
        if (withMinMax) {
            auto* mm = static_cast<int32_t*>(stage::hostPtrOf(levelMinMax[l - 1], "levelMinMax"));
            // The minimum starts at full scale and the maximum at 0, so the first sample measured
            // narrows both. Without this reset the extremes of the previous frame would remain in
            // the range.
            mm[0] = STRELL_FULL_SCALE;
            mm[1] = 0;
        }
        std::vector<GkKernelArg> args{bufferArg(pyramidLevels[l - 1], "pyramidLevel")};
        pushExtent(args, prev);
        args.push_back(bufferArg(pyramidLevels[l], "pyramidLevel"));
        pushExtent(args, cur);
        args.push_back(gkArg(withMinMax));
        args.push_back(gkArg(region.endX));
        args.push_back(gkArg(region.endY));
        args.push_back(bufferArg(levelMinMax[l - 1], "levelMinMax"));
        // Waiting on the last level is enough: the queue is in order, so the earlier levels and
        // their minima and maxima are complete too when planRemapLevels reads them.
        gk->runKernel(kernels[kInGPyramid1N], args, inGThreadSpaces[l], l == N - 1);
        if (withMinMax)
            Logger::instance().print(LOG_TRACE, "Calc inGPyramid[" + std::to_string(l - 1) + "] within coord [0,0]-[" +
                                                    std::to_string(region.endX) + "," + std::to_string(region.endY) +
                                                    "]");
    }
}

// The remap pyramid starts from input level 1, not level 0, so index j of the remap lists and
// layouts belongs to pyramid level j + 1. The later stages rely on this offset.
void LocalLaplacianFilter::buildRemapGPyramid0() {
    const LevelLayout& in1 = inGLayout[1];
    const float layersMinusOne = float(mParams.mILevel - 1);
    // The upper bound is exclusive. The layer above hi is built as well: lo 2 and hi 4 give layers
    // 2 to 5 and hiEnd 6, the same set that the inclusive loop in buildRemapGPyramid1_N walks.
    const int32_t lo = remapLevelRanges[0].lo, hiEnd = remapLevelRanges[0].hi + 2;
    std::vector<GkKernelArg> args{bufferArg(pyramidLevels[1], "pyramidLevel"), gkArg(in1.startX),
                                  gkArg(in1.startY), listArg(remapSurfaceLists[0], surfaceListBytes)};
    pushPlacement(args, remapGLayout[0]);
    args.push_back(gkArg(layersMinusOne));
    args.push_back(gkArg(mParams.mAlpha));
    args.push_back(gkArg(mParams.mBeta));
    args.push_back(gkArg(mParams.mSigma));
    args.push_back(gkArg(mCoeffs.c[0]));
    args.push_back(gkArg(mCoeffs.c[1]));
    args.push_back(gkArg(lo));
    args.push_back(gkArg(hiEnd));
    GkInstance::get(0)->runKernel(kernels[kRemapGPyramid0], args, remapGThreadSpaces[0], false);
}

void LocalLaplacianFilter::buildRemapGPyramid1_N() {
    const int N = gLlfLevelCount;
    GkInstance* gk = GkInstance::get(0);
    for (int j = 1; j <= N - 2; ++j) {
        for (int32_t k = remapLevelRanges[j].lo; k <= remapLevelRanges[j].hi + 1; ++k) {
            // Layers go to the kernel as a half-open range, so k and k + 1 select one layer per
            // launch.
            const int32_t next = k + 1;
            std::vector<GkKernelArg> args{listArg(remapSurfaceLists[j - 1], surfaceListBytes)};
            pushPlacement(args, remapGLayout[j - 1]);
            args.push_back(listArg(remapSurfaceLists[j], surfaceListBytes));
            pushPlacement(args, remapGLayout[j]);
            args.push_back(gkArg(k));
            args.push_back(gkArg(next));
            gk->runKernel(kernels[kRemapGPyramid1N], args, remapGThreadSpaces[j], false);
        }
    }
}

// Level 0 has no remap layers, so its Laplacian is taken from input levels 0 and 1. It goes to a
// buffer of its own, and pyramidLevels[0] is left for the collapse.
void LocalLaplacianFilter::buildOutLPyramid0() {
    static const int32_t kOne = 1;
    std::vector<GkKernelArg> args{bufferArg(pyramidLevels[1], "pyramidLevel")};
    pushPlacement(args, inGLayout[1]);
    args.push_back(bufferArg(pyramidLevels[0], "pyramidLevel"));
    pushPlacement(args, inGLayout[0]);
    args.push_back(bufferArg(outLaplacian0, "outLaplacian0"));
    pushPlacement(args, outLayout[0]);
    args.push_back(gkArg(kOne));
    GkInstance::get(0)->runKernel(kernels[kOutLPyramid0], args, outLThreadSpaces[0], false);
}

void LocalLaplacianFilter::buildOutLPyramid1_N_fromRemapG() {
    const int N = gLlfLevelCount;
    GkInstance* gk = GkInstance::get(0);
    for (int l = 1; l <= N - 2; ++l) {
        // Because of the offset of one, remap index l is the next coarser level and l - 1 the
        // level being built.
        std::vector<GkKernelArg> args{listArg(remapSurfaceLists[l], surfaceListBytes)};
        pushPlacement(args, remapGLayout[l]);
        args.push_back(listArg(remapSurfaceLists[l - 1], surfaceListBytes));
        pushPlacement(args, remapGLayout[l - 1]);
        args.push_back(bufferArg(pyramidLevels[l], "pyramidLevel"));
        pushPlacement(args, inGLayout[l]);
        args.push_back(bufferArg(pyramidLevels[l], "pyramidLevel"));
        pushPlacement(args, outLayout[l]);
        args.push_back(gkArg(mParams.mILevel));
        gk->runKernel(kernels[kOutLPyramid1NFromRemapG], args, outLThreadSpaces[l], false);
    }
}

void LocalLaplacianFilter::buildOutGPyramidN_0() {
    const int N = gLlfLevelCount;
    static const int32_t kFlags[2] = {0, 1};
    GkInstance* gk = GkInstance::get(0);
    // Runs from coarse to fine, since each step needs the finished level l + 1. The coarsest
    // level, N - 1, gets no Laplacian here and is read as it stands.
    for (int l = N - 2; l >= 0; --l) {
        const LevelLayout& coarse = outLayout[l + 1];
        const LevelLayout& fine = outLayout[l];
        const std::vector<GkKernelArg> args{
            bufferArg(pyramidLevels[l + 1], "pyramidLevel"),
            gkArg(coarse.startX),
            gkArg(coarse.startY),
            l == 0 ? bufferArg(outLaplacian0, "outLaplacian0") : bufferArg(pyramidLevels[l], "pyramidLevel"),
            bufferArg(pyramidLevels[l], "pyramidLevel"),
            gkArg(fine.startX),
            gkArg(fine.startY),
            gkArg(kFlags[l == 0 ? 1 : 0])};
        gk->runKernel(kernels[kOutGPyramidN0], args, outGThreadSpaces[l], false);
    }
}

void LocalLaplacianFilter::buildOutputGainmap(const Halide::Buffer<short>& input, Halide::Buffer<short>& output,
                                              Halide::Buffer<float>& gainMap) {
    const LevelLayout& out1 = outLayout[1];
    const LevelLayout& out0 = outLayout[0];
    const LevelLayout& in0 = inGLayout[0];
    const float* c = mCoeffs.c;
    const std::vector<GkKernelArg> args{
        bufferArg(pyramidLevels[1], "pyramidLevel"), gkArg(out1.startX), gkArg(out1.startY),
        bufferArg(pyramidLevels[0], "pyramidLevel"), gkArg(out0.startX), gkArg(out0.startY),
        bufferArg(input, "input"), bufferArg(wbGainMatrix, "wbGainMatrix"), bufferArg(lumaBuffer, "lumaBuffer"),
        gkArg(in0.startX), gkArg(in0.startY), bufferArg(output, "output"), bufferArg(gainMap, "gainMap"),
        gkArg(c[3]), gkArg(c[4]), gkArg(c[6]), gkArg(c[8]), gkArg(c[10]), gkArg(c[11]),
        gkArg(c[12]), gkArg(mParams.gtmScale), gkArg(mParams.mGtmManualStr),
        bufferArg(pyramidLevels[0], "pyramidLevel"), gkArg(out0.startX), gkArg(out0.startY)};
    // The host waits here, so output and gainMap are complete when realizeGpu returns.
    GkInstance::get(0)->runKernel(kernels[kGtmGainmap], args, gainThreadSpace, true);
}
