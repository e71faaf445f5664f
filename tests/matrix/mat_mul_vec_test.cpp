// Matrix times vector at every level, against a double-precision reference.
#include "mat_test_util.h"

namespace {

using mat_test::Mat;

// Runs the product once per instantiated level and compares it with sums formed in double
// precision, then pins down what a tolerance would hide: the sign of zero, the spread of infinity
// and NaN, the order of argument checks. The separate MulVecLevels test sets levels itself, since
// it compares the results of several levels with each other.
class MulVec : public mat_test::AtLevel {};

struct Shape {
    int width, height;
    // A step of 1 means packed. The library itself takes strides in bytes, so a step of 2 becomes
    // a stride of 8.
    int elem_step, vec_step, out_step, row_pad;  // in floats
};

// Square cases 3 to 6, the general paths around them, the blocks of eight
// rows with every remainder, padded rows and each strided operand.
const Shape kShapes[] = {
    {1, 5, 1, 1, 1, 0},  {3, 3, 1, 1, 1, 0},  {4, 4, 1, 1, 1, 0},  {5, 5, 1, 1, 1, 0},
    {6, 6, 1, 1, 1, 0},  {7, 7, 1, 1, 1, 0},  {5, 4, 1, 1, 1, 0},  {8, 8, 1, 1, 1, 0},
    {13, 1, 1, 1, 1, 0}, {9, 7, 1, 1, 1, 3},  {17, 8, 1, 1, 1, 0}, {3, 9, 1, 1, 1, 0},
    {20, 15, 1, 1, 1, 5}, {8, 16, 1, 1, 1, 0}, {4, 4, 1, 1, 1, 4}, {4, 4, 2, 1, 1, 0},
    {6, 6, 1, 2, 1, 0},  {5, 5, 1, 1, 3, 0},  {11, 9, 2, 3, 2, 1},
};

TEST_P(MulVec, MatchesDoubleReferenceForEveryShape) {
    std::mt19937 rng(7);
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(testing::Message() << s.height << "x" << s.width << " steps " << s.elem_step
                                        << "," << s.vec_step << "," << s.out_step);
        const Mat m = Mat::random(s.height, s.width, rng, s.elem_step, s.row_pad);
        // The vector is a matrix of width 1, so its row stride is the distance between its
        // elements.
        const Mat v = Mat::random(s.width, 1, rng, s.vec_step);
        Mat y(s.height, 1, s.out_step);
        ASSERT_EQ(spx_mat_mul_vec_f32(m.data(), m.row_stride, m.elem_stride, s.width, s.height,
                                      v.data(), v.row_stride, s.width, y.data(), y.row_stride),
                  SPX_OK);
        for (int i = 0; i < s.height; ++i) {
            double ref = 0.0, mag = 0.0;
            for (int j = 0; j < s.width; ++j) {
                ref += double(m(i, j)) * v(j, 0);
                mag += std::fabs(double(m(i, j)) * v(j, 0));
            }
            // The bound follows the sum of absolute products, not the result, because cancellation
            // shrinks the result but not the rounding error. Products 1000 and -1000 give ref 0
            // and mag 2000, hence a tolerance of 0.002. The 1e-30 keeps the bound above zero when
            // all products are zero.
            EXPECT_NEAR(y(i, 0), ref, 1e-6 * mag + 1e-30) << "row " << i;
        }
        // With an output step of 3, a kernel storing whole vectors would overwrite the two floats
        // between results.
        EXPECT_TRUE(y.padding_untouched());
    }
}

TEST_P(MulVec, WidthOneScalesTheColumn) {
    const Mat m = Mat::from(3, 1, {2.0f, -3.0f, 0.5f});
    const float v = 4.0f;
    float y[3];
    ASSERT_EQ(spx_mat_mul_vec_f32(m.data(), 4, 4, 1, 3, &v, 4, 1, y, 4), SPX_OK);
    EXPECT_EQ(y[0], 8.0f);
    EXPECT_EQ(y[1], -12.0f);
    EXPECT_EQ(y[2], 2.0f);
}

// All products -0: the square cases start from the first product and keep
// -0, the general paths start from +0.
TEST_P(MulVec, SignOfZeroSumsBySquareAndGeneralPath) {
    // Order 4 takes a square case, order 7 the general path.
    for (int n : {4, 7}) {
        SCOPED_TRACE(n);
        std::vector<float> vals(size_t(n) * n, -1.0f);
        const Mat m = Mat::from(n, n, vals);
        const std::vector<float> v(size_t(n), 0.0f);
        std::vector<float> y(size_t(n), 1.0f);
        ASSERT_EQ(spx_mat_mul_vec_f32(m.data(), m.row_stride, 4, n, n, v.data(), 4, n, y.data(), 4), SPX_OK);
        // -0 + -0 stays -0, but +0 + -0 is +0, so the sign shows which value the sum started from.
        // The comparison below cannot tell, as -0 equals 0.
        EXPECT_EQ(std::signbit(y[0]), n == 4);
        EXPECT_EQ(y[0], 0.0f);
    }
}

