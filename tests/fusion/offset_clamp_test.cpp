// offset_clamp: the resampling of a frame by its motion vectors, against plain
// sample-by-sample forms of its contract (offset_clamp.c,
// same_phase_resampling.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "fusion/bayer_blending.h"
#include "fusion_fixture.h"

namespace {

using fixture::at;
using fixture::filled;
using stage::makeBuffer;

const int kCubic[8][4] = {{0, 1024, 0, 0},      {-49, 987, 93, -7},   {-72, 888, 232, -24}, {-75, 745, 399, -45},
                          {-64, 576, 576, -64}, {-45, 399, 745, -75}, {-24, 232, 888, -72}, {-7, 93, 987, -49}};

int samePhase(int v, int lo, int n) { return std::clamp(v, lo, n - 1 - ((n - 1 - lo) & 1)); }
int round1024(int v) { return (v + 512) >> 10; }
bool green(int x, int y) { return ((x ^ y) & 1) == 0; }

// The same-phase cubic at (x, y), sample by sample: 1/1024 weights, each pass
// rounded, sources clamped to the nearest sample of the same phase.
short samePhaseCubic(const Halide::Buffer<short>& f, int x, int y, int vx, int vy) {
    const int W = f.width, H = f.height;
    int sum = 0;
    for (int j = 0; j < 4; ++j) {
        const int sy = samePhase(y + 2 * (vy >> 3) + 2 * (j - 1), y & 1, H);
        int across = 0;
        for (int i = 0; i < 4; ++i)
            across += kCubic[vx & 7][i] * at(f, samePhase(x + 2 * (vx >> 3) + 2 * (i - 1), x & 1, W), sy);
        sum += kCubic[vy & 7][j] * round1024(across);
    }
    return short(std::clamp(round1024(sum), -32768, 32767));
}

// The detail transfer of a tile of samples sharing one fractional vector, in
// double, from the kernel's comment: L = 3/4 Y + 1/4 G, each phase's gain the
// smaller of its colour ratio and its slope against L over the tile's source
// (0 .. 1.5), out = SP(s) + g (FC(L) - SP(L)), with Y in place of L at red
// and blue where the tile's L is smooth at one sample's scale, or FC(s) where
// the phases are alike (each within its offset from L too). `close` tells a
// tile whose decision is within a hair of a threshold.
struct DetailTile {
    const Halide::Buffer<short>& f;
    int x0, y0, w, h, vx, vy;
    double gain[4] = {};
    bool alike = false, smooth = false, close = false;

    double s(int x, int y) const { return fixture::at(f, x, y); }
    double Y(int x, int y) const {
        double sum = 0.0;
        for (int v = -1; v <= 1; ++v)
            for (int u = -1; u <= 1; ++u) sum += (2 - std::abs(u)) * (2 - std::abs(v)) * s(x + u, y + v) / 16.0;
        return sum;
    }
    double L(int x, int y) const {
        const double near = s(x - 1, y) + s(x + 1, y) + s(x, y - 1) + s(x, y + 1);
        const double far = s(x - 2, y) + s(x + 2, y) + s(x, y - 2) + s(x, y + 2);
        const double G = green(x, y) ? s(x, y) : (4.0 * s(x, y) + 2.0 * near - far) / 8.0;
        return 0.75 * Y(x, y) + 0.25 * G;
    }
    int ox() const { return 2 * (vx >> 3); }
    int oy() const { return 2 * (vy >> 3); }

