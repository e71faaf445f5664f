// Inverse at every level: closed forms of orders 3 to 6 (vector kernels for
// packed calls at levels 1 to 6, scalar forms otherwise), the cofactor method
// for order 2 and orders 7 and above, and order 1 in the entry.
#include "mat_test_util.h"

namespace {

using mat_test::Mat;

constexpr float kFltMin = 0x1p-126f;
constexpr float kMarker = 555.0f;

float threshold(int n) { return float(2 * n * n * n) * kFltMin; }

// Buffer of n*n + n words with a marker word after it.
std::vector<float> make_buffer(int n) { return std::vector<float>(size_t(n) * n + n + 1, kMarker); }

SpxStatus invert(const Mat& a, std::vector<float>& buffer, Mat& d) {
    return spx_mat_invert_f32(a.data(), a.row_stride, a.elem_stride, buffer.data(), d.data(), d.row_stride,
                              d.elem_stride, a.rows);
}

Mat diag(int n, float first, int elem_step = 1, int pos = 0) {
    std::vector<float> v(size_t(n) * n, 0.0f);
    for (int i = 0; i < n; ++i) v[size_t(i) * n + i] = 1.0f;
    v[size_t(pos) * n + pos] = first;
    return Mat::from(n, n, v, elem_step);
}

class Invert : public mat_test::AtLevel {
protected:
    // Packed calls of orders 3 to 6 run the vector kernels above level 0.
    bool vector_kernels(const Mat& a, const Mat& d) const {
        return level() >= 1 && a.elem_stride == 4 && d.elem_stride == 4 && a.rows >= 3 && a.rows <= 6;
    }
};

TEST_P(Invert, MatchesDoubleReference) {
    std::mt19937 rng(17);
    for (int n = 1; n <= 9; ++n) {
        for (int layout = 0; layout < 3; ++layout) {
            SCOPED_TRACE(testing::Message() << "order " << n << " layout " << layout);
            const int src_step = layout == 1 ? 2 : 1, dst_step = layout == 2 ? 3 : 1, pad = layout == 0 ? 2 : 0;
            Mat a = Mat::random(n, n, rng, src_step, pad);
            for (int i = 0; i < n; ++i) a(i, i) += float(n) * (i % 2 ? 1.0f : -1.0f);
            Mat d(n, n, dst_step, pad);
            std::vector<float> buffer = make_buffer(n);
            ASSERT_EQ(invert(a, buffer, d), SPX_OK);
            const std::vector<double> ref = mat_test::inverse_ref(a.dense(), n);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) EXPECT_NEAR(d(i, j), ref[size_t(i) * n + j], 2e-6) << i << "," << j;
            EXPECT_TRUE(d.padding_untouched());
            EXPECT_EQ(buffer.back(), kMarker);
        }
    }
}

TEST_P(Invert, OrderOne) {
    struct Case {
        float a;
        SpxStatus status;
        float expected;
    } cases[] = {{2 * kFltMin, SPX_ERR_SINGULAR, kMarker},
                 {4 * kFltMin, SPX_OK, 0x1p124f},
                 {-0.5f, SPX_OK, -2.0f},
                 {NAN, SPX_ERR_SINGULAR, kMarker}};
    for (const Case& c : cases) {
        float dst = kMarker, buffer = kMarker;
        EXPECT_EQ(spx_mat_invert_f32(&c.a, 4, 4, &buffer, &dst, 4, 4, 1), c.status);
        EXPECT_EQ(dst, c.expected);
    }
}

