// Small host-visible frames and maps for the fusion kernels' tests and
// benchmarks: GRBG scenes, sensor noise, and per-pixel access.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "fusion/stage_args.h"

namespace fixture {

template <typename T>
T& at(const Halide::Buffer<T>& b, int x, int y) {
    return *reinterpret_cast<T*>(static_cast<uint8_t*>(b.memory->hostPtr) + size_t(y) * size_t(b.pitch) +
                                 size_t(x) * sizeof(T));
}

template <typename T>
Halide::Buffer<T> filled(const char* name, int w, int h, T value) {
    Halide::Buffer<T> b = stage::makeBuffer<T>(name, w, h, true);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) at(b, x, y) = value;
    return b;
}

// A 3 x 3 transform, row-major, host-visible.
inline Halide::Buffer<float> transform(float tx = 0.0f, float ty = 0.0f) {
    Halide::Buffer<float> m = filled<float>("matrix", 3, 3, 0.0f);
    at(m, 0, 0) = at(m, 1, 1) = at(m, 2, 2) = 1.0f;
    at(m, 2, 0) = tx;
    at(m, 2, 1) = ty;
    return m;
}

// Clean scene value of sample (x, y): a textured pattern over 2000 .. 14000.
inline double scene(double x, double y) {
    return 8000.0 + 3000.0 * std::sin(x * 0.21) * std::cos(y * 0.17) + 2500.0 * std::sin((x + 2.0 * y) * 0.05) +
           ((int(x / 7.0) + int(y / 5.0)) % 2 ? 500.0 : -500.0);
}

// Sensor noise of a clean level r (sample units).
inline double noiseSigma(double r) { return std::sqrt(36.0 + 0.5 * std::max(r, 0.0)); }

inline short toSample(double v) { return short(std::clamp(std::lround(v), 0L, 32767L)); }

// The inverse noise-sigma map of clean levels, as the noise model gives it.
inline Halide::Buffer<float> inverseSigma(const std::vector<double>& clean, int w, int h) {
    Halide::Buffer<float> map = stage::makeBuffer<float>("invNoiseSigmaMap", w, h, true);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) at(map, x, y) = float(1.0 / noiseSigma(clean[size_t(y * w + x)]));
    return map;
}

inline Halide::Buffer<short> noisy(const std::vector<double>& clean, int w, int h, std::mt19937& rng) {
    std::normal_distribution<double> normal(0.0, 1.0);
    Halide::Buffer<short> b = stage::makeBuffer<short>("frame", w, h, true);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double r = clean[size_t(y * w + x)];
            at(b, x, y) = toSample(r + noiseSigma(r) * normal(rng));
        }
    return b;
}

}  // namespace fixture
