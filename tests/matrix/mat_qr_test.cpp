// Householder QR decomposition and the least-squares solve at every level.
#include "mat_test_util.h"

namespace {

using mat_test::Mat;

// Checks spx_mat_qr_decomp_f32 and spx_mat_qr_solve_f32 at the level each parameter forces, with
// one fixture type per call so that the two suites are instantiated separately. Decompositions are
// compared with hand-worked layouts and with a product rebuilt in double; solutions are compared
// with a double least-squares reference. The solve tests take the decomposition's output as their
// input, except where a layout is written by hand. SetUp forces the level and TearDown checks that
// the last variant run was that level, so a test here has to reach the variant and not only the
// argument checks.
class QrDecomp : public mat_test::AtLevel {};
class QrSolve : public mat_test::AtLevel {};

// Prefills scratch and output arrays so that a write shows up. 777 is exact in float, so comparing
// with == is sound.
constexpr float kMarker = 777.0f;

// Strides go in as bytes, and the width (cols) comes before the height (rows). Callers supply a
// buffer of a.rows floats.
SpxStatus decomp(const Mat& a, std::vector<float>& buffer, Mat& d) {
    return spx_mat_qr_decomp_f32(a.data(), a.row_stride, a.elem_stride, buffer.data(), d.data(),
                                 d.row_stride, d.elem_stride, a.cols, a.rows);
}

// The expected values are dense and row-major whatever the strides of d, because d is read through
// its own index.
void expect_rows(const Mat& d, const std::vector<float>& expected, float tol) {
    for (int i = 0; i < d.rows; ++i)
        for (int j = 0; j < d.cols; ++j)
            EXPECT_NEAR(d(i, j), expected[size_t(i) * d.cols + j], tol) << "(" << i << ", " << j << ")";
}

// The worked cases: one reflection of a 2x2, a zero pivot taking alpha = -5,
// the unreflected last diagonal element of a square matrix keeping its sign.
TEST_P(QrDecomp, WorkedCases) {
    // First case: column (3, 4) has norm 5, so the diagonal becomes -5 and the vector (3 + 5, 4)
    // is stored scaled to a leading 1, leaving 4 / 8 = 0.5 below it. Reflecting (1, 2) subtracts 2
    // * 2 / 1.25 = 3.2 times (1, 0.5), which gives (-2.2, 0.4).
    struct Case {
        int rows, cols;
        std::vector<float> a, expected;
    } cases[] = {
        {2, 2, {3, 1, 4, 2}, {-5, -2.2f, 0.5f, 0.4f}},
        {3, 2, {0, 1, 3, 0, 4, 0}, {5, 0, -0.6f, -1, -0.8f, 0.5f}},
        {2, 2, {1, 0, 0, -2}, {-1, 0, 0, -2}},
        {2, 2, {1, 0, 0, 0}, {-1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const Mat a = Mat::from(c.rows, c.cols, c.a);
        Mat d(c.rows, c.cols);
        std::vector<float> buffer(size_t(c.rows), kMarker);
        ASSERT_EQ(decomp(a, buffer, d), SPX_OK);
        expect_rows(d, c.expected, 2e-6f);
    }
}

// The only column is also the last one of a square matrix, so it is not reflected and a zero does
// not give SPX_ERR_DIV_BY_ZERO. Comparing bits also rules out -0.
TEST_P(QrDecomp, OneByOneIsCopied) {
    const Mat a = Mat::from(1, 1, {0.0f});
    Mat d(1, 1);
    std::vector<float> buffer(1, kMarker);
    ASSERT_EQ(decomp(a, buffer, d), SPX_OK);
    EXPECT_EQ(mat_test::bits(d(0, 0)), 0u);
}

// The bound on the squared column norm is absolute: 2^-24 fails, 2^-22 passes.
TEST_P(QrDecomp, ColumnTooSmallToReflect) {
    for (int elem_step : {1, 2}) {
        // Column 0 is (x, 0, 0), so x alone decides its squared norm.
        for (float x : {0.0f, 0x1p-12f}) {
            const Mat a = Mat::from(3, 2, {x, 1, 0, 1, 0, 1}, elem_step);
            Mat d(3, 2, elem_step);
            std::vector<float> buffer(3, kMarker);
            ASSERT_EQ(decomp(a, buffer, d), SPX_ERR_DIV_BY_ZERO);
            // On this failure the output holds A bit for bit, and the buffer keeps its marker.
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 2; ++j) EXPECT_EQ(mat_test::bits(d(i, j)), mat_test::bits(a(i, j)));
            EXPECT_EQ(buffer, std::vector<float>(3, kMarker));
            EXPECT_TRUE(d.padding_untouched());
        }
        const Mat a = Mat::from(3, 2, {0x1p-11f, 1, 0, 1, 0, 1}, elem_step);
        Mat d(3, 2, elem_step);
        std::vector<float> buffer(3);
        ASSERT_EQ(decomp(a, buffer, d), SPX_OK);
        // Reflecting (2^-11, 0, 0) only flips the sign of row 0. Column 1 is then left with (1, 1)
        // below it: norm sqrt(2), diagonal -sqrt(2), stored tail 1 / (1 + sqrt(2)) = sqrt(2) - 1.
        expect_rows(d, {-0x1p-11f, -1, 0, -std::sqrt(2.0f), 0, std::sqrt(2.0f) - 1}, 2e-6f);
    }
}

// A NaN below the pivot is not reported as a column too small to reflect: the status stays SPX_OK
// and the NaN reaches the diagonal.
TEST_P(QrDecomp, NanInPivotColumnRunsThrough) {
    const Mat a = Mat::from(3, 2, {1, 1, NAN, 2, 3, 4});
    Mat d(3, 2);
    std::vector<float> buffer(3);
    ASSERT_EQ(decomp(a, buffer, d), SPX_OK);
    EXPECT_TRUE(std::isnan(d(0, 0)));
}

// Q R rebuilt in double from the layout equals A, for packed and strided
// operands of many shapes; no byte outside the elements is written.
TEST_P(QrDecomp, LayoutRebuildsTheMatrix) {
    // Steps and padding count floats; Mat turns them into byte strides. A 12x5 source with step 2
    // and pad 1 has rows of 11 floats, or 44 bytes.
    struct Shape {
        int rows, cols, src_step, dst_step, pad;
    } shapes[] = {{2, 2, 1, 1, 0},  {3, 3, 1, 1, 0},  {5, 3, 1, 1, 2},   {8, 8, 1, 1, 0},
                  {20, 7, 1, 1, 0}, {100, 8, 1, 1, 0}, {33, 17, 1, 1, 3}, {9, 9, 1, 2, 0},
                  {12, 5, 2, 1, 1}, {40, 11, 3, 2, 0}};
    std::mt19937 rng(5);
    for (const Shape& s : shapes) {
        SCOPED_TRACE(testing::Message() << s.rows << "x" << s.cols << " steps " << s.src_step << "," << s.dst_step);
        const Mat a = Mat::random(s.rows, s.cols, rng, s.src_step, s.pad);
        Mat d(s.rows, s.cols, s.dst_step, s.pad);
        std::vector<float> buffer(size_t(s.rows));
        ASSERT_EQ(decomp(a, buffer, d), SPX_OK);
        EXPECT_TRUE(d.padding_untouched());
        // Number of reflections: a tall matrix has one per column (5x3 gives 3), a square one
        // leaves its last column alone (3x3 gives 2).
        const int m = s.rows, w = s.cols, n = w < m ? w : w - 1;
        // Start from [R; 0] and apply H_{n-1} first, H_0 last.
        std::vector<double> qr(size_t(m) * w, 0.0);
        // Only the upper triangle belongs to R. The entries below the diagonal are the reflection
        // vectors and must stay out of the product.
        for (int i = 0; i < w; ++i)
            for (int j = i; j < w; ++j) qr[size_t(i) * w + j] = d(i, j);
        for (int k = n - 1; k >= 0; --k) {
            // The vector is zero above k and has an implied 1 at k, which is not stored because
            // the diagonal slot holds R. Its tail comes from column k below the diagonal.
            std::vector<double> u(size_t(m), 0.0);
            u[k] = 1.0;
            double uu = 1.0;
            for (int i = k + 1; i < m; ++i) {
                u[i] = d(i, k);
                uu += u[i] * u[i];
            }
            for (int j = 0; j < w; ++j) {
                double dot = 0.0;
                for (int i = k; i < m; ++i) dot += u[i] * qr[size_t(i) * w + j];
                // Applies H = I - 2 u u^T / (u^T u) to one column. Rows above k are skipped
                // because u is zero there.
                for (int i = k; i < m; ++i) qr[size_t(i) * w + j] -= 2.0 * dot / uu * u[i];
            }
        }
        // The tolerance grows with the square root of the row count: 2e-4 for 100 rows.
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < w; ++j) ASSERT_NEAR(qr[size_t(i) * w + j], a(i, j), 2e-5 * std::sqrt(double(m)));
    }
}

// Null pointers, then sizes, then strides, then the shape; nothing written.
TEST_P(QrDecomp, ChecksInOrderAndWriteNothing) {
    float a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, d[8] = {}, buf[4] = {kMarker, kMarker, kMarker, kMarker};
    // Several rows break two rules at once, and the expected status tells which check comes first.
    // The first has a null buffer and a zero width and must report the null; the fifth has a
    // 6-byte stride and more columns than rows and must report the stride.
    struct Case {
        const float* src;
        float *buffer, *dst;
        int32_t srs, ses, drs, des, w, h;
        SpxStatus expected;
    } cases[] = {
        {a, nullptr, d, 8, 4, 8, 4, 0, 2, SPX_ERR_NULL_PTR},
        {nullptr, buf, d, 8, 4, 8, 4, 2, 2, SPX_ERR_NULL_PTR},
        {a, buf, d, 6, 4, 8, 4, 0, 2, SPX_ERR_SIZE},
        {a, buf, d, 12, 4, 12, 4, 3, 2, SPX_ERR_SIZE_MISMATCH},
        {a, buf, d, 12, 4, 6, 4, 3, 2, SPX_ERR_STRIDE},
        {a, buf, d, 8, 0, 8, 4, 2, 2, SPX_ERR_STRIDE},
        {a, buf, d, 8, 4, 8, -4, 2, 2, SPX_ERR_STRIDE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(spx_mat_qr_decomp_f32(c.src, c.srs, c.ses, c.buffer, c.dst, c.drs, c.des, c.w, c.h), c.expected);
        // The arrays are shared by all the cases and not reset, so this also catches a write left
        // by an earlier row.
        EXPECT_EQ(d[0], 0.0f);
        EXPECT_EQ(buf[0], kMarker);
    }
}

// Instantiates levels 0 to 6 as L0 to L6. Those above max_runnable_level() are skipped in SetUp.
MAT_INSTANTIATE_LEVELS(QrDecomp);

// A decomposed matrix, its right-hand side and the double-precision solution the solver has to
// match.
struct System {
    Mat qr;
    Mat b;
    std::vector<double> ref;
};

// A random full-rank system, decomposed at the current level.
System make_system(int m, int w, std::mt19937& rng, int qr_step = 1, int b_step = 1) {
    const Mat a = Mat::random(m, w, rng);
    // Members are initialised in order, and b is drawn after a, so a given seed reproduces the
    // same system.
    System s{Mat(m, w, qr_step), Mat::random(m, 1, rng, b_step), {}};
    std::vector<float> buffer(static_cast<size_t>(m));
    // EXPECT is used because ASSERT needs a function returning void. A failure is recorded and the
    // function goes on.
    EXPECT_EQ(spx_mat_qr_decomp_f32(a.data(), a.row_stride, 4, buffer.data(), s.qr.data(), s.qr.row_stride,
                                    s.qr.elem_stride, w, m),
              SPX_OK);
    std::vector<double> b(static_cast<size_t>(m));
    for (int i = 0; i < m; ++i) b[i] = s.b(i, 0);
    // The reference starts from the original A and not from s.qr, so errors of the decomposition
    // count as well as those of the solve.
    s.ref = mat_test::least_squares_ref(a.dense(), m, w, b);
    return s;
}

// b and x are single columns and pass only a row stride. b has qr.rows elements and x has qr.cols;
// the buffer is given qr.rows floats.
SpxStatus solve(const System& s, std::vector<float>& buffer, Mat& x) {
    return spx_mat_qr_solve_f32(s.qr.data(), s.qr.row_stride, s.qr.elem_stride, buffer.data(), s.b.data(),
                                s.b.row_stride, x.data(), x.row_stride, s.qr.cols, s.qr.rows);
}

TEST_P(QrSolve, MatchesDoubleLeastSquares) {
    // For the one-column b and x the step sets the row stride: x_step 3 puts elements 12 bytes
    // apart with two sentinel floats between them.
    struct Shape {
        int rows, cols, qr_step, b_step, x_step;
    } shapes[] = {{1, 1, 1, 1, 1},   {2, 2, 1, 1, 1},    {3, 3, 1, 1, 1}, {4, 4, 1, 1, 1},
                  {5, 5, 1, 1, 1},   {6, 6, 1, 1, 1},    {7, 7, 1, 1, 1}, {20, 8, 1, 1, 1},
                  {1000, 8, 1, 1, 1}, {9, 3, 1, 1, 1},   {4, 4, 2, 1, 1}, {6, 6, 1, 2, 3},
                  {30, 6, 1, 2, 1},  {17, 13, 2, 3, 2}};
    std::mt19937 rng(9);
    for (const Shape& sh : shapes) {
        SCOPED_TRACE(testing::Message() << sh.rows << "x" << sh.cols << " steps " << sh.qr_step << ","
                                        << sh.b_step << "," << sh.x_step);
        const System s = make_system(sh.rows, sh.cols, rng, sh.qr_step, sh.b_step);
        Mat x(sh.cols, 1, sh.x_step);
        std::vector<float> buffer(size_t(sh.rows), kMarker);
        ASSERT_EQ(solve(s, buffer, x), SPX_OK);
        // The error bound is relative to the largest reference element but never tighter than
        // 2e-4. A largest value of 50 allows 0.01.
        double scale = 1.0;
        for (double v : s.ref) scale = std::max(scale, std::fabs(v));
        for (int j = 0; j < sh.cols; ++j) EXPECT_NEAR(x(j, 0), s.ref[j], 2e-4 * scale) << j;
        EXPECT_TRUE(x.padding_untouched());
        // The square forms of orders 3 to 6 leave the buffer alone.
        const bool square_form = sh.rows == sh.cols && sh.rows >= 3 && sh.rows <= 6;
        // Checked in both directions: the other shapes, 1x1, 2x2 and 7x7 among them, must
        // overwrite the first buffer element.
        EXPECT_EQ(buffer[0] == kMarker, square_form);
    }
}

// With more rows than columns the buffer ends with the residual in reflected coordinates.
TEST_P(QrSolve, BufferHoldsTheReflectedResidual) {
    std::mt19937 rng(21);
    const int m = 12, w = 4;
    const Mat a = Mat::random(m, w, rng);
    const Mat b = Mat::random(m, 1, rng);
    Mat qr(m, w);
    // Both calls share this buffer, but the solve does not depend on what the decomposition left
    // there: MatchesDoubleLeastSquares hands it a fresh one.
    std::vector<float> buffer(static_cast<size_t>(m));
    ASSERT_EQ(spx_mat_qr_decomp_f32(a.data(), a.row_stride, 4, buffer.data(), qr.data(), qr.row_stride, 4, w, m), SPX_OK);
    float x[w];
    ASSERT_EQ(spx_mat_qr_solve_f32(qr.data(), qr.row_stride, 4, buffer.data(), b.data(), 4, x, 4, w, m), SPX_OK);
    double residual = 0.0, tail = 0.0;
    for (int i = 0; i < m; ++i) {
        // Forms A x - b in double from the original operands.
        double r = -b(i, 0);
        for (int j = 0; j < w; ++j) r += double(a(i, j)) * x[j];
        residual += r * r;
    }
    // Reflections keep lengths, and x cancels the first w rows of the reflected system. What
    // remains in rows 4 to 11 therefore has the same sum of squares as A x - b.
    for (int i = w; i < m; ++i) tail += double(buffer[i]) * buffer[i];
    EXPECT_NEAR(tail, residual, 1e-5 * residual + 1e-9);
}

// The last diagonal element of a square matrix is tested by neither call.
TEST_P(QrSolve, ZeroLastDiagonalGivesNoFiniteElement) {
    // Order 3 takes a square form that leaves the buffer alone; orders 2 and 7 do not.
    for (int n : {2, 3, 7}) {
        Mat qr(n, n);
        // The layout is written by hand: 2 on the diagonal, 0 in its last place, ones above. The
        // zeros below are empty vector tails, so a reflection only flips one sign. The division by
        // the last 0 gives an infinity, which back substitution carries into the other elements as
        // infinity or NaN.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) qr(i, j) = i == j ? (i + 1 < n ? 2.0f : 0.0f) : (j > i ? 1.0f : 0.0f);
        const Mat b = Mat::from(n, 1, std::vector<float>(size_t(n), 1.0f));
        Mat x(n, 1);
        std::vector<float> buffer(static_cast<size_t>(n));
        ASSERT_EQ(spx_mat_qr_solve_f32(qr.data(), qr.row_stride, 4, buffer.data(), b.data(), 4, x.data(), 4, n, n), SPX_OK);
        for (int j = 0; j < n; ++j) EXPECT_FALSE(std::isfinite(x(j, 0))) << "n " << n << " x" << j;
    }
}

TEST_P(QrSolve, ChecksInOrderAndWriteNothing) {
    float qr[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, b[3] = {1, 2, 3}, x[3] = {kMarker, kMarker, kMarker};
    float buf[3] = {kMarker, kMarker, kMarker};
    // Rows with two faults fix the order here too: a zero width wins over the 6-byte stride of b,
    // and that stride wins over four columns on three rows.
    struct Case {
        const float *qr, *b;
        float *buffer, *x;
        int32_t qrs, qes, bs, xs, w, h;
        SpxStatus expected;
    } cases[] = {
        {qr, b, buf, nullptr, 12, 4, 4, 4, 0, 3, SPX_ERR_NULL_PTR},
        {qr, b, buf, x, 12, 4, 6, 4, 0, 3, SPX_ERR_SIZE},
        {qr, b, buf, x, 12, 4, 6, 4, 4, 3, SPX_ERR_STRIDE},
        {qr, b, buf, x, 14, 4, 4, 4, 3, 3, SPX_ERR_STRIDE},
        {qr, b, buf, x, 12, 4, 4, 4, 4, 3, SPX_ERR_SIZE_MISMATCH},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(spx_mat_qr_solve_f32(c.qr, c.qrs, c.qes, c.buffer, c.b, c.bs, c.x, c.xs, c.w, c.h), c.expected);
        EXPECT_EQ(x[0], kMarker);
        EXPECT_EQ(buf[0], kMarker);
    }
}

MAT_INSTANTIATE_LEVELS(QrSolve);

// Levels 0 to 3 build the same arithmetic: the same inputs at the same
// addresses give the same bits.
TEST(QrLevels, LevelsZeroToThreeAgreeBitForBit) {
    std::mt19937 rng(31);
    for (int m : {5, 40}) {
        for (int w : {3, 5}) {
            const Mat a = Mat::random(m, w, rng);
            const Mat b = Mat::random(m, 1, rng);
            // These outputs are declared outside the level loop so that each level works at the
            // same addresses.
            Mat d(m, w);
            std::vector<float> buffer(static_cast<size_t>(m)), x(static_cast<size_t>(w)), first_d, first_x;
            for (int level = 0; level <= 3; ++level) {
                spx_mat_testing_set_level(level);
                ASSERT_EQ(spx_mat_qr_decomp_f32(a.data(), a.row_stride, 4, buffer.data(), d.data(), d.row_stride, 4, w, m), SPX_OK);
                ASSERT_EQ(spx_mat_qr_solve_f32(d.data(), d.row_stride, 4, buffer.data(), b.data(), 4, x.data(), 4, w, m), SPX_OK);
                // Without this check, levels that fell back to one variant would agree trivially.
                ASSERT_EQ(spx_mat_testing_last_variant(), level);
                if (level == 0) {
                    first_d = d.store;
                    first_x = x;
                } else {
                    // memcmp tells -0 from +0 and accepts identical NaNs, which == on floats would
                    // not.
                    EXPECT_EQ(0, std::memcmp(first_d.data(), d.store.data(), first_d.size() * 4)) << level;
                    EXPECT_EQ(0, std::memcmp(first_x.data(), x.data(), x.size() * 4)) << level;
                }
            }
        }
    }
}

}  // namespace
