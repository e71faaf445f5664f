// Element-wise arithmetic at every level: the same bits as one IEEE operation
// per element, the special values of the constant forms, in-place calls and
// the streaming rules.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "level_test.h"

namespace {

// Inputs that exercise signed zeros, infinities, NaN payloads and denormals.
std::vector<float> inputs(size_t n, uint32_t seed) {
    // 0xFFA00002 has its quiet bit clear, so it is a signalling NaN: arithmetic returns it
    // quieted, while a plain copy keeps its bits.
    static const uint32_t specials[] = {0x00000000u, 0x80000000u, 0x7F800000u, 0xFF800000u, 0x7FC00001u,
                                        0xFFA00002u, 0x00000001u, 0x807FFFFFu, 0x7F7FFFFFu, 0x3F800000u};
    std::vector<float> v(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned wraparound makes this a generator modulo 2^32, so a seed gives the same data on
        // each run and a failure can be repeated.
        x = x * 1664525u + 1013904223u;
        // About one value in 16 is a special. The others are 24-bit integers centred on zero and
        // divided by 1024, so they lie in [-8192, 8192) and convert without rounding.
        v[i] = (x >> 28) == 0 ? floatOf(specials[(x >> 8) % 10]) : float(int32_t(x >> 8) - (1 << 23)) / 1024.0f;
    }
    return v;
}

class VecArith : public LevelTest {};

using Binary = SpxStatus (*)(const float*, const float*, float*, int32_t);

TEST_P(VecArith, Checks) {
    float a[2] = {1, 2}, d[2] = {7, 7};
    const SpxSize bad{0, 1};
    // Null pointers are reported before a bad length; the image call with the size named bad below
    // follows the same order.
    EXPECT_EQ(spx_vec_add_f32(nullptr, a, d, 0), SPX_ERR_NULL_PTR);
    EXPECT_EQ(spx_vec_mul_f32(a, nullptr, d, 2), SPX_ERR_NULL_PTR);
    EXPECT_EQ(spx_vec_mul_const_f32(a, 1.0f, nullptr, -1), SPX_ERR_NULL_PTR);
    EXPECT_EQ(spx_vec_add_f32(a, a, d, 0), SPX_ERR_SIZE);
    EXPECT_EQ(spx_vec_sub_const_f32(a, 0.0f, d, -4), SPX_ERR_SIZE);
    EXPECT_EQ(spx_vec_sqr_f32(a, d, 0), SPX_ERR_SIZE);
    EXPECT_EQ(spx_vec_abs_f32(a, d, 0), SPX_ERR_SIZE);
    // A constant of 0, which has its own form, does not bypass the size check.
    EXPECT_EQ(spx_vec_mul_const_f32(a, 0.0f, d, 0), SPX_ERR_SIZE);
    EXPECT_EQ(spx_img_mul_f32(a, 8, nullptr, 8, d, 8, bad), SPX_ERR_NULL_PTR);
    EXPECT_EQ(spx_img_add_const_f32(a, 8, 1.0f, d, 8, bad), SPX_ERR_SIZE);
    EXPECT_EQ(spx_img_mul_const_f32(a, 8, 1.0f, d, 8, SpxSize{1, 0}), SPX_ERR_SIZE);
    EXPECT_EQ(spx_img_sqr_f32(a, 8, d, 8, bad), SPX_ERR_SIZE);
    EXPECT_EQ(spx_img_sqr_f32(a, 0, d, 8, SpxSize{2, 1}), SPX_ERR_STEP);
    EXPECT_EQ(spx_img_sqr_f32(a, 8, d, -8, SpxSize{2, 1}), SPX_ERR_STEP);
    EXPECT_EQ(d[0], 7.0f);
    // The other image entries take any step: step 0 writes the one row again.
    EXPECT_EQ(spx_img_add_const_f32(a, 0, 1.0f, d, 0, SpxSize{2, 3}), SPX_OK);
    // All three passes read the same source row and write the same output row, so the result is
    // {1, 2} + 1 and not a running sum.
    EXPECT_EQ(d[0], 2.0f);
    EXPECT_EQ(d[1], 3.0f);
}

TEST_P(VecArith, OneIeeeOperationPerElement) {
    struct Case {
        const char* name;
        // One signature for all operations: those with a single source ignore the second pointer,
        // and ref ignores its second argument likewise.
        std::function<SpxStatus(const float*, const float*, float*, int32_t)> run;
        std::function<float(float, float)> ref;
    };
    // Neither 0 nor 1, so the constant forms really compute here; SpecialConstants covers the
    // other values.
    const float c = -3.25f;
    const Case cases[] = {
        {"add", spx_vec_add_f32, [](float x, float y) { return x + y; }},
        {"mul", spx_vec_mul_f32, [](float x, float y) { return x * y; }},
        {"sub_const", [c](const float* a, const float*, float* d, int32_t n) { return spx_vec_sub_const_f32(a, c, d, n); },
         [c](float x, float) { return x - c; }},
        {"mul_const", [c](const float* a, const float*, float* d, int32_t n) { return spx_vec_mul_const_f32(a, c, d, n); },
         [c](float x, float) { return x * c; }},
        {"sqr", [](const float* a, const float*, float* d, int32_t n) { return spx_vec_sqr_f32(a, d, n); },
         [](float x, float) { return x * x; }},
        {"abs", [](const float* a, const float*, float* d, int32_t n) { return spx_vec_abs_f32(a, d, n); },
         [](float x, float) { return floatOf(bitsOf(x) & 0x7FFFFFFFu); }},
    };
    for (const Case& k : cases) {
        // Short lengths cover calls that are all head or tail, and the longer ones add full
        // vectors with a remainder.
        for (size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 31u, 33u, 64u, 1001u}) {
            for (size_t off : {0u, 1u, 3u}) {
                const std::vector<float> x = inputs(n, uint32_t(n * 7 + off)), y = inputs(n, uint32_t(n + 99));
                // Offsets count floats from a 64-byte boundary and differ between the three
                // arrays: off = 1 gives 1, 2 and 3. Aligning one array therefore leaves the others
                // misaligned.
                Floats a(n, 0.0f, off), b(n, 0.0f, (off + 1) & 3), d(n, 0.0f, (off + 2) & 3);
                std::vector<float> want(n);
                // The expected values come from x and y, which survive the in-place call below; a
                // does not.
                for (size_t i = 0; i < n; ++i) a[i] = x[i], b[i] = y[i], want[i] = k.ref(x[i], y[i]);
                ASSERT_EQ(k.run(a.data(), b.data(), d.data(), int32_t(n)), SPX_OK);
                // NaN results: the payload of two NaN operands is left open, so compare NaN-ness only there.
                for (size_t i = 0; i < n; ++i) {
                    // A value unequal to itself is NaN. With one NaN operand the result is still
                    // compared bit for bit.
                    if (want[i] != want[i] && x[i] != x[i] && y[i] != y[i]) continue;
                    ASSERT_EQ(bitsOf(d[i]), bitsOf(want[i])) << k.name << " n " << n << " i " << i;
                }
                ASSERT_TRUE(d.guardsIntact());
                // In place gives the same.
                ASSERT_EQ(k.run(a.data(), b.data(), a.data(), int32_t(n)), SPX_OK);
                // Has no exception for two NaN operands: both calls must pick the same payload.
                ASSERT_TRUE(sameBits(a.data(), d.data(), n)) << k.name << " in place, n " << n;
            }
        }
    }
}

