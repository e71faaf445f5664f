// Local Laplacian filter set-up: layout, resources, coefficients, planning of
// the remapped layers, parameter file.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <cstdlib>

#include "fusion/stage_args.h"
#include "stage_print_capture.h"
#include "gk/gk_runtime.h"
#include "tonemap/local_laplacian.h"

// Found by argument lookup: LevelLayout is a global type.
bool operator==(const LevelLayout& a, const LevelLayout& b) {
    // A field added to LevelLayout has to be compared here too, or the layout tests would accept a
    // difference in it.
    return a.width == b.width && a.height == b.height && a.startX == b.startX && a.startY == b.startY &&
           a.allocWidth == b.allocWidth && a.allocHeight == b.allocHeight;
}

// GoogleTest uses this operator to print the two layouts when a comparison fails.
std::ostream& operator<<(std::ostream& o, const LevelLayout& e) {
    return o << "{" << e.width << "x" << e.height << " at " << e.startX << "," << e.startY << " alloc "
             << e.allocWidth << "x" << e.allocHeight << "}";
}

namespace {

// Everything but size and layer count keeps its default. The default white-balance gains must be
// non-zero for this to work, as configure refuses a gain of 0.
LlfParams smallParams(int w, int h, int layers) {
    LlfParams p;
    p.mWidth = w;
    p.mHeight = h;
    p.mILevel = layers;
    return p;
}

TEST(LocalLaplacianLayout, FullFrame4096x3072) {
    LocalLaplacianFilter llf;
    // Setting the parameters directly and calling printLayout computes the layout without
    // allocating buffers; despite its name the function fills the layout vectors.
    llf.mParams = smallParams(4096, 3072, 32);
    llf.printLayout();
    // Sizes grow from coarse to fine: each finer input level is twice the coarser one plus 3 (257,
    // 517, 1037, 2077, 4157), and each start is twice the coarser start minus 2 (0, -2, -6, -14,
    // -30). Allocations are rounded up to multiples of 24, 4157 becoming 4176.
    const std::vector<LevelLayout> in = {{4157, 3133, -30, -30, 4176, 3144},
                                         {2077, 1565, -14, -14, 2088, 1584},
                                         {1037, 781, -6, -6, 1056, 792},
                                         {517, 389, -2, -2, 528, 408},
                                         {257, 193, 0, 0, 264, 216}};
    // Output levels have the same starts but end with the image: 4096 + 30 = 4126 columns. Their
    // allocation is that of the input level, not their own width rounded up, because both use the
    // same buffer.
    const std::vector<LevelLayout> out = {{4126, 3102, -30, -30, 4176, 3144},
                                          {2063, 1551, -14, -14, 2088, 1584},
                                          {1031, 775, -6, -6, 1056, 792},
                                          {515, 387, -2, -2, 528, 408},
                                          {257, 193, 0, 0, 264, 216}};
    EXPECT_EQ(llf.inGLayout, in);
    EXPECT_EQ(llf.outLayout, out);
    // Remapped levels begin at pyramid level 1, so entry j of these vectors describes level j + 1.
    // Code that mixes the two indices is off by one level.
    EXPECT_EQ(llf.remapGLayout, std::vector<LevelLayout>(in.begin() + 1, in.end()));
    EXPECT_EQ(llf.remapLLayout, std::vector<LevelLayout>(out.begin() + 1, out.end()));
    EXPECT_EQ(llf.wbMatrixLayout, (LevelLayout{64, 64, 0, 0, 72, 72}));
}

TEST(LocalLaplacianLayout, Frame4032x3024) {
    LocalLaplacianFilter llf;
    llf.mParams = smallParams(4032, 3024, 32);
    llf.printLayout();
    // The same rules from the image size: 4032 + 61 = 4093 input columns and 4032 + 30 = 4062
    // output columns.
    EXPECT_EQ(llf.inGLayout[0], (LevelLayout{4093, 3085, -30, -30, 4104, 3096}));
    EXPECT_EQ(llf.outLayout[0].width, 4062);
    EXPECT_EQ(llf.outLayout[0].height, 3054);
}

TEST(LocalLaplacianFilter, ConfigureAllocatesLayersAndFillerEntries) {
    LocalLaplacianFilter llf;
    LlfParams p = smallParams(96, 64, 8);
    // Four different gains, so that a swapped phase in the matrix cannot go unnoticed.
    p.mWbGainGr = 1.5f;
    p.mWbGainR = 2.0f;
    p.mWbGainB = 1.75f;
    p.mWbGainGb = 1.25f;
    llf.configure(p, true);
    EXPECT_EQ(gLlfLevelCount, 5);
    ASSERT_EQ(llf.pyramidLevels.size(), 5u);
    ASSERT_EQ(llf.levelMinMax.size(), 5u);
    ASSERT_EQ(llf.remapLayers.size(), 4u);
    ASSERT_EQ(llf.remapSurfaceLists.size(), 4u);
    for (size_t j = 0; j < 4; ++j) {
        ASSERT_EQ(llf.remapLayers[j].size(), 8u);
        ASSERT_EQ(llf.remapSurfaceLists[j].size(), 32u);
        for (size_t k = 0; k < 32; ++k) {
            // Each list has 32 entries whatever the layer count. The first 8 hold the indices of
            // real surfaces and the rest the filler 0xFFFF, which must not be taken for a layer.
            const uint32_t expected = k < 8 ? llf.remapLayers[j][k].memory->index->value() : 0xFFFFu;
            EXPECT_EQ(llf.remapSurfaceLists[j][k].value(), expected) << j << " " << k;
        }
        EXPECT_EQ(llf.remapLayers[j][0].width, llf.remapGLayout[j].allocWidth);
        EXPECT_EQ(llf.remapLayers[j][0].height, llf.remapGLayout[j].allocHeight);
    }
    // Before planning the range is inverted, lo above hi, so a loop from lo to hi would visit no
    // layer.
    for (const RemapLevelRange& r : llf.remapLevelRanges) {
        EXPECT_EQ(r.lo, 100);
        EXPECT_EQ(r.hi, -100);
    }
    EXPECT_EQ(llf.surfaceListBytes, 512);
    EXPECT_EQ(llf.inGThreadSpaces.size(), 5u);
    EXPECT_EQ(llf.remapGThreadSpaces.size(), 4u);
    EXPECT_EQ(llf.remapLThreadSpaces.size(), 4u);
    EXPECT_EQ(llf.outLThreadSpaces.size(), 5u);
    EXPECT_EQ(llf.outGThreadSpaces.size(), 5u);
    EXPECT_NE(llf.gainThreadSpace, nullptr);

    // The white-balance matrix by GRBG phase.
    const float phase[4] = {1.5f, 2.0f, 1.75f, 1.25f};
    for (int r = 0; r < 64; ++r)
        for (int c = 0; c < 64; ++c) {
            // Rows are reached through the pitch, since the allocation is wider than the 64
            // columns used and rows need not follow each other directly.
            const float v = *reinterpret_cast<const float*>(static_cast<const uint8_t*>(llf.wbGainMatrix.memory->hostPtr) +
                                                            r * llf.wbGainMatrix.pitch + c * 4);
            ASSERT_EQ(v, phase[(r & 1) * 2 + (c & 1)]) << r << "," << c;
        }

    // Again without first: new parameters, same layout and buffers.
    const auto* level0 = llf.pyramidLevels[0].memory.get();
    LlfParams q = p;
    q.mWidth = 200;
    q.mWbGainGr = 3.0f;
    // The new width is stored in the parameters, yet the layout keeps 96 + 61 = 157 columns: only
    // the first configuration lays out and allocates. The gain matrix is refilled, so new white
    // balance takes effect without a new allocation.
    llf.configure(q, false);
    EXPECT_EQ(llf.pyramidLevels[0].memory.get(), level0);
    EXPECT_EQ(llf.inGLayout[0].width, 96 + 61);
    EXPECT_EQ(llf.mParams.mWidth, 200);
    EXPECT_EQ(*static_cast<const float*>(llf.wbGainMatrix.memory->hostPtr), 3.0f);
}

TEST(LocalLaplacianFilter, LayerCountsTheKernelsCannotTakeAreRefused) {
    LocalLaplacianFilter llf;
    // Interpolation needs two neighbouring layers, which rules out 0 and 1, and the surface lists
    // have 32 entries, which rules out 33. The empty pyramid afterwards shows that the check comes
    // before any allocation.
    for (int layers : {0, 1, 33}) {
        EXPECT_THROW(llf.configure(smallParams(96, 64, layers), true), std::invalid_argument) << layers;
        EXPECT_TRUE(llf.pyramidLevels.empty());
    }
    llf.configure(smallParams(96, 64, 4), true);
    // Six layers would be a valid count for a first configuration; it is refused here because the
    // layers were allocated for 4. The old parameters must survive the refusal, or they would
    // disagree with the buffers.
    EXPECT_THROW(llf.configure(smallParams(96, 64, 6), false), std::invalid_argument);
    EXPECT_EQ(llf.mParams.mILevel, 4);
}

TEST(LocalLaplacianFilter, WhiteBalanceGainOfZeroIsRefused) {
    for (float LlfParams::*gain : {&LlfParams::mWbGainGr, &LlfParams::mWbGainR, &LlfParams::mWbGainB,
                                   &LlfParams::mWbGainGb}) {
        // A new filter for each gain, so that the check for an empty pyramid is not affected by an
        // earlier round.
        LocalLaplacianFilter llf;
        LlfParams p = smallParams(96, 64, 4);
        p.*gain = 0.0f;
        // The exception is caught by hand to read its text: a bad layer count throws the same
        // type, and only the message shows which check refused.
        try {
            llf.configure(p, true);
            ADD_FAILURE() << "a gain of 0 accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("White-balance gain"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(llf.pyramidLevels.empty());
    }
}

TEST(LocalLaplacianFilter, Coefficients) {
    LocalLaplacianFilter llf;
    const float eps = std::bit_cast<float>(0x33FFFFD7u);
    EXPECT_EQ(eps, 1.19209e-7f);
    llf.mParams.mSigma = 0.2f;
    llf.mParams.mBeta = 0.5f;
    llf.mParams.mThresDark0 = 0.004f;
    llf.mParams.mThresDark1 = 0.01f;
    llf.mParams.mAveLogLAdjust = 1.0f;
    // The coefficients are derived from all the parameters at this call, so the fields above have
    // to be set first.
    llf.setToneStats(-3.0f, -2.0f, 0.69f, 2.5f);
    // The pointer goes to the filter's own array and shows the new values after the second
    // setToneStats below.
    const float* c = llf.mCoeffs.c;
    EXPECT_EQ(llf.mParams.gtmScale, 0.69f);
    EXPECT_EQ(llf.mParams.gtmSigma, 2.5f);
    EXPECT_FLOAT_EQ(c[0], 0.04f);
    // Sigma * (1 - beta) = 0.2 * 0.5, the constant part of the edge branch when sigma + (a -
    // sigma) * beta is written as a * beta plus a constant.
    EXPECT_FLOAT_EQ(c[1], 0.1f);
    EXPECT_FLOAT_EQ(c[3], std::log(0.004f + eps));
    EXPECT_FLOAT_EQ(c[4], -2.0f);
    EXPECT_FLOAT_EQ(c[6], std::log(0.01f));
    // The anchor less two sigma, -2 - 5. That lies below c6 = ln(0.01) = -4.61, so c8, the start
    // of the rising ramp, takes c6.
    EXPECT_FLOAT_EQ(c[7], -7.0f);
    EXPECT_FLOAT_EQ(c[8], -7.0f > c[6] ? -7.0f : c[6]);
    EXPECT_FLOAT_EQ(c[10], 1.0f / (c[6] - c[3]));
    EXPECT_FLOAT_EQ(c[11], 1.0f / std::fabs(c[9] + 5.0f));
    EXPECT_FLOAT_EQ(c[12], 0.2f);

    // The bypass statistics: c12 is 0; dark thresholds at eps make c10 infinite.
    llf.mParams.mThresDark0 = 0.0f;
    llf.mParams.mThresDark1 = 0.0f;
    llf.setToneStats(0.0f, 0.0f, 1.0f, 1.0f);
    // Equal averages switch the falling ramp off: a slope of 0 leaves the weight at 1 above the
    // anchor.
    EXPECT_EQ(c[12], 0.0f);
    EXPECT_EQ(c[6], c[3]);
    EXPECT_TRUE(std::isinf(c[10]));
}

TEST(LocalLaplacianFilter, PlanRemapLevelsWidensEveryFinerLevel) {
    LocalLaplacianFilter llf;
    llf.configure(smallParams(96, 64, 32), true);
    // Writes the extremes where the planner reads them, so planning is tested without running the
    // pyramid stages.
    auto setMinMax = [&](int level, int mn, int mx) {
        auto* v = static_cast<int32_t*>(llf.levelMinMax[size_t(level)].memory->hostPtr);
        v[0] = mn;
        v[1] = mx;
    };
    struct Plan {
        int mm[3][2];              // min, max of input levels 1 .. 3
        RemapLevelRange ranges[4];  // remap levels 1 .. 4
    };
    // With 32 layers a code maps to floor(code * 31 / 32767), at most 30: 10000 gives 9, 11000
    // gives 10. Input level i widens remapped levels 1 to i + 1: the finer ones because each level
    // is reduced from them, and i + 1 because the detail of level i subtracts its expansion. So in
    // the second plan level 1 widens only the first two ranges, while in the third level 3 widens
    // all four. Extremes of {32767, 0} mean no samples and leave an inverted range.
    const Plan plans[] = {
        {{{10000, 11000}, {10000, 11000}, {10000, 11000}}, {{9, 10}, {9, 10}, {9, 10}, {9, 10}}},
        {{{0, 32767}, {10000, 11000}, {10000, 11000}}, {{0, 30}, {0, 30}, {9, 10}, {9, 10}}},
        {{{32767, 0}, {32767, 0}, {20000, 21000}}, {{18, 19}, {18, 19}, {18, 19}, {18, 19}}},
        {{{32767, 0}, {32767, 0}, {32767, 0}}, {{30, 0}, {30, 0}, {30, 0}, {30, 0}}},
    };
    // One filter serves all plans, so the planner must start afresh each time: the third plan
    // would otherwise keep the 0 to 30 of the second.
    for (const Plan& plan : plans) {
        for (int i = 0; i < 3; ++i) setMinMax(i + 1, plan.mm[i][0], plan.mm[i][1]);
        llf.planRemapLevels();
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(llf.remapLevelRanges[size_t(j)].lo, plan.ranges[j].lo) << j;
            EXPECT_EQ(llf.remapLevelRanges[size_t(j)].hi, plan.ranges[j].hi) << j;
        }
    }
}

TEST(LocalLaplacianFilter, WriteParamsStoresTheBlockAsHeld) {
    LocalLaplacianFilter llf;
    llf.mParams = smallParams(4032, 3024, 32);
    llf.mParams.mGtmManualStr = 1.0f;
    const std::string file = ::testing::TempDir() + "toneMapParams.bin";
    llf.writeParams(file);
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    // The size is asserted before the copy, so a short file ends the test instead of being read
    // past its end. A field added to or removed from the block changes this number and the file
    // format with it.
    ASSERT_EQ(bytes.size(), 76u);
    LlfParams back;
    std::memcpy(&back, bytes.data(), sizeof back);
    // Not set by this test: the default level count has to reach the file as well.
    EXPECT_EQ(back.mLevels, 5u);
    EXPECT_EQ(back.mWidth, 4032);
    EXPECT_EQ(back.mHeight, 3024);
    EXPECT_EQ(back.mILevel, 32);
    EXPECT_EQ(back.mGtmManualStr, 1.0f);
    std::remove(file.c_str());
}

TEST(LocalLaplacianFilter, ParameterPrintAtTraceOnly) {
    LocalLaplacianFilter llf;
    llf.mParams = smallParams(4032, 3024, 32);
    llf.mParams.mGtmManualStr = 1.0f;
    const std::string traced = printedWithLevel(LOG_TRACE, [&] { llf.printParams(); });
    // Searching backwards from position 0 can match only at the start, so this checks the
    // beginning of the text.
    EXPECT_EQ(traced.rfind("------LLF Parameters-----\nmParams.mWidth         = 4032\nmParams.mHeight        = 3024\n", 0), 0u);
    EXPECT_NE(traced.find("mParams.mILevel        = 32\nmParams.mSigma         = 0.1\n"), std::string::npos);
    EXPECT_NE(traced.find("mParams.mThresDark1    = 0.01\n\n"), std::string::npos) << traced;
    EXPECT_EQ(printedWithLevel(LOG_PROFILE, [&] { llf.printParams(); }), "");
}

// The layout is printed under WKE_DEBUG, by the first configuration only.
TEST(LocalLaplacianFilter, LayoutPrintUnderWkeDebug) {
    LocalLaplacianFilter llf;
    // The variable, not the print level, enables this text: the level is 0 in both calls. It is
    // removed before the last configuration, which must print nothing, and so that later tests in
    // the process do not inherit it.
    setenv("WKE_DEBUG", "1", 1);
    const std::string first = printedWithLevel(0, [&] { llf.configure(smallParams(96, 64, 4), true); });
    const std::string again = printedWithLevel(0, [&] { llf.configure(smallParams(96, 64, 4), false); });
    unsetenv("WKE_DEBUG");
    // The iterator ranges are inclusive: -30 to 126 is 157 columns and -30 to 94 is 125 rows,
    // matching the buffer size, which the allocation rounds up to 168 by 144.
    EXPECT_EQ(first.rfind("Image resolution 96x64\n--------------inPyramid------------ \ninPyramid 0\n"
                          "     buffer dim 157x125 (allocation 168x144)\n     start x/y -30, -30\n"
                          "     X iterator  -30 - 126\n     Y iterator  -30 - 94\n", 0),
              0u)
        << first;
    EXPECT_NE(first.find("remapGPyramid 3\n"), std::string::npos);
    EXPECT_NE(first.find("--------------WbGmainMatrix------------ \n     buffer dim 64x64 (allocation 72x72)\n"),
              std::string::npos);
    EXPECT_EQ(again, "");
    EXPECT_EQ(printedWithLevel(0, [&] {
                  LocalLaplacianFilter quiet;
                  quiet.configure(smallParams(96, 64, 4), true);
              }),
              "");
}

}  // namespace
