// The host reference of the local Laplacian filter: worked values, the
// identity curve, the tone weight, saturation, and an independent
// brute-force filter in double precision on a small frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "llf_frames.h"
#include "stage_print_capture.h"

namespace {

using llftest::frame;
using llftest::params;

// Worked by the formula bruteForce writes out, code = trunc((ln(v) / 15.9424 + 1) * 32767) with v
// = luma / 32767. For 16384, ln(v) is -0.6931, so the code is trunc(0.95652 * 32767) = 31342. Zero
// and negative lumas have no logarithm; they are limited to the smallest v, about 1.19e-7, whose
// code is 0.
TEST(LocalLaplacianReference, LogCodesOfTheWorkedValues) {
    const struct {
        int luma, code;
    } cases[] = {{0, 0}, {-200, 0}, {-32768, 0}, {32767, 32767}, {16384, 31342}};
    for (const auto& c : cases) EXPECT_EQ(llfLogCode(int16_t(c.luma)), c.code) << c.luma;
}

// The identity curve: every layer equals the input level, so the collapse
// gives back the input codes up to truncation, and with full strength and the
// anchor at 0 the gain undoes the luminance: the output is the input.
TEST(LocalLaplacianReference, AlphaZeroBetaOneIsTheIdentity) {
    const int W = 48, H = 36;
    LocalLaplacianFilter llf;
    LlfParams p = params(W, H, 8);
    p.mGtmManualStr = 1.0f;
    llf.configure(p, true);
    // A tone scale of 1 makes the strength 1 whatever the tone weight is, and two averages of 0
    // put the anchor at 0. The gain is then exp(A) / Y, where A is the collapsed log luminance, so
    // a collapse that returns the input codes gives a gain near 1.
    llf.setToneStats(0.0f, 0.0f, 1.0f, 1.0f);
    const auto in = frame(W, H, [&](int x, int y) { return llftest::textured(x, y, W, H); });
    auto r = llftest::makeResult(W, H);
    printedWithLevel(0, [&] { llf.realizeCpu(in, r.output, r.gain); });
    int worstCode = 0;
    double worstOut = 0.0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // Level 0 starts at -30 in both directions, so image pixel (x, y) lies at (x + 30, y +
            // 30) in the luma buffer and in the pyramid level.
            const int expected = llfLogCode(llf.lumaBuffer.at(x + 30, y + 30));
            worstCode = std::max(worstCode, std::abs(llf.pyramidLevels[0].at(x + 30, y + 30) - expected));
            const double v = in.at(x, y);
            // One output code is forgiven before the relative error is taken, since the output is
            // itself cut to an integer; without it dark pixels would dominate the result.
            worstOut = std::max(worstOut, (std::fabs(r.output.at(x, y) - v) - 1.0) / v);
        }
    // One code of truncation per level of the collapse.
    EXPECT_LE(worstCode, 4);
    // One code is 15.94 / 32767 in log luminance: 0.05 % of the value.
    EXPECT_LT(worstOut, 4 * 0.0005 + 0.0005);
}

// The text is compared whole because these lines are what tells the host path from the device
// path: the LLF_CPP test looks for the same words at print level 0. The corners are inclusive: a
// width of 40 reduces to 21, 11 and 6 samples, so the last columns are 20, 10 and 5. Only levels 1
// to 3 appear, since level 0 and the coarsest level take no remapped detail.
TEST(LocalLaplacianReference, PerLevelLinesOnEveryRun) {
    const int W = 40, H = 28;
    LocalLaplacianFilter llf;
    llf.configure(params(W, H, 32), true);
    const auto in = frame(W, H, [](int, int) { return 32767; });
    auto r = llftest::makeResult(W, H);
    const std::string out = printedWithLevel(0, [&] { llf.realizeCpu(in, r.output, r.gain); });
    // A code of 32767 with 32 layers: t = 31, k limited to 30.
    EXPECT_EQ(out,
              "Remap Layer 0 refered level range 30..30, from inG layer 1, the range 32767..32767 within coord "
              "[0,0]-[20,14]\n      min coord [0, 0], max coord[0,0]\n"
              "Remap Layer 1 refered level range 30..30, from inG layer 2, the range 32767..32767 within coord "
              "[0,0]-[10,7]\n      min coord [0, 0], max coord[0,0]\n"
              "Remap Layer 2 refered level range 30..30, from inG layer 3, the range 32767..32767 within coord "
              "[0,0]-[5,4]\n      min coord [0, 0], max coord[0,0]\n");
}