TEST_P(VecArith, SpecialConstants) {
    const float inf = std::numeric_limits<float>::infinity();
    const float src[6] = {1.5f, -2.0f, inf, -inf, floatOf(0x7FC0BEEFu), -0.0f};
    float d[6];
    EXPECT_EQ(spx_vec_mul_const_f32(src, 1.0f, d, 6), SPX_OK);
    EXPECT_TRUE(sameBits(src, d, 6)); // a copy: payloads kept
    // Either zero acts as a fill with +0. Real multiplication would give NaN for the infinities
    // and -0 for some signs.
    for (float zero : {0.0f, -0.0f}) {
        EXPECT_EQ(spx_vec_mul_const_f32(src, zero, d, 6), SPX_OK);
        for (float v : d) EXPECT_EQ(bitsOf(v), 0u);
    }
    EXPECT_EQ(spx_vec_mul_const_f32(src, floatOf(0x7FC00000u), d, 6), SPX_OK);
    for (float v : d) EXPECT_NE(v, v);
    // In IEEE arithmetic -0.0 - (-0.0) is +0, so the last element keeps its sign only because the
    // call copies.
    EXPECT_EQ(spx_vec_sub_const_f32(src, -0.0f, d, 6), SPX_OK);
    EXPECT_TRUE(sameBits(src, d, 6));
    EXPECT_EQ(spx_vec_abs_f32(src, d, 6), SPX_OK);
    EXPECT_EQ(bitsOf(d[5]), 0u);
    // Absolute value clears the sign bit and nothing else, so a NaN payload passes through.
    EXPECT_EQ(bitsOf(d[4]), 0x7FC0BEEFu);
    const float negNan = floatOf(0xFFC0BEEFu);
    EXPECT_EQ(spx_vec_abs_f32(&negNan, d, 1), SPX_OK);
    EXPECT_EQ(bitsOf(d[0]), 0x7FC0BEEFu);
    // In place, the copy and zero forms too.
    float v[6];
    std::memcpy(v, src, sizeof v);
    EXPECT_EQ(spx_vec_mul_const_f32(v, 1.0f, v, 6), SPX_OK);
    EXPECT_TRUE(sameBits(src, v, 6));
    EXPECT_EQ(spx_vec_sub_const_f32(v, 0.0f, v, 6), SPX_OK);
    EXPECT_TRUE(sameBits(src, v, 6));
    // The image form has no special values: 0 multiplies like any value.
    EXPECT_EQ(spx_img_mul_const_f32(src, 24, 0.0f, d, 24, SpxSize{6, 1}), SPX_OK);
    EXPECT_EQ(bitsOf(d[0]), 0u);
    EXPECT_EQ(bitsOf(d[1]), 0x80000000u);
    EXPECT_NE(d[2], d[2]);
    EXPECT_NE(d[4], d[4]);
}