    DetailTile(const Halide::Buffer<short>& frame, int x, int y, int tw, int th, int vx_, int vy_)
        : f(frame), x0(x), y0(y), w(tw), h(th), vx(vx_), vy(vy_) {
        double n[4] = {}, ss[4] = {}, sl[4] = {}, sll[4] = {}, ssl[4] = {}, sss[4] = {}, sdd[4] = {};
        double fine = 0.0, coarse = 0.0;
        bool clipped = false;
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                const int sx = x0 + i + ox(), sy = y0 + j + oy(), p = (j & 1) * 2 + (i & 1);
                const double v = s(sx, sy), l = L(sx, sy);
                const double d1 = l - (L(sx - 1, sy) + L(sx + 1, sy) + L(sx, sy - 1) + L(sx, sy + 1)) / 4.0;
                const double d2 = l - (L(sx - 2, sy) + L(sx + 2, sy) + L(sx, sy - 2) + L(sx, sy + 2)) / 4.0;
                fine += d1 * d1, coarse += d2 * d2;
                clipped |= v >= 32767.0;
                n[p] += 1, ss[p] += v, sl[p] += l, sll[p] += l * l, ssl[p] += v * l, sss[p] += v * v;
                sdd[p] += (v - l) * (v - l);
            }
        auto near = [](double a, double b) { return std::abs(a - b) <= 1e-4 * (std::abs(a) + std::abs(b)); };
        smooth = fine < 0.2 * coarse;
        close = near(fine, 0.2 * coarse);
        alike = !clipped;
        double slopes[4];
        for (int p = 0; p < 4; ++p) {
            const double ms = ss[p] / n[p], ml = sl[p] / n[p];
            const double vll = sll[p] / n[p] - ml * ml, vsl = ssl[p] / n[p] - ms * ml, vss = sss[p] / n[p] - ms * ms;
            const double ratio = ml > 0.0 ? ms / ml : 0.0, slope = vll > 0.0 ? vsl / vll : 0.0;
            gain[p] = std::clamp(std::min(ratio, slope), 0.0, 1.5);
            slopes[p] = slope;
            close |= near(sdd[p] / n[p], 0.2 * vss) || near((ms - ml) * (ms - ml), 0.002 * vss);
            alike &= vll > 0.0 && vss > 0.0 && sdd[p] / n[p] <= 0.2 * vss && (ms - ml) * (ms - ml) <= 0.002 * vss;
        }
        const double lo = *std::min_element(slopes, slopes + 4), hi = *std::max_element(slopes, slopes + 4);
        close |= near(hi, 1.5 * lo);
        alike &= lo > 0.0 && hi <= 1.5 * lo;
    }

    // The output at (x, y) of the tile.
    double value(int x, int y) const {
        auto sp = [&](auto value) {
            double sum = 0.0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i)
                    sum += kCubic[vx & 7][i] * kCubic[vy & 7][j] / 1048576.0 *
                           value(x + ox() + 2 * (i - 1), y + oy() + 2 * (j - 1));
            return sum;
        };
        auto fc = [&](auto value) {
            double sum = 0.0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i)
                    sum += kCubic[2 * (vx & 3)][i] * kCubic[2 * (vy & 3)][j] / 1048576.0 *
                           value(x + (vx >> 2) + i - 1, y + (vy >> 2) + j - 1);
            return sum;
        };
        auto sample = [&](int u, int v) { return s(u, v); };
        auto lum = [&](int u, int v) { return L(u, v); };
        auto luma = [&](int u, int v) { return Y(u, v); };
        if (alike) return fc(sample);
        const int p = (y & 1) * 2 + (x & 1);
        if (smooth && (p == 1 || p == 2)) return sp(sample) + gain[p] * (fc(luma) - sp(luma));
        return sp(sample) + gain[p] * (fc(lum) - sp(lum));
    }
    short rounded(int x, int y) const { return short(std::clamp(std::floor(value(x, y) + 0.5), -32768.0, 32767.0)); }
};

Halide::Buffer<short> uniformVectors(int W, int H, int vx, int vy) {
    Halide::Buffer<short> mv = makeBuffer<short>("mv", W, H / 2, true);
    for (int qy = 0; qy < H / 2; ++qy)
        for (int qx = 0; qx < W / 2; ++qx) at(mv, 2 * qx, qy) = short(vx), at(mv, 2 * qx + 1, qy) = short(vy);
    return mv;
}

