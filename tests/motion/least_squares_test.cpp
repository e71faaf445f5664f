// Plain and robust least squares, the robust scale and the loss weights.
#include "motion/least_squares.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

// Tests the solver from its parts upward: the loss weights, the robust scale, the plain solve,
// then the robust solve that combines them. The robust solve starts with unit weights, takes a
// scale from the residuals, turns them into weights and solves again. Weight functions work in
// place, so weightsOf takes its residuals by value, passes them as one row of n floats and returns
// the overwritten copy. Several tests preset outputs to odd values such as 7 to show whether a
// failing call wrote to them.
std::vector<float> weightsOf(LossWeightFunction fn, std::vector<float> residuals, float sigma, float c) {
    const auto n = static_cast<int32_t>(residuals.size());
    EXPECT_EQ(fn(residuals.data(), n * 4, SpxSize{n, 1}, sigma, c), 0);
    return residuals;
}

TEST(LossLookup, ExactNamesSelectTheirLossAndAnythingElseIsLinear) {
    EXPECT_EQ(selectLossWeights("linear"), &linearWeights);
    EXPECT_EQ(selectLossWeights("huber"), &huberWeights);
    EXPECT_EQ(selectLossWeights("tukey"), &tukeyWeights);
    EXPECT_EQ(selectLossWeights("cauchy"), &cauchyWeights);
    EXPECT_EQ(selectLossWeights("L1"), &l1Weights);
    // The match is case sensitive and covers the whole string, so neither a trailing blank nor an
    // extra letter is accepted.
    for (const char* name : {"Tukey", "l1", "tukey ", "", "huberx"}) {
        EXPECT_EQ(selectLossWeights(name), &linearWeights) << '"' << name << '"';
    }
    EXPECT_EQ(selectLossWeights(nullptr), &linearWeights);
}

TEST(LossWeights, ZeroConstantSelectsTheDefaultAndAnyOtherIsUsed) {
    const std::vector<float> r = {0.0f, 1.0f, -3.0f, 6.0f, 12.0f};
    EXPECT_EQ(weightsOf(tukeyWeights, r, 2.0f, 0.0f), weightsOf(tukeyWeights, r, 2.0f, 4.685f));
    // Negative zero compares equal to zero, so it selects the default as well.
    EXPECT_EQ(weightsOf(tukeyWeights, r, 2.0f, -0.0f), weightsOf(tukeyWeights, r, 2.0f, 4.685f));
    EXPECT_EQ(weightsOf(huberWeights, r, 2.0f, 0.0f), weightsOf(huberWeights, r, 2.0f, 1.345f));
    EXPECT_EQ(weightsOf(cauchyWeights, r, 2.0f, 0.0f), weightsOf(cauchyWeights, r, 2.0f, 2.385f));
    // A constant close to zero is still taken literally: the cutoff shrinks to almost nothing and
    // every nonzero residual loses its weight.
    EXPECT_NE(weightsOf(tukeyWeights, r, 2.0f, 1e-30f), weightsOf(tukeyWeights, r, 2.0f, 4.685f));
}

TEST(LossWeights, ValuesAtTheirBreakPoints) {
    const float sigma = 2.0f;
    // s is 0.25, the weight the scale alone gives; each loss below reduces it by its own factor.
    const float s = 1.0f / (sigma * sigma);
    // Huber: |r| exactly c * sigma keeps s; beyond it the weight falls as 1/|r|.
    auto huber = weightsOf(huberWeights, {3.0f, -3.0f, 6.0f}, sigma, 1.5f);
    EXPECT_EQ(huber[0], s);
    EXPECT_EQ(huber[1], s);
    // The limit is 1.5 * 2 = 3, so a residual of 6 gets 3 * 0.25 / 6 = 0.125.
    EXPECT_FLOAT_EQ(huber[2], 3.0f * s / 6.0f);
    // Tukey: s at 0, 0 from |u| = 1 on, NaN included.
    auto tukey = weightsOf(tukeyWeights, {0.0f, 2.0f, -2.0f, 10.0f, NAN}, sigma, 1.0f);
    EXPECT_EQ(tukey[0], s);
    EXPECT_EQ(tukey[1], 0.0f);
    EXPECT_FLOAT_EQ(tukey[2], 0.0f);  // u = -1 gives (1 - 1)^2 s
    EXPECT_EQ(tukey[3], 0.0f);
    EXPECT_EQ(tukey[4], 0.0f);
    // Cauchy: s / (1 + u^2).
    auto cauchy = weightsOf(cauchyWeights, {0.0f, 4.0f}, sigma, 2.0f);
    EXPECT_FLOAT_EQ(cauchy[0], s);
    // With c * sigma = 4 the residual gives u = 1, which halves the weight.
    EXPECT_FLOAT_EQ(cauchy[1], s / 2.0f);
    EXPECT_EQ(weightsOf(linearWeights, {5.0f, -1.0f}, sigma, 0.0f), (std::vector<float>{s, s}));
}

