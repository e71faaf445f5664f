// Bayer blending on the device: the kernels' documented behaviour on small
// fixtures, the launch sequence of a run, and the bypass maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fusion/bayer_blending.h"
#include "fusion_fixture.h"
#include "stage_print_capture.h"
#include "texture_curve.h"

namespace {

using fixture::at;
using fixture::filled;
using stage::makeBuffer;

// Gives noiseless scene values in row-major order. The shifts count samples, not quads, and
// positive ones move the content right and down: with shiftX = 4, the value at x = 10 is the one
// an unshifted scene has at x = 6. The scene is a function of position, so a shift brings in new
// content at the border instead of repeated samples.
std::vector<double> cleanScene(int w, int h, int shiftX = 0, int shiftY = 0) {
    std::vector<double> clean(size_t(w * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) clean[size_t(y * w + x)] = fixture::scene(x - shiftX, y - shiftY);
    return clean;
}

// Turns clean values into a frame without adding noise, so two frames made from the same values
// are identical and a correct match between shifted ones can cost nothing. Tests that need sensor
// noise use fixture::noisy instead.
Halide::Buffer<short> exact(const std::vector<double>& clean, int w, int h) {
    Halide::Buffer<short> b = makeBuffer<short>("frame", w, h, true);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) at(b, x, y) = fixture::toSample(clean[size_t(y * w + x)]);
    return b;
}

// The three results of one run, all of the frame's own size in samples. They are created with the
// host-visible flag set, since the tests read them sample by sample afterwards.
struct Outputs {
    Halide::Buffer<short> fused;
    Halide::Buffer<float> blend, content;
    Outputs(int w, int h)
        : fused(makeBuffer<short>("out", w, h, true)),
          blend(makeBuffer<float>("blend", w, h, true)),
          content(makeBuffer<float>("content", w, h, true)) {}
};

// Calls realize with the outputs unpacked in its argument order: fused frame, blend map, content
// map. The callers pass one matrix per frame, in the same order as the frames, and the noise map
// holds inverse sigmas, not sigmas.
void run(BayerBlending& b, const Halide::Buffer<short>& key, const std::vector<Halide::Buffer<short>>& frames,
         const std::vector<Halide::Buffer<float>>& matrices, const Halide::Buffer<float>& noise, Outputs& o,
         int32_t mode = MV_MODE_PROJECTION) {
    b.realize(key, frames, matrices, noise, o.fused, o.blend, o.content, mode);
}

// Identical frames merge into exactly the key frame, whatever the mode and N.
TEST(BayerBlendingKernels, IdenticalFramesGiveTheKeyBack) {
    const int W = 64, H = 48;
    // A fixed seed makes the noise the same on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    const std::vector<double> clean = cleanScene(W, H);
    const Halide::Buffer<short> key = fixture::noisy(clean, W, H, rng);
    const Halide::Buffer<float> noise = fixture::inverseSigma(clean, W, H);
    // Both counts make 1 + N a power of two (2 and 8), so a fully merged sample's blend value, (1
    // + N) * (1 / (1 + N)), is exactly 1 in float and can be compared without a tolerance.
    for (int n : {1, 7})
        for (int32_t mode : {MV_MODE_PROJECTION, MV_MODE_ZERO, MV_MODE_PROJECTION_BRUTE_FORCE}) {
            BayerBlending blending;
            blending.allocate(W, H);
            std::vector<Halide::Buffer<short>> frames;
            std::vector<Halide::Buffer<float>> matrices;
            for (int i = 0; i < n; ++i) {
                // Each frame gets a buffer of its own holding the key's samples, so the result
                // cannot come from the stage seeing the same buffer twice.
                Halide::Buffer<short> copy = makeBuffer<short>("frame", W, H, true);
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x) at(copy, x, y) = at(key, x, y);
                frames.push_back(copy);
                matrices.push_back(fixture::transform());
            }
            Outputs o(W, H);
            run(blending, key, frames, matrices, noise, o, mode);
            int wrong = 0, blendOff = 0;
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    wrong += at(o.fused, x, y) != at(key, x, y);
                    // The blend map is the total weight over 1 + N, the key counting 1. Anything
                    // below 1 means that some frame was partly rejected although it equals the
                    // key.
                    blendOff += at(o.blend, x, y) != 1.0f;
                }
            EXPECT_EQ(wrong, 0) << "N " << n << " mode " << mode;
            EXPECT_EQ(blendOff, 0) << "N " << n << " mode " << mode;
        }
}

// A frame displaced by whole quads is found: by the local search within the
// radius, by the global transform beyond it, and by both together.
TEST(BayerBlendingKernels, WholeQuadShiftIsFound) {
    const int W = 128, H = 96;
    // With a radius of 2 quads, the first two shifts lie within the local search, and the third is
    // given whole by the transform. The last needs both: the transform supplies (5, -3) and the
    // search must add the remaining (1, 1).
    const struct {
        int shiftX, shiftY;      // the frame's content displacement, quads
        float globalX, globalY;  // the transform's translation, quads
    } cases[] = {{2, -1, 0, 0}, {-1, 2, 0, 0}, {5, -3, 5, -3}, {6, -2, 5, -3}};
    for (const auto& c : cases) {
        const std::vector<double> clean = cleanScene(W, H);
        const Halide::Buffer<short> key = exact(clean, W, H);
        // The shifts are in quads and cleanScene takes samples, hence the factor 2. Even sample
        // shifts also keep each Bayer phase on itself.
        const Halide::Buffer<short> frame = exact(cleanScene(W, H, 2 * c.shiftX, 2 * c.shiftY), W, H);
        BayerBlending blending;
        blending.mSearchRadius = 2;
        blending.mMvSensitivity = 0.95f;
        blending.allocate(W, H);
        // The test supplies the vector map itself so that it can read it after the run. It is W
        // wide because each of the W / 2 quads in a row stores two shorts, x then y, and it has
        // one row per quad row.
        blending.mv = makeBuffer<short>("mv", W, H / 2, true);
        Outputs o(W, H);
        run(blending, key, {frame}, {fixture::transform(c.globalX, c.globalY)}, fixture::inverseSigma(clean, W, H),
            o);
        int found = 0, total = 0, mismatched = 0;
        // Near the border the matching content may lie outside the frame. With 8 quads left out,
        // the largest shift still stays inside: quad 55 plus 6 is 61, and the last quad is 63.
        for (int qy = 8; qy < H / 2 - 8; ++qy)
            for (int qx = 8; qx < W / 2 - 8; ++qx) {
                ++total;
                // Eighths of a quad.
                found += at(blending.mv, 2 * qx, qy) == 8 * c.shiftX && at(blending.mv, 2 * qx + 1, qy) == 8 * c.shiftY;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx)
                        mismatched += at(o.fused, 2 * qx + dx, 2 * qy + dy) != at(key, 2 * qx + dx, 2 * qy + dy);
            }
        // total counts quads while mismatched counts samples, four to a quad. Here total is 48 *
        // 32 = 1536, so at least 1459 vectors must be right and at most 61 of 6144 samples, about
        // 1 %, may differ from the key.
        EXPECT_GE(found, total * 95 / 100) << "shift " << c.shiftX << "," << c.shiftY;
        EXPECT_LE(mismatched, total * 4 / 100) << "shift " << c.shiftX << "," << c.shiftY;
    }
}