TEST_P(MulVec, InfinityAndNanStayInTheirRows) {
    // Order 9 is one block of eight rows plus a remainder row, so a kernel that mixed rows within
    // a block would show up.
    for (int n : {4, 9}) {
        SCOPED_TRACE(n);
        std::mt19937 rng(3);
        Mat m = Mat::random(n, n, rng);
        m(1, 2) = INFINITY;
        m(2, 0) = NAN;
        const Mat v = Mat::random(n, 1, rng);
        std::vector<float> y(static_cast<size_t>(n));
        ASSERT_EQ(spx_mat_mul_vec_f32(m.data(), m.row_stride, 4, n, n, v.data(), 4, n, y.data(), 4), SPX_OK);
        EXPECT_TRUE(std::isinf(y[1]));
        EXPECT_TRUE(std::isnan(y[2]));
        for (int i = 0; i < n; ++i) {
            if (i != 1 && i != 2) {
                EXPECT_TRUE(std::isfinite(y[i])) << i;
            }
        }
    }
}

// Checks run in the order null pointers, sizes, width against vector length,
// strides; nothing is written on failure.
TEST_P(MulVec, ChecksInOrderAndWriteNothing) {
    float m[16] = {}, v[4] = {}, y[4] = {7, 7, 7, 7};
    // Several rows break two rules at once to fix the order: a null matrix with width 0 reports
    // the pointer, vector length 0 against width 4 reports the size and not the mismatch, and
    // length 3 with row stride 2 reports the mismatch and not the stride.
    struct Case {
        const float *m, *v;
        float* y;
        int32_t rs, es, w, h, vs, vlen, ys;
        SpxStatus expected;
    } cases[] = {
        {nullptr, v, y, 16, 4, 0, 0, 4, 0, 4, SPX_ERR_NULL_PTR},
        {m, v, nullptr, 16, 4, 4, 4, 4, 4, 4, SPX_ERR_NULL_PTR},
        {m, v, y, 16, 4, 4, 0, 4, 4, 4, SPX_ERR_SIZE},
        {m, v, y, 16, 4, 4, 4, 4, 0, 4, SPX_ERR_SIZE},
        {m, v, y, 2, 4, 4, 4, 4, 3, 4, SPX_ERR_SIZE_MISMATCH},
        {m, v, y, 0, 4, 4, 4, 4, 4, 4, SPX_ERR_STRIDE},
        {m, v, y, 16, -4, 4, 4, 4, 4, 4, SPX_ERR_STRIDE},
        {m, v, y, 16, 4, 4, 4, 2, 4, 4, SPX_ERR_STRIDE},
        {m, v, y, 16, 4, 4, 4, 4, 4, 6, SPX_ERR_STRIDE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(spx_mat_mul_vec_f32(c.m, c.rs, c.es, c.w, c.h, c.v, c.vs, c.vlen, c.y, c.ys), c.expected);
        EXPECT_EQ(y[0], 7.0f);
    }
}

MAT_INSTANTIATE_LEVELS(MulVec);

// Levels 1 to 4, and the strided kernel of level 5, compute exactly what level 0 does.
TEST(MulVecLevels, LowerLevelsAgreeBitForBit) {
    std::mt19937 rng(11);
    // Orders 4 and 6 are square cases; 9 and 19 leave one and three rows after the blocks of
    // eight.
    for (int n : {4, 6, 9, 19}) {
        for (int es : {1, 2}) {
            const Mat m = Mat::random(n, n, rng, es);
            const Mat v = Mat::random(n, 1, rng);
            std::vector<std::vector<float>> y(mat_test::kLevels, std::vector<float>(size_t(n)));
            const int top = std::min(mat_test::max_runnable_level(), 5);
            for (int level = 0; level <= top; ++level) {
                spx_mat_testing_set_level(level);
                ASSERT_EQ(spx_mat_mul_vec_f32(m.data(), m.row_stride, m.elem_stride, n, n, v.data(), 4, n,
                                              y[level].data(), 4),
                          SPX_OK);
                // Proves that the requested level ran; otherwise level 0 might be compared with
                // itself.
                ASSERT_EQ(spx_mat_testing_last_variant(), level);
            }
            // Packed calls at level 5 are not held to bit equality, strided ones are. With top 5,
            // the comparison ends at 4 for es 1 and at 5 for es 2.
            const int same_as_0 = es == 1 ? std::min(top, 4) : top;
            for (int level = 1; level <= same_as_0; ++level)
                for (int i = 0; i < n; ++i)
                    EXPECT_EQ(mat_test::bits(y[level][i]), mat_test::bits(y[0][i]))
                        << "n " << n << " level " << level << " row " << i;
        }
    }
}

}  // namespace