// The determinant test of orders 3 to 6 in both families: |det| = T(n)
// passes, below it fails with the destination untouched (the scalar forms and
// the vector kernels of orders 3 and 4) or with the working row (5 and 6).
TEST_P(Invert, SingularityThresholdOfEachOrder) {
    for (int n = 3; n <= 6; ++n) {
        for (int step : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "order " << n << " elem step " << step);
            const float t = threshold(n);
            const Mat pass = diag(n, t, step);
            Mat d(n, n, step);
            std::vector<float> buffer = make_buffer(n);
            ASSERT_EQ(invert(pass, buffer, d), SPX_OK);
            EXPECT_NEAR(d(0, 0), 1.0 / double(t), 1e-6 / double(t));
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    if (i + j > 0) {
                        EXPECT_NEAR(d(i, j), i == j ? 1.0f : 0.0f, 1e-6f);
                    }
                }
            // n = 3: 53 * FLT_MIN in place of 54 * FLT_MIN.
            const Mat fail = diag(n, t - kFltMin, step);
            Mat e(n, n, step);
            EXPECT_EQ(invert(fail, buffer, e), SPX_ERR_SINGULAR);
            const bool pivoted = vector_kernels(fail, e) && n >= 5;
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    const bool working_row = pivoted && i < n - 4;
                    EXPECT_EQ(e(i, j), working_row ? fail(i, j) : Mat::kSentinel) << i << "," << j;
                }
            EXPECT_EQ(buffer.back(), kMarker);
            EXPECT_EQ(buffer[0], kMarker);  // closed forms never touch the buffer
        }
    }
}

TEST_P(Invert, NanGivesNanEverywhere) {
    for (int n = 2; n <= 7; ++n) {
        for (int step : {1, 2}) {
            for (int pos : {0, n * n / 2 + 1, n * n - 1}) {
                SCOPED_TRACE(testing::Message() << "order " << n << " step " << step << " at " << pos);
                std::mt19937 rng(uint32_t(n * 100 + pos));
                Mat a = Mat::random(n, n, rng, step);
                for (int i = 0; i < n; ++i) a(i, i) += 3.0f;
                a(pos / n, pos % n) = NAN;
                Mat d(n, n, step);
                std::vector<float> buffer = make_buffer(n);
                ASSERT_EQ(invert(a, buffer, d), SPX_OK);
                for (int i = 0; i < n; ++i)
                    for (int j = 0; j < n; ++j) EXPECT_TRUE(std::isnan(d(i, j))) << i << "," << j;
            }
        }
    }
}

// Scalar forms invert the identity exactly; the vector kernels give zeros off
// the diagonal and the refined reciprocal of 1 on it.
TEST_P(Invert, IdentityOfOrdersThreeToSix) {
    for (int n = 3; n <= 6; ++n) {
        for (int step : {1, 2}) {
            const Mat a = diag(n, 1.0f, step);
            Mat d(n, n, step);
            std::vector<float> buffer = make_buffer(n);
            ASSERT_EQ(invert(a, buffer, d), SPX_OK);
            const bool exact = !vector_kernels(a, d);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    if (i != j) {
                        EXPECT_EQ(d(i, j), 0.0f);
                    } else if (exact) {
                        EXPECT_EQ(d(i, j), 1.0f);
                    } else {
                        EXPECT_NEAR(d(i, j), 1.0f, 1e-6f);
                    }
                }
        }
    }
}

