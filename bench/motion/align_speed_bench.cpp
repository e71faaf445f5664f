// Speed of the global alignment on the caller's thread: a handheld burst of a
// textured, noisy scene at 2048 x 1536 (level 0 of the alignment pyramid),
// every frame aligned to the key under the homography. Prints the time per
// frame against a memcpy of the two pyramids measured in the same run, and the
// 25-point footprint of one step's sample grid, sampled per point and as a
// batch, against each other. The device runtime is started first, as the
// library has it running when it aligns, so that the steps' per-sample rows
// are spread over its workers (GKRT_WORKERS=1: the caller's thread alone).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "motion/align_bridge.h"
#include "motion/align_step.h"
#include "motion/jacobian_rows.h"
#include "per_point_footprint.h"
#include "platform/gk_instance.h"
#include "synthetic_pyramid.h"

namespace {

constexpr int32_t kWidth = 2048;
constexpr int32_t kHeight = 1536;
constexpr int32_t kLevels = 4;
constexpr int32_t kFrames = 7;
// Texture kept beyond each frame edge so that moved frames still show content. At a corner, about
// 1280 pixels from the centre, the handheld motion adds up to roughly 20 of shift, 22 of rotation,
// 13 of zoom and 5 of perspective, 60 in all.
constexpr int32_t kMargin = 96;
constexpr double kNoise = 2.0;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Box blur of radius r along rows then columns, in place (clamped edges).
void boxBlur(std::vector<float>& img, int32_t w, int32_t h, int32_t r) {
    // Holds one finished row or column. The running sum still needs the original values behind it,
    // so results cannot go straight back into the image.
    std::vector<float> line(static_cast<size_t>(std::max(w, h)));
    // Filters count lines of n samples each; at(j, i) returns a reference to sample i of line j,
    // which lets one body serve rows and columns.
    auto pass = [&](int32_t n, int32_t count, auto at) {
        for (int32_t j = 0; j < count; ++j) {
            double sum = 0.0;
            // The window around sample 0, with positions before the start repeating the first
            // sample. For r = 1 it is v0 + v0 + v1.
            for (int32_t i = -r; i <= r; ++i) sum += at(j, std::clamp(i, 0, n - 1));
            for (int32_t i = 0; i < n; ++i) {
                line[i] = static_cast<float>(sum / (2 * r + 1));
                // Slides the window by one: adds the sample entering on the right and drops the
                // one leaving on the left, both clamped. For r = 1 and i = 0 it adds v2 and drops
                // one v0, giving v0 + v1 + v2. The cost per sample does not depend on r.
                sum += at(j, std::min(i + r + 1, n - 1)) - at(j, std::max(i - r, 0));
            }
            for (int32_t i = 0; i < n; ++i) at(j, i) = line[i];
        }
    };
    // Two rounds apply the box twice in each direction, which amounts to a smoother, triangular
    // weighting.
    for (int k = 0; k < 2; ++k) {
        pass(w, h, [&](int32_t y, int32_t x) -> float& { return img[static_cast<size_t>(y) * w + x]; });
        pass(h, w, [&](int32_t x, int32_t y) -> float& { return img[static_cast<size_t>(y) * w + x]; });
    }
}

// Noise of every octave from 1 to 32 pixels, each weighted by its scale (the
// 1/f spectrum of natural images), mapped to a mean of 128 and a deviation of 40.
struct Texture {
    // 2048 + 2 * 96 = 2240 wide and 1728 high. Both sizes must be declared before v, because the
    // constructor's initializer for v reads them.
    int32_t width = kWidth + 2 * kMargin;
    int32_t height = kHeight + 2 * kMargin;
    std::vector<float> v;

    explicit Texture(std::mt19937& rng) : v(static_cast<size_t>(width) * height, 0.0f) {
        std::normal_distribution<float> n(0.0f, 1.0f);
        std::vector<float> octave(v.size());
        for (int32_t r = 1; r <= 32; r *= 2) {
            for (float& o : octave) o = n(rng);
            boxBlur(octave, width, height, r);
            double sq = 0.0;
            for (float o : octave) sq += static_cast<double>(o) * o;
            // Blurring shrinks the noise by an amount that depends on r, so each octave is first
            // brought to unit root mean square and then multiplied by r. The octave at 32 thus has
            // 32 times the amplitude of the one at 1.
            const float scale = static_cast<float>(r / std::sqrt(sq / static_cast<double>(octave.size())));
            for (size_t i = 0; i < v.size(); ++i) v[i] += octave[i] * scale;
        }
        double sum = 0.0, sq = 0.0;
        for (float t : v) sum += t, sq += static_cast<double>(t) * t;
        const double mean = sum / static_cast<double>(v.size());
        // Variance as the mean of the squares minus the square of the mean, from sums gathered in
        // one pass.
        const double dev = std::sqrt(sq / static_cast<double>(v.size()) - mean * mean);
        // A value one deviation above the mean becomes 128 + 40 = 168. Values are not clipped
        // here.
        for (float& t : v) t = static_cast<float>(128.0 + (t - mean) * (40.0 / dev));
    }

