// Noise normalisation on the device: what the bilateral filter keeps and what
// it takes away.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "fusion_fixture.h"
#include "gk/gk_portable_math.h"
#include "kernels/texture_curve.h"
#include "tonemap/spatial_bilateral_filter.h"

namespace {

using fixture::at;
using fixture::filled;

// Runs the spatial bilateral filter on synthetic frames and judges its output by statistics, by
// exact values or against a reference computed in the test. A frame travels with four maps of its
// own size: merged fraction, inverse noise sigma, tone gain and texture content. Tests start from
// constant maps and overwrite single entries where they need variation, then hand frame, maps and
// output to realize. Parameters and gains are set on the filter before that call. Outputs start at
// zero, so a sample that was not written differs from the expected level.
struct Maps {
    Halide::Buffer<float> blend, inv, gain, content;
    // The noise map stores the inverse, so sigma must not be zero: a sigma of 80 is held as
    // 0.0125. Unit gain and zero content leave the expected noise unscaled and mark the frame as
    // free of texture.
    Maps(int w, int h, float b, float sigma)
        : blend(filled<float>("blend", w, h, b)),
          inv(filled<float>("inv", w, h, 1.0f / sigma)),
          gain(filled<float>("gain", w, h, 1.0f)),
          content(filled<float>("content", w, h, 0.0f)) {}
};

// Population deviation, from the mean of squares minus the square of the mean, over the samples at
// least margin away from the borders. Both dimensions must exceed twice the margin, or n stays
// zero and the division has no meaning.
double stddev(const Halide::Buffer<short>& b, int margin) {
    double s = 0.0, s2 = 0.0;
    int n = 0;
    for (int y = margin; y < b.height - margin; ++y)
        for (int x = margin; x < b.width - margin; ++x) {
            s += at(b, x, y);
            s2 += double(at(b, x, y)) * at(b, x, y);
            ++n;
        }
    const double mean = s / n;
    return std::sqrt(s2 / n - mean * mean);
}

TEST(BilateralFilter, TinyFramesAreFiltered) {
    // These sizes are at or below the 9 x 9 reach, so neighbours are mostly mirrored ones. A
    // weighted mean of equal samples is 700 whatever the weights, which makes any other value a
    // border or coverage error.
    for (auto [w, h] : {std::pair{1, 1}, {2, 3}, {5, 4}, {9, 7}}) {
        SpatialBilateralFilter filter;
        const Halide::Buffer<short> in = filled<short>("in", w, h, short(700));
        Halide::Buffer<short> out = filled<short>("out", w, h, short(0));
        Maps m(w, h, 0.125f, 30.0f);
        filter.realize(in, m.blend, m.inv, m.gain, m.content, out);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) EXPECT_EQ(at(out, x, y), 700) << w << "x" << h;
    }
}

TEST(BilateralFilter, FlatNoiseFreeFrameIsUnchanged) {
    const int W = 48, H = 40;
    SpatialBilateralFilter filter;
    filter.params.invSigmaS = 0.192f;
    filter.params.invSigmaR = 0.8f;
    for (float b : {1.0f / 8.0f, 0.5f, 1.0f}) {
        const Halide::Buffer<short> in = filled<short>("in", W, H, short(5000));
        Halide::Buffer<short> out = filled<short>("out", W, H, short(0));
        Maps m(W, H, b, 80.0f);
        EXPECT_EQ(filter.realize(in, m.blend, m.inv, m.gain, m.content, out), 0);
        int changed = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) changed += at(out, x, y) != 5000;
        EXPECT_EQ(changed, 0) << "blend " << b;
    }
}