// A shift that is no whole number of quads comes from the transform and is
// interpolated from the samples of the same phase: a smooth surface shifted by
// a quarter, a half or three quarters of a quad merges back to the key frame.
TEST(BayerBlendingKernels, SubQuadGlobalShiftIsInterpolated) {
    const int W = 96, H = 64;
    // A plane is reproduced exactly by linear interpolation, so what is left after a correct merge
    // is rounding alone. A missed shift would show: half a sample in x and y changes the value by
    // 20 + 12.5 = 32.5 codes, and about 16 would remain after averaging with the key.
    auto surface = [](double x, double y) { return 6000.0 + 40.0 * x + 25.0 * y; };
    // In quads these are 0.25, 0.5 and 0.75, which are 2, 4 and 6 eighths, so the vector's unit of
    // an eighth of a quad holds them without error. The shift of one whole sample matters because
    // plain copying would mix Bayer phases.
    for (double shift : {0.5, 1.0, 1.5}) {  // samples
        Halide::Buffer<short> key = makeBuffer<short>("key", W, H, true), frame = makeBuffer<short>("frame", W, H, true);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                at(key, x, y) = fixture::toSample(surface(x, y));
                at(frame, x, y) = fixture::toSample(surface(x - shift, y - shift));
            }
        BayerBlending blending;
        blending.allocate(W, H);
        Outputs o(W, H);
        run(blending, key, {frame}, {fixture::transform(float(shift / 2), float(shift / 2))},
            filled<float>("noise", W, H, 0.05f), o);
        int off = 0, merged = 0;
        for (int y = 8; y < H - 8; ++y)
            for (int x = 8; x < W - 8; ++x) {
                // One code of slack covers the rounding of the two input frames and of the merged
                // result. The merged count beside it makes sure that the frame really took part,
                // since a stage that rejected it and returned the key would also pass this check.
                off += std::abs(at(o.fused, x, y) - at(key, x, y)) > 1;
                merged += at(o.blend, x, y) == 1.0f;
            }
        const int total = (W - 16) * (H - 16);
        EXPECT_EQ(off, 0) << "shift " << shift;
        EXPECT_EQ(merged, total) << "shift " << shift;
    }
}

// Projection matching against a plain search that reads every candidate's
// profiles bilinearly, position by position, from the projection sums the
// kernel was given: odd sizes (partial blocks, clamped borders), radii with
// and without a whole number of vectors of candidates (the default radius 2
// has a path of its own), fractional predictions that vary from block to
// block (a rotation and a perspective term), a transform that sends the
// centre to infinity, and scenes whose costs tie (flat steps) or whose
// samples sit at the ends of the 16-bit range.
TEST(BayerBlendingKernels, ProjectionMatchingMatchesAPlainSearch) {
    // kSteps and kExtremes are there for the cost comparison: flat steps give many candidates the
    // same cost, which tests the order in which ties are settled, and the large jumps of kExtremes
    // give large sums.
    enum Scene { kTextured, kSteps, kExtremes };
    struct Case {
        int W, H;
        int radius;
        float tx, ty;  // the transform's translation, quads
        bool bruteForce;
        Scene scene = kTextured;
        float turn = 0.0f, persp = 0.0f;  // rotation (small angle) and perspective terms
    };
    for (const Case& c :
         {Case{75, 53, 2, 0.0f, 0.0f, false}, Case{75, 53, 2, 1.375f, -0.625f, false},
          Case{90, 62, 1, -2.25f, 3.5f, false}, Case{90, 62, 3, 0.875f, 0.125f, false},
          Case{58, 42, 5, -0.5f, 1.25f, true}, Case{75, 53, 2, 3.625f, -2.875f, true},
          Case{150, 106, 2, 0.3f, -0.7f, false, kTextured, 0.012f, 2e-4f},
          Case{150, 106, 2, -1.1f, 0.4f, true, kTextured, -0.02f, -3e-4f},
          Case{118, 90, 4, 0.6f, 0.2f, false, kTextured, 0.01f, 1e-4f},
          Case{118, 90, 8, -0.2f, 0.9f, false, kTextured, 0.0f, 0.0f},
          Case{134, 98, 16, 1.5f, -0.25f, true, kTextured, 0.005f, 0.0f},
          Case{75, 53, 2, 0.5f, 0.0f, false, kTextured, 0.0f, 0.25f},
          Case{75, 53, 2, 0.25f, 0.75f, false, kSteps}, Case{75, 53, 2, 0.0f, 0.0f, true, kSteps},
          Case{90, 62, 3, 0.125f, -0.5f, true, kSteps},
          Case{75, 53, 2, 0.375f, 0.625f, false, kExtremes}, Case{75, 53, 2, -0.75f, 1.0f, true, kExtremes}}) {
        // An odd last column or row belongs to no quad: 75 x 53 samples give 37 x 26 quads. In
        // blocks of 4 quads that is 10 blocks across, the last one a single quad wide.
        const int W = c.W, H = c.H, hw = W / 2, hh = H / 2;
        std::mt19937 rng(uint32_t(W * 7 + c.radius));
        std::normal_distribution<double> noise(0.0, 200.0);
        auto sample = [&](int x, int y) {
            switch (c.scene) {
                case kSteps: return fixture::toSample(4096.0 * std::floor(fixture::scene(x, y) / 4096.0));
                case kExtremes: return fixture::toSample(((x / 3 + y / 2) % 3 == 0) ? 0.0 : 40000.0 + noise(rng));
                default: return fixture::toSample(fixture::scene(x, y) + noise(rng));
            }
        };
        Halide::Buffer<short> key = makeBuffer<short>("key", W, H, true), frame = makeBuffer<short>("frame", W, H, true);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // The noise is drawn on each call, so key and frame get independent noise. The
                // frame's content is moved by (3, -2) samples, or (1.5, -1) quads, so in x no
                // whole-quad vector fits exactly and the costs of neighbouring candidates stay
                // close.
                at(key, x, y) = sample(x, y);
                at(frame, x, y) = sample(x - 3, y + 2);
            }
        Halide::Buffer<float> matrix = fixture::transform(c.tx, c.ty);
        // at takes the column first and then the row, the reverse of the usual matrix notation.
        // The lambda m further down swaps the two back, so the formulas there read m(row, column).
        at(matrix, 1, 0) = c.turn;   // row 0, column 1
        at(matrix, 0, 1) = -c.turn;  // row 1, column 0
        at(matrix, 0, 2) = c.persp;
        at(matrix, 1, 2) = -c.persp;
        BayerBlending blending;
        blending.allocate(W, H);
        // The sums start 2 quads before the image and end 2 after it, hence the 5 extra entries:
        // index 0 stands for quad -2 and index hw + 4 for quad hw + 2. The HS buffers are stored
        // transposed, with the quad row as the column index, so both profiles are read along a
        // buffer row.
        blending.refBqVS = makeBuffer<float>("refBqVS", hw + 5, hh + 5, true);
        blending.refBqHS = makeBuffer<float>("refBqHS", hh + 5, hw + 5, true);
        blending.inseqBqVS = makeBuffer<float>("inseqBqVS", hw + 5, hh + 5, true);
        blending.inseqBqHS = makeBuffer<float>("inseqBqHS", hh + 5, hw + 5, true);
        Halide::Buffer<short> mv = filled<short>("mv", W, H / 2, short(0));
        const float sensitivity = 0.9f;
        // This step is called on its own, without realize. It fills the four projection buffers as
        // well as mv, and the plain search below reads those same sums, so it tests the matching
        // alone; the sums have a test of their own.
        blending.runMvProjection(key, frame, matrix, uint16_t(c.radius), sensitivity, mv, c.bruteForce ? 1 : 0);

        // Indices outside the buffer take the nearest edge element. Blocks at the right and bottom
        // need this even without motion: with hw = 37, block 36 reads up to column 43 and the last
        // column is 41.
        auto read = [](const Halide::Buffer<float>& b, int col, int row) {
            return at(b, std::clamp(col, 0, b.width - 1), std::clamp(row, 0, b.height - 1));
        };
        // Element (col + fc, row + fr) of b, bilinearly.
        auto between = [&](const Halide::Buffer<float>& b, int col, int row, float fc, float fr) {
            const float top = read(b, col, row) * (1.0f - fc) + read(b, col + 1, row) * fc;
            const float bottom = read(b, col, row + 1) * (1.0f - fc) + read(b, col + 1, row + 1) * fc;
            return top * (1.0f - fr) + bottom * fr;
        };
        // The eight differences are added in a fixed tree and not from left to right. Float
        // addition rounds differently in another order, which could turn a near tie and select
        // another vector, so the grouping has to stay as it is.
        auto sad8 = [](const float* key, const float* other) {
            float t[8];
            for (int i = 0; i < 8; ++i) t[i] = std::fabs(key[i] - other[i]);
            return ((t[0] + t[4]) + (t[2] + t[6])) + ((t[1] + t[5]) + (t[3] + t[7]));
        };
        // Counts the wrong quads so that just the first five of a case are printed. A single
        // ADD_FAILURE already fails the test, so the count needs no check of its own.
        int bad = 0;
        for (int by = 0; by < hh; by += 4)
            for (int bx = 0; bx < hw; bx += 4) {
                // The transform is evaluated once per block, at its centre: quads bx to bx + 3
                // have their middle at bx + 1.5, so the block that starts at 4 uses 5.5.
                const float cx = float(bx) + 1.5f, cy = float(by) + 1.5f;
                auto m = [&](int row, int col) { return at(matrix, col, row); };
                const float u = m(0, 0) * cx + m(0, 1) * cy + m(0, 2), v = m(1, 0) * cx + m(1, 1) * cy + m(1, 2);
                const float w = m(2, 0) * cx + m(2, 1) * cy + m(2, 2);
                int fineX = 0, fineY = 0;  // no motion where the centre maps to infinity
                // w is the divisor of the perspective mapping and may reach 0 inside the frame.
                // With a perspective term of 0.25 and a bottom-right element of 1, the block at
                // quad (0, 4) has w = 0.375 - 1.375 + 1 = 0. Such a block starts its search from
                // zero motion.
                if (w != 0.0f && std::isfinite(u / w - cx) && std::isfinite(v / w - cy)) {
                    // The prediction is limited to one frame size in either direction before it is
                    // turned into an integer, so a w close to 0 cannot produce a value too large
                    // for the conversion or for the short vector map.
                    const float px = std::clamp(u / w - cx, -float(hw), float(hw));
                    const float py = std::clamp(v / w - cy, -float(hh), float(hh));
                    // Rounds to eighths of a quad with halves going up: 1.375 becomes 11, and -0.7
                    // gives -5.6, then floor(-5.1) = -6. A cast to int alone would cut towards
                    // zero and treat the two signs differently.
                    fineX = int(std::floor(px * 8.0f + 0.5f)), fineY = int(std::floor(py * 8.0f + 0.5f));
                }
                // Splits the vector into whole quads and a fraction that is never negative. The
                // shift rounds down, so -5 eighths becomes -1 whole quad and 3 eighths, which is
                // -0.625 again. The bilinear read relies on the fraction lying in 0 to 7 / 8.
                const int wx = fineX >> 3, wy = fineY >> 3;
                const float fx = float(fineX & 7) / 8.0f, fy = float(fineY & 7) / 8.0f;
                float keyV[8], keyH[8];
                for (int i = 0; i < 8; ++i) {
                    // The V profile holds the sums of quad rows by to by + 3 for the eight columns
                    // bx - 2 to bx + 5, and the H profile is the same with rows and columns
                    // exchanged. The 2 on the second index skips the leading border; the first
                    // index starts in that border on purpose, which widens the window by 2 quads
                    // on each side.
                    keyV[i] = read(blending.refBqVS, bx + i, by + 2);
                    keyH[i] = read(blending.refBqHS, by + i, bx + 2);
                }
                auto cost = [&](int lx, int ly) {
                    float v[8], h[8];
                    for (int i = 0; i < 8; ++i) {
                        // The same window in the other frame, moved by the whole prediction plus
                        // the candidate's offset. For HS the offsets and the two fractions change
                        // places because that buffer is transposed; passing fx first there would
                        // interpolate along the wrong axis.
                        v[i] = between(blending.inseqBqVS, bx + wx + lx + i, by + 2 + wy + ly, fx, fy);
                        h[i] = between(blending.inseqBqHS, by + wy + ly + i, bx + 2 + wx + lx, fy, fx);
                    }
                    return sad8(keyV, v) + sad8(keyH, h);
                };
                const float global = cost(0, 0);
                float best = global, total = global;
                int dx = fineX, dy = fineY, bestX = fineX, bestY = fineY;
                // The candidates are visited row by row from the top left. The order decides which
                // of several equal costs wins, so it is part of the result and not a detail of the
                // loop.
                for (int ly = -c.radius; ly <= c.radius; ++ly)
                    for (int lx = -c.radius; lx <= c.radius; ++lx) {
                        if (lx == 0 && ly == 0) continue;
                        const float k = cost(lx, ly);
                        total += k;
                        // The strict comparison keeps the earlier candidate on a tie, and the
                        // prediction itself, taken as the first best, wins against any equal cost.
                        // Candidates lie whole quads apart, so the offset is 8 per step and the
                        // prediction's fraction is kept.
                        if (k < best) best = k, bestX = fineX + 8 * lx, bestY = fineY + 8 * ly;
                    }
                // Outside brute force the best candidate replaces the prediction only if it stands
                // out twice: below half the mean cost and below sensitivity times the prediction's
                // cost. With radius 2 there are 25 costs; if they add up to 2500 and the
                // prediction costs 60, a candidate must cost less than 50 and less than 54. On
                // flat areas this keeps the prediction.
                const float side = float(2 * c.radius + 1);
                if (c.bruteForce || (best < 0.5f * (total / (side * side)) && best < sensitivity * global))
                    dx = bestX, dy = bestY;
                // The block's vector is written to each of its quads, and blocks cut off by the
                // right or bottom edge cover only the quads that exist.
                for (int qy = by; qy < std::min(by + 4, hh); ++qy)
                    for (int qx = bx; qx < std::min(bx + 4, hw); ++qx)
                        if ((at(mv, 2 * qx, qy) != dx || at(mv, 2 * qx + 1, qy) != dy) && bad++ < 5)
                            ADD_FAILURE() << W << "x" << H << " radius " << c.radius << " quad " << qx << "," << qy
                                          << ": " << at(mv, 2 * qx, qy) << "," << at(mv, 2 * qx + 1, qy) << " vs "
                                          << dx << "," << dy;
            }
    }
}