    float at(double x, double y) const {
        // Stops just short of the last column so that the right neighbour exists: with width 2240,
        // x is at most 2238.999, c is 2238 and c + 1 is the last column. The rows work alike.
        x = std::clamp(x, 0.0, width - 1.001);
        y = std::clamp(y, 0.0, height - 1.001);
        const auto c = static_cast<int32_t>(x), r = static_cast<int32_t>(y);
        const double fx = x - c, fy = y - r;
        const float* p = v.data() + static_cast<size_t>(r) * width + c;
        // Bilinear mix of the four neighbours: along x within each of the two rows, then along y
        // between them.
        return static_cast<float>((p[0] * (1 - fx) + p[1] * fx) * (1 - fy) +
                                  (p[width] * (1 - fx) + p[width + 1] * fx) * fy);
    }
};

using motion_test::Level;
using motion_test::Pyramid;

// The frame at q shows the texture at inverse(q), plus noise; every further
// level the rounded 2 x 2 mean of the one above.
Pyramid render(const Texture& t, const double inv[9], std::mt19937& rng) {
    std::normal_distribution<double> noise(0.0, kNoise);
    // Frame coordinates start kMargin inside the texture, so slightly negative ones still hit real
    // content. The noise comes from the shared generator, so the order of rendering affects the
    // pixels.
    const auto noisy = [&](double x, double y) { return t.at(x + kMargin, y + kMargin) + noise(rng); };
    const auto inverse = [inv](double x, double y, double* kx, double* ky) {
        const double d = inv[6] * x + inv[7] * y + inv[8];
        *kx = (inv[0] * x + inv[1] * y + inv[2]) / d;
        *ky = (inv[3] * x + inv[4] * y + inv[5]) / d;
    };
    return motion_test::renderPyramid(noisy, kWidth, kHeight, kLevels, inverse);
}

// Handheld drift: a few pixels of shift, up to a degree of rotation about the
// centre, a little zoom and perspective; returns key -> frame and its inverse.
void handheld(std::mt19937& rng, double h[9], double inv[9]) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // The declarations draw from rng in the order written; reordering them changes every later
    // transform and frame of the burst.
    const double angle = 1.0 * u(rng) * 3.141592653589793 / 180.0, zoom = 1.0 + 0.01 * u(rng);
    // Zoom is folded into cosine and sine, so the upper left 2 x 2 block rotates and scales at
    // once.
    const double c = std::cos(angle) * zoom, s = std::sin(angle) * zoom;
    const double cx = (kWidth - 1) * 0.5, cy = (kHeight - 1) * 0.5;
    const double tx = 16.0 * u(rng), ty = 12.0 * u(rng), px = 2e-6 * u(rng), py = 2e-6 * u(rng);
    // h = T(c + t) * [c -s 0; s c 0; px py 1] * T(-c)
    const double m[9] = {c, -s, 0, s, c, 0, px, py, 1};
    const double a = cx + tx, b = cy + ty;
    double r[9];
    for (int i = 0; i < 3; ++i) {
        // Multiplying by T(-c) on the right changes only the third column, which becomes m2 - m0 *
        // cx - m1 * cy for each row.
        const double row[3] = {m[3 * i], m[3 * i + 1], m[3 * i + 2] - m[3 * i] * cx - m[3 * i + 1] * cy};
        for (int j = 0; j < 3; ++j) r[3 * i + j] = row[j];
    }
    // Multiplying by T(c + t) on the left adds a times the last row to the first and b times the
    // last row to the second.
    for (int j = 0; j < 3; ++j) {
        h[j] = r[j] + a * r[6 + j];
        h[3 + j] = r[3 + j] + b * r[6 + j];
        h[6 + j] = r[6 + j];
    }
    // h[8] is the last element to be divided, so the other eight still see its original value, and
    // it ends as 1.
    for (int i = 0; i < 9; ++i) h[i] /= h[8];
    const double det =
        h[0] * (h[4] * h[8] - h[5] * h[7]) - h[1] * (h[3] * h[8] - h[5] * h[6]) + h[2] * (h[3] * h[7] - h[4] * h[6]);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const int a0 = (j + 1) % 3, b0 = (j + 2) % 3, c0 = (i + 1) % 3, e0 = (i + 2) % 3;
            // Adjugate over determinant. The row indices come from j and the column indices from
            // i, which supplies the transpose, and the cyclic indices supply the cofactor signs: i
            // = 0, j = 1 gives h[7] * h[2] - h[8] * h[1].
            inv[3 * i + j] = (h[3 * a0 + c0] * h[3 * b0 + e0] - h[3 * a0 + e0] * h[3 * b0 + c0]) / det;
        }
    }
}