// Flat noise of sigma s with blend map b (the fraction of the burst merged):
// the output keeps about sqrt(b) s, the noise of a fully merged sample; a
// fully merged sample (b = 1) is left alone, and texture keeps its noise.
TEST(BilateralFilter, FlatNoiseIsReducedToTheMergedLevel) {
    const int W = 128, H = 96;
    const float sigma = 100.0f;
    std::mt19937 rng(3);
    std::normal_distribution<double> normal(0.0, sigma);
    Halide::Buffer<short> in = filled<short>("in", W, H, short(0));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) at(in, x, y) = fixture::toSample(8000.0 + normal(rng));
    // A margin of 4 equals the filter's reach, two steps of two samples, so outputs that used
    // mirrored neighbours do not enter the figure.
    const double before = stddev(in, 4);
    SpatialBilateralFilter filter;
    filter.params.invSigmaS = 0.192f;
    filter.params.invSigmaR = 0.8f;
    const struct {
        float blend, content;
        double low, high;  // bounds of the kept noise, as a fraction of the input's
    } cases[] = {
        {1.0f / 8.0f, 0.0f, 0.36, 0.50},  // sqrt(1/8) = 0.354
        {0.25f, 0.0f, 0.50, 0.62},        // sqrt(1/4) = 0.5
        {1.0f, 0.0f, 1.0, 1.0},
        {1.0f / 8.0f, 100.0f, 0.60, 0.90},  // strong texture: half the share (weight 0.5 by default)
    };
    // The third case has equal bounds of 1, so the deviation must come out exactly as before: a
    // blend of 1 asks for no reduction and the share of the neighbourhood mean becomes zero. In
    // the last case a content of 100 lies far up the texture curve, which takes away half of the
    // share that a blend of 1/8 would get.
    for (const auto& c : cases) {
        Halide::Buffer<short> out = filled<short>("out", W, H, short(0));
        Maps m(W, H, c.blend, sigma);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) at(m.content, x, y) = c.content;
        filter.realize(in, m.blend, m.inv, m.gain, m.content, out);
        const double ratio = stddev(out, 4) / before;
        EXPECT_GE(ratio, c.low) << "blend " << c.blend << " content " << c.content;
        EXPECT_LE(ratio, c.high) << "blend " << c.blend << " content " << c.content;
    }
}

// The noise the filter expects grows with the tone-map gain: the same frame,
// tone-mapped twice as strongly, is smoothed as much. The white-balance gains
// do not enter (the tone-mapped frame is in the scale before white balance):
// the host's default gains and gains of 2 give the output of gains 1.
TEST(BilateralFilter, RangeFollowsToneGainNotWhiteBalance) {
    const int W = 64, H = 64;
    std::mt19937 rng(5);
    std::normal_distribution<double> normal(0.0, 200.0);
    Halide::Buffer<short> in = filled<short>("in", W, H, short(0));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) at(in, x, y) = fixture::toSample(9000.0 + normal(rng));
    SpatialBilateralFilter filter;
    filter.params.invSigmaS = 0.192f;
    filter.params.invSigmaR = 0.8f;
    // Map sigma 100 with tone gain 2: the frame's 200 is what is expected.
    Maps expected(W, H, 0.125f, 100.0f);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) at(expected.gain, x, y) = 2.0f;
    Halide::Buffer<short> a = filled<short>("a", W, H, short(0));
    filter.realize(in, expected.blend, expected.inv, expected.gain, expected.content, a);
    // A blend of 1/8 aims at about 0.354 of the input noise, so a bound of one half leaves room
    // but would catch a filter that expected only 100 and rejected many neighbours.
    EXPECT_LT(stddev(a, 4), 0.5 * stddev(in, 4));
    const float gainSets[][4] = {{1.0f, 1.9f, 1.6f, 1.0f}, {2.0f, 2.0f, 2.0f, 2.0f}};
    for (const auto& gains : gainSets) {
        for (int c = 0; c < 4; ++c) filter.channelGains[c] = gains[c];
        // The channel gains are written first and then passed on through setGains with the current
        // pattern, before the next run. Output a was made with the gains the filter was
        // constructed with.
        filter.setGains(filter.gainPattern);
        Halide::Buffer<short> b = filled<short>("b", W, H, short(0));
        filter.realize(in, expected.blend, expected.inv, expected.gain, expected.content, b);
        int differ = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) differ += at(a, x, y) != at(b, x, y);
        EXPECT_EQ(differ, 0) << "gains " << gains[0] << "," << gains[1] << "," << gains[2] << "," << gains[3];
    }
}