// The quad images and their projection sums against a plain sum of clamped
// quads, bit for bit, on sizes that are not multiples of the threads' spans:
// one quad, one quad row, and more HS rows than one pass of the transpose.
TEST(BayerBlendingKernels, ProjectionSumsMatchAPlainSum) {
    for (const auto& size : {std::pair{75, 53}, {2, 2}, {9, 3}, {4, 7}, {1100, 30}, {30, 1100}}) {
        const int W = size.first, H = size.second, hw = W / 2, hh = H / 2;
        std::mt19937 rng(uint32_t(W * 31 + H));
        // Four samples add up to at most 131068, and a projection sum, counted in quarters, to at
        // most 524272. Both fit the 24-bit precision of a float, so the sums are exact in whatever
        // order the kernel adds, and comparing them with == is justified.
        std::uniform_int_distribution<int> sample(-2000, 32767);
        Halide::Buffer<short> key = makeBuffer<short>("key", W, H, true), frame = makeBuffer<short>("frame", W, H, true);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) at(key, x, y) = short(sample(rng)), at(frame, x, y) = short(sample(rng));
        BayerBlending blending;
        blending.allocate(W, H);
        blending.refBq = makeBuffer<float>("refBq", hw, hh, true);
        blending.inseqBq = makeBuffer<float>("inseqBq", hw, hh, true);
        blending.refBqVS = makeBuffer<float>("refBqVS", hw + 5, hh + 5, true);
        blending.refBqHS = makeBuffer<float>("refBqHS", hh + 5, hw + 5, true);
        blending.inseqBqVS = makeBuffer<float>("inseqBqVS", hw + 5, hh + 5, true);
        blending.inseqBqHS = makeBuffer<float>("inseqBqHS", hh + 5, hw + 5, true);
        Halide::Buffer<short> mv = filled<short>("mv", W, H / 2, short(0));
        // The call is made for its by-products, the quad images and their sums. The vectors it
        // writes to mv are not looked at here.
        blending.runMvProjection(key, frame, fixture::transform(), 2, 0.9f, mv, 0);

        int bad = 0;
        auto expectEq = [&](float got, float want, const char* what, int x, int y) {
            if (got != want && bad++ < 5)
                ADD_FAILURE() << W << "x" << H << " " << what << " at " << x << "," << y << ": " << got << " vs " << want;
        };
        // Ties each source frame to the three buffers derived from it, so the key and the other
        // frame go through the same checks.
        struct Sums {
            const Halide::Buffer<short>* source;
            const Halide::Buffer<float>* quads;
            const Halide::Buffer<float>* vs;
            const Halide::Buffer<float>* hs;
        };
        for (const Sums& sums : {Sums{&key, &blending.refBq, &blending.refBqVS, &blending.refBqHS},
                                 Sums{&frame, &blending.inseqBq, &blending.inseqBqVS, &blending.inseqBqHS}}) {
            const Halide::Buffer<short>& source = *sums.source;
            const Halide::Buffer<float>& quads = *sums.quads;
            const Halide::Buffer<float>& vs = *sums.vs;
            const Halide::Buffer<float>& hs = *sums.hs;
            for (int y = 0; y < hh; ++y)
                for (int x = 0; x < hw; ++x) {
                    const int sum = at(source, 2 * x, 2 * y) + at(source, 2 * x + 1, 2 * y) +
                                    at(source, 2 * x, 2 * y + 1) + at(source, 2 * x + 1, 2 * y + 1);
                    expectEq(at(quads, x, y), 0.25f * float(sum), "quad", x, y);
                }
            auto q = [&](int x, int y) { return at(quads, std::clamp(x, 0, hw - 1), std::clamp(y, 0, hh - 1)); };
            for (int Y = 0; Y < hh + 5; ++Y)
                for (int X = 0; X < hw + 5; ++X) {
                    // Buffer index 0 stands for quad -2, and quads outside the image repeat the
                    // edge through q. So VS at (0, 0) adds rows -2 to 1 of column -2, which is
                    // three times quad (0, 0) plus quad (0, 1).
                    const int x = X - 2, y = Y - 2;
                    expectEq(at(vs, X, Y), q(x, y) + q(x, y + 1) + q(x, y + 2) + q(x, y + 3), "VS", X, Y);
                    expectEq(at(hs, Y, X), q(x, y) + q(x + 1, y) + q(x + 2, y) + q(x + 3, y), "HS", Y, X);
                }
        }
    }
}