// A key, its frames and the key -> frame transform of each, with truth[f] belonging to frames[f].
// One generator with a fixed seed feeds the texture, the noise and the motions in turn, so every
// run sees the same burst.
struct Burst {
    Pyramid key;
    std::vector<Pyramid> frames;
    std::vector<std::vector<double>> truth;
    Burst() {
        std::mt19937 rng(2027);
        const Texture texture(rng);
        const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        key = render(texture, identity, rng);
        for (int32_t f = 0; f < kFrames; ++f) {
            double h[9], inv[9];
            handheld(rng, h, inv);
            frames.push_back(render(texture, inv, rng));
            // Copies the nine values, as h lives only for this pass of the loop.
            truth.emplace_back(h, h + 9);
        }
    }
    size_t pyramidBytes() const {
        size_t bytes = 0;
        for (const Level& l : key) bytes += l.pixels.size();
        return bytes;
    }
};

// Built on the first call and shared by all benchmarks; main calls it before running them so that
// rendering is done by then.
Burst& burst() {
    static Burst b;
    return b;
}

// Largest distance in pixels between where h and g send the four corners of level 0. Each point is
// divided by its own denominator, so a common factor in either matrix has no effect.
double cornerError(const float* h, const std::vector<double>& g) {
    double worst = 0.0;
    for (const auto& [x, y] : {std::pair{0.0, 0.0}, std::pair{kWidth - 1.0, 0.0}, std::pair{0.0, kHeight - 1.0},
                               std::pair{kWidth - 1.0, kHeight - 1.0}}) {
        const double dh = h[6] * x + h[7] * y + h[8];
        const double dg = g[6] * x + g[7] * y + g[8];
        const double ex = (h[0] * x + h[1] * y + h[2]) / dh - (g[0] * x + g[1] * y + g[2]) / dg;
        const double ey = (h[3] * x + h[4] * y + h[5]) / dh - (g[3] * x + g[4] * y + g[5]) / dg;
        worst = std::max(worst, std::hypot(ex, ey));
    }
    return worst;
}

// The benchmarks leave their results here in seconds and pixels, and main prints them after the
// run.
double gAlignSeconds = 0.0;  // per frame
double gCopySeconds = 0.0;   // both pyramids of one frame
double gPerPointSeconds = 0.0;
double gFootprintSeconds = 0.0;
double gMedianError = 0.0;
double gMaxError = 0.0;

void BM_MemcpyPyramids(benchmark::State& state) {
    const size_t bytes = 2 * burst().pyramidBytes();
    // Constructing the vectors writes to both, so their memory has been touched before the first
    // timed copy.
    std::vector<uint8_t> src(bytes, 1), dst(bytes);
    // Starts above any real time; the fastest iteration is kept, which is the one least disturbed
    // by other load.
    double best = 1e9;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        best = std::min(best, seconds(std::chrono::steady_clock::now() - t0));
    }
    gCopySeconds = best;
}

void BM_AlignHomography(benchmark::State& state) {
    Burst& b = burst();
    const std::vector<PyramidLevelView> key = views(b.key);
    std::vector<double> errors;
    double best = 1e9;
    for (auto _ : state) {
        // Only the errors of the last iteration remain, one for each frame.
        errors.clear();
        const auto t0 = std::chrono::steady_clock::now();
        for (int32_t f = 0; f < kFrames; ++f) {
            MotionResult result;
            // The key's views are built once outside the loop, but each frame's are built within
            // the timed span.
            alignGlobalMotion(kMotionHomography, kLevels, key, views(b.frames[f]), result);
            // A failed alignment counts as an enormous error, so it shows in the maximum instead
            // of passing as a result.
            errors.push_back(result.failed ? 1e9 : cornerError(result.h, b.truth[f]));
        }
        best = std::min(best, seconds(std::chrono::steady_clock::now() - t0) / kFrames);
    }
    std::sort(errors.begin(), errors.end());
    gAlignSeconds = best;
    // With 7 sorted errors this is index 3, the middle one.
    gMedianError = errors[errors.size() / 2];
    gMaxError = errors.back();
    state.counters["ms_per_frame"] = 1000.0 * best;
}

