// The motion estimator: configuration and its checks, pyramids, alignment of
// a synthetic burst through the device pyramids, bypass and the transform file.
#include "motion/motion_estimator.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "synthetic_pyramid.h"

namespace {

// Takes the estimator from configuration to results: bursts with known transforms are reduced to
// pyramids and aligned, and the recovered matrices are compared with the known ones. The estimator
// has to be configured before it estimates, because that step allocates the pyramids. After that,
// estimate builds the pyramids from the frames it is given, whereas estimateWithPyramids works on
// pyramids already filled through PyramidKernels. The transform file goes to the current
// directory, so the test that reads it moves the whole process to a private one.
constexpr uint32_t kWidth = 1024;  // Bayer samples; level 0 is 512 x 384
constexpr uint32_t kHeight = 768;

// A key of -1 passes the range check, and in the bursts below it makes frame 0 the reference.
// Fields not set here keep their defaults, including the pyramid depth of 4, and that decides
// whether an unforced configure allocates.
MotionEstimationConfig configFor(uint8_t frames, int8_t key = -1, MotionModel model = kMotionHomography) {
    MotionEstimationConfig c;
    c.mNumFrames = frames;
    c.mKeyFrame = key;
    c.mWidth = kWidth;
    c.mHeight = kHeight;
    c.mMotionModel = model;
    return c;
}

std::string messageOf(const MotionEstimationConfig& c) {
    MotionEstimator e;
    try {
        // The call is forced because these settings have the default depth, and an unforced
        // configure at an unchanged depth skips the checks.
        e.configure(c, true);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "";
}

// The level count already equals the default depth although no pyramid exists yet, so a first
// configure at depth 4 does not count as a change of depth and needs force to allocate.
TEST(MotionEstimatorConfigure, Defaults) {
    const MotionEstimator e;
    EXPECT_EQ(e.mModel, 3u);
    EXPECT_EQ(e.mLevels, 4u);
    EXPECT_TRUE(e.mKeyPyramid.empty());
    EXPECT_TRUE(e.mFramePyramids.empty());
    EXPECT_EQ(e.mConfig.mNumFrames, 8);
    EXPECT_EQ(e.mConfig.mKeyFrame, -1);
    EXPECT_EQ(e.mConfig.mWidth, 4096u);
    EXPECT_EQ(e.mConfig.mHeight, 3072u);
    EXPECT_EQ(e.mConfig.mMotionModel, 3u);
    EXPECT_EQ(e.mConfig.mPyramidDepth, 4);
}

TEST(MotionEstimatorConfigure, InvalidValuesAreRejectedInOrder) {
    EXPECT_EQ(messageOf(configFor(9)), "Unsupported number of input frames (9), expected 2-8");
    EXPECT_EQ(messageOf(configFor(1)), "Unsupported number of input frames (1), expected 2-8");
    EXPECT_EQ(messageOf(configFor(4, 5)), "Keyframe index 5not in valid range");
    EXPECT_EQ(messageOf(configFor(4, -2)), "Keyframe index -2not in valid range");
    MotionEstimationConfig noWidth = configFor(4);
    noWidth.mWidth = 0;
    EXPECT_EQ(messageOf(noWidth), "Frame dimensions are not positive");
    // Frame count, key and height are all out of range here, yet only the count is reported, so
    // that check comes before the other two.
    MotionEstimationConfig everythingWrong = configFor(9, 12);
    everythingWrong.mHeight = 0;
    EXPECT_EQ(messageOf(everythingWrong), "Unsupported number of input frames (9), expected 2-8");
}

TEST(MotionEstimatorConfigure, UnforcedSameDepthOnlyTakesTheModel) {
    MotionEstimator e;
    // Eleven frames, key 40 and width 0 would each fail validation. They pass because the checks
    // belong to the allocating path, which neither force nor a new depth asks for here.
    MotionEstimationConfig odd = configFor(11, 40, kMotionAffine);
    odd.mWidth = 0;
    EXPECT_NO_THROW(e.configure(odd, false));
    EXPECT_EQ(e.mModel, kMotionAffine);
    EXPECT_TRUE(e.mKeyPyramid.empty());
    EXPECT_TRUE(e.mFramePyramids.empty());
    EXPECT_EQ(e.mConfig.mNumFrames, 11);  // copied whole
}

TEST(MotionEstimatorConfigure, ForcedAllocatesKeyAndOneFramePyramid) {
    MotionEstimator e;
    MotionEstimationConfig c = configFor(4, -1, kMotionEuclidean);
    // Level 0 has half the frame's size and each further level halves it again: widths 512, 256,
    // 128 and heights 384, 192, 96.
    c.mPyramidDepth = 3;
    e.configure(c, false);  // a new depth allocates without force
    ASSERT_EQ(e.mKeyPyramid.size(), 3u);
    // One frame pyramid is allocated even though the burst has four frames. Keeping a pyramid per
    // frame takes configureForFrames.
    ASSERT_EQ(e.mFramePyramids.size(), 1u);
    EXPECT_EQ(e.mLevels, 3u);
    EXPECT_EQ(e.mModel, kMotionEuclidean);
    EXPECT_EQ(e.mKeyPyramid[0].width, 512);
    EXPECT_EQ(e.mKeyPyramid[0].height, 384);
    EXPECT_EQ(e.mKeyPyramid[2].width, 128);
    EXPECT_EQ(e.mFramePyramids[0][2].height, 96);
    EXPECT_NE(e.mKeyPyramid[0].hostBytes(), nullptr);
    // Rows may be padded for alignment, so the pitch has only a lower bound and must not be taken
    // for the width.
    EXPECT_GE(e.mKeyPyramid[0].pitch, 512);

    // A failed validation keeps the pyramids, the model and the depth.
    MotionEstimationConfig bad = configFor(9);
    EXPECT_THROW(e.configure(bad, true), std::invalid_argument);
    EXPECT_EQ(e.mKeyPyramid.size(), 3u);
    EXPECT_EQ(e.mLevels, 3u);
    EXPECT_EQ(e.mModel, kMotionEuclidean);
}

TEST(MotionEstimatorConfigure, ForFramesAllocatesFramePyramidsOnly) {
    MotionEstimator e;
    e.configure(configFor(4), true);
    // The address is kept to prove that configureForFrames leaves the key storage in place; a
    // reallocation of the same size would pass a check of the dimensions alone.
    const unsigned char* keyLevel = e.mKeyPyramid[0].hostBytes();
    e.configureForFrames(configFor(4), true, 3);
    EXPECT_EQ(e.mFramePyramids.size(), 3u);
    EXPECT_EQ(e.mKeyPyramid[0].hostBytes(), keyLevel);
    // A count of zero is valid and drops the frame pyramids, while the four key levels stay.
    e.configureForFrames(configFor(4), true, 0);
    EXPECT_TRUE(e.mFramePyramids.empty());
    EXPECT_EQ(e.mKeyPyramid.size(), 4u);
}

// A burst whose frame i shows the texture through transforms[i] (key -> frame,
// level-0 coordinates). Every sample of a quad carries the quad's value, scaled to 15 bits.
std::vector<Halide::Buffer<short>> renderBurst(const std::vector<std::vector<double>>& transforms) {
    // One texture serves the whole burst, so the frames differ by their transforms alone.
    const motion_test::Texture texture(21);
    std::vector<Halide::Buffer<short>> frames;
    for (const auto& h : transforms) {
        motion_test::Pyramid level0 = motion_test::renderWarped(texture, kWidth / 2, kHeight / 2, 1, h.data());
        Halide::Buffer<short> frame;
        frame.width = frame.allocWidth = kWidth;
        frame.height = frame.allocHeight = kHeight;
        frame.step = 1;
        frame.allocate(nullptr, true);
        for (uint32_t y = 0; y < kHeight; ++y) {
            const uint8_t* row = level0[0].row(static_cast<int32_t>(y / 2));
            // A texture value of 100 becomes 12800 in four samples, and level 0 then holds
            // floor(sqrt(51200 / 2)) = 160. The curve changes brightness but moves no edge. The
            // largest product, 255 * 128 = 32640, still fits a short.
            for (uint32_t x = 0; x < kWidth; ++x) frame.at(x, y) = static_cast<short>(row[x / 2] * 128);
        }
        frames.push_back(frame);
    }
    return frames;
}

// Row-major matrix that rotates about the level-0 centre (255.5, 191.5) and then shifts. The
// centre therefore moves by the shift alone: with (3.25, -1.5) it lands on (258.75, 190).
std::vector<double> shiftRotate(double degrees, double tx, double ty) {
    const double a = degrees * 3.141592653589793 / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    const double cx = (kWidth / 2 - 1) * 0.5, cy = (kHeight / 2 - 1) * 0.5;
    return {c, -s, cx - c * cx + s * cy + tx, s, c, cy - s * cx - c * cy + ty, 0, 0, 1};
}

// Frame 0 is the identity, so with frame 0 as key the entries are directly the expected results.
// The fractional shifts require accuracy below one pixel.
const std::vector<std::vector<double>> kBurst = {{1, 0, 0, 0, 1, 0, 0, 0, 1},
                                                 shiftRotate(0.0, 3.25, -1.5),
                                                 shiftRotate(0.8, -2.0, 2.75),
                                                 shiftRotate(-0.6, 5.5, 1.0)};

TEST(MotionEstimatorEstimate, AlignsAShiftedAndRotatedBurst) {
    // The burst is rigid, so both models can represent it exactly and have to meet the same bound.
    for (MotionModel model : {kMotionHomography, kMotionEuclidean}) {
        MotionEstimator e;
        e.configure(configFor(4, -1, model), true);
        const auto frames = renderBurst(kBurst);
        std::vector<MotionResult> results(frames.size());
        e.estimate(frames, results);
        for (size_t i = 0; i < results.size(); ++i) {
            EXPECT_FALSE(results[i].failed);
            EXPECT_LT(motion_test::cornerError(results[i].h, kBurst[i].data(), kWidth / 2, kHeight / 2), 0.1)
                << "model " << model << " frame " << i;
        }
        // A default result is the identity. Exact equality is possible because no arithmetic
        // touches the key frame's matrix.
        const MotionResult identity;
        for (int k = 0; k < 9; ++k) EXPECT_EQ(results[0].h[k], identity.h[k]);  // the key frame is not aligned
    }
}

TEST(MotionEstimatorEstimate, PyramidsBuiltAtEnqueueAlignAgainstTheChosenKeyFrame) {
    MotionEstimator e;
    // Four frame pyramids, one per frame, because they must all still be there when the alignment
    // starts after the loop.
    e.configureForFrames(configFor(4, 2), true, 4);
    const auto frames = renderBurst(kBurst);
    for (size_t i = 0; i < frames.size(); ++i) {
        PyramidKernels kernels;
        // The spaces are laid out for frames larger than these 1024 x 768 ones; run copes with the
        // difference. The order is setup, run, release.
        kernels.setup(4, 4096, 3072);
        kernels.run(frames[i], e.mFramePyramids[i]);
        kernels.release();
    }
    std::vector<MotionResult> results(frames.size());
    // The frame list may be empty here since the filled pyramids are the only image input needed.
    e.estimateWithPyramids({}, results);
    EXPECT_EQ(e.mKeyPyramid[0].hostBytes(), e.mFramePyramids[2][0].hostBytes());  // shared, not copied
    // Frame i against key 2: kBurst[i] after the inverse of kBurst[2].
    const std::vector<double> keyInverse = motion_test::invert3(kBurst[2].data());
    for (size_t i = 0; i < results.size(); ++i) {
        // For i = 0 this is just the inverse of kBurst[2], and for i = 2 it is the identity up to
        // rounding, so the loop needs no exception for the key frame.
        const std::vector<double> truth = motion_test::multiply3(kBurst[i].data(), keyInverse.data());
        EXPECT_LT(motion_test::cornerError(results[i].h, truth.data(), kWidth / 2, kHeight / 2), 0.1) << "frame " << i;
    }
}

TEST(MotionEstimatorEstimate, BypassBuildsTheKeyPyramidAndAlignsNothing) {
    MotionEstimator e;
    MotionEstimationConfig c = configFor(4);
    c.mBypassMotionEstimation = true;
    e.configure(c, true);
    const auto frames = renderBurst(kBurst);
    std::vector<MotionResult> results(frames.size());
    e.estimate(frames, results);
    const MotionResult identity;
    for (const MotionResult& r : results) {
        for (int k = 0; k < 9; ++k) EXPECT_EQ(r.h[k], identity.h[k]);
    }
    int nonZero = 0;
    for (int x = 0; x < 64; ++x) nonZero += e.mKeyPyramid[0].at(x, 10) != 0;
    // Dark texture may give a few zeros, so 51 non-zero pixels out of the 64 are enough to show
    // that the key pyramid was built despite the bypass.
    EXPECT_GT(nonZero, 50);
}

TEST(MotionEstimatorEstimate, FailedAlignmentLeavesTheIdentity) {
    // Flat frames: no gradient, no solvable system.
    MotionEstimator e;
    e.configure(configFor(2), true);
    std::vector<Halide::Buffer<short>> frames = renderBurst({kBurst[0], kBurst[1]});
    for (auto& f : frames) {
        for (uint32_t y = 0; y < kHeight; ++y) {
            // Level 0 becomes floor(sqrt(4000 / 2)) = 44 everywhere. The rendered content is
            // discarded; renderBurst only supplies frames of the right shape.
            for (uint32_t x = 0; x < kWidth; ++x) f.at(x, y) = 1000;
        }
    }
    std::vector<MotionResult> results(2);
    // Stale values from an imagined earlier run: the estimate has to reset both the matrix and the
    // flag, not merely leave them alone.
    results[1].h[2] = 42.0f;
    results[1].failed = true;
    e.estimate(frames, results);
    // An unsolvable alignment is not reported through the flag; the caller sees a plain identity.
    EXPECT_FALSE(results[1].failed);
    EXPECT_EQ(results[1].h[2], 0.0f);
    EXPECT_EQ(results[1].h[0], 1.0f);
}

// Regression: a frame smaller than 2^(depth + 1) asked the device for a
// surface of width 0, a fatal runtime error that ended the host process.
TEST(MotionEstimatorEstimate, FrameTooSmallForTheDepthKeepsTheIdentity) {
    MotionEstimator e;
    MotionEstimationConfig c = configFor(2);
    // Six samples give 3 pixels at level 0, then 1, 0 and 0. The pyramid still has four entries,
    // two of them without storage, and the estimate has to cope with them.
    c.mWidth = 6;
    c.mHeight = 6;
    e.configure(c, true);
    ASSERT_EQ(e.mKeyPyramid.size(), 4u);
    EXPECT_NE(e.mKeyPyramid[1].hostBytes(), nullptr);  // 1 x 1
    EXPECT_EQ(e.mKeyPyramid[2].hostBytes(), nullptr);  // 0 x 0: no storage
    std::vector<Halide::Buffer<short>> frames;
    for (int i = 0; i < 2; ++i) {
        Halide::Buffer<short> f;
        f.width = f.allocWidth = 6;
        f.height = f.allocHeight = 6;
        f.step = 1;
        f.allocate(nullptr, true);
        for (int y = 0; y < 6; ++y) {
            for (int x = 0; x < 6; ++x) f.at(x, y) = static_cast<short>(100 * x + 10 * y + i);
        }
        frames.push_back(f);
    }
    std::vector<MotionResult> results(2);
    e.estimate(frames, results);
    EXPECT_FALSE(results[1].failed);
    EXPECT_EQ(results[1].h[0], 1.0f);
    EXPECT_EQ(results[1].h[2], 0.0f);
}

class HomographyFile : public ::testing::Test {
protected:
    // The old directory is saved before the change. The process id keeps test processes running
    // side by side apart, and a leftover file is removed because the estimator appends to it.
    HomographyFile() : previous(std::filesystem::current_path()) {
        dir = std::filesystem::temp_directory_path() / ("motion_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::filesystem::current_path(dir);
        std::filesystem::remove("homography.txt");
    }
    ~HomographyFile() override {
        // Leave the directory before deleting it, or the process would stay in one that no longer
        // exists and later relative paths would fail.
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(dir);
    }
    // A missing file yields no lines, so it shows up as a wrong line count in the caller.
    std::vector<std::string> lines() const {
        std::ifstream in(dir / "homography.txt");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::filesystem::path previous;
    std::filesystem::path dir;
};

TEST_F(HomographyFile, EveryFrameOfARunAppendsABlock) {
    MotionEstimator e;
    MotionEstimationConfig c = configFor(3);
    c.dumpAll = true;
    // Bypass leaves the results as given, so the values set by hand below reach the file
    // unchanged.
    c.mBypassMotionEstimation = true;
    e.configure(c, true);
    const auto frames = renderBurst({kBurst[0], kBurst[1], kBurst[2]});
    std::vector<MotionResult> results(3);
    results[2].h[2] = 2.5f;
    results[2].h[6] = 1.25e-5f;
    e.estimate(frames, results);
    const std::vector<std::string> text = lines();
    ASSERT_EQ(text.size(), 12u);
    EXPECT_EQ(text[0], "INFO: Homography(3, 3) @ frame #0:");
    EXPECT_EQ(text[1], "1, 0, 0");
    EXPECT_EQ(text[2], " 0, 1, 0");
    EXPECT_EQ(text[3], " 0, 0, 1");
    EXPECT_EQ(text[4], "INFO: Homography(3, 3) @ frame #1:");
    EXPECT_EQ(text[8], "INFO: Homography(3, 3) @ frame #2:");
    EXPECT_EQ(text[9], "1, 0, 2.5");
    EXPECT_EQ(text[11], " 1.25e-05, 0, 1");
    e.estimate(frames, results);  // a second run appends
    EXPECT_EQ(lines().size(), 24u);
}

}  // namespace