TEST(LossWeights, L1WeightIsFiniteForAZeroResidual) {
    auto w = weightsOf(l1Weights, {2.0f, -4.0f, 0.0f}, 1.0f, 0.0f);
    // The weight is 1 / (2 * |r|) at unit sigma, so 2 gives 0.25 and 4 gives 0.125. That form has
    // no value at 0, yet the weight there must stay finite and still be larger than the others.
    EXPECT_FLOAT_EQ(w[0], 0.25f);
    EXPECT_FLOAT_EQ(w[1], 0.125f);
    EXPECT_TRUE(std::isfinite(w[2]));
    EXPECT_GT(w[2], w[0]);
}

TEST(RobustScale, MedianAbsoluteDeviationTimes1_4826) {
    std::vector<float> v = {4.0f, 1.0f, 3.0f, 2.0f};
    EXPECT_FLOAT_EQ(robustScale(v.data(), 4, 0.5f), 1.4826f);
    // The input buffer is overwritten with the sorted absolute deviations. They are whole numbers
    // because the median is one of the values, not the mean 2.5 of the middle pair. The middle
    // deviation is 1, so the scale equals the factor.
    EXPECT_EQ(v, (std::vector<float>{0.0f, 1.0f, 1.0f, 2.0f}));
    float single = 42.0f;
    EXPECT_EQ(robustScale(&single, 1, 0.5f), 0.0f);
}

TEST(RobustScale, QuantileAtOrAboveOneStaysInsideTheValues) {
    std::vector<float> v = {4.0f, 1.0f, 3.0f, 2.0f};
    // The factor is 0.7413 / q, which is 1.4826 at the usual q of 0.5. With q = 1 the position 4 *
    // 1 lies one past the end, so the largest deviation, 2, is taken instead.
    EXPECT_FLOAT_EQ(robustScale(v.data(), 4, 1.0f), 2.0f * 0.7413f);
    // The previous call replaced the values by their deviations, so they have to be filled in
    // again.
    v = {4.0f, 1.0f, 3.0f, 2.0f};
    EXPECT_FLOAT_EQ(robustScale(v.data(), 4, 2.0f), 2.0f * 0.7413f / 2.0f);
}

TEST(RobustScale, SelectionGivesTheValueOfTheSortedForm) {
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<float> large(1001);
    for (float& v : large) v = std::round(normal(rng) * 4.0f) / 4.0f;  // many ties
    // Magnitudes over the whole range, both signs: values differ in every byte.
    std::vector<float> wide(777);
    for (float& v : wide) v = std::ldexp(normal(rng), static_cast<int>(rng() % 200) - 100);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The short lists cover ties, both signs of zero, NaN, infinities and values near the smallest
    // float, where a selection could order elements differently from a sort.
    const std::vector<std::vector<float>> inputs = {
        {4.0f, 1.0f, 3.0f, 2.0f},
        {42.0f},
        {5.0f, -1.0f, 2.0f},
        {0.0f, -0.0f, 0.0f, -0.0f, 1.0f},
        {-0.0f, 3.0f, 0.0f, -2.0f},
        {7.0f, 7.0f, 7.0f, 7.0f, 7.0f, 7.0f},
        {1.0f, nan, 3.0f, -2.0f, 0.5f},
        {std::numeric_limits<float>::infinity(), 1.0f, 2.0f, -3.0f},
        {-std::numeric_limits<float>::infinity(), 1e-30f, -1e30f, 3.5f, -2.5e-20f, 1e-45f, -1e-45f, 0.0f, 8.0f},
        large,
        wide,
    };
    for (const std::vector<float>& input : inputs) {
        for (float q : {0.5f, 0.25f, 1.0f, 2.0f}) {
            // Both functions change their buffer, so each gets its own copy.
            std::vector<float> sorted = input, selected = input;
            const auto n = static_cast<int32_t>(input.size());
            const float want = robustScale(sorted.data(), n, q);
            const float got = robustScaleUnordered(selected.data(), n, q);
            // Comparing the bytes lets a NaN match an identical NaN and tells -0 from 0, neither
            // of which == would do.
            EXPECT_TRUE(std::memcmp(&got, &want, sizeof got) == 0) << "n " << n << " q " << q << ": " << got
                                                                   << " != " << want;
        }
    }
}

