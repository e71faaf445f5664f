// Sort at every level: the arrangement of the algorithm as written (the same
// at every level), sorted results, and an end with a permutation for input
// holding NaN.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "level_test.h"

namespace {

// The algorithm as written, with no guard against NaN; throws when a range
// repeats endlessly, which only NaN input can cause.
void writtenSort(float* d, int32_t n) {
    if (n <= 1) return;
    // Entry 0 of the stacks is unused: depth 1 means that only the current range is left, and 0
    // ends the loop. The larger part is pushed and the smaller one handled first, so the ranges
    // halve and 64 entries are ample.
    int32_t sf[64], sl[64], depth = 1, first = 0, last = n - 1;
    // Counts passes of the outer loop, 1640 for n = 10; running out is taken as no progress.
    int64_t budget = int64_t(n) * 64 + 1000;
    while (depth != 0) {
        if (--budget < 0) throw std::runtime_error("no progress");
        const int32_t m = last - first + 1;
        if (m > 9) {
            const int32_t mid = first + (m >> 1);
            // These three swaps order first, middle and last, so the pivot is their median.
            if (d[first] > d[last]) std::swap(d[first], d[last]);
            if (d[mid] > d[last]) std::swap(d[mid], d[last]);
            if (d[first] > d[mid]) std::swap(d[first], d[mid]);
            const float p = d[mid];
            int32_t i = first + 1, j = last;
            for (;;) {
                if (i < j) {
                    // Values equal to the pivot are passed on the left but stop the scan on the
                    // right. The counter k keeps i from going beyond j.
                    for (int32_t k = j - i; k > 0 && p >= d[i]; --k) ++i;
                    if (j <= i) break;
                    for (int32_t k = j - i; k > 0 && d[j] > p; --k) --j;
                }
                if (i >= j) break;
                std::swap(d[i++], d[j--]);
            }
            // Trims values equal to the pivot off both parts. With ten equal values i reaches 9,
            // le walks back to 0 and rs stays at 9, so one pass finishes the range.
            int32_t le = i, rs = j;
            for (int32_t k = i - first; k > 0 && d[le] >= p; --k) --le;
            for (int32_t k = last - j; k > 0 && p >= d[rs]; --k) ++rs;
            if (le - first >= last - rs) {
                if (rs != last) {
                    sf[depth] = first, sl[depth] = le, ++depth, first = rs;
                } else {
                    last = le;
                }
            } else if (le != first) {
                sf[depth] = rs, sl[depth] = last, ++depth, last = le;
            } else {
                first = rs;
            }
            continue;
        }
        while (last > first) {
            int32_t best = first;
            for (int32_t k = first + 1; k <= last; ++k)
                if (d[k] > d[best]) best = k;
            // The strict comparison picks the first of equal maxima. That decides where -0 and +0
            // end up, which the tests compare by bits.
            std::swap(d[best], d[last--]);
        }
        if (--depth > 0) first = sf[depth], last = sl[depth];
    }
}

// Sorts the bit patterns as integers, because NaN has no place in a float ordering. Equal results
// mean that one array is a permutation of the other.
std::vector<uint32_t> sortedBits(const std::vector<float>& v) {
    std::vector<uint32_t> b(v.size());
    for (size_t i = 0; i < v.size(); ++i) b[i] = bitsOf(v[i]);
    std::sort(b.begin(), b.end());
    return b;
}

std::vector<float> randomValues(size_t n, uint32_t seed, int distinct, bool nans) {
    std::vector<float> v(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        // With distinct = 7 this gives -3 to 3. distinct must be positive, as it is the divisor.
        const int k = int((x >> 10) % uint32_t(distinct)) - distinct / 2;
        v[i] = k == 0 ? ((x >> 5) & 1 ? -0.0f : 0.0f) : float(k);
        // About one value in 32 becomes a NaN, with a payload from the low byte so that NaNs can
        // be told apart.
        if (nans && (x >> 27) == 0) v[i] = floatOf(0x7FC00000u | (x & 0xFF));
    }
    return v;
}

class VecSort : public LevelTest {};

TEST_P(VecSort, Checks) {
    float v[2] = {2, 1};
    EXPECT_EQ(spx_vec_sort_ascend_f32(nullptr, 0), SPX_ERR_NULL_PTR);
    EXPECT_EQ(spx_vec_sort_ascend_f32(v, 0), SPX_ERR_SIZE);
    EXPECT_EQ(spx_vec_sort_ascend_f32(v, -1), SPX_ERR_SIZE);
    float one = floatOf(0x7FC01234u);
    EXPECT_EQ(spx_vec_sort_ascend_f32(&one, 1), SPX_OK);
    EXPECT_EQ(bitsOf(one), 0x7FC01234u);
    EXPECT_EQ(spx_vec_sort_ascend_f32(v, 2), SPX_OK);
    EXPECT_EQ(v[0], 1.0f);
}

TEST_P(VecSort, SameArrangementAsWrittenWithoutNan) {
    // 9, 10 and 11 lie on both sides of the switch from selection to partitioning.
    for (size_t n : {2u, 3u, 9u, 10u, 11u, 17u, 64u, 100u, 1000u, 5000u}) {
        for (int distinct : {2, 3, 7, 1000}) {
            std::vector<float> v = randomValues(n, uint32_t(n * 31 + distinct), distinct, false), w = v;
            ASSERT_EQ(spx_vec_sort_ascend_f32(v.data(), int32_t(n)), SPX_OK);
            writtenSort(w.data(), int32_t(n));
            // Float equality treats -0 and +0 as the same, hence the bit comparison that follows.
            ASSERT_EQ(std::vector<float>(v), w); // values
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(bitsOf(v[i]), bitsOf(w[i])) << n << " " << i; // signed zeros too
            ASSERT_TRUE(std::is_sorted(v.begin(), v.end()));
        }
    }
}

TEST_P(VecSort, LargeOrderedAndRepetitiveInputs) {
    const int32_t n = 300000;
    std::vector<std::vector<float>> inputs(4, std::vector<float>(size_t(n)));
    for (int32_t i = 0; i < n; ++i) {
        // Integers up to 300000 are exact in float, so the rising and falling inputs hold no
        // duplicates.
        inputs[0][size_t(i)] = float(i);
        inputs[1][size_t(i)] = float(n - i);
        inputs[2][size_t(i)] = 7.0f;
        inputs[3][size_t(i)] = float(i % 2);
    }
    for (auto& v : inputs) {
        ASSERT_EQ(spx_vec_sort_ascend_f32(v.data(), n), SPX_OK);
        ASSERT_TRUE(std::is_sorted(v.begin(), v.end()));
    }
}

TEST_P(VecSort, NanInputEndsWithAPermutation) {
    // Nine zeros and a NaN: as written, the trim makes no progress and the sort never ends.
    std::vector<float> stuck(10, 0.0f);
    stuck[9] = floatOf(0x7FC00000u);
    std::vector<float> probe = stuck;
    // The pivot is 0 and i runs to 9. There NaN >= 0 is false, so le stays at 9, last is set to 9
    // again and the range never shrinks.
    EXPECT_THROW(writtenSort(probe.data(), 10), std::runtime_error);
    std::vector<float> v = stuck;
    EXPECT_EQ(spx_vec_sort_ascend_f32(v.data(), 10), SPX_OK);
    EXPECT_EQ(sortedBits(v), sortedBits(stuck));

    for (size_t n : {10u, 11u, 33u, 200u, 4000u, 100000u}) {
        // distinct = 1 yields only signed zeros and NaNs, the mix closest to the stuck case.
        for (int distinct : {1, 2, 5, 500}) {
            const std::vector<float> in = randomValues(n, uint32_t(n + distinct * 7), distinct, true);
            std::vector<float> out = in;
            ASSERT_EQ(spx_vec_sort_ascend_f32(out.data(), int32_t(n)), SPX_OK);
            // Only the permutation is required here, since NaN leaves no sorted order to test.
            ASSERT_EQ(sortedBits(out), sortedBits(in)) << n << " " << distinct;
        }
    }
}

TEST_P(VecSort, EveryLevelLeavesTheSameArrangement) {
    const std::vector<float> in = randomValues(20000, 99, 50, true);
    std::vector<float> here = in, ref = in;
    ASSERT_EQ(spx_vec_sort_ascend_f32(here.data(), int32_t(in.size())), SPX_OK);
    // The input holds NaNs, so the levels must agree even where the order itself is undefined.
    at(0, [&] { spx_vec_sort_ascend_f32(ref.data(), int32_t(in.size())); });
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(bitsOf(here[i]), bitsOf(ref[i])) << i;
}

SPX_ALL_LEVELS(VecSort);

} // namespace
