// Tone mapping on a full frame: the local Laplacian filter on the device
// against its host reference in the same run, and the statistics image and
// histogram steps against the device filter.
//
// "cpu_over_device" is the host reference's time over the device path's;
// "stats_over_llf" is the statistics image plus the global tone-map statistics
// (histogram launch and host steps) over the device filter.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "fusion/stage_args.h"
#include "tonemap/global_tone_map.h"
#include "tonemap/image_statistics.h"
#include "tonemap/local_laplacian.h"

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A synthetic scene: gradients, texture and a bright window.
Halide::Buffer<short> sceneFrame(int w, int h) {
    Halide::Buffer<short> b = stage::makeBuffer<short>("fusedFrame", w, h, true);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double v = 300.0 + 12000.0 * x / w + 5000.0 * y / h + 1500.0 * std::sin(x * 0.05) * std::cos(y * 0.031) +
                       400.0 * ((x * 7 + y * 13) % 17) / 17.0;
            if (x > w / 2 && x < w / 2 + w / 6 && y > h / 5 && y < h / 5 + h / 4) v = 28000.0 + 200.0 * (x % 5);
            b.at(x, y) = short(std::lround(std::fmin(std::fmax(v, 0.0), 32767.0)));
        }
    return b;
}

template <typename F>
double timed(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return seconds(std::chrono::steady_clock::now() - t0);
}

void BM_ToneMapping(benchmark::State& state) {
    const int W = int(state.range(0)), H = int(state.range(1));
    const Halide::Buffer<short> frame = sceneFrame(W, H);

    ImageStatisticsStage statsStage;
    const float gains[4] = {1.0f, 1.9f, 1.6f, 1.0f};
    statsStage.setGains(gains);
    Halide::Buffer<short> statsImage =
        stage::makeBuffer<short>("statsImage", levelScaledSize(2, W), levelScaledSize(2, H), true);
    GlobalToneMap gtm;
    gtm.setup(uint32_t(statsImage.width), uint32_t(statsImage.height));
    GlobalToneMapStats stats;

    LocalLaplacianFilter llf;
    LlfParams p;
    p.mWidth = W;
    p.mHeight = H;
    p.mILevel = 32;
    p.mAlpha = 0.2f;
    p.mBeta = 0.7f;
    p.mWbGainGr = gains[0];
    p.mWbGainR = gains[1];
    p.mWbGainB = gains[2];
    p.mWbGainGb = gains[3];
    p.mAveLogLAdjust = 1.0f;
    p.mGtmManualStr = 1.0f;
    llf.configure(p, true);
    Halide::Buffer<short> output = stage::makeBuffer<short>("tonemappedFrame", W, H, true);
    Halide::Buffer<float> gainMap = stage::makeBuffer<float>("toneMapGain", W, H, true);

    // Warm up every path once; the statistics steer the filter.
    statsStage.realize(frame, statsImage);
    gtm.compute(statsImage, stats);
    llf.setToneStats(stats.avgLogLum0, stats.avgLogLum1, stats.scale, stats.sigma);
    llf.realizeGpu(frame, output, gainMap);

    double device = 0.0, statsTime = 0.0, histTime = 0.0;
    for (auto _ : state) {
        statsTime += timed([&] { statsStage.realize(frame, statsImage); });
        histTime += timed([&] { gtm.compute(statsImage, stats); });
        device += timed([&] { llf.realizeGpu(frame, output, gainMap); });
    }
    const double n = double(state.iterations());
    device /= n;
    statsTime /= n;
    histTime /= n;
    // The host reference once (it takes seconds); its per-level lines go to
    // standard output as always.
    const double cpu = timed([&] { llf.realizeCpu(frame, output, gainMap); });
    std::fflush(stdout);

    state.counters["llf_device_ms"] = device * 1e3;
    state.counters["llf_cpu_ms"] = cpu * 1e3;
    state.counters["cpu_over_device"] = cpu / device;
    state.counters["stats_ms"] = statsTime * 1e3;
    state.counters["histogram_ms"] = histTime * 1e3;
    state.counters["stats_over_llf"] = (statsTime + histTime) / device;
}

}  // namespace

BENCHMARK(BM_ToneMapping)->Args({4096, 3072})->Unit(benchmark::kMillisecond)->Iterations(5);
