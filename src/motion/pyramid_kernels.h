// The GPU image-pyramid builder: 8-bit level 0 at half resolution from a
// 16-bit Bayer frame ("b2i_32x32"), every further level halved again
// ("pyramid_16x16"), all levels in one task that is executed and waited for.
// A set lives for one build: setup, run once, release.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gk_instance.h"
#include "platform/halide_buffer.h"

class PyramidKernels {
public:
    // Creates each level's kernel and thread space, sized for frames up to
    // maxWidth x maxHeight.
    void setup(int32_t levels, int32_t maxWidth, int32_t maxHeight);
    // Builds the pyramid's levels (allocated by the caller, level 0 first) from
    // the frame and returns when the device has finished.
    void run(const Halide::Buffer<short>& frame, std::vector<Halide::Buffer<unsigned char>>& pyramid);
    // Destroys the thread spaces, then the kernels, in level order.
    void release();

    std::vector<GkKernel*> mKernels;                   // one per level
    std::vector<GkThreadSpace*> mThreadSpaces;         // one per level
    std::vector<std::vector<GkKernelArg>> mKernelArgs;  // argument list of each level
    int32_t mMaxWidth = 0;                             // frame width the thread spaces are sized for
    int32_t mMaxHeight = 0;                            // frame height the thread spaces are sized for
    int32_t mNumLevels = 0;
};