TEST(LocalLaplacianReference, ToneWeight) {
    LlfParams p;
    p.mThresDark0 = 0.004f;
    p.mThresDark1 = 0.01f;
    p.mAveLogLAdjust = 1.0f;
    p.avgLogLum0 = -2.0f;
    p.avgLogLum1 = -1.0f;
    p.gtmSigma = 1.0f;
    // With these inputs c3 = ln(0.004) = -5.52, c6 = ln(0.01) = -4.61, c4 = max(-2, -1) = -1 and
    // c8 = max(-1 - 2, c6) = -3. The weight is 1 up to c3, falls to 0 at c6, stays 0 until c8,
    // climbs to 1 at c4 and falls again above it. The order asserted below is a precondition of
    // the probes: if c8 met c6, the flat stretch would vanish.
    LlfCoefficients k = llfCoefficientsOf(p);
    const float* c = k.c;
    ASSERT_LT(c[3], c[6]);
    ASSERT_LT(c[6], c[8]);
    ASSERT_LT(c[8], c[4]);
    EXPECT_EQ(llfToneWeight(c[3] - 1.0f, k), 1.0f);
    EXPECT_EQ(llfToneWeight(c[3], k), 1.0f);
    EXPECT_EQ(llfToneWeight(c[6], k), 0.0f);
    EXPECT_EQ(llfToneWeight((c[6] + c[8]) / 2, k), 0.0f);
    EXPECT_NEAR(llfToneWeight((c[8] + c[4]) / 2, k), 0.5f, 1e-5f);
    EXPECT_EQ(llfToneWeight(c[4], k), 1.0f);
    EXPECT_NEAR(llfToneWeight(c[4] + 1.0f, k), 0.5f, 1e-6f);  // falls over 2 sigma
    EXPECT_EQ(llfToneWeight(c[4] + 3.0f, k), 0.0f);

    // avgLogLum1 <= avgLogLum0: the weight stays 1 above the anchor.
    p.avgLogLum1 = -3.0f;
    // The anchor follows the larger average, so c4 moves from -1 to -2 here; the probe therefore
    // reads k.c[4] again instead of using the old number.
    k = llfCoefficientsOf(p);
    EXPECT_EQ(llfToneWeight(k.c[4] + 5.0f, k), 1.0f);

    // Zero-wide ramps are steps, never NaN: equal dark thresholds (c10
    // infinite), a sigma of 0 (c11 and c12 infinite).
    p.mThresDark0 = 0.0f;
    p.mThresDark1 = 0.0f;
    // The average has to rise above avgLogLum0 again, or the falling ramp stays switched off and
    // its reciprocal c12 is 0 instead of infinite.
    p.avgLogLum1 = -1.0f;
    p.gtmSigma = 0.0f;
    k = llfCoefficientsOf(p);
    ASSERT_TRUE(std::isinf(k.c[10]));
    ASSERT_TRUE(std::isinf(k.c[11]));
    ASSERT_TRUE(std::isinf(k.c[12]));
    // With sigma 0, c8 equals c4 = -1, so the weight jumps from 0 to 1 at c4 and back to 0 just
    // above it. The probe exactly at c4 is the delicate one: a distance of 0 times an infinite
    // reciprocal is NaN, which would spread into the gain.
    const struct {
        float a, w;
    } steps[] = {{k.c[3] - 1.0f, 1.0f}, {k.c[4] - 0.5f, 0.0f}, {k.c[4], 1.0f}, {k.c[4] + 1e-3f, 0.0f}};
    for (const auto& s : steps) EXPECT_EQ(llfToneWeight(s.a, k), s.w) << s.a;
}

