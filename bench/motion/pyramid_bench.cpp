// Device pyramid build of a 4096 x 3072 frame of the built-in scene (four levels, kernels and thread
// spaces created and destroyed per build, as the estimator does) against a
// memcpy of the frame measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "motion/pyramid_kernels.h"
#include "scene.h"

namespace {

constexpr int32_t kWidth = 4096;
constexpr int32_t kHeight = 3072;
constexpr int32_t kLevels = 4;

template <typename T>
Halide::Buffer<T> hostImage(int32_t width, int32_t height) {
    Halide::Buffer<T> b;
    b.width = b.allocWidth = width;
    b.height = b.allocHeight = height;
    b.step = 1;
    b.allocate(nullptr, true);
    return b;
}

struct Frame {
    Halide::Buffer<short> bayer = hostImage<short>(kWidth, kHeight);
    std::vector<Halide::Buffer<unsigned char>> pyramid;
    Frame() {
        // A camera-like frame: the host program's built-in scene, 15-bit with
        // the default noise table's noise.
        SceneSettings scene;
        scene.width = kWidth;
        scene.height = kHeight;
        scene.frames = 1;
        const Mosaic camera = renderBurst(scene)[0];
        for (int32_t y = 0; y < kHeight; ++y) {
            for (int32_t x = 0; x < kWidth; ++x) bayer.at(x, y) = static_cast<short>(camera.at(x, y));
        }
        for (int32_t l = 0; l < kLevels; ++l) {
            pyramid.push_back(hostImage<unsigned char>((kWidth >> 1) >> l, (kHeight >> 1) >> l));
        }
    }
};

Frame& frame() {
    static Frame f;
    return f;
}

double gPyramidSeconds = 0.0;
double gCopySeconds = 0.0;

void BM_BuildPyramid(benchmark::State& state) {
    Frame& f = frame();
    for (auto _ : state) {
        PyramidKernels kernels;
        kernels.setup(kLevels, kWidth, kHeight);
        kernels.run(f.bayer, f.pyramid);
        kernels.release();
        benchmark::DoNotOptimize(f.pyramid[0].hostBytes()[0]);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight * 2);
}

void BM_FrameMemcpy(benchmark::State& state) {
    Frame& f = frame();
    std::vector<unsigned char> target(size_t(kWidth) * kHeight * 2);
    for (auto _ : state) {
        std::memcpy(target.data(), f.bayer.hostBytes(), target.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(target.size()));
}

// Keeps each benchmark's mean time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const double seconds = run.GetAdjustedRealTime() * 1e-9;  // default unit: ns
            if (run.benchmark_name().find("BM_BuildPyramid") == 0) gPyramidSeconds = seconds;
            if (run.benchmark_name().find("BM_FrameMemcpy") == 0) gCopySeconds = seconds;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(BM_BuildPyramid)->UseRealTime();
BENCHMARK(BM_FrameMemcpy)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    frame();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (gPyramidSeconds > 0.0 && gCopySeconds > 0.0) {
        std::printf("\npyramid build / memcpy of the frame: %.2f (%.2f ms vs %.2f ms)\n", gPyramidSeconds / gCopySeconds,
                    gPyramidSeconds * 1e3, gCopySeconds * 1e3);
    }
    benchmark::Shutdown();
    return 0;
}
