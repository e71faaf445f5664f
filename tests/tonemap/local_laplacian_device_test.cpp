// The device stages of the local Laplacian filter against the host reference
// on the same input.
//
// Every kernel performs the reference's float operations in the reference's
// order (integer forms only where the float form is exact), and takes its
// logarithms and exponentials from the same functions (gk_logf, gk_expf) as the
// reference, so the device path is expected bit for bit equal everywhere: the
// luminance, every collapsed level, the gain map and the output frame. (The
// one transcendental evaluated differently would be allowed one code; none is.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "llf_frames.h"
#include "stage_print_capture.h"

namespace {

using llftest::frame;

struct Case {
    const char* name;
    int w, h, layers;
    bool tuned;   // the branch-exercising tuning, else the identity curve
    float beta;   // 0: as the tuning has it
};

// Runs one path on its own filter.
struct PathRun {
    LocalLaplacianFilter llf;
    llftest::Result r;
    PathRun(const Case& c, const Halide::Buffer<short>& in, bool device) : r(llftest::makeResult(c.w, c.h)) {
        LlfParams p = c.tuned ? llftest::tunedParams(c.w, c.h, c.layers) : llftest::params(c.w, c.h, c.layers);
        if (c.beta > 0) p.mBeta = c.beta;
        llf.configure(p, true);
        llftest::setTunedStats(llf);
        printedWithLevel(0, [&] {
            if (device)
                llf.realizeGpu(in, r.output, r.gain);
            else
                llf.realizeCpu(in, r.output, r.gain);
        });
    }
};

TEST(LocalLaplacianDevice, BitForBitTheHostReference) {
    const Case cases[] = {
        {"40x28, 4 layers", 40, 28, 4, true, 0},        {"75x53, 8 layers", 75, 53, 8, true, 0},
        {"96x64, 32 layers", 96, 64, 32, true, 0},      {"64x48 identity", 64, 48, 8, false, 0},
        {"66x42 beta 4 (saturating)", 66, 42, 8, true, 4.0f},
        {"4133x19, rows longer than a kernel's pass", 4133, 19, 8, true, 0},
    };
    for (const Case& c : cases) {
        const auto in = frame(c.w, c.h, [&](int x, int y) { return llftest::textured(x, y, c.w, c.h); });
        PathRun dev(c, in, true), ref(c, in, false);
        int bad = 0;
        for (int y = 0; y < c.h && bad < 5; ++y)
            for (int x = 0; x < c.w && bad < 5; ++x) {
                if (dev.r.output.at(x, y) != ref.r.output.at(x, y) || dev.r.gain.at(x, y) != ref.r.gain.at(x, y)) {
                    ADD_FAILURE() << c.name << " at " << x << "," << y << ": output " << dev.r.output.at(x, y) << " vs "
                                  << ref.r.output.at(x, y) << ", gain " << dev.r.gain.at(x, y) << " vs "
                                  << ref.r.gain.at(x, y);
                    ++bad;
                }
            }
        const LevelLayout& e0 = ref.llf.inGLayout[0];
        for (int by = 0; by < e0.height; ++by)
            for (int bx = 0; bx < e0.width; ++bx)
                ASSERT_EQ(dev.llf.lumaBuffer.at(bx, by), ref.llf.lumaBuffer.at(bx, by)) << c.name << " luma " << bx << "," << by;
        int dw = c.w, dh = c.h;
        for (int l = 0; l < 5; ++l) {
            const LevelLayout& e = ref.llf.outLayout[size_t(l)];
            for (int y = 0; y < dh; ++y)
                for (int x = 0; x < dw; ++x)
                    ASSERT_EQ(dev.llf.pyramidLevels[size_t(l)].at(x - e.startX, y - e.startY),
                              ref.llf.pyramidLevels[size_t(l)].at(x - e.startX, y - e.startY))
                        << c.name << " level " << l << " at " << x << "," << y;
            dw = dw / 2 + 1;
            dh = dh / 2 + 1;
        }
    }
}

// The device builds only the layers that the level minima and maxima ask for:
// a frame of one narrow band of codes plans a narrow range and still matches.
TEST(LocalLaplacianDevice, NarrowFramesBuildFewLayersAndStillMatch) {
    const Case c{"narrow band", 64, 48, 32, true, 0};
    const auto in = frame(c.w, c.h, [](int x, int y) { return 9000 + (x * 37 + y * 11) % 400; });
    PathRun dev(c, in, true), ref(c, in, false);
    const RemapLevelRange& r = dev.llf.remapLevelRanges[0];
    EXPECT_GT(r.lo, 0);
    EXPECT_LT(r.hi, 30);
    EXPECT_LE(r.hi - r.lo, 2);
    for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) {
            ASSERT_EQ(dev.r.output.at(x, y), ref.r.output.at(x, y)) << x << "," << y;
            ASSERT_EQ(dev.r.gain.at(x, y), ref.r.gain.at(x, y)) << x << "," << y;
        }
}