// Orders 5 and 6 by the pivoted vector kernels (levels 1 to 6): the first-row pivot test
// leaves the copies of the first rows; a zero second row fails later with the
// exchanged working rows in the destination, which show the pivot chosen.
TEST_P(Invert, PivotedKernelsLeaveTheirWorkingRows) {
    struct Case {
        int n;
        std::vector<float> row0;
        std::vector<float> expected0;  // working row 0 after the failure (entry 0 with tolerance)
    } cases[] = {
        {5, {2, 3, -1, 5, 1}, {0.2f, 3, -1, 2, 1}},
        {5, {1, -1, 1, -1, 1}, {-1, -1, 1, 1, 1}},  // equal magnitudes: column 3
        {5, {2, 1, 1, 1, 2}, {0.5f, 1, 1, 1, 2}},   // column 4 only when alone: column 0
        {5, {1, 1, 1, 1, 3}, {1 / 3.0f, 1, 1, 1, 1}},
        {6, {2, 3, -1, 5, 1, -2}, {0.2f, 3, -1, 2, 1, -2}},
        {6, {1, -1, 1, -1, 1, -1}, {-1, -1, 1, -1, 1, 1}},  // highest column: 5
        {6, {3, -3, 1, 1, 1, 1}, {-1 / 3.0f, 3, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "order " << c.n << " row0 " << c.row0[0] << "," << c.row0[1]);
        Mat a = diag(c.n, 1.0f);
        for (int j = 0; j < c.n; ++j) {
            a(0, j) = c.row0[j];
            a(1, j) = 0.0f;
        }
        Mat d(c.n, c.n);
        std::vector<float> buffer = make_buffer(c.n);
        ASSERT_EQ(invert(a, buffer, d), SPX_ERR_SINGULAR);
        // At level 0 the scalar forms serve these orders and write nothing.
        const int first_untouched = level() == 0 ? 0 : c.n == 5 ? 1 : 2;
        if (first_untouched > 0) {
            EXPECT_NEAR(d(0, 0), c.expected0[0], 1e-6f);
            for (int j = 1; j < c.n; ++j) EXPECT_EQ(d(0, j), c.expected0[j]) << j;
        }
        if (first_untouched == 2) {
            for (int j = 0; j < 6; ++j) EXPECT_EQ(d(1, j), 0.0f);
        }
        for (int i = first_untouched; i < c.n; ++i)
            for (int j = 0; j < c.n; ++j) EXPECT_EQ(d(i, j), Mat::kSentinel);
        EXPECT_EQ(buffer[0], kMarker);
    }
}

// A pivot or determinant below about 2^-64 (but above T(n)) still gives a
// finite inverse from the vector kernels of orders 4 to 6.
TEST_P(Invert, TinyPivotsAndDeterminantsGiveFiniteInverses) {
    for (int n = 3; n <= 6; ++n) {
        for (int pos : {0, 1, n - 1}) {
            SCOPED_TRACE(testing::Message() << "order " << n << " tiny at " << pos);
            const Mat a = diag(n, 0x1p-70f, 1, pos);
            Mat d(n, n);
            std::vector<float> buffer = make_buffer(n);
            ASSERT_EQ(invert(a, buffer, d), SPX_OK);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    const double expected = i != j ? 0.0 : (i == pos ? 0x1p70 : 1.0);
                    EXPECT_NEAR(d(i, j), expected, 1e-6 * std::max(1.0, expected)) << i << "," << j;
                }
        }
    }
}

// The cofactor method of order 2 and orders 7 and above.
TEST_P(Invert, GeneralMethodCases) {
    const float t2 = threshold(2), t7 = threshold(7);
    struct Case {
        int n;
        std::vector<float> a;
        SpxStatus status;
        std::vector<float> expected;  // empty: destination untouched
        float buffer0;                // buffer word 0 afterwards (marker: not checked)
    } cases[] = {
        {2, {4, 7, 2, 6}, SPX_OK, {0.600000024f, -0.699999988f, -0.200000003f, 0.400000006f}, kMarker},
        {2, {1, 0, 0, 1}, SPX_OK, {1, -t2, -t2, 1}, kMarker},
        {2, {0, 1, 1, 0}, SPX_OK, {-t2, 1, 1, -t2}, kMarker},
        {2, {1, 2, 2, 4}, SPX_ERR_SINGULAR, {}, 1.0f},
        {2, {t2, 0, 0, 1}, SPX_ERR_SINGULAR, {}, kMarker},  // |det| = T fails
        // A pivot of exactly T passes. The zero minors count as T, which next to a
        // determinant this small is no longer negligible: -T / det = -0.5.
        {2, {t2, 0, 0, 2}, SPX_OK, {0x1p122f, -0.5f, -0.5f, 0.5f}, kMarker},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a[0] << "," << c.a[1] << "," << c.a[2] << "," << c.a[3]);
        for (int step : {1, 2}) {
            const Mat a = Mat::from(c.n, c.n, c.a, step);
            Mat d(c.n, c.n, step);
            std::vector<float> buffer = make_buffer(c.n);
            ASSERT_EQ(invert(a, buffer, d), c.status);
            for (int i = 0; i < c.n; ++i)
                for (int j = 0; j < c.n; ++j) {
                    const float expected = c.expected.empty() ? Mat::kSentinel : c.expected[size_t(i) * c.n + j];
                    EXPECT_EQ(d(i, j), expected) << i << "," << j;
                }
            if (c.buffer0 != kMarker) {
                EXPECT_EQ(buffer[0], c.buffer0);
            }
            EXPECT_EQ(buffer.back(), kMarker);
        }
    }
    // The 7x7 identity: 1 on the diagonal, +-T(7) (never 0) elsewhere.
    Mat id = diag(7, 1.0f);
    Mat d(7, 7);
    std::vector<float> buffer = make_buffer(7);
    ASSERT_EQ(invert(id, buffer, d), SPX_OK);
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 7; ++j) EXPECT_EQ(std::fabs(d(i, j)), i == j ? 1.0f : t7) << i << "," << j;
    // A copy of the first row in the second fails at the second pivot.
    for (int j = 0; j < 7; ++j) id(1, j) = id(0, j);
    Mat e(7, 7);
    EXPECT_EQ(invert(id, buffer, e), SPX_ERR_SINGULAR);
    EXPECT_EQ(buffer[0], 0.0f);
    EXPECT_EQ(e(0, 0), Mat::kSentinel);
}