// The key frame's luminance and its noise, and the content map over both
// windows, against a plain reading of the kernels' comments, bit for bit: on
// odd sizes, with negative samples, and inverse sigmas of 0, below the floor
// and negative; one size whose rows are longer than one pass of the kernels.
TEST(BayerBlendingKernels, LuminanceAndContentMatchAPlainWindow) {
    // The larger of v and 0 without a branch: 3 gives (3 + 3) / 2 = 3 and -3 gives (-3 + 3) / 2 =
    // 0. It is used in place of std::max so that the rounding follows the arithmetic form bit for
    // bit.
    auto max0 = [](float v) { return (v + std::fabs(v)) * 0.5f; };
    // Reflects about the edge sample without repeating it: -1 becomes 1 and n becomes n - 2. Both
    // keep the parity of the index, so a mirrored sample has the Bayer phase that the missing one
    // would have had. The final max matters only for a size of 1.
    auto mirror = [](int v, int n) {
        if (v < 0) v = -v;
        if (v >= n) v = 2 * (n - 1) - v;
        return std::max(v, 0);
    };
    for (const auto& size : {std::pair{37, 11}, {2, 2}, {3, 5}, {1100, 300}}) {
        const int W = size.first, H = size.second;
        std::mt19937 rng(uint32_t(W * 17 + H));
        std::uniform_int_distribution<int> sample(-500, 32767);
        std::uniform_real_distribution<float> invSigma(0.002f, 0.2f), pick(0.0f, 1.0f);
        Halide::Buffer<short> key = makeBuffer<short>("key", W, H, true);
        Halide::Buffer<float> inv = makeBuffer<float>("invNoiseSigmaMap", W, H, true);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                at(key, x, y) = short(sample(rng));
                const float p = pick(rng);
                // About 3 % of the entries are 0, 3 % lie below the floor of 1e-6 and 2 % are
                // negative. The rest are ordinary inverse sigmas, standing for noise of 5 to 500
                // codes.
                at(inv, x, y) = p < 0.03f ? 0.0f : p < 0.06f ? 1.0e-8f : p < 0.08f ? -0.5f : invSigma(rng);
            }
        BayerBlending blending;
        blending.allocate(W, H);
        Halide::Buffer<float> lum = makeBuffer<float>("refLuminance", W, H, true);
        Halide::Buffer<float> noise = makeBuffer<float>("noiseMapGray", W, H, true);
        blending.runBayerToLuminance(key, inv, lum, noise);

        int bad = 0;
        auto expectEq = [&](float got, float want, const char* what, int x, int y) {
            if (!(got == want) && bad++ < 5)
                ADD_FAILURE() << W << "x" << H << " " << what << " at " << x << "," << y << ": " << got << " vs " << want;
        };
        auto value = [&](int x, int y) { return float(at(key, mirror(x, W), mirror(y, H))); };
        auto variance = [&](int x, int y) {
            const float i = at(inv, mirror(x, W), mirror(y, H));
            // Raises the inverse sigma to at least about 1e-6 before dividing. An entry of 0 thus
            // gives a sigma of about 1e6 and not infinity, and a negative one ends up near the
            // same value.
            const float s = 1.0f / (i + max0(1.0e-6f - i));
            return s * s;
        };
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                float across[3], spread[3];
                for (int k = 0; k < 3; ++k) {
                    const int sy = y - 1 + k;
                    // With weights 1 2 1 in both directions the centre counts 4, the two
                    // horizontal and the two vertical neighbours 4 per pair, and the corners 4
                    // together. Each Bayer phase therefore supplies a quarter of the 16, wherever
                    // the window stands, and no colour pattern is left in the luminance.
                    across[k] = value(x - 1, sy) + 2.0f * value(x, sy) + value(x + 1, sy);
                    // Variances of independent samples add with the squares of the weights, so 1 2
                    // 1 becomes 1 4 1. The square root is taken at the end, which is why the same
                    // factor of 1 / 16 serves for both the luminance and its noise.
                    spread[k] = variance(x - 1, sy) + 4.0f * variance(x, sy) + variance(x + 1, sy);
                }
                expectEq(at(lum, x, y), (across[0] + 2.0f * across[1] + across[2]) * (1.0f / 16.0f), "luminance", x, y);
                expectEq(at(noise, x, y), std::sqrt(spread[0] + 4.0f * spread[1] + spread[2]) * (1.0f / 16.0f),
                         "noise", x, y);
            }

        // Content over 3 x 3 and 5 x 5, with sigmas of 0 and a few spikes of texture.
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // The luminance and noise have been checked by now, so they are altered in place
                // and serve as input for the content map. The zeros test the division by the
                // noise, and the tripled values add strong isolated texture.
                const float p = pick(rng);
                if (p < 0.03f) at(noise, x, y) = 0.0f;
                if (p > 0.98f) at(lum, x, y) *= 3.0f;
            }
        for (const auto& window : {std::pair{3, 0.5556f}, {5, 0.7947f}}) {
            const int sadWidth = window.first;
            const float share = window.second;
            blending.mLocalSadWidth = uint16_t(sadWidth);
            Halide::Buffer<float> content = makeBuffer<float>("contentMap", W, H, true);
            blending.runCalcContent(lum, noise, content);
            const int r = sadWidth / 2;
            const float n = float(sadWidth * sadWidth);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    const float c = at(lum, x, y);
                    float s = 0.0f, s2 = 0.0f;
                    for (int dy = -r; dy <= r; ++dy)
                        for (int dx = -r; dx <= r; ++dx) {
                            // Differences from the centre sample are summed, not the samples
                            // themselves. The variance is the same, but the squares stay smaller
                            // and lose less precision. At the border this window repeats the edge
                            // sample, unlike the mirrored luminance window.
                            const float d = at(lum, std::clamp(x + dx, 0, W - 1), std::clamp(y + dy, 0, H - 1)) - c;
                            s += d;
                            s2 += d * d;
                        }
                    const float mean = s * (1.0f / n), var = s2 * (1.0f / n) - mean * mean;
                    const float sigma = at(noise, x, y), noiseVar = sigma * sigma;
                    // Content is the spread beyond what noise explains, in units of the noise
                    // sigma. For the 3 x 3 window the allowance is 2.5 * 0.5556 = 1.389 noise
                    // variances: with sigma 10 and a variance of 338.9, an excess of 200 remains
                    // and the content is sqrt(2), about 1.41. Any variance below the allowance
                    // gives 0.
                    const float excess = max0(var - (2.5f * share) * noiseVar);
                    // The tiny floor takes effect where the noise is 0. A flat window then gives 0
                    // instead of 0 / 0, and a textured one a huge value or infinity, which the
                    // comparison on the next line brings down to 100000.
                    const float root = std::sqrt(excess / (noiseVar + max0(1.0e-30f - noiseVar)));
                    expectEq(at(content, x, y), root < 100000.0f ? root : 100000.0f, "content", x, y);
                }
        }
    }
}

