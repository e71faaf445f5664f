// Aligned allocation: sizes, row steps, limits and release.
#include <gtest/gtest.h>

#include <cstdint>

#include "spx/spx_primitives.h"

namespace {

bool aligned64(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 63) == 0; }

TEST(Alloc, VectorLimits) {
    EXPECT_EQ(spx_vec_malloc_f32(0), nullptr);
    EXPECT_EQ(spx_vec_malloc_f32(-3), nullptr);
    EXPECT_EQ(spx_vec_malloc_f32(536870912), nullptr); // 2^31 bytes
    EXPECT_EQ(spx_vec_malloc_f32(536870894), nullptr); // 2147483576 bytes: no room for the header
    EXPECT_EQ(spx_vec_malloc_u8(0), nullptr);
    EXPECT_EQ(spx_aligned_alloc(0), nullptr);
    EXPECT_EQ(spx_aligned_alloc(2147483576), nullptr);
    // The largest request that can succeed (2147483572 bytes); the heap may still refuse it.
    float* big = spx_vec_malloc_f32(536870893);
    if (big) {
        EXPECT_TRUE(aligned64(big));
    }
    spx_vec_free(big);
}

TEST(Alloc, VectorsAreAlignedAndUsable) {
    for (int32_t n : {1, 3, 16, 1000}) {
        float* f = spx_vec_malloc_f32(n);
        uint8_t* b = spx_vec_malloc_u8(n);
        ASSERT_NE(f, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(aligned64(f));
        EXPECT_TRUE(aligned64(b));
        for (int32_t i = 0; i < n; ++i) f[i] = float(i), b[i] = uint8_t(i);
        EXPECT_EQ(f[n - 1], float(n - 1));
        spx_vec_free(f);
        spx_img_free(b); // either free releases any block
    }
    spx_vec_free(nullptr);
    spx_img_free(nullptr);
}

struct ImageCase {
    bool f32;
    int32_t width, height, step;
};

TEST(Alloc, ImageSteps) {
    const ImageCase cases[] = {
        {true, 1, 1, 64}, {true, 17, 2, 128}, {true, 16, 3, 64}, {false, 100, 3, 128}, {false, 64, 1, 64},
    };
    for (const ImageCase& c : cases) {
        int32_t step = -1;
        void* p = c.f32 ? static_cast<void*>(spx_img_malloc_f32(c.width, c.height, &step))
                        : static_cast<void*>(spx_img_malloc_u8(c.width, c.height, &step));
        ASSERT_NE(p, nullptr) << c.width;
        EXPECT_EQ(step, c.step) << c.width;
        EXPECT_TRUE(aligned64(p));
        // Every row is usable up to its step.
        uint8_t* bytes = static_cast<uint8_t*>(p);
        for (int32_t i = 0; i < c.step * c.height; ++i) bytes[i] = uint8_t(i);
        spx_vec_free(p);
    }
}

TEST(Alloc, ImageFailures) {
    int32_t step = 7;
    EXPECT_EQ(spx_img_malloc_f32(0, 5, &step), nullptr);
    EXPECT_EQ(step, 0);
    step = 7;
    EXPECT_EQ(spx_img_malloc_u8(5, 0, &step), nullptr);
    EXPECT_EQ(step, 0);
    EXPECT_EQ(spx_img_malloc_f32(4, 4, nullptr), nullptr);
    step = 7;
    EXPECT_EQ(spx_img_malloc_f32(0x20000000, 1, &step), nullptr); // width x 4 exceeds 31 bits
    EXPECT_EQ(step, 0);
    // The rounded row is 2^31 bytes: its low 32 bits are written as the step.
    EXPECT_EQ(spx_img_malloc_f32(0x1FFFFFFF, 1, &step), nullptr);
    EXPECT_EQ(step, INT32_MIN);
    // Total above 31 bits: the computed step stays written.
    EXPECT_EQ(spx_img_malloc_u8(1 << 20, 1 << 12, &step), nullptr);
    EXPECT_EQ(step, 1 << 20);
}

} // namespace