TEST_P(Invert, ChecksInOrderAndWriteNothing) {
    float a[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2}, d[9] = {kMarker}, buf[12] = {kMarker};
    struct Case {
        float *buffer, *dst;
        int32_t srs, ses, drs, des, n;
        SpxStatus expected;
    } cases[] = {
        {nullptr, d, 12, 4, 12, 4, 0, SPX_ERR_NULL_PTR},
        {nullptr, d, 12, 4, 12, 4, 3, SPX_ERR_NULL_PTR},
        {buf, nullptr, 12, 4, 12, 4, 3, SPX_ERR_NULL_PTR},
        {buf, d, 0, 2, 12, 4, 0, SPX_ERR_SIZE},
        {buf, d, 0, 4, 12, 4, 3, SPX_ERR_STRIDE},
        {buf, d, 12, -4, 12, 4, 3, SPX_ERR_STRIDE},
        {buf, d, 12, 4, 2, 4, 3, SPX_ERR_STRIDE},
        {buf, d, 12, 4, 12, 6, 3, SPX_ERR_STRIDE},
        {buf, d, 12, 4, 12, 4, -1, SPX_ERR_SIZE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(spx_mat_invert_f32(a, c.srs, c.ses, c.buffer, c.dst, c.drs, c.des, c.n), c.expected);
        EXPECT_EQ(d[0], kMarker);
    }
    // A row stride that is a multiple of 4 but shorter than a row is accepted.
    EXPECT_NE(spx_mat_invert_f32(a, 4, 4, buf, d, 12, 4, 3), SPX_ERR_STRIDE);
}

MAT_INSTANTIATE_LEVELS(Invert);

// Scalar forms: a strided call at levels 0 to 5 gives the bits of a packed
// call at level 0. Vector kernels: a packed call gives the same bits at levels 1 to 5.
TEST(InvertLevels, FamiliesAgreeBitForBitAcrossLevels) {
    std::mt19937 rng(41);
    const int top = std::min(mat_test::max_runnable_level(), 5);
    for (int n = 3; n <= 6; ++n) {
        Mat a = Mat::random(n, n, rng);
        for (int i = 0; i < n; ++i) a(i, i) += 2.0f;
        const Mat as = Mat::from(n, n, std::vector<float>(a.store.begin(), a.store.begin() + n * n), 2);
        std::vector<float> buffer = make_buffer(n);
        Mat packed0(n, n), packed1(n, n);
        spx_mat_testing_set_level(0);
        ASSERT_EQ(invert(a, buffer, packed0), SPX_OK);
        spx_mat_testing_set_level(1);
        ASSERT_EQ(invert(a, buffer, packed1), SPX_OK);
        for (int level = 0; level <= top; ++level) {
            SCOPED_TRACE(testing::Message() << "order " << n << " level " << level);
            spx_mat_testing_set_level(level);
            Mat strided(n, n, 3);
            ASSERT_EQ(invert(as, buffer, strided), SPX_OK);
            Mat packed(n, n);
            ASSERT_EQ(invert(a, buffer, packed), SPX_OK);
            ASSERT_EQ(spx_mat_testing_last_variant(), level);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    EXPECT_EQ(mat_test::bits(strided(i, j)), mat_test::bits(packed0(i, j)));
                    if (level >= 1) {
                        EXPECT_EQ(mat_test::bits(packed(i, j)), mat_test::bits(packed1(i, j)));
                    }
                }
        }
    }
}

}  // namespace
