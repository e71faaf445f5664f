// Shared pieces of the small-matrix tests: a fixture that forces one level
// and fails when dispatch never reached it, strided matrices, references in
// double precision.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "spx/spx_mat.h"
#include "spx/spx_mat_testing.h"

namespace mat_test {

constexpr int kLevels = 7;

// Highest level this processor can run (6 needs AVX2 and FMA, 5 AVX, ...).
inline int max_runnable_level() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return 6;
    if (__builtin_cpu_supports("avx")) return 5;
    if (__builtin_cpu_supports("sse4.1")) return 4;
    if (__builtin_cpu_supports("ssse3")) return 3;  // MOVBE is not asked by the builtins
    if (__builtin_cpu_supports("sse3")) return 1;
    return 0;
}

inline std::string level_name(const ::testing::TestParamInfo<int>& info) {
    return "L" + std::to_string(info.param);
}

// Forces GetParam() as the level; fails in TearDown when no entry call of the
// test reached that level's variant.
class AtLevel : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (GetParam() > max_runnable_level()) GTEST_SKIP() << "level not runnable here";
        spx_mat_testing_set_level(GetParam());
    }
    void TearDown() override {
        if (!IsSkipped()) {
            EXPECT_EQ(spx_mat_testing_last_variant(), GetParam()) << "dispatch missed the level";
        }
    }
    int level() const { return GetParam(); }
};

#define MAT_INSTANTIATE_LEVELS(Suite) \
    INSTANTIATE_TEST_SUITE_P(Levels, Suite, ::testing::Range(0, mat_test::kLevels), mat_test::level_name)

// A rows x cols float matrix in a buffer with byte strides (padding filled with
// a sentinel so that stray writes show).
struct Mat {
    int rows = 0, cols = 0;
    int32_t row_stride = 0, elem_stride = 4;  // bytes
    std::vector<float> store;

    static constexpr float kSentinel = -12345.0f;

    Mat() = default;
    Mat(int r, int c, int elem_step = 1, int row_pad = 0)
        : rows(r), cols(c), row_stride(int32_t((c * elem_step + row_pad) * 4)),
          elem_stride(int32_t(elem_step * 4)),
          store(size_t(r) * size_t(c * elem_step + row_pad) + 1, kSentinel) {}

    float* data() { return store.data(); }
    const float* data() const { return store.data(); }
    size_t index(int i, int j) const { return size_t(i) * (row_stride / 4) + size_t(j) * (elem_stride / 4); }
    float& operator()(int i, int j) { return store[index(i, j)]; }
    float operator()(int i, int j) const { return store[index(i, j)]; }

    static Mat from(int r, int c, const std::vector<float>& v, int elem_step = 1, int row_pad = 0) {
        Mat m(r, c, elem_step, row_pad);
        for (int i = 0; i < r; ++i)
            for (int j = 0; j < c; ++j) m(i, j) = v[size_t(i) * c + j];
        return m;
    }
    static Mat random(int r, int c, std::mt19937& rng, int elem_step = 1, int row_pad = 0) {
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        Mat m(r, c, elem_step, row_pad);
        for (int i = 0; i < r; ++i)
            for (int j = 0; j < c; ++j) m(i, j) = d(rng);
        return m;
    }
    // Every float of the storage that is not an element still holds the sentinel.
    bool padding_untouched() const {
        std::vector<bool> is_elem(store.size(), false);
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) is_elem[index(i, j)] = true;
        for (size_t k = 0; k < store.size(); ++k)
            if (!is_elem[k] && store[k] != kSentinel) return false;
        return true;
    }
    std::vector<double> dense() const {
        std::vector<double> d(size_t(rows) * cols);
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) d[size_t(i) * cols + j] = (*this)(i, j);
        return d;
    }
};

inline uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Inverse of a dense n x n matrix in double (Gauss-Jordan with partial pivoting).
inline std::vector<double> inverse_ref(std::vector<double> a, int n) {
    std::vector<double> inv(size_t(n) * n, 0.0);
    for (int i = 0; i < n; ++i) inv[size_t(i) * n + i] = 1.0;
    for (int k = 0; k < n; ++k) {
        int p = k;
        for (int i = k + 1; i < n; ++i)
            if (std::fabs(a[size_t(i) * n + k]) > std::fabs(a[size_t(p) * n + k])) p = i;
        for (int j = 0; j < n; ++j) {
            std::swap(a[size_t(k) * n + j], a[size_t(p) * n + j]);
            std::swap(inv[size_t(k) * n + j], inv[size_t(p) * n + j]);
        }
        const double piv = a[size_t(k) * n + k];
        for (int j = 0; j < n; ++j) {
            a[size_t(k) * n + j] /= piv;
            inv[size_t(k) * n + j] /= piv;
        }
        for (int i = 0; i < n; ++i) {
            if (i == k) continue;
            const double f = a[size_t(i) * n + k];
            for (int j = 0; j < n; ++j) {
                a[size_t(i) * n + j] -= f * a[size_t(k) * n + j];
                inv[size_t(i) * n + j] -= f * inv[size_t(k) * n + j];
            }
        }
    }
    return inv;
}

// Least-squares solution of a (m x n) x = b in double, by the normal equations.
inline std::vector<double> least_squares_ref(const std::vector<double>& a, int m, int n,
                                             const std::vector<double>& b) {
    std::vector<double> ata(size_t(n) * n, 0.0), atb(n, 0.0);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j) {
            atb[j] += a[size_t(i) * n + j] * b[i];
            for (int k = 0; k < n; ++k) ata[size_t(j) * n + k] += a[size_t(i) * n + j] * a[size_t(i) * n + k];
        }
    const std::vector<double> inv = inverse_ref(ata, n);
    std::vector<double> x(n, 0.0);
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < n; ++k) x[j] += inv[size_t(j) * n + k] * atb[k];
    return x;
}

}  // namespace mat_test