// Line y = a + b t on t = 0..n-1, rows (1, t).
struct LineSystem {
    // Rows are stored one after the other as two floats, which is why the solvers are given a
    // pitch of 8 bytes.
    std::vector<float> J;
    std::vector<float> r;
    int32_t n = 0;
    LineSystem(int32_t count, float a, float b) : n(count) {
        for (int32_t t = 0; t < n; ++t) {
            J.push_back(1.0f);
            J.push_back(static_cast<float>(t));
            // The alternating 0.05 keeps the fit from being exact, so the residuals have a nonzero
            // scale.
            r.push_back(a + b * static_cast<float>(t) + (t % 2 == 0 ? 0.05f : -0.05f));
        }
    }
};

TEST(SolveLeastSquares, FitsALineAndReportsAZeroColumn) {
    LineSystem line(20, 2.0f, 0.5f);
    float x[2] = {0.0f, 0.0f};
    SpxStatus status = 1;
    ASSERT_EQ(solveLeastSquares(2, line.n, line.J.data(), 8, line.r.data(), x, &status), 0);
    EXPECT_EQ(status, SPX_OK);
    EXPECT_NEAR(x[0], 2.0f, 0.05f);
    EXPECT_NEAR(x[1], 0.5f, 0.01f);

    std::vector<float> zeroColumn = line.J;
    for (int32_t i = 0; i < line.n; ++i) zeroColumn[2 * i] = 0.0f;
    float untouched[2] = {7.0f, 7.0f};
    // A singular system still returns 0; only status reports it, so a caller has to look at both.
    // x keeps its old values.
    ASSERT_EQ(solveLeastSquares(2, line.n, zeroColumn.data(), 8, line.r.data(), untouched, &status), 0);
    EXPECT_EQ(status, SPX_ERR_DIV_BY_ZERO);
    EXPECT_EQ(untouched[0], 7.0f);
    EXPECT_EQ(untouched[1], 7.0f);
}

TEST(SolveRobustLeastSquares, TukeyDropsOutliers) {
    // Unit noise, and outliers in neighbouring pairs of opposite sign so that
    // the unit-weight start stays close to the line.
    std::vector<float> J, r;
    const int32_t n = 60;
    for (int32_t t = 0; t < n; ++t) {
        J.push_back(1.0f);
        J.push_back(static_cast<float>(t));
        // 37 leaves remainder 2 modulo 7, so the noise runs through all seven values from -1 to 1
        // in thirds.
        r.push_back(2.0f + 0.5f * static_cast<float>(t) + static_cast<float>((t * 37) % 7 - 3) / 3.0f);
    }
    for (int32_t t : {15, 40}) {
        r[t] += 25.0f;
        r[t + 1] -= 25.0f;
    }
    // Every robust solve in these tests gets a weight buffer four floats longer than its row
    // count; keep that margin when changing n.
    std::vector<float> weights(n + 4);
    float x[2] = {0.0f, 0.0f};
    int32_t iterations = 0;
    ASSERT_EQ(
        solveRobustLeastSquares(2, n, J.data(), 8, r.data(), x, weights.data(), tukeyWeights, 0.0f, 5, &iterations), 0);
    // The first iteration uses unit weights, so the outliers can only lose their influence from
    // the second one on.
    EXPECT_GE(iterations, 2);
    EXPECT_NEAR(x[0], 2.0f, 0.5f);
    EXPECT_NEAR(x[1], 0.5f, 0.02f);
    // The buffer holds the square roots of the last weights: outliers at 0.
    for (int32_t t : {15, 16, 40, 41}) EXPECT_EQ(weights[t], 0.0f) << t;
    EXPECT_GT(weights[0], 0.0f);
}

