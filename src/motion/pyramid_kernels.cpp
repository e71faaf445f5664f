#include "motion/pyramid_kernels.h"

#include <algorithm>

namespace {

// Thread space of a level: one thread per 32 x 32 block of the largest frame
// at level 0, one per 16 x 16 block of the level above further up. Never
// empty, so that a deep pyramid still gets a valid space.
uint32_t threadsFor(int32_t size, int32_t level) {
    const int32_t shift = level == 0 ? 5 : level + 4;
    const int32_t threads = shift < 31 ? (size >> shift) : 0;
    return static_cast<uint32_t>(std::max(threads, 1));
}

}  // namespace

void PyramidKernels::setup(int32_t levels, int32_t maxWidth, int32_t maxHeight) {
    mMaxWidth = maxWidth;
    mMaxHeight = maxHeight;
    mNumLevels = std::max(levels, 0);
    mKernels.assign(static_cast<size_t>(mNumLevels), nullptr);
    mThreadSpaces.assign(static_cast<size_t>(mNumLevels), nullptr);
    mKernelArgs.assign(static_cast<size_t>(mNumLevels), {});
    GkInstance* gk = GkInstance::get(0);
    for (int32_t l = 0; l < mNumLevels; ++l) {
        mKernels[l] = gk->createKernel(l == 0 ? "b2i_32x32" : "pyramid_16x16");
        gk->createThreadSpace(threadsFor(mMaxWidth, l), threadsFor(mMaxHeight, l), mThreadSpaces[l]);
    }
}

void PyramidKernels::run(const Halide::Buffer<short>& frame, std::vector<Halide::Buffer<unsigned char>>& pyramid) {
    GkInstance* gk = GkInstance::get(0);
    gk->resetTask();
    // Only levels the pyramid holds, and only while each level and its source
    // have storage: a level missing or unallocated stops the chain there.
    const int32_t levels = std::min(mNumLevels, static_cast<int32_t>(pyramid.size()));
    SurfaceIndex* source = frame.surfaceIndex();
    int32_t added = 0;
    for (int32_t l = 0; l < levels && source != nullptr; ++l) {
        SurfaceIndex* target = pyramid[static_cast<size_t>(l)].surfaceIndex();
        if (target == nullptr) break;
        mKernelArgs[l].push_back(gkArg(source));
        mKernelArgs[l].push_back(gkArg(target));
        gk->addKernel(mKernels[l], mKernelArgs[l], mThreadSpaces[l]);
        source = target;
        ++added;
    }
    // The device refuses to enqueue a task without kernels (a fatal runtime
    // error), so a build of no level submits nothing.
    if (added > 0) gk->execute(true);
}

void PyramidKernels::release() {
    GkInstance* gk = mNumLevels > 0 ? GkInstance::get(0) : nullptr;
    for (GkThreadSpace*& space : mThreadSpaces) {
        if (space != nullptr) gk->destroyThreadSpace(space);
    }
    for (GkKernel*& kernel : mKernels) {
        if (kernel != nullptr) gk->destroyKernel(kernel);
    }
    std::vector<GkKernel*>().swap(mKernels);
    std::vector<GkThreadSpace*>().swap(mThreadSpaces);
    std::vector<std::vector<GkKernelArg>>().swap(mKernelArgs);
}