// The filter against its contract computed plainly in double (so within one
// code), on odd sizes where the 9 x 9 reach mirrors at every border: noisy
// samples with an edge, and uneven noise, tone-gain, blend and content maps.
TEST(BilateralFilter, MatchesAPlainComputationOnOddSizes) {
    // Odd sizes, one narrower than the filter, one across a row chunk of the kernel.
    for (const auto& size : {std::pair{37, 23}, {9, 7}, {3, 4}, {1043, 5}}) {
        const int W = size.first, H = size.second;
        // The seed depends on the size, so each size gets its own data and a failure repeats
        // exactly.
        std::mt19937 rng(uint32_t(W * 11 + H));
        std::normal_distribution<double> noise(0.0, 150.0);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        Halide::Buffer<short> in = filled<short>("in", W, H, short(0));
        Maps m(W, H, 1.0f, 1.0f);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // The step of 1500 at mid-width is ten times the noise of 150, so the range weight
                // has to reject samples from across the edge.
                at(in, x, y) = fixture::toSample((x < W / 2 ? 8000.0 : 9500.0) + noise(rng));
                at(m.inv, x, y) = 1.0f / (80.0f + 60.0f * unit(rng));
                at(m.gain, x, y) = 1.0f + unit(rng);
                at(m.blend, x, y) = 0.05f + 0.95f * unit(rng);
                at(m.content, x, y) = 2.0f * unit(rng);
            }
        SpatialBilateralFilter filter;
        filter.params.invSigmaS = 0.192f;
        filter.params.invSigmaR = 0.8f;
        Halide::Buffer<short> out = filled<short>("out", W, H, short(0));
        filter.realize(in, m.blend, m.inv, m.gain, m.content, out);

        const BilateralFilterParams& p = filter.params;
        // Reflects about the border sample without repeating it: with n = 5, -1 becomes 1 and 5
        // becomes 3. One reflection is not enough on very small frames; with n = 3, 6 becomes -2,
        // and the final clamp brings it to 0.
        auto mirror = [](int v, int n) {
            if (v < 0) v = -v;
            if (v >= n) v = 2 * (n - 1) - v;
            return std::clamp(v, 0, n - 1);
        };
        auto sample = [&](int x, int y) { return double(at(in, mirror(x, W), mirror(y, H))); };
        // The weight runs from textBlendWeight2 at zero content to textBlendWeight0 at the first
        // threshold, then to textBlendWeight1 at the second, and stays there. The result is the
        // part of the smoothing to withhold.
        auto share = [&](double c) {  // the texture curve, linear (selection transition 1)
            const double t0 = p.textureThreshold0, t1 = p.textureThreshold1;
            const double low = std::min(std::max(c, 0.0), t0) / t0, rise = std::clamp((c - t0) / (t1 - t0), 0.0, 1.0);
            return std::clamp(p.textBlendWeight2 + (p.textBlendWeight0 - p.textBlendWeight2) * low +
                                  (p.textBlendWeight1 - p.textBlendWeight0) * rise,
                              0.0, 1.0);
        };
        int bad = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const double sigma = double(p.rangeScale) * at(m.gain, x, y);
                // Converts a sample difference into units of the expected noise, which grows with
                // the tone gain. The upper limit keeps the factor finite as sigma nears zero.
                const double r = std::clamp(double(p.invSigmaR) * at(m.inv, x, y) / sigma, 0.0, 100000.0);
                double ref = 0.0;
                // Neighbours are compared with this 3 x 3 mean rather than with the centre sample,
                // so a single noisy centre does not decide which ones are accepted. Steps of two
                // stay on rows and columns of the same parity.
                for (int j = -1; j <= 1; ++j)
                    for (int i = -1; i <= 1; ++i) ref += sample(x + 2 * i, y + 2 * j);
                ref /= 9.0;
                double num = 0.0, den = 0.0, den2 = 0.0;
                for (int j = -2; j <= 2; ++j)
                    for (int i = -2; i <= 2; ++i) {
                        const double s = sample(x + 2 * i, y + 2 * j);
                        double w = 1.0;
                        if (i != 0 || j != 0) {
                            // The range weight (1 - t/4)^4 approximates exp(-t) but reaches
                            // exactly zero at t = 4, where |d| is about 2.83. For d = 2, t is 2
                            // and the weight is 0.5^4 = 0.0625. The centre skips this and keeps
                            // weight 1, so den is at least 1.
                            const double d = (s - ref) * r, t = d * d / 2.0;
                            w = std::exp(-0.5 * (4.0 * (i * i + j * j)) * p.invSigmaS * p.invSigmaS) *
                                (t < 4.0 ? std::pow(1.0 - t / 4.0, 4) : 0.0);
                        }
                        num += w * s;
                        den += w;
                        den2 += w * w;
                    }
                const double b = std::clamp(double(at(m.blend, x, y)), 0.01, 1.0);
                // For independent noise, mixing in a share s of the weighted mean leaves the
                // variance 1 - 2Bs + As^2 relative to the input; kappa is the centre's normalised
                // weight and rho the sum of squared normalised weights. Setting this equal to b
                // and taking the smaller root gives s. With 25 equal weights, kappa = rho = 0.04
                // and A = B = 0.96, so b = 0.25 gives s of about 0.53.
                const double kappa = 1.0 / den, rho = den2 * kappa * kappa;
                const double A = 1.0 - 2.0 * kappa + rho, B = 1.0 - kappa, disc = B * B - A * (1.0 - b);
                // A negative discriminant means that b is out of reach, and B / A then gives the
                // lowest variance possible. If no neighbour has weight, A is zero and the sample
                // stays as it is.
                double share0 = A > 1e-6 ? (disc > 0.0 ? (B - std::sqrt(disc)) / A : B / A) : 0.0;
                share0 = std::clamp(share0, 0.0, double(p.strengthLimit)) * (1.0 - share(at(m.content, x, y)));
                const double v = at(in, x, y), expected = std::floor(v + share0 * (num / den - v) + 0.5);
                // One step of tolerance absorbs the difference between float and double rounding.
                // The counter rises only on a mismatch and caps the messages at five per size.
                if (std::abs(at(out, x, y) - expected) > 1.0 && bad++ < 5)
                    ADD_FAILURE() << W << "x" << H << " at " << x << "," << y << ": " << at(out, x, y) << " vs "
                                  << expected;
            }
    }
}