// The initial ghost map against its contract computed plainly (in double, so
// within one code): per sample the larger of the pixel ramp and the ramp of
// the window mean, windows clamped at the borders; both window sizes, odd
// sizes, a frame narrower than a window, and a step (equal thresholds).
TEST(BayerBlendingKernels, InitialGhostMapMatchesAPlainComputation) {
    const struct {
        int w, h, sadWidth;
        float l0, l1;
    } cases[] = {{37, 11, 3, 2.4f, 4.8f}, {37, 11, 5, 2.4f, 4.8f}, {70, 9, 5, 2.4f, 4.8f},
                 {3, 2, 5, 2.4f, 4.8f},   {29, 6, 3, 3.0f, 3.0f},   {2085, 7, 3, 2.4f, 4.8f},
                 {2085, 7, 5, 2.4f, 4.8f}};
    auto ramp = [](double v, double t0, double t1) {
        // With equal thresholds the ramp would divide by zero, so it becomes a step that already
        // counts the threshold itself as 1. The case with 3.0 for both takes this path for the
        // window mean.
        if (t1 <= t0) return v >= t0 ? 1.0 : 0.0;
        return std::clamp((v - t0) / (t1 - t0), 0.0, 1.0);
    };
    for (const auto& c : cases) {
        std::mt19937 rng(uint32_t(c.w * 7 + c.h + c.sadWidth));
        std::uniform_real_distribution<float> low(0.0f, 5.0f), spike(5.0f, 12.0f), pick(0.0f, 1.0f);
        Halide::Buffer<float> e = makeBuffer<float>("e", c.w, c.h, true);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) at(e, x, y) = pick(rng) < 0.1f ? spike(rng) : low(rng);
        // A tenth of the values are spikes of 5 to 12 among values up to 5. A lone spike can
        // trigger the ramp of the pixel while its window mean stays low, so both terms of the
        // maximum get their turn.
        BayerBlending blending;
        blending.mLocalSadWidth = uint16_t(c.sadWidth);
        blending.mLclNoiseThreshold0 = c.l0;
        blending.mLclNoiseThreshold1 = c.l1;
        blending.allocate(c.w, c.h);
        Halide::Buffer<unsigned short> ghost = filled<unsigned short>("ghost", c.w, c.h, (unsigned short)1);
        blending.runInitGhostMap(e, ghost);
        const int r = c.sadWidth / 2;
        int bad = 0;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                double sum = 0.0;
                for (int dy = -r; dy <= r; ++dy)
                    for (int dx = -r; dx <= r; ++dx)
                        sum += at(e, std::clamp(x + dx, 0, c.w - 1), std::clamp(y + dy, 0, c.h - 1));
                // The divisor is the full window size at the border too, because clamped positions
                // count the edge sample several times instead of dropping out. This also holds for
                // the 3 x 2 frame, which is smaller than its 5 x 5 window.
                const double mean = sum / double((2 * r + 1) * (2 * r + 1));
                const double g = std::max(ramp(at(e, x, y), blending.mPxlNoiseThreshold0, blending.mPxlNoiseThreshold1),
                                          ramp(mean, c.l0, c.l1));
                // The map stores the rejection as 16 bits, 65535 for a sample left out entirely. A
                // window mean of 3.0 between 2.4 and 4.8 gives 0.25, so 16383.75 rounds to 16384
                // unless the pixel's own ramp is larger.
                const double expected = std::floor(g * 65535.0 + 0.5);
                if (std::abs(at(ghost, x, y) - expected) > 1.0 && bad++ < 5)
                    ADD_FAILURE() << c.w << "x" << c.h << " window " << c.sadWidth << " at " << x << "," << y << ": "
                                  << at(ghost, x, y) << " vs " << expected;
            }
    }
}