// Products above the 16-bit range are limited, never wrapped; and a large
// beta, which drives remapped levels far outside the code range, leaves the
// highlights bright.
TEST(LocalLaplacianReference, LevelsAndOutputSaturate) {
    const int W = 40, H = 28;
    {
        LocalLaplacianFilter llf;
        LlfParams p = params(W, H, 8);
        // At strength 0 the exponent loses its dependence on the collapsed level, so this half
        // tests the output limit alone, without the pyramid's influence.
        p.mGtmManualStr = 0.0f;  // gain 1 / Y
        llf.configure(p, true);
        const auto in = frame(W, H, [](int, int) { return 32600; });
        auto r = llftest::makeResult(W, H);
        printedWithLevel(0, [&] { llf.realizeCpu(in, r.output, r.gain); });
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) ASSERT_EQ(r.output.at(x, y), 32767) << x << "," << y;
    }
    {
        LocalLaplacianFilter llf;
        LlfParams p = params(W, H, 8);
        // Taking sigma 0.1 as an example, a highlight near 0.994 of the code range seen by layer 0
        // is remapped to 0.1 + 0.894 * 4 = 3.68, a code of about 120000. Wrapped to 16 bits, such
        // a value would turn bright detail dark or negative.
        p.mBeta = 4.0f;
        p.mGtmManualStr = 1.0f;
        llf.configure(p, true);
        llf.setToneStats(0.0f, 0.0f, 1.0f, 1.0f);
        const auto in = frame(W, H, [](int x, int) { return x < 20 ? 300 : 30000; });
        auto r = llftest::makeResult(W, H);
        printedWithLevel(0, [&] { llf.realizeCpu(in, r.output, r.gain); });
        for (int y = 0; y < H; ++y)
            for (int x = 24; x < W; ++x) {
                // An input of 30000 has the log code 32585, so a bound of 30000 leaves room for
                // filtering but catches a wrapped value.
                ASSERT_GE(llf.pyramidLevels[0].at(x + 30, y + 30), 30000) << x << "," << y;
                ASSERT_GE(r.output.at(x, y), 15000) << x << "," << y;
            }
    }
}

// Two separate refusals: an input wider than the configured 40 columns, and an input that fits
// while the output has only 30 columns. The second filter call reuses the same object, so the
// first exception must leave it able to check its arguments again.
TEST(LocalLaplacianReference, FrameLargerThanTheConfigurationIsRefused) {
    LocalLaplacianFilter llf;
    llf.configure(llftest::params(40, 28, 4), true);
    const auto in = frame(48, 28, [](int, int) { return 1000; });
    auto r = llftest::makeResult(48, 28);
    EXPECT_THROW(llf.realizeCpu(in, r.output, r.gain), std::invalid_argument);
    auto small = llftest::makeResult(30, 28);
    const auto fits = frame(40, 28, [](int, int) { return 1000; });
    EXPECT_THROW(llf.realizeCpu(fits, small.output, small.gain), std::invalid_argument);
}

// ---- An independent brute-force filter, in double precision ----------------
//
// Plain full-domain grids with a generous margin (no layouts), every layer at
// every level, formulas written from the filter's definition.
struct Grid {
    int x0, y0, w, h;  // covers x0 .. x0 + w - 1
    std::vector<double> v;
    // Cells start at 0, and cells that no step fills keep that value, so a margin that is too
    // small shows up as wrong numbers near the border.
    Grid(int gx0, int gy0, int gw, int gh) : x0(gx0), y0(gy0), w(gw), h(gh), v(size_t(gw) * size_t(gh), 0.0) {}
    double& operator()(int x, int y) {
        // EXPECT records the failure and carries on, so the clamp below is still needed to keep
        // the access inside the vector. A stray coordinate thus fails the test with its position
        // instead of reading foreign memory.
        EXPECT_TRUE(x >= x0 && x < x0 + w && y >= y0 && y < y0 + h) << x << "," << y;
        x = std::clamp(x - x0, 0, w - 1);
        y = std::clamp(y - y0, 0, h - 1);
        return v[size_t(y) * size_t(w) + size_t(x)];
    }
};

struct BruteForce {
    std::vector<Grid> out;  // collapsed output levels
    // Row by row over the image alone, without margin: pixel (x, y) is element y * W + x. The
    // grids in out take image coordinates directly.
    std::vector<double> gain, output;
};

