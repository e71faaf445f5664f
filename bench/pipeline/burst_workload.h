// What the whole-pipeline benchmarks share: the host program's built-in
// handheld burst at camera size, the host block for it, a parallel memcpy of
// its bytes, and the process's resident memory and page faults.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "raw_frames.h"
#include "scene.h"
#include "strell_quenx.h"

namespace bench {

inline double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The built-in scene's frames in the library's 15-bit range: the scene's own
// rendering, scaled up when it renders fewer bits.
struct CameraBurst {
    std::vector<Mosaic> frames;
    uint32_t blackLevel = 64;
};

inline CameraBurst renderCameraBurst(int width, int height, int frames) {
    SceneSettings s;
    s.width = width;
    s.height = height;
    s.frames = frames;
    CameraBurst burst;
    burst.frames = renderBurst(s);
    uint16_t top = 0;
    for (const Mosaic& m : burst.frames) top = std::max(top, *std::max_element(m.samples.begin(), m.samples.end()));
    burst.blackLevel = s.blackLevel;
    if (top < 4096) {
        for (Mosaic& m : burst.frames)
            for (uint16_t& v : m.samples) v = uint16_t(v * 8);
        burst.blackLevel *= 8;
    }
    return burst;
}

// The top-left width x height of every frame.
inline std::vector<Mosaic> crop(const std::vector<Mosaic>& frames, int width, int height, int count) {
    std::vector<Mosaic> out;
    for (int i = 0; i < count; ++i) {
        const Mosaic& f = frames[size_t(i)];
        Mosaic m{width, height, std::vector<uint16_t>(size_t(width) * size_t(height))};
        for (int y = 0; y < height; ++y)
            std::memcpy(&m.samples[size_t(y) * size_t(width)], &f.samples[size_t(y) * size_t(f.width)],
                        size_t(width) * 2);
        out.push_back(std::move(m));
    }
    return out;
}

// One burst as the handle interface takes it: vectorised frames and the host
// block of the host program's defaults (every stage on).
struct HostBurst {
    std::vector<std::vector<uint16_t>> packed;
    std::vector<const void*> pointers;
    std::vector<uint32_t> grid;
    StrellInputParams params{};

    size_t frameBytes() const { return size_t(params.width) * size_t(params.height) * 2; }
    size_t burstBytes() const { return frameBytes() * packed.size(); }
};

inline HostBurst hostBurst(const std::vector<Mosaic>& frames, uint32_t blackLevel, uint32_t reuseKey = 0) {
    HostBurst b;
    for (const Mosaic& m : frames) b.packed.push_back(packVectorised(m));
    for (const auto& f : b.packed) b.pointers.push_back(f.data());
    // The host program's mild lens-shading grid.
    const int gw = 64, gh = 48;
    b.grid.resize(size_t(gw) * gh);
    for (int y = 0; y < gh; ++y)
        for (int x = 0; x < gw; ++x) {
            const float dx = (float(x) + 0.5f) / float(gw) - 0.5f, dy = (float(y) + 0.5f) / float(gh) - 0.5f;
            b.grid[size_t(y) * gw + size_t(x)] = uint32_t(2048.0f * 0.8f * (dx * dx + dy * dy));
        }
    SceneSettings s;
    StrellInputParams& p = b.params;
    p.numFrames = int32_t(frames.size());
    p.keyFrame = -1;
    p.width = frames[0].width;
    p.height = frames[0].height;
    p.reuseKey = reuseKey;
    p.stride = 2 * p.width;
    p.exposureTime = 33000;
    p.analogGain = s.analogGain;
    for (int c = 0; c < 4; ++c) {
        p.wbGains[c] = uint32_t(std::lround(s.wbGains[c] * 8192.0f));
        p.blackLevels[c] = blackLevel;
    }
    p.gainTable = GainTableDesc{uint32_t(gw), uint32_t(gh), 1, 0, b.grid.data()};
    return b;
}

// Best of five parallel memcpy calls of bytes, on every hardware thread.
inline double parallelMemcpySeconds(size_t bytes) {
    std::vector<char> src(bytes, 1), dst(bytes, 0);
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        const size_t chunk = (bytes + threads - 1) / threads;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                const size_t begin = std::min(bytes, size_t(t) * chunk), end = std::min(bytes, begin + chunk);
                std::memcpy(dst.data() + begin, src.data() + begin, end - begin);
            });
        for (std::thread& th : pool) th.join();
        best = std::min(best, secondsSince(t0));
    }
    if (dst[bytes / 2] != 1) return 0;
    return best;
}

inline long minorFaults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// Resident and peak resident bytes from /proc/self/status (VmRSS, VmHWM).
inline size_t statusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return size_t(std::stoull(line.substr(n + 1))) * 1024;
    return 0;
}
inline size_t residentBytes() { return statusBytes("VmRSS"); }
inline size_t peakResidentBytes() { return statusBytes("VmHWM"); }

// Restarts the peak (VmHWM) from the present resident size.
inline void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline double mib(size_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

}  // namespace bench