// The kernel against the same float arithmetic done plainly, one sample at a
// time in the kernel's order of operations: every output bit equal. Odd sizes
// (a row across the kernel's column chunk, frames narrower than the reach),
// samples at the 16-bit extremes, and maps with NaN, zero and negative
// entries; both forms of the texture curve.
TEST(BilateralFilter, MatchesItsArithmeticBitForBit) {
    // A selTrans of 1 selects the linear form of the texture curve and other values select the
    // second form, so the list has to contain both.
    struct Case {
        int W, H;
        float selTrans;
    };
    for (const Case& c : {Case{1043, 9, 1.0f}, Case{37, 23, 0.7f}, Case{3, 5, 1.0f}, Case{1, 1, 2.0f}}) {
        const int W = c.W, H = c.H;
        std::mt19937 rng(uint32_t(W * 7 + H));
        std::uniform_int_distribution<int> pick(0, 15);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        std::normal_distribution<double> noise(0.0, 200.0);
        Halide::Buffer<short> in = filled<short>("in", W, H, short(0));
        Maps m(W, H, 1.0f, 1.0f);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // One draw from 0 to 15 places at most one special value at a position: 0 and 1
                // affect the sample, 2 the inverse noise, 3 and 4 the gain, 5 and 6 the blend, 7
                // the content. From 8 up everything is ordinary, so each special case meets normal
                // data around it.
                const int r = pick(rng);
                at(in, x, y) = r == 0 ? short(-32768) : r == 1 ? short(32767) : fixture::toSample(9000.0 + noise(rng));
                at(m.inv, x, y) = r == 2 ? 0.0f : 1.0f / (50.0f + 150.0f * unit(rng));
                at(m.gain, x, y) = r == 3 ? 0.0f : r == 4 ? -1.0f : 0.5f + 2.0f * unit(rng);
                at(m.blend, x, y) = r == 5 ? std::nanf("") : r == 6 ? -0.5f : 1.2f * unit(rng);
                at(m.content, x, y) = r == 7 ? -1.0f : 2.5f * unit(rng);
            }
        SpatialBilateralFilter filter;
        filter.params.invSigmaS = 0.192f;
        filter.params.invSigmaR = 0.8f;
        filter.params.textureSelTrans = c.selTrans;
        Halide::Buffer<short> out = filled<short>("out", W, H, short(0));
        filter.realize(in, m.blend, m.inv, m.gain, m.content, out);

        const BilateralFilterParams& p = filter.params;
        const float ceiling = 100000.0f;
        auto mirror = [](int v, int n) {
            if (v < 0) v = -v;
            if (v >= n) v = 2 * (n - 1) - v;
            return std::clamp(v, 0, n - 1);
        };
        auto sample = [&](int x, int y) { return float(at(in, mirror(x, W), mirror(y, H))); };
        // The comparison is false for NaN, so NaN becomes zero here as well as negative values.
        auto max0 = [](float v) { return v > 0.0f ? v : 0.0f; };
        const TextureCurve curve = texture_curve(p.textureThreshold0, p.textureThreshold1, p.textBlendWeight0,
                                                 p.textBlendWeight1, p.textBlendWeight2, p.textureSelTrans);
        int bad = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const float sigma = p.rangeScale * at(m.gain, x, y);
                // A gain of 0 or -1 leaves no positive sigma to divide by and selects the ceiling,
                // the strictest range test. The next two comparisons bound the result, and their
                // order sends NaN to the ceiling.
                float r = sigma > 0.0f ? p.invSigmaR * at(m.inv, x, y) / sigma : ceiling;
                r = r < ceiling ? r : ceiling;
                r = r > 0.0f ? r : 0.0f;
                float ref = 0.0f;
                for (int j = -1; j <= 1; ++j)
                    for (int i = -1; i <= 1; ++i) ref += sample(x + 2 * i, y + 2 * j);
                // Multiplying by the rounded ninth can differ in the last bit from dividing by 9,
                // so the form matters here.
                ref *= 1.0f / 9.0f;
                // The centre enters first with weight 1 and the loop skips it. Float addition
                // depends on order, so moving it to its place in the scan could change the result.
                float num = sample(x, y), den = 1.0f, den2 = 1.0f;
                for (int j = -2; j <= 2; ++j)
                    for (int i = -2; i <= 2; ++i) {
                        if (i == 0 && j == 0) continue;
                        const float s = sample(x + 2 * i, y + 2 * j);
                        const float d = (s - ref) * r;
                        // This is 1 - t/4 with t = d * d / 2, cut at zero before squaring; without
                        // the cut, a distant sample would regain weight because an even power
                        // loses the sign. Two squarings give the fourth power.
                        float q = max0(1.0f - 0.125f * (d * d));
                        q = q * q;
                        const float spatial =
                            gk_expf(-0.5f * float(4 * (i * i + j * j)) * (p.invSigmaS * p.invSigmaS));
                        const float w = spatial * (q * q);
                        num += w * s;
                        den += w;
                        den2 += w * w;
                    }
                float b = at(m.blend, x, y);
                // NaN fails the first comparison and becomes 0.01, as does -0.5, while 1.2 is
                // brought down to 1.
                b = b > 0.01f ? (b < 1.0f ? b : 1.0f) : 0.01f;
                const float kappa = 1.0f / den, rho = den2 * (kappa * kappa);
                const float A = 1.0f - 2.0f * kappa + rho, B = 1.0f - kappa;
                // Cutting the discriminant at zero makes the root vanish when b is out of reach,
                // so the next line yields B / A without a separate branch.
                const float root = std::sqrt(max0(B * B - A * (1.0f - b)));
                float share = A > 1.0e-6f ? (B - root) / A : 0.0f;
                share = share < p.strengthLimit ? share : p.strengthLimit;
                share = share > 0.0f ? share : 0.0f;
                share *= 1.0f - key_share_p(&curve, at(m.content, x, y), p.textureSelTrans == 1.0f);
                const float v = float(at(in, x, y));
                // The offset makes the value non-negative before the cast, so truncation acts as
                // floor and halves round upwards. For -3.7 the sum is 32764.8, which is cut to
                // 32764 and gives -4.
                const short expected = short(int32_t(v + share * (num / den - v) + 32768.5f) - 32768);
                if (at(out, x, y) != expected && bad++ < 5)
                    ADD_FAILURE() << W << "x" << H << " at " << x << "," << y << ": " << at(out, x, y) << " vs "
                                  << expected;
            }
    }
}

}  // namespace