BruteForce bruteForce(const Halide::Buffer<short>& in, const LlfParams& p) {
    const int N = 5, K = p.mILevel, W = in.width, H = in.height;
    const double eps = double(std::bit_cast<float>(0x33FFFFD7u)), range = 15.9424;
    const double g[4] = {p.mWbGainGr, p.mWbGainR, p.mWbGainB, p.mWbGainGb};
    // The remainder of a negative odd number is -1 in C++, so 2 is added before the second
    // remainder: x = -1 gives phase 1, the same as x = 1. Margin positions depend on this.
    auto gainAt = [&](int x, int y) { return g[((x % 2 + 2) % 2) + 2 * ((y % 2 + 2) % 2)]; };
    // Levels are 16-bit: values saturate.
    auto limit16 = [](double v) { return std::clamp(v, -32768.0, 32767.0); };
    // Halves go away from zero on both sides: 2.5 becomes 3 and -2.5 becomes -3, where floor(v +
    // 0.5) alone would give -2.
    auto roundAway = [](double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); };
    // Each margin must be at least twice the next one plus 2, so that the three-tap footprint of
    // the outermost coarse sample stays inside the finer grid: 2 * 3 + 2 = 8, 2 * 8 + 2 = 18, 2 *
    // 18 + 2 = 38, and 80 covers the 78 that follow. Reducing one makes reduce skip border samples
    // and leave them 0.
    const int margin[N] = {80, 38, 18, 8, 3};
    std::vector<int> dw(N), dh(N);
    dw[0] = W;
    dh[0] = H;
    // The extra sample is what expand reads at the far edge: for a width of 40 the last column,
    // 39, needs coarse column (39 + 1) / 2 = 20, hence 21 columns.
    for (int l = 1; l < N; ++l) dw[size_t(l)] = dw[size_t(l - 1)] / 2 + 1, dh[size_t(l)] = dh[size_t(l - 1)] / 2 + 1;
    auto gridOf = [&](int l) {
        const int m = margin[l];
        return Grid(-m, -m, dw[size_t(l)] + 2 * m, dh[size_t(l)] + 2 * m);
    };
    const double w3[3] = {1, 2, 1};

    // Luminance of the white-balanced mosaic (edge-repeated samples, gains by
    // position) and its log code.
    Grid luma = gridOf(0);
    std::vector<Grid> G;
    G.push_back(gridOf(0));
    for (int y = luma.y0; y < luma.y0 + luma.h; ++y)
        for (int x = luma.x0; x < luma.x0 + luma.w; ++x) {
            // Half of the weight sum 16, so that the floor after the division rounds to nearest.
            double s = 8;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int sx = std::clamp(x + dx, 0, W - 1), sy = std::clamp(y + dy, 0, H - 1);
                    // The sample is repeated at the border but the gain follows the unclamped
                    // position. At x = -1 the value of column 0 is multiplied by the gain of an
                    // odd column, so the mosaic phase continues into the margin.
                    s += w3[dx + 1] * w3[dy + 1] * roundAway(in.at(sx, sy) * gainAt(x + dx, y + dy));
                }
            const double Y = std::clamp(std::floor(s / 16), -32768.0, 32767.0);
            luma(x, y) = Y;
            const double v = std::clamp(Y / 32767, eps, 1.0);
            G[0](x, y) = std::trunc((std::log(v) / range + 1) * 32767);
        }
    // Gaussian pyramid of codes and of every remapped layer.
    auto reduce = [&](Grid& fine, Grid& coarse, bool truncate) {
        for (int y = coarse.y0; y < coarse.y0 + coarse.h; ++y)
            for (int x = coarse.x0; x < coarse.x0 + coarse.w; ++x) {
                // Only positions whose footprint lies in the finer grid.
                if (2 * x - 1 < fine.x0 || 2 * x + 1 >= fine.x0 + fine.w || 2 * y - 1 < fine.y0 ||
                    2 * y + 1 >= fine.y0 + fine.h)
                    continue;
                double s = 0;
                for (int r = -1; r <= 1; ++r)
                    for (int q = -1; q <= 1; ++q) s += w3[r + 1] * w3[q + 1] * fine(2 * x + q, 2 * y + r);
                // Input codes are integers at every level and lose their fraction here, 100.75
                // becoming 100. The remapped layers keep theirs, so this filter adds no rounding
                // of its own to them.
                coarse(x, y) = truncate ? std::trunc(s / 16) : s / 16;
            }
    };
    for (int l = 1; l < N; ++l) {
        // The level is appended before references are taken for reduce, because push_back may move
        // the elements and leave earlier references dangling.
        G.push_back(gridOf(l));
        reduce(G[size_t(l - 1)], G[size_t(l)], true);
    }
    std::vector<std::vector<Grid>> R(static_cast<size_t>(N));  // R[l][k], l >= 1
    for (int k = 0; k < K; ++k) {
        const double gk = double(k) / (K - 1);
        Grid r1 = gridOf(1);
        for (int y = r1.y0; y < r1.y0 + r1.h; ++y)
            for (int x = r1.x0; x < r1.x0 + r1.w; ++x) {
                const double i = G[1](x, y) / 32767, d = i - gk, a = std::fabs(d);
                // Within sigma of the layer's centre gk the difference is treated as detail,
                // beyond it as an edge scaled by beta. With gk = 0.5, sigma = 0.1 and beta = 0.5,
                // an input of 0.8 gives 0.5 + 0.1 + 0.2 * 0.5 = 0.7. Alpha 0 and beta 1 give back
                // i in both branches, which is the identity curve.
                const double r = a < p.mSigma ? i + d * p.mAlpha * std::exp(-d * d / (double(p.mSigma) * p.mSigma))
                                               : gk + (d < 0 ? -1 : 1) * (p.mSigma + (a - p.mSigma) * p.mBeta);
                r1(x, y) = r * 32767;
            }
        R[1].push_back(r1);
        for (int l = 2; l < N; ++l) {
            R[size_t(l)].push_back(gridOf(l));
            reduce(R[size_t(l - 1)][size_t(k)], R[size_t(l)][size_t(k)], false);
        }
    }
    // Bilinear expansion of a coarser level at fine position (x, y).
    auto expand = [](Grid& c, int x, int y) {
        // For even x and y all four terms are the same sample; for x = 5, y = 6 the result is the
        // mean of columns 2 and 3 in row 3. Integer division rounds toward zero, so the formula
        // holds for coordinates from 0 up, which is all the callers pass.
        return (c(x / 2, y / 2) + c((x + 1) / 2, y / 2) + c(x / 2, (y + 1) / 2) + c((x + 1) / 2, (y + 1) / 2)) / 4;
    };
    // Output Laplacians, then the collapse.
    BruteForce bf;
    for (int l = 0; l < N; ++l) bf.out.push_back(gridOf(l));
    // The coarsest level has nothing below it to subtract, so its input codes are the starting
    // point of the collapse.
    for (int y = 0; y < dh[N - 1]; ++y)
        for (int x = 0; x < dw[N - 1]; ++x) bf.out[N - 1](x, y) = G[N - 1](x, y);
    // Coarse to fine, since each level adds its detail to the expansion of the level just
    // finished.
    for (int l = N - 2; l >= 0; --l)
        for (int y = 0; y < dh[size_t(l)]; ++y)
            for (int x = 0; x < dw[size_t(l)]; ++x) {
                double lap;
                if (l == 0) {
                    lap = G[0](x, y) - expand(G[1], x, y);
                } else {
                    // The code picks two neighbouring layers: with K = 8, a code of 20000 gives t
                    // = 4.27, so k = 4 and the result is 0.27 of layer 5 plus 0.73 of layer 4. At
                    // 32767, t is 7 and k is held at 6, which makes f = 1 and selects layer 7
                    // without reading past the last one.
                    const double t = G[size_t(l)](x, y) * (K - 1) / 32767;
                    const int k = std::clamp(int(std::floor(t)), 0, K - 2);
                    const double f = t - k;
                    auto L = [&](int kk) {
                        return R[size_t(l)][size_t(kk)](x, y) - expand(R[size_t(l + 1)][size_t(kk)], x, y);
                    };
                    lap = limit16(std::trunc(f * L(k + 1) + (1 - f) * L(k)));
                }
                bf.out[size_t(l)](x, y) = limit16(std::trunc(lap + expand(bf.out[size_t(l + 1)], x, y)));
            }
    // Global tone curve.
    const double c3 = std::log(p.mThresDark0 + eps), c6 = std::log(std::max(double(p.mThresDark1), eps));
    const double c4 = std::max(p.avgLogLum0, p.avgLogLum1) * double(p.mAveLogLAdjust);
    // The rising ramp may not begin before the dark ramp has ended, so its start is held at c6 or
    // above when sigma is large.
    const double gs = p.gtmSigma, c8 = std::max(c4 - 2 * gs, c6);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const double A = (bf.out[0](x, y) / 32767 - 1) * range;
            // The comparisons run from dark to bright and are strict, so a ramp between equal
            // edges is skipped: when c3 equals c6 no A reaches the division by their difference.
            double w;
            if (A < c3)
                w = 1;
            else if (A < c6)
                w = 1 - (A - c3) / (c6 - c3);
            else if (A < c8)
                w = 0;
            else if (A < c4)
                w = std::min(1.0, (A - c8) / (c4 - c8));
            else
                w = p.avgLogLum1 > p.avgLogLum0 ? std::max(0.0, 1 - (A - c4) / (2 * gs)) : 1;
            const double S = (1 - p.gtmScale) * w + p.gtmScale;
            const double Y = std::max(luma(x, y) / 32767, eps);
            const double gain = std::exp(S * p.mGtmManualStr * (A - c4) + c4) / Y;
            // White balance saturates before the tone gain is applied and is divided out
            // afterwards. A sample of 20000 with a gain of 2 is limited to 32767 and comes back as
            // 16383 at a tone gain of 1, so the order matters in highlights.
            const double wb = std::clamp(roundAway(in.at(x, y) * gainAt(x, y)), -32768.0, 32767.0);
            bf.gain.push_back(gain);
            bf.output.push_back(std::clamp(std::floor(wb * gain / gainAt(x, y)), -32768.0, 32767.0));
        }
    return bf;
}