// One step's footprints at level 0 under the true transform: the frame side
// of every sample of the grid, by the per-point form (each of the 25 points
// warped on its own) and by the library's sampler.
template <bool kPerPoint>
void footprints(benchmark::State& state) {
    Burst& b = burst();
    const Level& key = b.key[0];
    const Level& frame = b.frames[0][0];
    const SpxSize size = {key.width, key.height};
    const std::vector<double>& h = b.truth[0];
    const double A[2][3] = {{1, 0, 0}, {0, 1, 0}};
    // The true key -> frame transform of the first frame, laid out row by row without gaps, so
    // &B[0][0] passes it as nine doubles.
    const double B[3][3] = {{h[0], h[1], h[2]}, {h[3], h[4], h[5]}, {h[6], h[7], h[8]}};
    const SampleGrid grid = alignSampleGrid(size, kAlignHomography, A, B, 800);
    const int32_t count = grid.nx * grid.ny;
    // One slot for each grid point; k below runs through them row by row in step with i and j.
    std::vector<int16_t> value(count), dx(count), dy(count);
    double best = 1e9;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        int32_t k = 0;
        for (int32_t j = 0; j < grid.ny; ++j) {
            for (int32_t i = 0; i < grid.nx; ++i, ++k) {
                const int32_t x = grid.xStart + i * grid.step, y = grid.yStart + j * grid.step;
                // Decided at compile time, so neither timed loop carries a test for the form. Both
                // forms sample the same points of the same frame with the same transform.
                if constexpr (kPerPoint) {
                    motion_reference::warpFilter(true, frame.pixels.data(), size, frame.pitch, x, y, &value[k], &dx[k],
                                                 &dy[k], &B[0][0]);
                } else {
                    warpFilterProjective(frame.pixels.data(), size, frame.pitch, x, y, &value[k], &dx[k], &dy[k],
                                         &B[0][0]);
                }
            }
        }
        benchmark::DoNotOptimize(value.data());
        best = std::min(best, seconds(std::chrono::steady_clock::now() - t0));
    }
    (kPerPoint ? gPerPointSeconds : gFootprintSeconds) = best;
}

}  // namespace

// Iteration counts are fixed because each function reports its own best time.
BENCHMARK(BM_MemcpyPyramids)->Iterations(20);
BENCHMARK(BM_AlignHomography)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_TEMPLATE(footprints, true)->Name("FootprintPerPoint")->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK_TEMPLATE(footprints, false)->Name("Footprint")->Unit(benchmark::kMicrosecond)->Iterations(50);

int main(int argc, char** argv) {
    GkInstance::get(0);
    // Every model's transforms at every depth, exactly, for comparing builds.
    if (argc > 1 && std::strcmp(argv[1], "--print-transforms") == 0) {
        Burst& b = burst();
        for (uint32_t model : {kMotionTranslation, kMotionEuclidean, kMotionAffine, kMotionHomography}) {
            for (int32_t f = 0; f < kFrames; ++f) {
                for (int32_t l = 1; l <= kLevels; ++l) {
                    MotionResult result;
                    std::vector<PyramidLevelView> key = views(b.key), frame = views(b.frames[f]);
                    key.resize(l);
                    frame.resize(l);
                    alignGlobalMotion(model, l, key, frame, result);
                    std::printf("%u %d %d %d", model, f, l, result.failed ? 1 : 0);
                    for (float v : result.h) std::printf(" %a", v);
                    std::printf("\n");
                }
            }
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    burst();
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nhomography, %d x %d, %d levels, %d frames\n", kWidth, kHeight, kLevels, kFrames);
    std::printf("  per frame            %8.3f ms  (%.1f memcpys of the two pyramids, %.3f ms each)\n",
                1000.0 * gAlignSeconds, gAlignSeconds / gCopySeconds, 1000.0 * gCopySeconds);
    std::printf("  corner error         median %.4f px, max %.4f px\n", gMedianError, gMaxError);
    std::printf("  one step's footprints %8.1f us  (per-point form %.1f us: %.2fx faster)\n", 1e6 * gFootprintSeconds,
                1e6 * gPerPointSeconds, gPerPointSeconds / gFootprintSeconds);
    benchmark::Shutdown();
    return 0;
}