TEST(SolveRobustLeastSquares, ExactFitStopsAfterOneIteration) {
    std::vector<float> J, r;
    for (int t = 0; t < 10; ++t) {
        J.push_back(1.0f);
        J.push_back(static_cast<float>(t));
        r.push_back(3.0f + 2.0f * static_cast<float>(t));
    }
    std::vector<float> weights(14);
    float x[2] = {0.0f, 0.0f};
    int32_t iterations = 0;
    ASSERT_EQ(
        solveRobustLeastSquares(2, 10, J.data(), 8, r.data(), x, weights.data(), tukeyWeights, 0.0f, 5, &iterations),
        0);
    // All residuals are practically zero after the unit-weight solve, so nothing remains to be
    // reweighted.
    EXPECT_EQ(iterations, 1);
    EXPECT_NEAR(x[0], 3.0f, 1e-4f);
    EXPECT_NEAR(x[1], 2.0f, 1e-5f);
}

TEST(SolveRobustLeastSquares, ZeroScaleInTheSecondIterationKeepsTheFirstSolution) {
    // Residuals of the first solution: more than half exactly equal (zero),
    // so the median absolute deviation is 0.
    std::vector<float> J = {1, 1, 1, 1, 1};
    std::vector<float> r = {5, 5, 5, 5, 30};
    std::vector<float> weights(9);
    float x = 0.0f;
    int32_t iterations = 0;
    // The mean is 50 / 5 = 10, so the residuals are four times -5 and once 20. Their median is -5
    // and the deviations are 0, 0, 0, 0 and 25, which makes the scale 0. No weights can be formed
    // from it, so the solve ends as a success with the outlier still in the mean.
    ASSERT_EQ(
        solveRobustLeastSquares(1, 5, J.data(), 4, r.data(), &x, weights.data(), tukeyWeights, 0.0f, 5, &iterations),
        0);
    EXPECT_EQ(iterations, 1);
    EXPECT_FLOAT_EQ(x, 10.0f);  // the unit-weight mean
}

TEST(SolveRobustLeastSquares, FailedFirstDecompositionIsAFailure) {
    std::vector<float> J = {0, 1, 0, 2, 0, 3, 0, 4};  // first column zero
    std::vector<float> r = {1, 2, 3, 4};
    std::vector<float> weights(8);
    float x[2] = {7.0f, 7.0f};
    // Starts at -1 so that the 0 expected below must have been written by the failing call.
    int32_t iterations = -1;
    EXPECT_EQ(
        solveRobustLeastSquares(2, 4, J.data(), 8, r.data(), x, weights.data(), tukeyWeights, 0.0f, 5, &iterations), 1);
    EXPECT_EQ(iterations, 0);
    EXPECT_EQ(x[0], 7.0f);
    EXPECT_EQ(x[1], 7.0f);
    // No iteration allowed at all: no solution either.
    LineSystem line(10, 1.0f, 1.0f);
    std::vector<float> w2(14);
    EXPECT_EQ(solveRobustLeastSquares(2, 10, line.J.data(), 8, line.r.data(), x, w2.data(), tukeyWeights, 0.0f, 0,
                                      &iterations),
              1);
}

// Has the signature of a weight function but always reports failure and leaves the buffer alone.
int32_t failingWeights(float*, int32_t, SpxSize, float, float) {
    return 1;
}

TEST(SolveRobustLeastSquares, WeightFunctionFailureLeavesXUntouched) {
    // The line has to be a noisy one: with an exact fit the solver would stop after its first
    // iteration and never need the weight function.
    LineSystem line(30, 2.0f, 0.5f);
    std::vector<float> weights(34);
    float x[2] = {7.0f, 7.0f};
    int32_t iterations = 0;
    EXPECT_EQ(solveRobustLeastSquares(2, line.n, line.J.data(), 8, line.r.data(), x, weights.data(), failingWeights,
                                      0.0f, 5, &iterations),
              1);
    // The unit-weight start needs no weight function, yet its solution must not reach x when a
    // later step fails. A zero scale is different: there the first solution is handed out.
    EXPECT_EQ(x[0], 7.0f);
}

}  // namespace
