// Image copy and fills at every level: bytes written (and not written), and
// when non-temporal stores and the cache query are used.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "level_test.h"
#include "stream_cpu.h"

namespace {

// The tests fill buffers with a known pattern, run a copy or fill, and check both the pixels that
// should change and the padding and borders that should not. A second group installs a made-up
// processor and counts non-temporal stores and cache queries, to pin the exact sizes at which each
// level switches strategy. Those counters are global, so streams and cacheQueries reset them
// before each measured call.
class ImgMemory : public LevelTest {};

TEST_P(ImgMemory, Checks) {
    float f[4] = {1, 1, 1, 1};
    uint8_t b[4] = {1, 1, 1, 1};
    // Null pointers come before the size check: the 0 x 0 size here is not what gets reported.
    EXPECT_EQ(spx_img_copy_f32(nullptr, 16, f, 16, SpxSize{0, 0}), SPX_ERR_NULL_PTR);
    EXPECT_EQ(spx_img_copy_f32(f, 16, nullptr, 16, SpxSize{1, 1}), SPX_ERR_NULL_PTR);
    EXPECT_EQ(spx_img_set_f32(2.0f, nullptr, 16, SpxSize{-1, 1}), SPX_ERR_NULL_PTR);
    EXPECT_EQ(spx_img_set_u8(2, nullptr, 16, SpxSize{1, 1}), SPX_ERR_NULL_PTR);
    EXPECT_EQ(spx_img_copy_f32(f, 16, f + 2, 16, SpxSize{1, 0}), SPX_ERR_SIZE);
    EXPECT_EQ(spx_img_set_f32(2.0f, f, 16, SpxSize{0, 1}), SPX_ERR_SIZE);
    EXPECT_EQ(spx_img_set_u8(2, b, 16, SpxSize{4, -1}), SPX_ERR_SIZE);
    // The rejected calls have written nothing.
    EXPECT_EQ(f[2], 1.0f);
    EXPECT_EQ(b[0], 1);
    // Steps are not checked: step 0 writes the one row height times.
    EXPECT_EQ(spx_img_set_f32(2.0f, f, 0, SpxSize{3, 5}), SPX_OK);
    EXPECT_EQ(f[2], 2.0f);
    EXPECT_EQ(f[3], 1.0f);
}

// The step is width plus padPixels, so a padding of 0 makes the rows contiguous and the image one
// long run.
struct Shape {
    int32_t width, height, padPixels;
};

TEST_P(ImgMemory, PaddedAndContiguousImagesGetTheSameBytes) {
    const Shape shapes[] = {{1, 1, 0}, {1, 1, 3}, {7, 3, 0}, {7, 3, 9}, {127, 4, 1}, {128, 4, 16}, {600, 3, 0},
                            {600, 3, 40}, {1000, 70, 0}, {1000, 70, 24}};
    for (const Shape& s : shapes) {
        const int32_t stepPx = s.width + s.padPixels, step = stepPx * 4;
        const size_t total = size_t(stepPx) * s.height;
        Floats src(total), dst(total, floatOf(0x12345678u));
        // The OR sets all exponent bits and the lowest mantissa bit, so these values are NaNs,
        // many of them signalling. A copy that passed them through floating-point arithmetic could
        // change their bits.
        for (size_t i = 0; i < total; ++i) src[i] = floatOf(uint32_t(i * 2654435761u) | 0x7F800001u);
        src[0] = -0.0f;
        ASSERT_EQ(spx_img_copy_f32(src.data(), step, dst.data(), step, SpxSize{s.width, s.height}), SPX_OK);
        for (int32_t r = 0; r < s.height; ++r) {
            ASSERT_TRUE(sameBits(src.data() + size_t(r) * stepPx, dst.data() + size_t(r) * stepPx, size_t(s.width)))
                << s.width << "x" << s.height << " row " << r;
            for (int32_t c = s.width; c < stepPx; ++c)
                ASSERT_EQ(bitsOf(dst[size_t(r) * stepPx + c]), 0x12345678u) << "padding written";
        }
        ASSERT_TRUE(dst.guardsIntact());

        const float value = floatOf(0xFFC0FFEEu);
        ASSERT_EQ(spx_img_set_f32(value, dst.data(), step, SpxSize{s.width, s.height}), SPX_OK);
        for (int32_t r = 0; r < s.height; ++r) {
            for (int32_t c = 0; c < s.width; ++c) ASSERT_EQ(bitsOf(dst[size_t(r) * stepPx + c]), 0xFFC0FFEEu);
            for (int32_t c = s.width; c < stepPx; ++c) ASSERT_EQ(bitsOf(dst[size_t(r) * stepPx + c]), 0x12345678u);
        }

        // Starting at data() + 1 gives an odd address and leaves byte 0 as a guard. The step was
        // computed for floats, so each row has at least three times its width in bytes that must
        // stay 0xEE.
        std::vector<uint8_t> bytes(size_t(step) * s.height + 64, 0xEE);
        ASSERT_EQ(spx_img_set_u8(0x3C, bytes.data() + 1, step, SpxSize{s.width, s.height}), SPX_OK);
        for (int32_t r = 0; r < s.height; ++r)
            for (int32_t c = 0; c < step; ++c)
                ASSERT_EQ(bytes[1 + size_t(r) * step + c], c < s.width ? 0x3C : 0xEE) << r << "," << c;
        ASSERT_EQ(bytes[0], 0xEE);
    }
}

TEST_P(ImgMemory, FloatFillOnAnUnalignedDestination) {
    for (size_t off : {1u, 2u, 3u}) {
        for (int32_t w : {1, 5, 40, 300}) {
            const int32_t step = w * 4 + 12, h = 3;
            std::vector<uint8_t> buf(size_t(step) * h + 128, 0xEE);
            // Advances to a 64-byte boundary and then by off bytes, not floats, so the address is
            // never a multiple of 4. This uses at most 67 of the 128 spare bytes.
            float* dst = reinterpret_cast<float*>(buf.data() + 64 - (reinterpret_cast<uintptr_t>(buf.data()) & 63) + off);
            ASSERT_EQ(spx_img_set_f32(floatOf(0xA1B2C3D4u), dst, step, SpxSize{w, h}), SPX_OK);
            // Checked byte by byte, lowest byte first: a pixel must read D4, C3, B2, A1, followed
            // by 12 untouched bytes after each row.
            const uint8_t* p = reinterpret_cast<const uint8_t*>(dst);
            for (int32_t r = 0; r < h; ++r)
                for (int32_t k = 0; k < step; ++k)
                    ASSERT_EQ(p[size_t(r) * step + k], k < w * 4 ? uint8_t(0xA1B2C3D4u >> (8 * (k & 3))) : 0xEE)
                        << "off " << off << " w " << w << " r " << r << " k " << k;
        }
    }
}

// Source and destination are the same image, so the call must accept this complete overlap.
TEST_P(ImgMemory, CopyOntoItselfLeavesTheImage) {
    Floats v(64, 5.0f);
    EXPECT_EQ(spx_img_copy_f32(v.data(), 64, v.data(), 64, SpxSize{16, 4}), SPX_OK);
    EXPECT_EQ(v[63], 5.0f);
}

int64_t streams(const std::function<void()>& f) {
    spx_testing_reset_counters();
    f();
    return spx_testing_stream_count();
}

int64_t cacheQueries(const std::function<void()>& f) {
    spx_testing_reset_counters();
    f();
    return spx_testing_cache_query_count();
}

TEST_P(ImgMemory, StreamingRulesOnTheMakersProcessor) {
    FakeCpu cpu = makeStreamCpu();
    ScopedCpu scoped(cpu);
    // Forced after the provider is installed, because a new provider starts with no level chosen.
    force(level_);
    const int L = level_;
    // 0x180000 pixels are exactly 6 MiB, so n is one pixel above the limit for fills at levels 5
    // to 7.
    const int32_t n = 0x180001;
    Floats a(n + 1024, 1.0f), d(n + 1024);
    auto setRow = [&](int32_t px) { spx_img_set_f32(3.0f, d.data(), px * 4, SpxSize{px, 1}); };

    // Fills: levels 1-4 from 512 KiB and the cache size (1 MiB), asking the
    // cache only above 512 KiB; levels 5-7 above 6 MiB (0x180000 pixels).
    EXPECT_EQ(cacheQueries([&] { setRow(0x20000); }), 0);
    if (L >= 1 && L <= 4) {
        EXPECT_GT(cacheQueries([&] { setRow(0x20001); }), 0);
        // One pixel below 1 MiB does not stream and exactly 1 MiB does, so this limit is
        // inclusive.
        EXPECT_EQ(streams([&] { setRow(0x3FFFF); }), 0);
        EXPECT_GT(streams([&] { setRow(0x40000); }), 0);
    } else {
        EXPECT_EQ(streams([&] { setRow(0x40000); }), 0);
    }
    // At exactly 6 MiB levels 5 to 7 still use ordinary stores; one pixel more, in the next check,
    // makes them stream.
    EXPECT_EQ(streams([&] { setRow(0x180000); }) > 0, L >= 1 && L <= 4);
    EXPECT_EQ(streams([&] { setRow(n); }) > 0, L >= 1);
    EXPECT_EQ(d[n - 1], 3.0f);

    // Copies of one contiguous row: level 1 above 1 MiB whatever the cache,
    // levels 2-4 above half the descriptor cache (512 KiB), levels 5-7 above
    // 4 MiB and from half the cache.
    auto copyRow = [&](int32_t px) { spx_img_copy_f32(a.data(), px * 4, d.data(), px * 4, SpxSize{px, 1}); };
    const bool l1 = L == 1, l24 = L >= 2 && L <= 4, l57 = L >= 5;
    // Exactly 512 KiB: the limit of levels 2 to 4 is exclusive, unlike that of the fills.
    EXPECT_EQ(streams([&] { copyRow(0x20000); }), 0);
    EXPECT_EQ(streams([&] { copyRow(0x20001); }) > 0, l24);
    EXPECT_EQ(streams([&] { copyRow(0x40000); }) > 0, l24);
    EXPECT_EQ(streams([&] { copyRow(0x40001); }) > 0, l1 || l24);
    // 0x100000 pixels are exactly 4 MiB, still too small for levels 5 to 7. The next call adds 16
    // pixels and crosses the limit.
    EXPECT_EQ(streams([&] { copyRow(0x100000); }) > 0, l1 || l24);
    EXPECT_EQ(streams([&] { copyRow(0x100010); }) > 0, L >= 1);
    EXPECT_TRUE(sameBits(a.data(), d.data(), 0x100010));

    // Copies of padded rows: levels 5-7 stream above 3 MiB and from half the
    // cache; rows of 127 pixels always take their small-row kernel.
    auto copyPadded = [&](int32_t w, int32_t h) {
        spx_img_copy_f32(a.data(), (w + 8) * 4, d.data(), (w + 8) * 4, SpxSize{w, h});
    };
    EXPECT_EQ(streams([&] { copyPadded(1024, 768); }) > 0, l1 || l24); // 3 MiB exactly
    EXPECT_EQ(streams([&] { copyPadded(1024, 769); }) > 0, L >= 1);
    // 127 x 8000 pixels are 4,064,000 bytes, above 3 MiB, so at levels 5 to 7 it is the row width
    // and not the size that prevents streaming. With padding the image needs 1,080,000 pixels,
    // which fits the buffers.
    EXPECT_EQ(streams([&] { copyPadded(127, 8000); }) > 0, l1 || l24);
    (void)l57;
    EXPECT_TRUE(d.guardsIntact());
}

TEST_P(ImgMemory, AnotherVendorStreamsOnlyTheLevel1Copy) {
    FakeCpu cpu = makeStreamCpu(false);
    ScopedCpu scoped(cpu);
    force(level_);
    // 8 MiB, above every limit of the previous test, so the missing streams come from the vendor
    // and not from the size.
    const int32_t n = 0x200000;
    Floats a(n, 1.0f), d(n);
    EXPECT_EQ(streams([&] { spx_img_set_f32(2.0f, d.data(), n * 4, SpxSize{n, 1}); }), 0);
    EXPECT_EQ(streams([&] { spx_img_copy_f32(a.data(), n * 4, d.data(), n * 4, SpxSize{n, 1}); }) > 0, level_ == 1);
    // The copy ran after the fill, so the 1 from the source has replaced the 2.
    EXPECT_EQ(d[n - 1], 1.0f);
}

TEST_P(ImgMemory, FillTotalsBeyond32BitsAreNotWrapped) {
    if (level_ < 1 || level_ > 4) GTEST_SKIP() << "levels 1 to 4 only";
    // 65536 x 65537 bytes with step 0 (one row written again and again): the
    // 64-bit total is above 512 KiB, so the cache is asked; a 32-bit total
    // would have wrapped to 64 KiB.
    FakeCpu cpu = makeStreamCpu(false);
    ScopedCpu scoped(cpu);
    force(level_);
    // With step 0 all 65537 rows land on the same 65536 bytes, so this small buffer is enough; the
    // extra 64 bytes show any overrun.
    std::vector<uint8_t> row(65536 + 64, 0xEE);
    EXPECT_GT(cacheQueries([&] { spx_img_set_u8(9, row.data(), 0, SpxSize{65536, 65537}); }), 0);
    EXPECT_EQ(row[65535], 9);
    EXPECT_EQ(row[65536], 0xEE);
}

SPX_ALL_LEVELS(ImgMemory);

} // namespace
