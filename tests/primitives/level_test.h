// Runs a test at each instruction-set level: the fixture forces the level,
// checks that every entry's dispatch now reaches that level's variant, and
// skips (with the reason) the levels this processor cannot execute.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "spx/spx_primitives.h"
#include "spx/spx_testing.h"

inline uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
inline float floatOf(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

class LevelTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        level_ = GetParam();
        // Each level on its own feature set: level 7 hardware lacks level 6's
        // AVX-512 ER (its division by a constant uses vrcp28ss).
        if (!spx_testing_level_runnable(level_))
            GTEST_SKIP() << "level " << level_ << " needs " << featuresOf(level_)
                         << " with its OS state, which this processor lacks (built, not run here)";
        force(level_);
    }
    void TearDown() override { spx_testing_force_level(-1); }

    static const char* featuresOf(int level) {
        static const char* const names[8] = {"SSE2",           "SSE3",  "SSSE3",
                                             "SSE4.2",         "AVX",   "AVX2, FMA, BMI1 and BMI2",
                                             "AVX-512 F/CD/ER/PF", "AVX-512 F/CD/BW/DQ/VL"};
        return level >= 0 && level < 8 ? names[level] : "an unknown feature set";
    }

    // Forces level and checks that dispatch reaches its variants.
    static void force(int level) {
        spx_testing_force_level(level);
        ASSERT_EQ(spx_get_cpu_level(), level);
        for (int32_t e = 0; e < spx_testing_entry_count(); ++e)
            ASSERT_TRUE(spx_testing_dispatch_matches(e, level)) << spx_testing_entry_name(e) << " at " << level;
    }

    // Runs body at level, then returns to the level under test.
    template <typename F> void at(int level, F body) {
        force(level);
        body();
        force(level_);
    }

    int level_ = 0;
};

#define SPX_ALL_LEVELS(Suite)                                                                                \
    INSTANTIATE_TEST_SUITE_P(Levels, Suite, ::testing::Range(0, 8),                                          \
                             [](const ::testing::TestParamInfo<int>& i) { return "L" + std::to_string(i.param); })

// 64-byte-aligned float storage with a few guard elements on each side.
class Floats {
public:
    explicit Floats(size_t n, float fill = 0.0f, size_t offset = 0)
        : store_(n + 64 + offset, floatOf(0x7FA5A5A5)), n_(n), offset_(offset) {
        for (size_t i = 0; i < n; ++i) data()[i] = fill;
    }
    float* data() { return alignedBase() + offset_; }
    const float* data() const { return const_cast<Floats*>(this)->data(); }
    float& operator[](size_t i) { return data()[i]; }
    size_t size() const { return n_; }
    // The guards before and after the data are untouched.
    bool guardsIntact() const {
        const float* b = const_cast<Floats*>(this)->alignedBase();
        const float* end = b + offset_ + n_;
        for (const float* p = store_.data(); p < b + offset_; ++p)
            if (bitsOf(*p) != 0x7FA5A5A5) return false;
        for (const float* p = end; p < store_.data() + store_.size(); ++p)
            if (bitsOf(*p) != 0x7FA5A5A5) return false;
        return true;
    }

private:
    float* alignedBase() {
        const uintptr_t a = reinterpret_cast<uintptr_t>(store_.data());
        return reinterpret_cast<float*>((a + 63 + 16 * 4) & ~uintptr_t(63));
    }
    std::vector<float> store_;
    size_t n_, offset_;
};

// Bitwise equality of float arrays, reporting the first difference.
inline ::testing::AssertionResult sameBits(const float* a, const float* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (bitsOf(a[i]) != bitsOf(b[i]))
            return ::testing::AssertionFailure()
                   << "element " << i << ": " << std::hex << bitsOf(a[i]) << " vs " << bitsOf(b[i]);
    return ::testing::AssertionSuccess();
}