// Statistics of a flat frame (sigma 0) and equal dark thresholds make every
// ramp of the tone weight zero-wide: both paths give finite gains, and agree.
TEST(LocalLaplacianDevice, ZeroWideRampsGiveFiniteGains) {
    const int W = 48, H = 32;
    const auto in = frame(W, H, [&](int x, int y) { return llftest::textured(x, y, W, H); });
    llftest::Result r[2] = {llftest::makeResult(W, H), llftest::makeResult(W, H)};
    for (int device = 0; device < 2; ++device) {
        LocalLaplacianFilter llf;
        LlfParams p = llftest::tunedParams(W, H, 8);
        p.mThresDark0 = 0.0f;
        p.mThresDark1 = 0.0f;
        llf.configure(p, true);
        llf.setToneStats(-2.0f, -1.0f, 0.5f, 0.0f);
        ASSERT_TRUE(std::isinf(llf.mCoeffs.c[10]) && std::isinf(llf.mCoeffs.c[12]));
        printedWithLevel(0, [&] {
            if (device)
                llf.realizeGpu(in, r[device].output, r[device].gain);
            else
                llf.realizeCpu(in, r[device].output, r[device].gain);
        });
    }
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            ASSERT_TRUE(std::isfinite(r[0].gain.at(x, y))) << x << "," << y;
            ASSERT_EQ(r[0].gain.at(x, y), r[1].gain.at(x, y)) << x << "," << y;
            ASSERT_EQ(r[0].output.at(x, y), r[1].output.at(x, y)) << x << "," << y;
        }
}

// White-balance gains far beyond any the pipeline accepts (0xFFFFFFFF and
// 0x80000000 in 1/8192, a huge float, NaN) must not overflow the luma sums:
// every luma of a bright frame saturates at full scale.
TEST(LocalLaplacianDevice, HugeWhiteBalanceGainsSaturateTheLuma) {
    const int W = 37, H = 23;
    const auto in = frame(W, H, [&](int x, int y) { return 1000 + llftest::textured(x, y, W, H) / 2; });
    for (float g : {float(0xFFFFFFFFu) / 8192.0f, float(0x80000000u) / 8192.0f, 1.0e30f, NAN}) {
        LocalLaplacianFilter llf;
        llf.configure(llftest::params(W, H, 4), true);
        llftest::setTunedStats(llf);
        for (int y = 0; y < llf.wbGainMatrix.height; ++y)
            for (int x = 0; x < llf.wbGainMatrix.width; ++x) llf.wbGainMatrix.at(x, y) = g;
        llftest::Result r = llftest::makeResult(W, H);
        printedWithLevel(0, [&] { llf.realizeGpu(in, r.output, r.gain); });
        const LevelLayout& e0 = llf.inGLayout[0];
        for (int by = 0; by < e0.height; ++by)
            for (int bx = 0; bx < e0.width; ++bx)
                ASSERT_EQ(llf.lumaBuffer.at(bx, by), 32767) << "gain " << g << " at " << bx << "," << by;
    }
}

