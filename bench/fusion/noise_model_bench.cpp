// Noise model per frame on the device, against copying the bytes it touches.
//
// The stage reads the 16-bit key frame and writes the float map: 6 bytes per
// sample. "vs_memcpy" is the stage's time over a memcpy of that many bytes in
// the same run (the machine's memory bandwidth as the baseline).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "fusion/noise_model.h"
#include "fusion/stage_args.h"

#include "memcpy_baseline.h"

namespace {


void BM_NoiseModelRealize(benchmark::State& state) {
    const int W = int(state.range(0)), H = int(state.range(1));
    using stage::makeBuffer;
    Halide::Buffer<float> sigma = makeBuffer<float>("sigma", 129, 1, true);
    for (int i = 0; i < 129; ++i) static_cast<float*>(sigma.memory->hostPtr)[i] = std::sqrt(36.0f + 0.9f * 256.0f * i) / 32768.0f;
    Halide::Buffer<float> gain = makeBuffer<float>("gainTable", 64, 48, true);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            reinterpret_cast<float*>(static_cast<char*>(gain.memory->hostPtr) + y * gain.pitch)[x] =
                1.0f + float(x + y) / 112.0f;
    Halide::Buffer<short> key = makeBuffer<short>("key", W, H, true);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            reinterpret_cast<short*>(static_cast<char*>(key.memory->hostPtr) + y * key.pitch)[x] =
                short((x * 7 + y * 13) % 30000);
    Halide::Buffer<float> map = makeBuffer<float>("invNoiseSigmaMap", W, H, false);

    NoiseModelStage stage;
    stage.setTables({sigma, gain});
    stage.allocate(W, H);
    stage.realize(key, map);  // warm up

    double total = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        stage.realize(key, map);
        total += seconds(std::chrono::steady_clock::now() - t0);
    }
    const double perFrame = total / double(state.iterations());
    const double baseline = memcpySeconds(size_t(W) * size_t(H) * 6);
    state.counters["ms_per_frame"] = perFrame * 1e3;
    state.counters["memcpy_ms"] = baseline * 1e3;
    state.counters["vs_memcpy"] = perFrame / baseline;
}

}  // namespace

BENCHMARK(BM_NoiseModelRealize)->Args({4032, 3024})->Args({4096, 3072})->Unit(benchmark::kMillisecond);
