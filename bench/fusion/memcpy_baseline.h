// The baseline of the fusion benchmarks: the best of five memcpy calls.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

// Converts clock durations to fractional seconds and times a plain copy, giving callers a divisor
// for their stage times.
inline double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline double memcpySeconds(size_t bytes) {
    // Both vectors are written here, so first-touch page faults stay outside the timed copies.
    std::vector<char> src(bytes, 1), dst(bytes);
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(dst.data(), src.data(), bytes);
        // Nothing reads dst, so without this the compiler could drop the copy.
        benchmark::DoNotOptimize(dst.data());
        best = std::min(best, seconds(std::chrono::steady_clock::now() - t0));
    }
    return best;
}