// The level minima and maxima of input levels 1 .. N-2 reach the planner, with
// one trace line per level.
TEST(LocalLaplacianDevice, LevelMinMaxAndTheirTraceLines) {
    const int W = 64, H = 48;
    LocalLaplacianFilter llf;
    llf.configure(llftest::params(W, H, 8), true);
    const auto in = frame(W, H, [&](int x, int y) { return llftest::textured(x, y, W, H); });
    auto r = llftest::makeResult(W, H);
    const std::string log = printedWithLevel(LOG_TRACE, [&] { llf.realizeGpu(in, r.output, r.gain); });
    EXPECT_NE(log.find("Calc inGPyramid[1] within coord [0,0]-[32,24]\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Calc inGPyramid[3] within coord [0,0]-[8,6]\n"), std::string::npos);
    EXPECT_EQ(log.find("Calc inGPyramid[0]"), std::string::npos);
    EXPECT_NE(log.find("LLF: inGPyramid[1]: min="), std::string::npos);
    EXPECT_NE(log.find("LLF: Remap layer 3 need build level range: "), std::string::npos);

    // The extremes against the input codes of level 1's image region, which
    // the first two stages alone leave in place.
    LocalLaplacianFilter fresh;
    fresh.configure(llftest::params(W, H, 8), true);
    fresh.buildInGPyramid0(in);
    printedWithLevel(0, [&] { fresh.buildInGPyramid1_N(); });
    int lo = 32767, hi = 0;
    const LevelLayout& e = fresh.inGLayout[1];
    for (int y = 0; y <= 24; ++y)
        for (int x = 0; x <= 32; ++x) {
            lo = std::min<int>(lo, fresh.pyramidLevels[1].at(x - e.startX, y - e.startY));
            hi = std::max<int>(hi, fresh.pyramidLevels[1].at(x - e.startX, y - e.startY));
        }
    const auto* mm = static_cast<const int32_t*>(fresh.levelMinMax[1].memory->hostPtr);
    EXPECT_EQ(mm[0], lo);
    EXPECT_EQ(mm[1], hi);
    EXPECT_LT(lo, hi);
}

TEST(LocalLaplacianDevice, LlfCppChoosesTheHostReference) {
    const int W = 40, H = 28;
    LocalLaplacianFilter llf;
    llf.configure(llftest::params(W, H, 4), true);
    const auto in = frame(W, H, [&](int x, int y) { return llftest::textured(x, y, W, H); });
    auto r = llftest::makeResult(W, H);
    // Any value switches it on, the empty one included.
    for (const char* value : {"1", "", "a value longer than ninety-eight characters ......................................................."}) {
        setenv("LLF_CPP", value, 1);
        const std::string out = printedWithLevel(0, [&] { llf.realize(in, r.output, r.gain); });
        EXPECT_NE(out.find("Remap Layer 0 refered level range"), std::string::npos) << "'" << value << "'";
    }
    unsetenv("LLF_CPP");
    const std::string out = printedWithLevel(0, [&] { llf.realize(in, r.output, r.gain); });
    EXPECT_EQ(out.find("Remap Layer"), std::string::npos);
}

TEST(LocalLaplacianDevice, StageTimersInReverseOrderWithProfiling) {
    const int W = 40, H = 28;
    LocalLaplacianFilter llf;
    llf.configure(llftest::params(W, H, 4), true);
    const auto in = frame(W, H, [&](int x, int y) { return llftest::textured(x, y, W, H); });
    auto r = llftest::makeResult(W, H);
    const std::string out = printedWithLevel(LOG_PROFILE, [&] { llf.realize(in, r.output, r.gain); });
    const char* order[] = {"buildOutputGainmap: ", "buildOutGPyramidN_0: ", "buildOutLPyramid1_N_fromRemapG: ",
                           "buildOutLPyramid0: ", "buildRemapGPyramid1_N: ", "buildRemapGPyramid0: ",
                           "buildInGPyramid1_N: ", "buildInGPyramid0: ", "LocalLaplacianRealize: "};
    size_t at = 0;
    for (const char* name : order) {
        const size_t next = out.find(name, at);
        ASSERT_NE(next, std::string::npos) << name << " in\n" << out;
        at = next;
    }
}

}  // namespace
