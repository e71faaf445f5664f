// The two pyramid kernels on the CPU device, through PyramidKernels.
#include "motion/pyramid_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

namespace {

// Runs the pyramid kernels on host images and compares every output pixel with a plain scalar
// calculation. Level 0 turns each 2 x 2 quad of 16-bit samples into one grey value by a square
// root, and each further level averages 2 x 2 pixels of the level before it. The caller allocates
// frame and levels, then calls setup, run and release in that order; the results are read from the
// caller's own buffers after the release.
template <typename T>
Halide::Buffer<T> hostImage(int32_t width, int32_t height) {
    Halide::Buffer<T> b;
    b.width = width;
    b.height = height;
    b.allocWidth = width;
    b.allocHeight = height;
    b.step = 1;
    b.allocate(nullptr, true);
    return b;
}

std::vector<Halide::Buffer<unsigned char>> pyramidFor(int32_t width, int32_t height, int32_t levels) {
    std::vector<Halide::Buffer<unsigned char>> p;
    // Odd sizes round down at each halving: 328 x 250 gives 164 x 125, 82 x 62, 41 x 31 and 20 x
    // 15, and the leftover row or column is not used.
    for (int32_t l = 0; l < levels; ++l) p.push_back(hostImage<unsigned char>((width >> 1) >> l, (height >> 1) >> l));
    return p;
}

uint8_t expectedGrey(uint32_t quadSum) {
    // With four equal samples s this is floor(sqrt(2 * s)): 2048 gives 64 and 32767 gives 255. The
    // root is cut, not rounded, and larger sums are limited to 255.
    const double root = std::floor(std::sqrt(quadSum / 2.0));
    return root >= 255.0 ? 255 : static_cast<uint8_t>(root);
}

// A 16-bit frame with values over the 15-bit range and above it, different in every sample.
Halide::Buffer<short> patternedFrame(int32_t width, int32_t height) {
    Halide::Buffer<short> frame = hostImage<short>(width, height);
    for (int32_t y = 0; y < height; ++y) {
        // Values above 32767 turn negative in the short and have to be read back as unsigned.
        for (int32_t x = 0; x < width; ++x) frame.at(x, y) = static_cast<short>((x * 37 + y * 101 + x * y) % 36000);
    }
    return frame;
}

// Each level is checked against the device's own previous level, which has already been verified,
// so a failure points at the level that caused it.
void expectLevelsMatch(const Halide::Buffer<short>& frame, const std::vector<Halide::Buffer<unsigned char>>& p) {
    for (int32_t y = 0; y < p[0].height; ++y) {
        for (int32_t x = 0; x < p[0].width; ++x) {
            // Without the cast a stored 35999 would count as -29537 and lower the sum.
            const uint32_t sum = static_cast<uint16_t>(frame.at(2 * x, 2 * y)) +
                                 static_cast<uint16_t>(frame.at(2 * x + 1, 2 * y)) +
                                 static_cast<uint16_t>(frame.at(2 * x, 2 * y + 1)) +
                                 static_cast<uint16_t>(frame.at(2 * x + 1, 2 * y + 1));
            ASSERT_EQ(p[0].at(x, y), expectedGrey(sum)) << x << "," << y;
        }
    }
    for (size_t l = 1; l < p.size(); ++l) {
        for (int32_t y = 0; y < p[l].height; ++y) {
            for (int32_t x = 0; x < p[l].width; ++x) {
                const auto& up = p[l - 1];
                const uint32_t sum = up.at(2 * x, 2 * y) + up.at(2 * x + 1, 2 * y) + up.at(2 * x, 2 * y + 1) +
                                     up.at(2 * x + 1, 2 * y + 1);
                // Mean rounded to nearest with halves going up: a sum of 5 gives 1, a sum of 6
                // gives 2.
                ASSERT_EQ(p[l].at(x, y), (sum + 2) >> 2) << l << ":" << x << "," << y;
            }
        }
    }
}

TEST(PyramidKernels, FourLevelsOfASmallFrameWithThreadSpacesOfTheLargest) {
    const Halide::Buffer<short> frame = patternedFrame(328, 250);  // not multiples of the blocks
    auto pyramid = pyramidFor(328, 250, 4);
    PyramidKernels kernels;
    kernels.setup(4, 4096, 3072);
    ASSERT_EQ(kernels.mKernels.size(), 4u);
    ASSERT_EQ(kernels.mThreadSpaces.size(), 4u);
    kernels.run(frame, pyramid);
    // The arguments are looked at before the release, which empties the kernel list.
    EXPECT_EQ(kernels.mKernelArgs[0].size(), 2u);
    kernels.release();
    EXPECT_TRUE(kernels.mKernels.empty());
    EXPECT_EQ(pyramid[3].width, 20);
    EXPECT_EQ(pyramid[3].height, 15);
    expectLevelsMatch(frame, pyramid);
}

TEST(PyramidKernels, FrameLargerThanTheThreadSpacesIsCoveredWhole) {
    const Halide::Buffer<short> frame = patternedFrame(700, 260);
    auto pyramid = pyramidFor(700, 260, 2);
    PyramidKernels kernels;
    // At 700 x 260 the frame exceeds these spaces in both directions. If run kept to them, the
    // right and lower parts of the levels would stay unwritten.
    kernels.setup(2, 256, 128);  // spaces for a smaller frame than this one
    kernels.run(frame, pyramid);
    kernels.release();
    expectLevelsMatch(frame, pyramid);
}

TEST(PyramidKernels, NoLevelsRunsAnEmptyTask) {
    const Halide::Buffer<short> frame = patternedFrame(64, 64);
    std::vector<Halide::Buffer<unsigned char>> none;
    PyramidKernels kernels;
    // Zero levels is a valid setup: run and release must still complete with no kernel and no
    // output.
    kernels.setup(0, 4096, 3072);
    EXPECT_TRUE(kernels.mKernels.empty());
    kernels.run(frame, none);
    kernels.release();
}

TEST(PyramidKernels, LevelZeroSpansTheFifteenBitRangeWithoutClipping) {
    struct Case {
        uint16_t sample;  // all four samples of the quad
        int grey;
    };
    // 4095 gives sqrt(8190) = 90.5, cut to 90, while 8192 gives exactly 128. 0xFFFF would give 362
    // and is limited to 255.
    const Case cases[] = {
        {0, 0},      {1, 1},         {128, 16},  {2048, 64},     {4095, 90},
        {8192, 128}, {16384, 181},   {32766, 255}, {32767, 255}, {0xFFFF, 255},  // above 15 bits: limited
    };
    const int n = int(std::size(cases));
    Halide::Buffer<short> frame = hostImage<short>(2 * n, 2);
    // One quad per case, side by side in a frame two rows high; d % 2 and d / 2 step through its
    // four samples.
    for (int i = 0; i < n; ++i)
        for (int d = 0; d < 4; ++d) frame.at(2 * i + d % 2, d / 2) = static_cast<short>(cases[i].sample);
    auto pyramid = pyramidFor(2 * n, 2, 1);
    PyramidKernels kernels;
    kernels.setup(1, 4096, 3072);
    kernels.run(frame, pyramid);
    kernels.release();
    for (int i = 0; i < n; ++i) EXPECT_EQ(pyramid[0].at(i, 0), cases[i].grey) << cases[i].sample;
}

// Every quad sum four 16-bit samples can give, 0 .. 4 x 65535, one per quad,
// against floor(sqrt(sum / 2)) in double, limited to 255.
TEST(PyramidKernels, LevelZeroRootIsExactForEveryQuadSum) {
    constexpr uint32_t kMaxSum = 4u * 65535u;
    constexpr int32_t kQuadsAcross = 520, kQuadsDown = 505;  // odd, not multiples of the blocks
    // The sums 0 to 262140 need 262141 quads, and 520 * 505 = 262600 provides them.
    static_assert(uint32_t(kQuadsAcross) * kQuadsDown > kMaxSum);
    Halide::Buffer<short> frame = hostImage<short>(2 * kQuadsAcross, 2 * kQuadsDown);
    for (int32_t qy = 0; qy < kQuadsDown; ++qy) {
        for (int32_t qx = 0; qx < kQuadsAcross; ++qx) {
            // The quad's index is its sum. The last 459 quads have no sum of their own and repeat
            // the maximum.
            uint32_t rest = std::min<uint32_t>(uint32_t(qy) * kQuadsAcross + qx, kMaxSum);
            for (int d = 0; d < 4; ++d) {
                // Fills the samples one after the other: a sum of 70000 becomes 65535, 4465, 0 and
                // 0.
                const uint32_t sample = std::min<uint32_t>(rest, 65535u);
                frame.at(2 * qx + d % 2, 2 * qy + d / 2) = static_cast<short>(static_cast<uint16_t>(sample));
                rest -= sample;
            }
        }
    }
    auto pyramid = pyramidFor(frame.width, frame.height, 2);
    PyramidKernels kernels;
    kernels.setup(2, frame.width, frame.height);
    kernels.run(frame, pyramid);
    kernels.release();
    expectLevelsMatch(frame, pyramid);
}

}  // namespace