Halide::Buffer<short> resampled(const Halide::Buffer<short>& frame, const Halide::Buffer<short>& mv) {
    Halide::Buffer<short> out = filled<short>("out", frame.width, frame.height, short(0));
    BayerBlending blending;
    blending.allocate(frame.width, frame.height);
    blending.runOffsetClamp(frame, mv, out);
    return out;
}

// The vector shared by the w x h samples at (x, y), if they share one.
bool shared(const Halide::Buffer<short>& mv, int x, int y, int w, int h, int& vx, int& vy) {
    if ((x + w) / 2 > mv.width / 2 || (y + h) / 2 > mv.height) return false;
    vx = at(mv, x, y / 2), vy = at(mv, x + 1, y / 2);
    for (int qy = y / 2; qy < (y + h) / 2; ++qy)
        for (int qx = x / 2; qx < (x + w) / 2; ++qx)
            if (at(mv, 2 * qx, qy) != vx || at(mv, 2 * qx + 1, qy) != vy) return false;
    return true;
}

// Where the kernel's own reading of a sample comes from: per thread of 16 x 16
// samples the largest tile of one fractional vector whose window (4 samples
// before its source, 10 after in rows and 12 in columns) lies in the frame;
// else the same-phase cubic.
struct Reading {
    bool detail = false;
    int x0 = 0, y0 = 0, w = 0, h = 0, vx = 0, vy = 0;
};

Reading reading(const Halide::Buffer<short>& mv, int W, int H, int x, int y) {
    const int tx = x & ~15, ty = y & ~15;
    auto fits = [&](int bx, int by, int w, int h, int vx, int vy) {
        const int sx = bx + 2 * (vx >> 3), sy = by + 2 * (vy >> 3);
        return ((vx | vy) & 7) != 0 && sx >= 4 && sy >= 4 && sx - 4 + w + 16 <= W && sy - 4 + h + 10 <= H;
    };
    auto tile = [&](int bx, int by, int w, int h, Reading& r) {
        int vx, vy;
        if (!shared(mv, bx, by, w, h, vx, vy) || !fits(bx, by, w, h, vx, vy)) return false;
        r = Reading{true, bx, by, w, h, vx, vy};
        return true;
    };
    Reading r;
    const bool whole = tx + 16 <= W && ty + 16 <= H;
    if (whole && tile(tx, ty, 16, 16, r)) return r;
    if (whole && tile(tx, y & ~7, 16, 8, r)) return r;
    int vx, vy;
    if (whole && !(shared(mv, tx, ty, 16, 8, vx, vy) && fits(tx, ty, 16, 8, vx, vy)) &&
        !(shared(mv, tx, ty + 8, 16, 8, vx, vy) && fits(tx, ty + 8, 16, 8, vx, vy)) && tile(x & ~7, ty, 8, 16, r))
        return r;
    const int bx = x & ~7, by = y & ~7;
    if (bx + 8 <= W && by + 8 <= H && shared(mv, bx, by, 8, 8, vx, vy)) {
        const int sx = bx + 2 * (vx >> 3) - 2, sy = by + 2 * (vy >> 3) - 2;
        if (sx >= 0 && sx + 14 <= W && sy >= 0 && sy + 14 <= H && tile(bx, by, 8, 8, r)) return r;
    }
    return Reading{};
}