TEST_P(VecArith, ImagesAreTheirRowOperations) {
    const int32_t w = 37, h = 5, step = 48 * 4;
    const std::vector<float> x = inputs(size_t(48) * h, 5), y = inputs(size_t(48) * h, 6);
    // The 9.0 fill marks the 11 padding floats of each 48-float row, which check tests after each
    // operation.
    Floats a(48 * h), b(48 * h), d(48 * h, 9.0f), packed(w * h), packedOut(w * h);
    for (size_t i = 0; i < x.size(); ++i) a[i] = x[i], b[i] = y[i];
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) packed[size_t(r * w + c)] = x[size_t(r * 48 + c)];
    const SpxSize size{w, h};
    // Compares d with ref applied to x and y, so it must run straight after the call it judges,
    // before d is overwritten.
    auto check = [&](const char* name, auto ref) {
        for (int32_t r = 0; r < h; ++r) {
            for (int32_t c = 0; c < w; ++c) {
                const size_t i = size_t(r * 48 + c);
                const float want = ref(x[i], y[i]);
                if (want != want && x[i] != x[i] && y[i] != y[i]) continue;
                ASSERT_EQ(bitsOf(d[i]), bitsOf(want)) << name << " " << r << "," << c;
            }
            ASSERT_EQ(d[size_t(r * 48 + w)], 9.0f) << name << ": padding written"; // padding untouched
        }
    };
    ASSERT_EQ(spx_img_mul_f32(a.data(), step, b.data(), step, d.data(), step, size), SPX_OK);
    check("mul", [](float p, float q) { return p * q; });
    ASSERT_EQ(spx_img_add_const_f32(a.data(), step, 0.5f, d.data(), step, size), SPX_OK);
    check("add_const", [](float p, float) { return p + 0.5f; });
    // 1.0 multiplies (the compiler must not fold the reference: a signalling NaN is quieted).
    static volatile float one = 1.0f;
    ASSERT_EQ(spx_img_mul_const_f32(a.data(), step, 1.0f, d.data(), step, size), SPX_OK);
    check("mul_const", [](float p, float) { return p * one; });
    // This has to be the last call that writes d, since the contiguous result below is compared
    // with these rows.
    ASSERT_EQ(spx_img_sqr_f32(a.data(), step, d.data(), step, size), SPX_OK);
    check("sqr", [](float p, float) { return p * p; });
    // A contiguous image gives the same squares.
    ASSERT_EQ(spx_img_sqr_f32(packed.data(), w * 4, packedOut.data(), w * 4, size), SPX_OK);
    for (int32_t r = 0; r < h; ++r)
        ASSERT_TRUE(sameBits(packedOut.data() + r * w, d.data() + r * 48, size_t(w)));
}

