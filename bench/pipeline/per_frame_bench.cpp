// The pipeline core's per-frame work on a 4096 x 3072 frame: unpack and repack
// between the vectorised layout and a plain Bayer buffer, and the frame's
// image pyramid built on the device as each enqueue does, each against memcpy
// of the frame's bytes measured in the same run (x_memcpy). The noise model
// stage has its benchmark in bench/fusion.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "motion/motion_estimator.h"
#include "motion/pyramid_kernels.h"
#include "pipeline/bayer_converter.h"
#include "pipeline/buffers.h"

namespace {

constexpr int kWidth = 4096;
constexpr int kHeight = 3072;
constexpr size_t kBytes = size_t(kWidth) * kHeight * 2;

// Median time of one memcpy of a frame's bytes, in seconds.
double memcpySeconds() {
    static const double seconds = [] {
        std::vector<uint8_t> src(kBytes, 1), dst(kBytes, 0);
        std::vector<double> runs;
        for (int i = 0; i < 15; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            std::memcpy(dst.data(), src.data(), kBytes);
            benchmark::DoNotOptimize(dst.data());
            runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(runs.begin(), runs.end());
        return runs[runs.size() / 2];
    }();
    return seconds;
}

void reportAgainstMemcpy(benchmark::State& state, double totalSeconds) {
    const double perFrame = totalSeconds / double(state.iterations());
    state.counters["ms_per_frame"] = perFrame * 1e3;
    state.counters["x_memcpy"] = perFrame / memcpySeconds();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BM_Memcpy(benchmark::State& state) {
    std::vector<uint8_t> src(kBytes, 1), dst(kBytes, 0);
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(dst.data(), src.data(), kBytes);
        benchmark::DoNotOptimize(dst.data());
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    reportAgainstMemcpy(state, total);
}

void BM_Unpack(benchmark::State& state) {
    std::vector<int16_t> raw(size_t(kWidth) * kHeight);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = int16_t(i * 31);
    Halide::Buffer<short> plain = strell::newBuffer<short>(kWidth, kHeight, true);
    BayerPlanes planes;
    planes.initUnpack(kWidth, kHeight);
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        planes.unpack(raw.data(), plain);
        benchmark::ClobberMemory();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    reportAgainstMemcpy(state, total);
}

void BM_Repack(benchmark::State& state) {
    std::vector<int16_t> raw(size_t(kWidth) * kHeight);
    Halide::Buffer<short> plain = strell::newBuffer<short>(kWidth, kHeight, true);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) strell::hostRow(plain, y)[x] = short(x ^ y);
    BayerPlanes planes;
    planes.initRepack(kWidth, kHeight);
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        planes.repack(plain, raw.data());
        benchmark::ClobberMemory();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    reportAgainstMemcpy(state, total);
}

// One frame's 4-level pyramid, kernels set up and released per frame as the
// wrapper's enqueue does.
void BM_Pyramid(benchmark::State& state) {
    Halide::Buffer<short> frame = strell::newBuffer<short>(kWidth, kHeight, true);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) strell::hostRow(frame, y)[x] = short((x * 7 + y * 13) & 0xFFF);
    MotionEstimationConfig config;
    config.mNumFrames = 2;
    config.mWidth = kWidth;
    config.mHeight = kHeight;
    MotionEstimator estimator;
    estimator.configureForFrames(config, true, 1);
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        PyramidKernels kernels;
        kernels.setup(4, kWidth, kHeight);
        kernels.run(frame, estimator.mFramePyramids[0]);
        kernels.release();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    reportAgainstMemcpy(state, total);
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unpack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Repack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pyramid)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
