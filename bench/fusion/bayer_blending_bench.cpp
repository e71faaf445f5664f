// Bayer blending and the spatial bilateral filter on the device, against
// copying bytes in the same run.
//
// "vs_memcpy": BM_BayerBlendingRealize is the realize of 7 non-key frames
// (4096 x 3072, projection matching) over a memcpy of the whole burst (8
// frames of 16-bit samples); BM_BilateralFilter is one filter run over a
// memcpy of the bytes it reads and writes (the 16-bit input and output and
// four float maps: 20 bytes per sample). The aim for blending is 10 or less.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "fusion/bayer_blending.h"
#include "fusion/stage_args.h"
#include "tonemap/spatial_bilateral_filter.h"

#include "memcpy_baseline.h"
#include "scene.h"
#include "true_vectors.h"

namespace {

using stage::makeBuffer;


template <typename T, typename F>
Halide::Buffer<T> hostBuffer(const char* name, int w, int h, F value) {
    Halide::Buffer<T> b = makeBuffer<T>(name, w, h, true);
    for (int y = 0; y < h; ++y) {
        T* row = reinterpret_cast<T*>(static_cast<char*>(b.memory->hostPtr) + size_t(y) * size_t(b.pitch));
        for (int x = 0; x < w; ++x) row[x] = value(x, y);
    }
    return b;
}

// A textured frame with noise, shifted by (dx, dy) samples.
Halide::Buffer<short> frame(int w, int h, int dx, int dy, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 120.0f);
    return hostBuffer<short>("frame", w, h, [&](int x, int y) {
        const float v = 8000.0f + 3000.0f * std::sin(float(x - dx) * 0.05f) * std::cos(float(y - dy) * 0.07f);
        return short(std::clamp(v + noise(rng), 0.0f, 32767.0f));
    });
}

void BM_BayerBlendingRealize(benchmark::State& state) {
    const int W = int(state.range(0)), H = int(state.range(1)), N = 7;
    const Halide::Buffer<short> key = frame(W, H, 0, 0, 1);
    std::vector<Halide::Buffer<short>> others;
    std::vector<Halide::Buffer<float>> matrices;
    for (int i = 0; i < N; ++i) {
        others.push_back(frame(W, H, 2 * (i % 3), -(i % 2), 10 + uint32_t(i)));
        matrices.push_back(hostBuffer<float>("matrix", 3, 3, [&](int x, int y) {
            return x == y ? 1.0f : (y == 2 ? 0.0f : (x == 2 ? (y == 0 ? float(i % 3) : -0.5f * float(i % 2)) : 0.0f));
        }));
    }
    const Halide::Buffer<float> noise = hostBuffer<float>("inv", W, H, [](int, int) { return 1.0f / 120.0f; });
    Halide::Buffer<short> out = makeBuffer<short>("out", W, H, false);
    Halide::Buffer<float> blend = makeBuffer<float>("blend", W, H, false);
    Halide::Buffer<float> content = makeBuffer<float>("content", W, H, false);
    BayerBlending blending;
    blending.mLocalSadWidth = 3;
    blending.mSearchRadius = 2;
    blending.mMvSensitivity = 0.95f;
    blending.allocate(W, H);
    blending.realize(key, others, matrices, noise, out, blend, content, MV_MODE_PROJECTION);  // warm up

    double total = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        blending.realize(key, others, matrices, noise, out, blend, content, MV_MODE_PROJECTION);
        total += seconds(std::chrono::steady_clock::now() - t0);
    }
    const double perRun = total / double(state.iterations());
    const double baseline = memcpySeconds(size_t(W) * size_t(H) * 2 * size_t(N + 1));
    state.counters["ms_per_realize"] = perRun * 1e3;
    state.counters["memcpy_ms"] = baseline * 1e3;
    state.counters["vs_memcpy"] = perRun / baseline;
}

// offset_clamp alone on a frame of the built-in handheld burst (15-bit,
// textured, drift plus rotation) with its true vectors, over a memcpy of the
// bytes it reads and writes (frame, vectors, output).
void BM_OffsetClamp(benchmark::State& state) {
    SceneSettings s;
    s.width = int(state.range(0));
    s.height = int(state.range(1));
    s.frames = 2;
    const std::vector<Mosaic> burst = renderBurst(s);
    const Halide::Buffer<short> frame = hostBuffer<short>(
        "frame", s.width, s.height, [&](int x, int y) { return short(burst[1].at(x, y)); });
    const Halide::Buffer<short> mv = trueVectors(s, 1);
    Halide::Buffer<short> out = makeBuffer<short>("out", s.width, s.height, false);
    BayerBlending blending;
    blending.allocate(s.width, s.height);
    blending.runOffsetClamp(frame, mv, out);  // warm up
    double total = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        blending.runOffsetClamp(frame, mv, out);
        total += seconds(std::chrono::steady_clock::now() - t0);
    }
    const double perRun = total / double(state.iterations());
    const double baseline = memcpySeconds(size_t(s.width) * size_t(s.height) * 5);
    state.counters["ms_per_frame"] = perRun * 1e3;
    state.counters["memcpy_ms"] = baseline * 1e3;
    state.counters["vs_memcpy"] = perRun / baseline;
}

void BM_BilateralFilter(benchmark::State& state) {
    const int W = int(state.range(0)), H = int(state.range(1));
    const Halide::Buffer<short> in = frame(W, H, 0, 0, 3);
    const Halide::Buffer<float> blend = hostBuffer<float>("blend", W, H, [](int x, int) { return x < 2000 ? 0.125f : 1.0f; });
    const Halide::Buffer<float> inv = hostBuffer<float>("inv", W, H, [](int, int) { return 1.0f / 120.0f; });
    const Halide::Buffer<float> gain = hostBuffer<float>("gain", W, H, [](int, int) { return 1.0f; });
    const Halide::Buffer<float> content = hostBuffer<float>("content", W, H, [](int, int) { return 0.0f; });
    Halide::Buffer<short> out = makeBuffer<short>("out", W, H, false);
    SpatialBilateralFilter filter;
    filter.params.invSigmaS = 0.192f;
    filter.params.invSigmaR = 0.8f;
    filter.realize(in, blend, inv, gain, content, out);  // warm up

    double total = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        filter.realize(in, blend, inv, gain, content, out);
        total += seconds(std::chrono::steady_clock::now() - t0);
    }
    const double perRun = total / double(state.iterations());
    const double baseline = memcpySeconds(size_t(W) * size_t(H) * 20);
    state.counters["ms_per_frame"] = perRun * 1e3;
    state.counters["memcpy_ms"] = baseline * 1e3;
    state.counters["vs_memcpy"] = perRun / baseline;
}

}  // namespace

BENCHMARK(BM_BayerBlendingRealize)->Args({4096, 3072})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OffsetClamp)->Args({4096, 3072})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BilateralFilter)->Args({4096, 3072})->Unit(benchmark::kMillisecond);