namespace {

// The thread space is made on the first run, kept while the size stays, and
// made again for another size.
TEST(BilateralFilter, ThreadSpaceFollowsTheFrameSize) {
    // One filter serves the three passes, since the thread space under test is state kept between
    // runs.
    SpatialBilateralFilter filter;
    GkThreadSpace* first = nullptr;
    for (int pass = 0; pass < 3; ++pass) {
        const int W = pass < 2 ? 48 : 64, H = pass < 2 ? 40 : 48;
        const Halide::Buffer<short> in = filled<short>("in", W, H, short(100));
        Halide::Buffer<short> out = filled<short>("out", W, H, short(0));
        Maps m(W, H, 1.0f, 10.0f);
        filter.realize(in, m.blend, m.inv, m.gain, m.content, out);
        EXPECT_EQ(filter.spaceWidth, W);
        EXPECT_EQ(filter.spaceHeight, H);
        if (pass == 0) first = filter.threadSpace;
        // Only the second pass compares pointers. After the change of size a new object might get
        // the old address, so there the recorded width and height are the evidence.
        if (pass == 1) {
            EXPECT_EQ(filter.threadSpace, first);
        }
        // The far corner starts at zero and would stay so if the third run still used the smaller
        // 48 x 40 space.
        EXPECT_EQ(at(out, W - 1, H - 1), 100) << "the whole frame is written";
    }
}

}  // namespace
