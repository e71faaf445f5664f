// Vector copy and fills at every level: statuses, bytes written, and when
// non-temporal stores are chosen.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "level_test.h"
#include "stream_cpu.h"

namespace {

// Checks a float copy, a float fill and a byte fill by their exact bits and by what surrounds the
// destination, then counts non-temporal stores. The data tests run on the level that SetUp forced.
// The counting tests first install a fake processor with a 1 MiB cache and call force again, so
// the level and its dispatch are checked with the fake in place. Their limits come from
// kStreamCases, and streams isolates the count of each call.
class VecMemory : public LevelTest {};

TEST_P(VecMemory, Checks) {
    Floats d(4, 1.0f);
    uint8_t b[4] = {9, 9, 9, 9};
    EXPECT_EQ(spx_vec_copy_f32(nullptr, d.data(), 0), SPX_ERR_NULL_PTR);
    EXPECT_EQ(spx_vec_copy_f32(d.data(), nullptr, 4), SPX_ERR_NULL_PTR);
    EXPECT_EQ(spx_vec_set_f32(0.0f, nullptr, -1), SPX_ERR_NULL_PTR);
    EXPECT_EQ(spx_vec_set_u8(0, nullptr, 0), SPX_ERR_NULL_PTR);
    Floats s(4, 5.0f);
    EXPECT_EQ(spx_vec_copy_f32(s.data(), d.data(), 0), SPX_ERR_SIZE);
    EXPECT_EQ(spx_vec_set_f32(3.0f, d.data(), -2), SPX_ERR_SIZE);
    EXPECT_EQ(spx_vec_set_u8(3, b, 0), SPX_ERR_SIZE);
    EXPECT_EQ(d[0], 1.0f);
    EXPECT_EQ(b[0], 9);
}

TEST_P(VecMemory, CopyAllSizesAndAlignments) {
    for (size_t n : {1u, 2u, 3u, 7u, 8u, 15u, 16u, 17u, 63u, 64u, 65u, 100u, 8191u, 8192u, 8193u, 40000u}) {
        for (size_t so : {0u, 1u, 3u}) {
            for (size_t dof : {0u, 2u, 5u}) {
                Floats s(n, 0.0f, so), d(n, 0.0f, dof);
                // The step of 977 gives each element its own pattern, so a shifted or repeated
                // element is caught. The patterns are NaN up to index 8586 and negative numbers
                // after that.
                for (size_t i = 0; i < n; ++i) s[i] = floatOf(0x7F800001u + uint32_t(i) * 977u); // NaN payloads too
                ASSERT_EQ(spx_vec_copy_f32(s.data(), d.data(), int32_t(n)), SPX_OK);
                ASSERT_TRUE(sameBits(s.data(), d.data(), n)) << n << " " << so << " " << dof;
                ASSERT_TRUE(d.guardsIntact()) << n;
            }
        }
    }
}

TEST_P(VecMemory, CopyOntoItselfIsANoOp) {
    Floats v(100, 3.0f);
    EXPECT_EQ(spx_vec_copy_f32(v.data(), v.data(), 100), SPX_OK);
    EXPECT_EQ(v[99], 3.0f);
}

TEST_P(VecMemory, FillsWriteThePatternAtAnyAlignment) {
    const float value = floatOf(0x7FC12345u); // a NaN keeps its payload
    const uint32_t pattern = 0x7FC12345u;
    for (size_t n : {1u, 2u, 5u, 8u, 9u, 31u, 33u, 257u, 5000u}) {
        for (size_t off : {0u, 1u, 2u, 3u, 4u, 6u}) {
            // The 128 spare bytes cover up to 63 for alignment, an offset of up to 6 and the guard
            // byte after the data.
            std::vector<uint8_t> buf(n * 4 + 128, 0xEE);
            // An address 16 past a boundary moves on by 48. The outer mask turns 64 into 0 when
            // the buffer is already aligned.
            uint8_t* base = buf.data() + ((64 - (reinterpret_cast<uintptr_t>(buf.data()) & 63)) & 63);
            float* dst = reinterpret_cast<float*>(base + off); // possibly not 4-byte aligned
            ASSERT_EQ(spx_vec_set_f32(value, dst, int32_t(n)), SPX_OK);
            // Bytes are expected in little-endian order: 45, 23, C1, 7F.
            for (size_t k = 0; k < n * 4; ++k)
                ASSERT_EQ(base[off + k], uint8_t(pattern >> (8 * (k & 3)))) << n << " off " << off << " k " << k;
            ASSERT_EQ(base[off + n * 4], 0xEE);
            // With offset 0 the byte before may lie outside the buffer.
            if (off) {
                ASSERT_EQ(base[off - 1], 0xEE);
            }

            ASSERT_EQ(spx_vec_set_u8(0x5A, base + off, int32_t(n)), SPX_OK);
            for (size_t k = 0; k < n; ++k) ASSERT_EQ(base[off + k], 0x5A);
            // The byte fill counts bytes, so the rest of the float pattern must remain: for n = 5
            // the next byte is 0x23.
            ASSERT_EQ(base[off + n], uint8_t(pattern >> (8 * (n & 3))));
        }
    }
}

// Sizes around the streaming thresholds of each level with a 1 MiB cache;
// 0 where the level never streams at that size.
struct StreamCase {
    int level;
    int32_t setNo, setYes;   // spx_vec_set_f32 elements
    int32_t copyNo, copyYes; // spx_vec_copy_f32 elements
};

// Indexed by level, so the rows must stay in level order. In bytes, fills stream above 1 MiB at
// levels 1 to 3 and above 2 MiB from level 4.
constexpr StreamCase kStreamCases[] = {
    {0, 0x100000, 0, 0x100000, 0},
    {1, 0x40000, 0x40001, 0x1FFFF, 0x20000},
    {2, 0x40000, 0x40001, 0x20000, 0x20001},
    {3, 0x40000, 0x40001, 0x3FFFF, 0x40000},
    {4, 524288, 524289, 0x100000, 0},
    {5, 524288, 524289, 0x100000, 0x100010},
    {6, 524288, 524289, 0x100000, 0x100010},
    {7, 524288, 524289, 0x100000, 0x100010},
};

int64_t streams(const std::function<void()>& f) {
    spx_testing_reset_counters();
    f();
    return spx_testing_stream_count();
}

TEST_P(VecMemory, StreamingThresholdsOnTheMakersProcessor) {
    FakeCpu cpu = makeStreamCpu();
    ScopedCpu scoped(cpu);
    force(level_);
    const StreamCase& c = kStreamCases[level_];
    // The largest count in the table, so every case fits the buffers.
    const int32_t big = 0x100010;
    Floats a(big, 1.5f), b(big);
    EXPECT_EQ(streams([&] { spx_vec_set_f32(2.0f, b.data(), c.setNo); }), 0);
    if (c.setYes) {
        EXPECT_GT(streams([&] { spx_vec_set_f32(2.0f, b.data(), c.setYes); }), 0);
        EXPECT_EQ(b[c.setYes - 1], 2.0f);
    }
    EXPECT_EQ(streams([&] { spx_vec_copy_f32(a.data(), b.data(), c.copyNo); }), 0);
    if (c.copyYes) {
        EXPECT_GT(streams([&] { spx_vec_copy_f32(a.data(), b.data(), c.copyYes); }), 0);
        EXPECT_TRUE(sameBits(a.data(), b.data(), size_t(c.copyYes)));
    }
    EXPECT_TRUE(b.guardsIntact());
}

TEST_P(VecMemory, AnotherVendorNeverStreams) {
    FakeCpu cpu = makeStreamCpu(false);
    ScopedCpu scoped(cpu);
    force(level_);
    const int32_t n = 2 << 20; // 8 MiB
    Floats a(n, 0.25f), b(n);
    std::vector<uint8_t> bytes(size_t(n) * 4);
    EXPECT_EQ(streams([&] {
                  spx_vec_set_f32(-1.0f, b.data(), n);
                  spx_vec_set_u8(7, bytes.data(), n * 4);
                  spx_vec_copy_f32(a.data(), b.data(), n);
                  spx_vec_mul_const_f32(a.data(), 0.0f, b.data(), n);
              }),
              0);
    // The calls leave -1, then 0.25, then 0 here, so this checks the last one, a product with the
    // constant 0.
    EXPECT_EQ(b[n - 1], 0.0f);
    EXPECT_EQ(bytes[size_t(n) * 4 - 1], 7);
}

SPX_ALL_LEVELS(VecMemory);

} // namespace
