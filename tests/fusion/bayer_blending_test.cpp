// Bayer blending's set-up: parameters, their print, and the working buffers.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fusion/bayer_blending.h"
#include "fusion/stage_args.h"
#include "stage_print_capture.h"
#include "gk/gk_runtime.h"

namespace {

// Checks a blender through its printed parameter text, its public fields and the sizes of its
// buffers, and does not call realize. The helper cuts text into lines, so a wrong parameter shows
// as one differing entry instead of one long mismatch. Construction alone sets the defaults and
// the kernels; allocate then replaces the allocation size and shapes the buffers. A trailing
// newline adds no entry by itself, but a second one adds an empty entry, which the line count of
// the trace message relies on.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(BayerBlending, ConstructorDefaultsPrintAsTheParameterBlock) {
    BayerBlending blending;
    const std::vector<std::string> expected = {
        "------BayerBlending Parameters-----",
        "BayerBlending.mKeyFrame           = 0",
        "BayerBlending.mWidth              = 4032",
        "BayerBlending.mHeight             = 3024",
        "BayerBlending.mNumFrames          = 7",
        "BayerBlending.mPxlNoiseThreshold0 = 6",
        "BayerBlending.mPxlNoiseThreshold1 = 8",
        "BayerBlending.mLclNoiseThreshold0 = 2.4",
        "BayerBlending.mLclNoiseThreshold1 = 4.8",
        "BayerBlending.mTextureThreshold0  = 0.1",
        "BayerBlending.mTextureThreshold1  = 1.8",
        "BayerBlending.mTextBlendWeight0   = 0.1",
        "BayerBlending.mTextBlendWeight1   = 0.5",
        "BayerBlending.mTextBlendWeight2   = 0",
        "BayerBlending.mTextureSelTrans    = 1",
        "BayerBlending.mLocalSadWidth      = 5",
        "BayerBlending.mBlockWidth         = 8",
        "BayerBlending.mMinWidth           = 3",
        "BayerBlending.mMaxWidth           = 3",
        "BayerBlending.mBoxWidth           = 3",
        "BayerBlending.mSearchRadius       = 4",
        "BayerBlending.mMvSensitivity      = 0.5",
        "BayerBlending.mUseBruteForce      = 0",
    };
    EXPECT_EQ(lines(blending.parameterText()), expected);
    // The allocation size starts at 4096 x 3072 although the printed frame is 4032 x 3024, so the
    // two are separate values.
    EXPECT_EQ(blending.allocWidth, 4096);
    EXPECT_EQ(blending.allocHeight, 3072);
    // Kernels exist as soon as the object does, while the thread space slots stay null until a run
    // fills them.
    for (GkKernel* k : blending.kernels) EXPECT_NE(k, nullptr);
    for (GkThreadSpace* s : blending.threadSpaces) EXPECT_EQ(s, nullptr);
}

TEST(BayerBlending, ParametersPrintAsOneTraceMessage) {
    BayerBlending blending;
    blending.mLocalSadWidth = 3;
    blending.mUseBruteForce = true;
    const std::string traced = printedWithLevel(LOG_TRACE, [&] { blending.printParameters(); });
    EXPECT_EQ(traced, blending.parameterText() + "\n");
    EXPECT_EQ(lines(traced).size(), 24u);  // 23 lines and the message's own newline
    EXPECT_NE(traced.find("BayerBlending.mLocalSadWidth      = 3\n"), std::string::npos);
    EXPECT_NE(traced.find("BayerBlending.mUseBruteForce      = 1\n"), std::string::npos);
    // At the profile level the trace message is dropped whole, so the capture stays empty.
    EXPECT_EQ(printedWithLevel(LOG_PROFILE, [&] { blending.printParameters(); }), "");
}

TEST(BayerBlending, AllocateSizesTheWorkingBuffers) {
    BayerBlending blending;
    // The object's own address serves as a non-null marker that the test does not read through; it
    // shows that allocate clears a key source left from before.
    blending.keyProjectionSource = reinterpret_cast<SurfaceIndex*>(&blending);
    blending.allocate(64, 46);
    EXPECT_EQ(blending.allocWidth, 64);
    EXPECT_EQ(blending.allocHeight, 46);
    EXPECT_EQ(blending.keyProjectionSource, nullptr);
    struct Size {
        int w, h;
    };
    auto size = [](const auto& b) { return Size{b.width, b.height}; };
    // Worked from 64 x 46: mv keeps the width and halves the height, and refBq halves both to 32 x
    // 23. The VS buffers add 5 to each dimension, 32 + 5 by 23 + 5, and the HS ones hold the same
    // two extents swapped, 28 x 37.
    const struct {
        const char* name;
        Size got, expected;
    } cases[] = {
        {"mv", size(blending.mv), {64, 23}},
        {"currPixel", size(blending.currPixel), {64, 46}},
        {"initGhostMap", size(blending.initGhostMap), {64, 46}},
        {"CurrBlendMap", size(blending.CurrBlendMap), {64, 46}},
        {"refBq", size(blending.refBq), {32, 23}},
        {"refBqVS", size(blending.refBqVS), {37, 28}},
        {"refBqHS", size(blending.refBqHS), {28, 37}},
        {"inseqBq", size(blending.inseqBq), {32, 23}},
        {"inseqBqVS", size(blending.inseqBqVS), {37, 28}},
        {"inseqBqHS", size(blending.inseqBqHS), {28, 37}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.w, c.expected.w) << c.name;
        EXPECT_EQ(c.got.h, c.expected.h) << c.name;
    }
    EXPECT_EQ(blending.weightedOutput.memory->hostPtr, nullptr) << "device only";
}

}  // namespace