// Clears the counters first, so the count returned belongs to f alone.
int64_t streams(const std::function<void()>& f) {
    spx_testing_reset_counters();
    f();
    return spx_testing_stream_count();
}

TEST_P(VecArith, StreamingRules) {
    // Level 1-3 add: more than 10922 blocks of 8 after the head (any vendor).
    const int32_t addYes = 10923 * 8, addNo = 10922 * 8;
    // Level 4 vector square: more than 4 MiB read plus written; level 4-7 image square: more than 6 MiB.
    const int32_t sqrYes = 0x80001, imgYes = 0xC0001;
    Floats a(imgYes, 2.0f), b(imgYes, 3.0f), d(imgYes);
    const bool sse = level_ >= 1 && level_ <= 3;
    EXPECT_EQ(streams([&] { spx_vec_add_f32(a.data(), b.data(), d.data(), addNo); }), 0);
    // Comparing the truth of "> 0" with sse tests both sides: levels 1 to 3 must stream and all
    // others must not.
    EXPECT_EQ(streams([&] { spx_vec_add_f32(a.data(), b.data(), d.data(), addYes); }) > 0, sse);
    EXPECT_EQ(d[addYes - 1], 5.0f);
    EXPECT_EQ(streams([&] { spx_vec_mul_const_f32(a.data(), 3.0f, d.data(), 16384 * 8); }), 0);
    // The constant product has its own limit of 16384 blocks, higher than that of the sum.
    EXPECT_EQ(streams([&] { spx_vec_mul_const_f32(a.data(), 3.0f, d.data(), 16385 * 8); }) > 0, sse);
    EXPECT_EQ(streams([&] { spx_vec_sqr_f32(a.data(), d.data(), 0x80000); }), 0);
    EXPECT_EQ(streams([&] { spx_vec_sqr_f32(a.data(), d.data(), sqrYes); }) > 0, level_ == 4);
    EXPECT_EQ(streams([&] { spx_vec_sqr_f32(d.data(), d.data(), sqrYes); }), 0); // never in place
    const SpxSize one{imgYes, 1};
    EXPECT_EQ(streams([&] { spx_img_sqr_f32(a.data(), imgYes * 4, d.data(), imgYes * 4, SpxSize{0xC0000, 1}); }), 0);
    EXPECT_EQ(streams([&] { spx_img_sqr_f32(a.data(), imgYes * 4, d.data(), imgYes * 4, one); }) > 0, level_ >= 4);
    // d holds 4.0 from the call before, so this in-place call leaves 16.0 and must not stream,
    // although its size is over the limit.
    EXPECT_EQ(streams([&] { spx_img_sqr_f32(d.data(), imgYes * 4, d.data(), imgYes * 4, one); }), 0);
    EXPECT_EQ(d[imgYes - 1], 16.0f); // squared twice, the second time in place
}

SPX_ALL_LEVELS(VecArith);

} // namespace