// The per-sample kernels of a merge and the 3 x 3 rank filters against their
// plain per-sample forms, bit for bit: rows longer than a kernel's piece,
// odd widths (rows starting off a 16-byte boundary), runs that split a row,
// extreme samples and weights, a NaN in the noise map.
TEST(BayerBlendingKernels, MergeKernelsAndRankFiltersMatchAPlainComputation) {
    const struct {
        int w, h;
    } cases[] = {{2085, 13}, {37, 11}, {1031, 3}, {5, 3}, {3, 2}};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const auto& c : cases) {
        std::mt19937 rng(uint32_t(c.w * 13 + c.h));
        std::uniform_int_distribution<int> sample(-32768, 32767), ghost(0, 65535), edge(0, 7);
        std::uniform_real_distribution<float> inv(0.0f, 0.05f), sum(0.0f, 200000.0f), weight(0.0f, 7.0f);
        const int w = c.w, h = c.h;
        // Replaces three draws in eight by the lowest sample, the highest or zero. Plain random
        // values would seldom hit those ends, where a difference of two samples no longer fits in
        // 16 bits.
        auto extreme = [&](int v) {
            const int e = edge(rng);
            return e == 0 ? -32768 : e == 1 ? 32767 : e == 2 ? 0 : v;
        };
        Halide::Buffer<short> key = makeBuffer<short>("key", w, h, true), curr = makeBuffer<short>("curr", w, h, true);
        Halide::Buffer<float> sigma = makeBuffer<float>("inv", w, h, true);
        Halide::Buffer<unsigned short> g = makeBuffer<unsigned short>("ghost", w, h, true);
        Halide::Buffer<float> s0 = makeBuffer<float>("sum", w, h, true), w0 = makeBuffer<float>("weights", w, h, true);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                at(key, x, y) = short(extreme(sample(rng)));
                at(curr, x, y) = short(extreme(sample(rng)));
                at(sigma, x, y) = edge(rng) == 0 ? nan : inv(rng);
                const int e = edge(rng);
                at(g, x, y) = (unsigned short)(e == 0 ? 0 : e == 1 ? 65535 : ghost(rng));
                at(s0, x, y) = sum(rng);
                at(w0, x, y) = weight(rng);
            }
        BayerBlending blending;
        blending.allocate(w, h);
        int bad = 0;
        // Floats and both 16-bit types convert to double without loss, so one helper can compare
        // them all exactly. NaN is unequal even to itself and has to be accepted separately when
        // both sides have it.
        auto expectSame = [&](const char* what, int x, int y, double got, double want) {
            const bool same = got == want || (std::isnan(got) && std::isnan(want));
            if (!same && bad++ < 5)
                ADD_FAILURE() << what << " " << w << "x" << h << " at " << x << "," << y << ": " << got << " vs "
                              << want;
        };

        // The squared, noise-scaled difference cannot be negative, so a sample still holding -1
        // was not written.
        Halide::Buffer<float> e = filled<float>("e", w, h, -1.0f);
        blending.runDiffSqrClamp(key, sigma, curr, e);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float d = (float(at(key, x, y)) - float(at(curr, x, y))) * at(sigma, x, y);
                const float v = 0.5f * (d * d);
                // The order of the comparison decides what a NaN in the noise map does: v < 64 is
                // false for it, so the result is the cap and the sample counts as very different.
                // An ordinary case: a difference of 200 at an inverse sigma of 0.04 gives d = 8
                // and v = 32.
                expectSame("diff_sqr_clamp", x, y, at(e, x, y), v < 64.0f ? v : 64.0f);
            }

        Halide::Buffer<unsigned short> mx = filled<unsigned short>("max", w, h, 1);
        Halide::Buffer<unsigned short> mn = filled<unsigned short>("min", w, h, 1);
        blending.runMaxFilter(g, mx);
        blending.runMinFilter(g, mn);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int hi = 0, lo = 65535;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int v = at(g, std::clamp(x + dx, 0, w - 1), std::clamp(y + dy, 0, h - 1));
                        hi = std::max(hi, v);
                        lo = std::min(lo, v);
                    }
                expectSame("max_filter", x, y, at(mx, x, y), hi);
                expectSame("min_filter", x, y, at(mn, x, y), lo);
            }

        // Frame 0 starts the sums whatever they held; frame 1 adds to them.
        Halide::Buffer<float> sums = filled<float>("sums", w, h, nan), weights = filled<float>("wsum", w, h, nan);
        // The sums are filled with NaN beforehand, and NaN survives any addition. If frame 0 added
        // to the old contents and did not overwrite them, each sample would show it.
        for (uint16_t frame : {uint16_t(0), uint16_t(1)}) {
            // The kernel accumulates in place, so the previous sums are copied first; otherwise
            // there would be nothing left to check frame 1 against.
            Halide::Buffer<float> before = makeBuffer<float>("before", w, h, true);
            Halide::Buffer<float> wbefore = makeBuffer<float>("wbefore", w, h, true);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    at(before, x, y) = at(sums, x, y);
                    at(wbefore, x, y) = at(weights, x, y);
                }
            blending.runWeightedOutput(curr, g, frame, sums, weights);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // The weight is the complement of the ghost value: 0 gives a weight of 1, and
                    // 65535 leaves nothing of the frame. The scaling multiplies by the reciprocal,
                    // since a division could round differently.
                    const float wt = 1.0f - float(at(g, x, y)) * (1.0f / 65535.0f);
                    const float add = wt * float(at(curr, x, y));
                    expectSame("weighted_output", x, y, at(sums, x, y), frame == 0 ? add : at(before, x, y) + add);
                    expectSame("weighted_output weights", x, y, at(weights, x, y),
                               frame == 0 ? wt : at(wbefore, x, y) + wt);
                }
        }

        // With n = 0 the output must be the key and the map 1, whatever the sums hold. With n = 3
        // the key joins with weight 1: key 1000, sum 2400 and weights 2 give 3400 / 3, stored as
        // 1133, and a map value of 3 / 4.
        for (int16_t n : {int16_t(0), int16_t(3)}) {
            Halide::Buffer<short> out = filled<short>("out", w, h, short(7));
            Halide::Buffer<float> map = filled<float>("map", w, h, nan);
            blending.runBlendOutput(s0, w0, key, n, out, map);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const float total = 1.0f + at(w0, x, y);
                    const float v = (float(at(key, x, y)) + at(s0, x, y)) / total;
                    // Adding 32768.5 makes the value positive before int cuts off the fraction, so
                    // negative results round to the nearest code as well: -2.7 becomes 32765.8,
                    // then 32765, then -3. A plain cast of v + 0.5 would give -2.
                    const short want = n == 0 ? at(key, x, y) : short(int(v + 32768.5f) - 32768);
                    expectSame("blend_output", x, y, at(out, x, y), want);
                    expectSame("blend_output map", x, y, at(map, x, y), n == 0 ? 1.0f : total * (1.0f / 4.0f));
                }
        }
    }
}

// restore_output against its plain per-sample form: the 3 x 3 same-phase
// differences mirrored at the edges, the key's share from the texture curve
// and the evidence of lost detail. Odd sizes, rows longer than the kernel's
// pass, frames narrower than the window, linear and curved transitions.
TEST(BayerBlendingKernels, RestoreOutputMatchesAPlainComputation) {
    const struct {
        int w, h;
        float p;
    } cases[] = {{2085, 13, 1.0f}, {2085, 13, 2.3f}, {37, 11, 0.6f}, {5, 3, 1.0f}, {3, 2, 1.0f}};
    // Steps of two samples stay on the same Bayer phase, and the reflection keeps the parity. In
    // very small frames the reflected index can still fall outside, and the sample itself is used:
    // for n = 2 and v = 1, the right neighbour 3 reflects to -1 and becomes 1.
    auto samePhase = [](int v, int i, int n) {
        int s = v + 2 * (i - 1);
        if (s < 0) s = -s;
        if (s >= n) s = 2 * (n - 1) - s;
        return s < 0 || s >= n ? v : s;
    };
    for (const auto& c : cases) {
        std::mt19937 rng(uint32_t(c.w * 31 + c.h));
        std::uniform_int_distribution<int> sample(0, 32767), detail(-600, 600), noise(-20, 20);
        std::uniform_real_distribution<float> texture(0.0f, 3.0f);
        Halide::Buffer<short> blended = makeBuffer<short>("blended", c.w, c.h, true);
        Halide::Buffer<short> key = makeBuffer<short>("key", c.w, c.h, true);
        Halide::Buffer<float> content = makeBuffer<float>("content", c.w, c.h, true);
        Halide::Buffer<short> out = filled<short>("out", c.w, c.h, short(-1));
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const int b = sample(rng);
                // Patches of coherent loss among plain noise.
                const int d = (x / 16 + y / 4) % 3 == 0 ? detail(rng) : noise(rng);
                at(blended, x, y) = short(b);
                at(key, x, y) = short(std::clamp(b + d, 0, 32767));
                at(content, x, y) = texture(rng);
            }
        BayerBlending blending;
        blending.mTextureSelTrans = c.p;
        blending.allocate(c.w, c.h);
        blending.runRestoreOutput(blended, key, content, out);
        // The curve is built from the stage's own thresholds and weights, so the comparison stays
        // valid if their defaults change. Just the exponent comes from the case.
        const TextureCurve curve = texture_curve(blending.mTextureThreshold0, blending.mTextureThreshold1,
                                                 blending.mTextBlendWeight0, blending.mTextBlendWeight1,
                                                 blending.mTextBlendWeight2, c.p);
        int bad = 0;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                float d[3][3];
                for (int j = 0; j < 3; ++j)
                    for (int i = 0; i < 3; ++i) {
                        const int sy = samePhase(y, j, c.h), sx = samePhase(x, i, c.w);
                        d[j][i] = float(at(key, sx, sy) - at(blended, sx, sy));
                    }
                float s = 0.0f, s2 = 0.0f;
                for (int j = 0; j < 3; ++j)
                    for (int i = 0; i < 3; ++i) {
                        // The squares of the differences can exceed what a float holds exactly, so
                        // the result depends on the order of the additions. They run row by row,
                        // starting with the first difference itself.
                        s = j == 0 && i == 0 ? d[0][0] : s + d[j][i];
                        s2 = j == 0 && i == 0 ? d[0][0] * d[0][0] : s2 + d[j][i] * d[j][i];
                    }
                const float mean = s * (1.0f / 9.0f);
                const float spread = s2 * (1.0f / 9.0f) - mean * mean;
                // Measures whether the nine differences share a direction: the squared mean times
                // the count, over their variance, which is floored at 1. Random noise averages out
                // and keeps z small, while lost detail pushes it up. A mean of 1 with a spread of
                // at most 1 gives z = 9, which the ramp from 4 to 16 turns into 5 / 12.
                const float z = 9.0f * (mean * mean) / (1.0f + max0(spread - 1.0f));
                const float a = key_share_p(&curve, at(content, x, y), c.p == 1.0f) *
                                unit((z - 4.0f) * (1.0f / (16.0f - 4.0f)));
                // a is the key's share: 0 leaves the blended sample and 1 brings the key's back in
                // full. It is a product, so texture alone or a consistent difference alone
                // restores nothing.
                const float b = float(at(blended, x, y));
                const short want = short(int(b + a * float(at(key, x, y) - at(blended, x, y)) + 32768.5f) - 32768);
                if (at(out, x, y) != want && bad++ < 5)
                    ADD_FAILURE() << c.w << "x" << c.h << " p " << c.p << " at " << x << "," << y << ": "
                                  << at(out, x, y) << " vs " << want;
            }
    }
}