// Every sample against its plain form: the same-phase cubic bit for bit, the
// detail transfer within one code (double here, float in the kernel; tiles
// within a hair of a threshold are left out). Odd sizes, random
// samples at the ends of the 16-bit range, textured grey and colour mosaics
// (one of saturated red, whose gain is at its limit),
// blocks of one vector and blocks whose quads differ, so that every tile
// shape, the edges' clamped blocks and the sample-by-sample path are met.
TEST(OffsetClamp, MatchesItsSampleBySampleForms) {
    struct Case {
        int W, H;
        bool textured;  // smooth texture with a little noise; else random samples
        bool colour;    // each phase at a gain and offset of its own
        int reach;      // vectors within +-reach eighths of a quad
        int mixed;      // in 16: how often a block's quads differ
        int shared;     // in 16: how often a block takes its thread's first block's vector
        bool saturated = false;  // a colour mosaic of saturated red: R eight times G, B below G
    };
    for (const Case& c : {Case{75, 53, false, false, 48, 4, 8}, Case{64, 48, false, false, 48, 4, 8},
                          Case{41, 18, false, false, 48, 4, 8}, Case{77, 59, true, true, 20, 2, 10},
                          Case{131, 83, true, true, 12, 1, 12}, Case{83, 61, true, false, 12, 2, 10},
                          Case{96, 80, true, true, 9, 0, 16}, Case{88, 72, true, true, 10, 1, 14, true}}) {
        const int W = c.W, H = c.H;
        std::mt19937 rng(uint32_t(W * 131 + H));
        std::uniform_int_distribution<int> sample(0, 32767), vector(-c.reach, c.reach), pick(0, 15);
        std::normal_distribution<double> noise(0.0, 30.0);
        using Phases = std::array<std::array<double, 2>, 2>;
        const Phases gain = c.saturated ? Phases{{{0.2, 1.6}, {0.15, 0.2}}}
                                        : Phases{{{1.0, c.colour ? 0.55 : 1.0}, {c.colour ? 0.6 : 1.0, 1.0}}};
        const double offset[2][2] = {{1024.0, c.colour ? 900.0 : 1024.0}, {c.colour ? 1100.0 : 1024.0, 1024.0}};
        Halide::Buffer<short> frame = makeBuffer<short>("frame", W, H, true);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const int r = pick(rng);
                const double t = 9000.0 + 5000.0 * std::sin(x * 0.7 + y * 0.2) + 3000.0 * std::cos(y * 0.5 - x * 0.3);
                at(frame, x, y) = c.textured ? fixture::toSample(offset[y & 1][x & 1] + gain[y & 1][x & 1] * t + noise(rng))
                                             : short(r == 0 ? -32768 : r == 1 ? 32767 : sample(rng));
            }
        Halide::Buffer<short> mv = makeBuffer<short>("mv", W, H / 2, true);
        for (int by = 0; by < H / 2; by += 4)
            for (int bx = 0; bx < W / 2; bx += 4) {
                const bool mixed = pick(rng) < c.mixed, same = pick(rng) < c.shared && (bx % 8 || by % 8);
                short vx = short(vector(rng)), vy = short(vector(rng));
                if (same) vx = at(mv, 2 * (bx & ~7), by & ~7), vy = at(mv, 2 * (bx & ~7) + 1, by & ~7);
                for (int qy = by; qy < std::min(by + 4, H / 2); ++qy)
                    for (int qx = bx; qx < std::min(bx + 4, W / 2); ++qx) {
                        at(mv, 2 * qx, qy) = mixed ? short(vector(rng)) : vx;
                        at(mv, 2 * qx + 1, qy) = mixed ? short(vector(rng)) : vy;
                    }
            }
        const Halide::Buffer<short> out = resampled(frame, mv);
        int bad = 0, detail = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const Reading r = reading(mv, W, H, x, y);
                if (r.detail) {
                    const DetailTile t(frame, r.x0, r.y0, r.w, r.h, r.vx, r.vy);
                    if (t.close) continue;
                    ++detail;
                    if (std::abs(at(out, x, y) - t.rounded(x, y)) > 1 && bad++ < 5)
                        ADD_FAILURE() << W << "x" << H << " at " << x << "," << y << ": " << at(out, x, y) << " vs "
                                      << t.rounded(x, y) << " (tile " << r.w << "x" << r.h << " at " << r.x0 << ","
                                      << r.y0 << ", vector " << r.vx << "," << r.vy << ")";
                    continue;
                }
                const int q = std::min(x / 2, W / 2 - 1), row = std::min(y / 2, H / 2 - 1);
                const short expected = samePhaseCubic(frame, x, y, at(mv, 2 * q, row), at(mv, 2 * q + 1, row));
                if (at(out, x, y) != expected && bad++ < 5)
                    ADD_FAILURE() << W << "x" << H << " at " << x << "," << y << ": " << at(out, x, y) << " vs "
                                  << expected << " (same phase)";
            }
        if (c.textured) {
            EXPECT_GT(detail, W * H / 4) << W << "x" << H << ": the fixture reaches the detail transfer";
        }
    }
}

