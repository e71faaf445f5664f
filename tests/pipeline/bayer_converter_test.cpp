#include "pipeline/bayer_converter.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

#include "pipeline/buffers.h"
#include "raw_frames.h"

namespace {

Halide::Buffer<short> plainBuffer(int w, int h, short fill) {
    Halide::Buffer<short> b = strell::newBuffer<short>(w, h, true);
    for (int y = 0; y < h; ++y) std::fill_n(strell::hostRow(b, y), w, fill);
    return b;
}

short sample(const Halide::Buffer<short>& b, int x, int y) { return strell::hostRow(b, y)[x]; }

TEST(BayerPlanes, BlocksHoldTheFourSamplesOf32Quads) {
    // 64 x 4: one step of two blocks; block 0 covers quads 0..31 (rows 0, 1),
    // block 1 quads 32..63 (rows 2, 3).
    std::vector<int16_t> raw(256);
    std::iota(raw.begin(), raw.end(), int16_t(0));
    BayerPlanes planes;
    planes.initUnpack(64, 4);
    Halide::Buffer<short> plain = plainBuffer(64, 4, -1);
    planes.unpack(raw.data(), plain);
    EXPECT_EQ(sample(plain, 0, 0), 0);
    EXPECT_EQ(sample(plain, 1, 0), 32);
    EXPECT_EQ(sample(plain, 0, 1), 64);
    EXPECT_EQ(sample(plain, 1, 1), 96);
    EXPECT_EQ(sample(plain, 2, 0), 1);
    EXPECT_EQ(sample(plain, 63, 1), 127);
    EXPECT_EQ(sample(plain, 0, 2), 128);
    EXPECT_EQ(sample(plain, 63, 3), 255);
}

TEST(BayerPlanes, RowsBeyondTheLastWholeStepAreLeftAlone) {
    std::vector<int16_t> raw(64 * 6, 7);
    BayerPlanes unpacker;
    unpacker.initUnpack(64, 6);
    Halide::Buffer<short> plain = plainBuffer(64, 6, -1);
    unpacker.unpack(raw.data(), plain);
    EXPECT_EQ(sample(plain, 63, 3), 7);
    EXPECT_EQ(sample(plain, 0, 4), -1);
    EXPECT_EQ(sample(plain, 63, 5), -1);

    BayerPlanes repacker;
    repacker.initRepack(64, 6);
    std::vector<int16_t> out(64 * 6, 5);
    repacker.repack(plain, out.data());
    EXPECT_EQ(out[255], 7);
    EXPECT_EQ(out[256], 5) << "words past the last step are not written";
}

// Unpacks the host-side vectorised layout of m, checks every sample, and
// repacks it back to the same words.
void expectRoundTripOfTheHostSideLayout(const Mosaic& m) {
    const int w = m.width, h = m.height;
    const std::vector<uint16_t> raw = packVectorised(m);
    BayerPlanes unpacker, repacker;
    unpacker.initUnpack(uint32_t(w), h);
    repacker.initRepack(uint32_t(w), h);
    Halide::Buffer<short> plain = plainBuffer(w, h, 0);
    unpacker.unpack(raw.data(), plain);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ASSERT_EQ(uint16_t(sample(plain, x, y)), m.at(x, y)) << w << " " << x << "," << y;
    std::vector<uint16_t> back(raw.size(), 0);
    repacker.repack(plain, back.data());
    EXPECT_EQ(back, raw) << w;
}

TEST(BayerPlanes, RoundTripsAndMatchesTheHostSideLayout) {
    // 96 wide: blocks straddle two quad rows; 128 wide: they do not.
    for (int w : {96, 128}) {
        const int h = 8;
        Mosaic m{w, h, std::vector<uint16_t>(size_t(w) * h)};
        for (size_t i = 0; i < m.samples.size(); ++i) m.samples[i] = uint16_t(i * 2654435761u >> 16);
        expectRoundTripOfTheHostSideLayout(m);
    }
}

TEST(BayerPlanes, WholeAndSplitBlocksAgreeWithTheHostSideLayout) {
    // Width, and what its blocks are: 32, every block split over two quad
    // rows; 160, whole blocks at odd columns between split ones; 1024, whole
    // blocks only. Samples span the whole 16-bit range.
    for (int w : {32, 160, 1024}) {
        const int h = 12;
        Mosaic m{w, h, std::vector<uint16_t>(size_t(w) * h)};
        for (size_t i = 0; i < m.samples.size(); ++i) m.samples[i] = uint16_t(i * 40503u + (i & 1 ? 0x8000 : 0x7fff));
        expectRoundTripOfTheHostSideLayout(m);
    }
}

TEST(BayerPlanes, WidthsBetweenMultiplesOf32RoundTrip) {
    // A step of W/32 blocks and W % 32 words past them: the blocks start
    // mid-row from the second step on.
    for (int w : {40, 72, 200}) {
        const int h = 16;
        std::vector<int16_t> raw(size_t(w) * h);
        for (size_t i = 0; i < raw.size(); ++i) raw[i] = int16_t(i * 2654435761u >> 16);
        BayerPlanes unpacker, repacker;
        unpacker.initUnpack(uint32_t(w), h);
        repacker.initRepack(uint32_t(w), h);
        Halide::Buffer<short> plain = plainBuffer(w, h, 0);
        unpacker.unpack(raw.data(), plain);
        // Every word of the (h * w) / step whole steps comes back; no other.
        std::vector<int16_t> back(raw.size());
        for (size_t i = 0; i < raw.size(); ++i) back[i] = int16_t(~raw[i]);
        repacker.repack(plain, back.data());
        const int step = w / 32 * 128 + w % 32;
        const size_t blockWords = size_t(h * w / step) * size_t(w / 32) * 128;
        size_t restored = 0;
        for (size_t i = 0; i < raw.size(); ++i) {
            ASSERT_TRUE(back[i] == raw[i] || back[i] == int16_t(~raw[i])) << w << " word " << i;
            restored += back[i] == raw[i];
        }
        EXPECT_EQ(restored, blockWords) << w;
    }
}

TEST(BayerPlanes, MissingPlanesAreAnError) {
    BayerPlanes planes;
    Halide::Buffer<short> plain = plainBuffer(64, 4, 0);
    std::vector<int16_t> raw(256);
    EXPECT_THROW(
        try { planes.unpack(raw.data(), plain); } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Unpack internal buffer error");
            throw;
        },
        std::invalid_argument);
    EXPECT_THROW(
        try { planes.repack(plain, raw.data()); } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Repack internal buffer error");
            throw;
        },
        std::invalid_argument);
}

TEST(BayerPlanes, PlaneSizeAndAllocationFailureMessage) {
    BayerPlanes planes;
    planes.initUnpack(4096, 3072);
    EXPECT_TRUE(planes.hasPlanes());
    // 2^20 x 2^20 samples: planes of 2^39 bytes, more than this machine can give.
    try {
        planes.initRepack(1u << 20, 1u << 20);
        GTEST_SKIP() << "the allocator gave 512 GiB";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Repack malloc Gr internal buffer (549755813888) error");
    }
}

}  // namespace