// A patch that moves between the frames is rejected where it is in either
// frame: weight near zero there, the key frame kept, full merging elsewhere.
TEST(BayerBlendingKernels, MovingPatchGetsWeightNearZero) {
    const int W = 96, H = 64;
    std::mt19937 rng(11);
    // Both frames are flat at 6000 outside their patch, so away from it any motion vector fits and
    // only noise remains between them.
    std::vector<double> keyClean(size_t(W * H), 6000.0), frameClean(size_t(W * H), 6000.0);
    auto patch = [&](std::vector<double>& img, int x0, int y0) {
        for (int y = y0; y < y0 + 16; ++y)
            for (int x = x0; x < x0 + 16; ++x) img[size_t(y * W + x)] = 9000.0 + 1500.0 * std::sin((x - x0) * 0.9) * std::cos((y - y0) * 1.3);
    };
    patch(keyClean, 30, 20);
    patch(frameClean, 41, 27);  // moved by (11, 7) samples: not a whole-quad shift of the background
    const Halide::Buffer<short> key = fixture::noisy(keyClean, W, H, rng);
    const Halide::Buffer<short> frame = fixture::noisy(frameClean, W, H, rng);
    BayerBlending blending;
    blending.mSearchRadius = 2;
    blending.mLocalSadWidth = 3;
    blending.allocate(W, H);
    // Supplied by the test to make the final rejection map readable. With a single frame it still
    // holds that frame's values after the run.
    blending.minMap = makeBuffer<unsigned short>("minMap", W, H, true);
    Outputs o(W, H);
    run(blending, key, {frame}, {fixture::transform()}, fixture::inverseSigma(keyClean, W, H), o);

    // A block straddling the patch's edge may be compensated from the
    // background next to it, which merges correctly; so the bounds are on
    // the means.
    double insideWeight = 0.0, outsideWeight = 0.0, insideBlend = 0.0;
    int inside = 0, outside = 0, keyKept = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const double w = 1.0 - at(blending.minMap, x, y) / 65535.0;
            // The key's patch covers x 30 to 45 and y 20 to 35, and this range leaves out 2
            // samples on each side, as inFrame does for the other patch. The filters' windows mix
            // both areas at the edges, so those samples, and the ones between the patches and the
            // far background, are not counted.
            const bool inKey = x >= 32 && x < 44 && y >= 22 && y < 34;  // patch interiors only
            const bool inFrame = x >= 43 && x < 55 && y >= 29 && y < 41;
            const bool far = (x < 24 || x > 62 || y < 14 || y > 48) && x > 2 && y > 2 && x < W - 3 && y < H - 3;
            if (inKey || inFrame) {
                insideWeight += w;
                ++inside;
                keyKept += at(o.fused, x, y) == at(key, x, y);
                insideBlend += at(o.blend, x, y);
            } else if (far) {
                outsideWeight += w;
                ++outside;
            }
        }
    EXPECT_LT(insideWeight / inside, 0.05);
    // With one frame the blend value is (1 + weight) / 2, so a mean weight of 0.05, the bound
    // above, corresponds to 0.525.
    EXPECT_LT(insideBlend / inside, 0.53);  // 1 / (1 + N) where only the key is kept
    EXPECT_GE(keyKept, inside * 95 / 100);
    EXPECT_GT(outsideWeight / outside, 0.95);
}

// A static flat burst merges to the noise of the burst average: the content
// map finds no texture in noise, and restoration brings none of the key's
// noise back. On strong texture the content map is high.
TEST(BayerBlendingKernels, FlatNoiseMergesToTheAverageAndTextureIsFound) {
    const int W = 128, H = 96, N = 7;
    std::mt19937 rng(21);
    // The left half stays flat and measures the noise after merging; the right half gets a strong
    // pattern and measures the content map. One burst thus checks both at the same settings.
    std::vector<double> clean(size_t(W * H), 7000.0);
    for (int y = 0; y < H; ++y)
        for (int x = W / 2; x < W; ++x) clean[size_t(y * W + x)] = 7000.0 + 4000.0 * std::sin(x * 0.8) * std::sin(y * 0.6);
    const Halide::Buffer<short> key = fixture::noisy(clean, W, H, rng);
    std::vector<Halide::Buffer<short>> frames;
    // The generator runs on from frame to frame, so the noise in the eight images is independent.
    // Averaging would not reduce it if the frames repeated the same noise.
    for (int i = 0; i < N; ++i) frames.push_back(fixture::noisy(clean, W, H, rng));
    BayerBlending blending;
    blending.mLocalSadWidth = 3;
    blending.mSearchRadius = 2;
    blending.mMvSensitivity = 0.95f;
    blending.mTextBlendWeight0 = 0.15f;  // the default tuning's weights
    blending.mTextBlendWeight1 = 1.0f;
    blending.allocate(W, H);
    Outputs o(W, H);
    run(blending, key, frames, std::vector<Halide::Buffer<float>>(N, fixture::transform()),
        fixture::inverseSigma(clean, W, H), o);
    double se = 0.0, flatContent = 0.0, texturedContent = 0.0;
    int flat = 0, textured = 0;
    // Leaves out 4 samples at the frame's border and on both sides of the seam, where windows
    // would see flat and textured content together.
    for (int y = 4; y < H - 4; ++y) {
        for (int x = 4; x < W / 2 - 4; ++x, ++flat) {
            const double d = at(o.fused, x, y) - 7000.0;
            se += d * d;
            flatContent += at(o.content, x, y) > 0.1f;
        }
        for (int x = W / 2 + 4; x < W - 4; ++x, ++textured) texturedContent += at(o.content, x, y) > 1.8f;
    }
    const double sigma = fixture::noiseSigma(7000.0);
    // Averaging eight frames of equal weight reduces the noise to 1 / sqrt(8), about 0.354 of one
    // frame's, and the bound allows 0.04 either way. Rejected frames or noise restored from the
    // key would both raise the measured value.
    EXPECT_NEAR(std::sqrt(se / flat) / sigma, 1.0 / std::sqrt(N + 1.0), 0.04);
    EXPECT_LT(flatContent / flat, 0.05);
    EXPECT_GT(texturedContent / textured, 0.9);
}

// Regression: a reused stage cached the key frame's projections by buffer, so
// a second burst in the same key buffer was matched against the first key.
TEST(BayerBlendingKernels, ReusedKeyBufferWithNewBurstIsMatchedAgain) {
    const int W = 96, H = 64;
    const Halide::Buffer<short> key = exact(cleanScene(W, H), W, H);
    const Halide::Buffer<float> noise = fixture::inverseSigma(cleanScene(W, H), W, H);
    BayerBlending reused;
    reused.mSearchRadius = 2;
    reused.allocate(W, H);
    Outputs first(W, H);
    // The first burst is there to leave state behind in the stage; its result is not checked. Its
    // frame is moved by 4 samples, 2 quads, which the search radius just covers.
    run(reused, key, {exact(cleanScene(W, H, 4, 0), W, H)}, {fixture::transform()}, noise, first);

    // Second burst: new content in the same key buffer.
    const Halide::Buffer<short> key2 = exact(cleanScene(W, H, 0, 10), W, H);
    // The new samples are written into the existing buffer, so its identity stays the same while
    // the content changes. Passing key2 itself would not test the reuse.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) at(key, x, y) = at(key2, x, y);
    const Halide::Buffer<short> frame2 = exact(cleanScene(W, H, 2, 10), W, H);
    Outputs again(W, H), fresh(W, H);
    run(reused, key, {frame2}, {fixture::transform()}, noise, again);
    // A stage without a past gives the reference. Both runs get the same inputs and settings, so
    // the outputs must agree exactly and no tolerance is needed.
    BayerBlending once;
    once.mSearchRadius = 2;
    once.allocate(W, H);
    run(once, key, {frame2}, {fixture::transform()}, noise, fresh);
    int differ = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) differ += at(again.fused, x, y) != at(fresh.fused, x, y);
    EXPECT_EQ(differ, 0);
}