// The decision on small fixtures, each 48 x 48 samples resampled by one
// fractional vector, against the detail transfer's plain form (within one
// code) and the same-phase cubic (RMS over the interior, in codes): where the
// luminance is smooth the block is the same-phase cubic; where the texture is
// finer than samples two apart (aliased in each phase) the detail comes back
// and the result is much closer to the truth; on a noisy flat block little is
// added (0.3 sigma); grey texture (every phase the same signal) is every
// sample as it stands, so a shift of one whole sample copies it; but not
// where R and B sit a little above G (a shift of one sample would copy the
// other colours' samples and their offset).
TEST(OffsetClamp, TransfersDetailWhereTheSamePhaseGridMissesIt) {
    constexpr int N = 48;
    struct Case {
        const char* name;
        int vx, vy;               // eighths of a quad
        double (*scene)(double x, double y, int phase);  // clean value of a sample of a phase at a point
        double noise;             // sigma of the added noise
        bool alike;               // the phases are expected alike
        double maxFromSamePhase;  // RMS of out - same-phase at most (codes)
        double maxVsTruth;        // RMS of out - truth at most, as a share of the same-phase cubic's
    };
    static const double gains[4] = {1.0, 0.55, 0.6, 1.0};
    const Case cases[] = {
        {"smooth colour ramp", 3, -5,
         [](double x, double y, int p) { return 1024.0 + gains[p] * (5000.0 + 90.0 * x + 60.0 * y); }, 0.0, false,
         1.0, 1.0},
        {"aliased colour texture", 3, 6,
         [](double x, double y, int p) {
             return 1024.0 + gains[p] * (9000.0 + 5000.0 * std::sin(2.0 * 3.14159265358979323846 * (0.31 * x + 0.07 * y)));
         },
         0.0, false, 1e9, 0.65},
        {"noisy flat colour", 5, 2, [](double, double, int p) { return 1024.0 + gains[p] * 8000.0; }, 150.0, false,
         60.0, 1.1},
        {"grey texture", 4, 0,
         [](double x, double y, int) {
             return 9000.0 + 5000.0 * std::sin(2.0 * 3.14159265358979323846 * (0.18 * x + 0.05 * y));
         },
         0.0, true, 1e9, 0.01},
        {"grey texture, R and B a little brighter", 4, 0,
         [](double x, double y, int p) {
             return 9000.0 + 5000.0 * std::sin(2.0 * 3.14159265358979323846 * (0.18 * x + 0.05 * y)) +
                    (p == 1 || p == 2 ? 700.0 : 0.0);
         },
         0.0, false, 1e9, 0.3},
    };
    for (const Case& c : cases) {
        std::mt19937 rng(11);
        std::normal_distribution<double> noise(0.0, c.noise);
        // The frame sees the scene displaced by the vector: frame(x, y) = truth at
        // (x, y) - the vector's displacement, so that out(x, y) = truth(x, y).
        const double dx = c.vx / 4.0, dy = c.vy / 4.0;
        Halide::Buffer<short> frame = makeBuffer<short>("frame", N, N, true);
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x)
                at(frame, x, y) = fixture::toSample(c.scene(x - dx, y - dy, (y & 1) * 2 + (x & 1)) + noise(rng));
        const Halide::Buffer<short> mv = uniformVectors(N, N, c.vx, c.vy);
        const Halide::Buffer<short> out = resampled(frame, mv);
        double fromSamePhase = 0.0, vsTruth = 0.0, samePhaseVsTruth = 0.0;
        int n = 0, bad = 0;
        for (int y = 16; y < 32; ++y)
            for (int x = 16; x < 32; ++x) {
                const Reading r = reading(mv, N, N, x, y);
                ASSERT_TRUE(r.detail) << c.name;
                const DetailTile t(frame, r.x0, r.y0, r.w, r.h, r.vx, r.vy);
                EXPECT_EQ(t.alike, c.alike) << c.name;
                if (std::abs(at(out, x, y) - t.rounded(x, y)) > 1 && bad++ < 5)
                    ADD_FAILURE() << c.name << " at " << x << "," << y << ": " << at(out, x, y) << " vs "
                                  << t.rounded(x, y);
                const double sp = samePhaseCubic(frame, x, y, c.vx, c.vy), truth = c.scene(x, y, (y & 1) * 2 + (x & 1));
                fromSamePhase += (at(out, x, y) - sp) * (at(out, x, y) - sp);
                vsTruth += (at(out, x, y) - truth) * (at(out, x, y) - truth);
                samePhaseVsTruth += (sp - truth) * (sp - truth);
                ++n;
            }
        EXPECT_LE(std::sqrt(fromSamePhase / n), c.maxFromSamePhase) << c.name;
        EXPECT_LE(std::sqrt(vsTruth / n), c.maxVsTruth * std::sqrt(samePhaseVsTruth / n) + 1.0) << c.name;
        for (int y = 16; c.alike && y < 32; ++y)
            for (int x = 16; x < 32; ++x) EXPECT_EQ(at(out, x, y), at(frame, x + 1, y)) << c.name << " at " << x << "," << y;
    }
}