TEST(LocalLaplacianReference, AgreesWithABruteForceFilter) {
    const struct {
        int W, H, layers;
    } cases[] = {{40, 28, 4}, {40, 28, 8}, {40, 28, 32}, {37, 23, 8}};
    for (const auto& c : cases) {
        const int W = c.W, H = c.H, layers = c.layers;  // named copies: lambdas below capture them
        LocalLaplacianFilter llf;
        llf.configure(llftest::tunedParams(W, H, layers), true);
        llftest::setTunedStats(llf);
        const auto in = frame(W, H, [&](int x, int y) { return llftest::textured(x, y, W, H); });
        auto r = llftest::makeResult(W, H);
        const std::string printed = printedWithLevel(0, [&] { llf.realizeCpu(in, r.output, r.gain); });
        EXPECT_EQ(printed.find("out of buffer"), std::string::npos) << printed;
        // The parameters come from the configured filter, because the tone statistics are stored
        // there after tunedParams has returned.
        BruteForce bf = bruteForce(in, llf.mParams);

        // Float against double: a code may land on the other side of a
        // truncation at each level.
        int dims[2] = {W, H};
        // Level 4 is left out, being a plain copy of the input codes. The levels hold collapsed
        // output by now: the filter reuses the buffers that held the input pyramid.
        for (int l = 0; l < 4; ++l) {
            const LevelLayout& e = llf.outLayout[size_t(l)];
            int worst = 0;
            for (int y = 0; y < dims[1]; ++y)
                for (int x = 0; x < dims[0]; ++x)
                    worst = std::max(worst, int(std::fabs(llf.pyramidLevels[size_t(l)].at(x - e.startX, y - e.startY) -
                                                          bf.out[size_t(l)](x, y))));
            EXPECT_LE(worst, 4 - l) << "level " << l << " layers " << layers;
            dims[0] = dims[0] / 2 + 1;
            dims[1] = dims[1] / 2 + 1;
        }
        double worstGain = 0, worstOut = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const size_t i = size_t(y) * W + size_t(x);
                worstGain = std::max(worstGain, std::fabs(r.gain.at(x, y) / bf.gain[i] - 1));
                // Outputs below 100 are measured against 100, which also avoids dividing by 0. A
                // difference of one code passes only from 334 up, where 1 / 334 is below 0.003;
                // smaller values must agree exactly.
                worstOut = std::max(worstOut, std::fabs(r.output.at(x, y) - bf.output[i]) /
                                                  std::max(std::fabs(bf.output[i]), 100.0));
            }
        // Four codes at level 0 are 4 * 15.94 / 32767 = 0.0019 in log luminance, so the bound
        // leaves some room above the error the levels are allowed.
        EXPECT_LT(worstGain, 0.003) << layers;
        EXPECT_LT(worstOut, 0.003) << layers;
    }
}

}  // namespace