// Regression: the thread spaces of the first run were kept when the stage was
// allocated again for larger frames, so most of the new output stayed stale.
TEST(BayerBlendingKernels, ReallocationForLargerFramesCoversThemWhole) {
    BayerBlending blending;
    blending.allocate(32, 16);
    {
        Outputs small(32, 16);
        const Halide::Buffer<short> key = filled<short>("key", 32, 16, short(100));
        run(blending, key, {key}, {fixture::transform()}, filled<float>("noise", 32, 16, 0.1f), small);
    }
    // Confirms that the small run really created a thread space; without one, the larger
    // allocation would have nothing to replace and the test would prove nothing.
    GkThreadSpace* firstSpace = blending.threadSpaces[BayerBlending::sRestoreOutput];
    ASSERT_NE(firstSpace, nullptr);
    blending.allocate(96, 64);
    const Halide::Buffer<short> key = filled<short>("key", 96, 64, short(3000));
    Outputs large(96, 64);
    // Merging identical frames of 3000 gives 3000, so a sample still at -1 was not reached by the
    // kernel that writes the output.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 96; ++x) at(large.fused, x, y) = -1;
    run(blending, key, {key}, {fixture::transform()}, filled<float>("noise", 96, 64, 0.1f), large);
    int stale = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 96; ++x) stale += at(large.fused, x, y) != 3000;
    EXPECT_EQ(stale, 0);
    // The same size again keeps them.
    GkThreadSpace* space = blending.threadSpaces[BayerBlending::sRestoreOutput];
    blending.allocate(96, 64);
    EXPECT_EQ(blending.threadSpaces[BayerBlending::sRestoreOutput], space);
}

// Frames too small for the windows, or of odd size, still merge: identical
// frames give the key back everywhere, borders included.
TEST(BayerBlendingKernels, TinyAndOddFramesAreHandled) {
    // The sizes go from a single quad, through a single quad with an odd row and column left over
    // (3 x 3), up to 33 x 18, which has an odd width alone.
    for (auto [w, h] : {std::pair{2, 2}, {4, 2}, {3, 3}, {17, 9}, {33, 18}}) {
        Halide::Buffer<short> key = makeBuffer<short>("key", w, h, true);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) at(key, x, y) = short(1000 + 37 * x + 91 * y);
        BayerBlending blending;
        blending.allocate(w, h);
        Outputs o(w, h);
        // The first frame equals the key but comes with a transform that does not fit it. Read 1
        // sample to the right and half a sample up, this ramp changes by 37 - 45.5 = -8.5 codes,
        // so the result may differ a little and the check allows 40.
        run(blending, key, {key, key}, {fixture::transform(0.5f, -0.25f), fixture::transform()},
            filled<float>("noise", w, h, 0.05f), o);
        int wrong = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) wrong += std::abs(at(o.fused, x, y) - at(key, x, y)) > 40;
        EXPECT_EQ(wrong, 0) << w << "x" << h;
    }
}

// With fusion bypassed the maps hold one merged frame and no texture.
TEST(BayerBlendingKernels, BypassMapsAreDefined) {
    const int W = 40, H = 30;
    BayerBlending blending;
    blending.allocate(W, H);
    // NaN compares unequal to everything, so any sample that the call leaves unwritten fails the
    // checks below.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Halide::Buffer<float> blend = filled<float>("blend", W, H, nan), content = filled<float>("content", W, H, nan);
    blending.fillBypassMaps(filled<short>("key", W, H, short(1234)), blend, content);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            ASSERT_EQ(at(blend, x, y), 1.0f) << x << "," << y;
            ASSERT_EQ(at(content, x, y), 0.0f) << x << "," << y;
        }
}

// The kernels a run launches, in order, from the GPU-timing log (which names
// every task's kernels).
std::vector<std::string> launchedKernels(int n, uint16_t localSadWidth) {
    const int W = 32, H = 16;
    BayerBlending blending;
    blending.mLocalSadWidth = localSadWidth;
    // Done before the log capture starts, so the names collected belong to the run alone.
    blending.allocate(W, H);
    const Halide::Buffer<short> key = filled<short>("key", W, H, short(500));
    std::vector<Halide::Buffer<short>> frames(size_t(n), key);
    std::vector<Halide::Buffer<float>> matrices(size_t(n), fixture::transform());
    Outputs o(W, H);
    const Halide::Buffer<float> noise = filled<float>("noise", W, H, 0.1f);
    const std::string log =
        printedWithLevel(LOG_GPU_TIMING, [&] { run(blending, key, frames, matrices, noise, o); });
    std::vector<std::string> names;
    std::istringstream in(log);
    // Lines with a time are dropped and each other line that is not empty is taken as a kernel
    // name. Any further text printed at this log level would therefore appear as an extra launch
    // and break the comparison.
    for (std::string line; std::getline(in, line);)
        if (line.find("----Kernel execution time") == std::string::npos && !line.empty()) names.push_back(line);
    return names;
}

TEST(BayerBlendingKernels, LaunchSequenceForOneAndSevenFrames) {
    // The first frame's matching also prepares the key, so the quad and sum kernels run twice
    // there and once for each later frame. Preparing the key again per frame would give the same
    // picture but more launches, which this list would show.
    const std::vector<std::string> firstFrame = {
        "get_bayerQ_surfaces", "get_bayerQ_surfaces", "get_vert_horz_sum_surfaces", "get_vert_horz_sum_surfaces",
        "get_motion_vector_by_projection_matching"};
    const std::vector<std::string> laterFrame = {"get_bayerQ_surfaces", "get_vert_horz_sum_surfaces",
                                                 "get_motion_vector_by_projection_matching"};
    const std::vector<std::string> merge = {"offset_clamp", "diff_sqr_clamp", "init_ghost_map_3", "max_filter",
                                            "min_filter", "weighted_output"};
    const std::vector<std::string> tail = {"blend_output", "bayer_to_luminance", "calc_content_3",
                                           "restore_output"};
    for (int n : {1, 7}) {
        std::vector<std::string> expected;
        for (int i = 0; i < n; ++i) {
            const auto& mv = i == 0 ? firstFrame : laterFrame;
            expected.insert(expected.end(), mv.begin(), mv.end());
            expected.insert(expected.end(), merge.begin(), merge.end());
        }
        expected.insert(expected.end(), tail.begin(), tail.end());
        // The whole list is compared, order and number included: one frame takes 5 + 6 + 4 = 15
        // launches, and seven take 11 + 6 * 9 + 4 = 69.
        EXPECT_EQ(launchedKernels(n, 3), expected) << "N " << n;
        // The same sequence again on the same stage recomputes the key's sums.
    }
    // Width 5 selects the plain ghost-map and content kernels.
    const std::vector<std::string> five = launchedKernels(1, 5);
    // The search compares whole names, so init_ghost_map_3 does not pass for init_ghost_map. Only
    // the presence of the two kernels is checked here, not their place in the sequence.
    EXPECT_NE(std::find(five.begin(), five.end(), "init_ghost_map"), five.end());
    EXPECT_NE(std::find(five.begin(), five.end(), "calc_content"), five.end());
}

}  // namespace