// Regression: a thread's samples do not depend on how the device's workers
// group a row of threads (two threads of one vector are done as one tile,
// each with its own gains). A field of one vector against the same field with
// two of every three thread columns given another vector, for each of the
// three: the columns that keep the vector are done alone there and must give
// the same bits as in the field of one vector, every column in turn. The
// runtime cuts a row of threads into runs whose length follows the thread
// space's height and the worker count; the heights give runs of odd and even
// lengths at any worker count, so that every thread is met first and second
// of a tile of two, and alone.
TEST(OffsetClamp, AThreadsSamplesDoNotDependOnItsNeighbours) {
    const int W = 2048;
    for (const int H : {48, 64, 80, 96, 112, 128, 160}) {
        std::mt19937 rng(uint32_t(5 + H));
        std::normal_distribution<double> noise(0.0, 40.0);
        Halide::Buffer<short> frame = makeBuffer<short>("frame", W, H, true);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                at(frame, x, y) = fixture::toSample((x & 1 ? 0.6 : 1.0) * (9000.0 + 4000.0 * std::sin(x * 0.9 + y * 0.4) +
                                                                           3000.0 * std::sin(x * 0.013)) +
                                                    1024.0 + noise(rng));
        const Halide::Buffer<short> together = resampled(frame, uniformVectors(W, H, 5, -3));
        for (int kept = 0; kept < 3; ++kept) {
            Halide::Buffer<short> mv = uniformVectors(W, H, 5, -3);
            for (int qy = 0; qy < H / 2; ++qy)
                for (int qx = 0; qx < W / 2; ++qx)
                    if ((qx / 8) % 3 != kept) at(mv, 2 * qx, qy) = 6;
            const Halide::Buffer<short> alone = resampled(frame, mv);
            int differ = 0;
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    if ((x / 16) % 3 == kept) differ += at(together, x, y) != at(alone, x, y);
            EXPECT_EQ(differ, 0) << "height " << H << ", thread columns " << kept << " + 3 k";
        }
    }
}

}  // namespace
