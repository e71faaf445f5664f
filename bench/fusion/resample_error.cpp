// Resampling error of offset_clamp on the host program's built-in scene.
//
// Each frame of a clean built-in burst (sub-sample drift plus rotation) is
// resampled onto the key frame with vectors from the true transform, in
// eighths of a quad as the motion search gives them, and compared with the
// clean key frame: the RMS error per Bayer phase and per texture class of the
// key (the local range of the same-phase samples), and the share of samples
// off by more than three noise sigmas (which ghost detection takes for
// motion).
//
// Run: build/bin/resample_error
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "fusion/bayer_blending.h"
#include "fusion/stage_args.h"
#include "platform/logger.h"
#include "scene.h"
#include "true_vectors.h"

namespace {

template <typename T>
T& at(const Halide::Buffer<T>& b, int x, int y) {
    return *reinterpret_cast<T*>(static_cast<uint8_t*>(b.memory->hostPtr) + size_t(y) * size_t(b.pitch) +
                                 size_t(x) * sizeof(T));
}

}  // namespace

int main() {
    using stage::makeBuffer;
    Logger::instance();
    std::printf("\n");
    SceneSettings s;
    s.frames = 8;
    s.noise = false;
    const std::vector<Mosaic> burst = renderBurst(s);
    const int W = s.width, H = s.height;
    BayerBlending blending;
    blending.allocate(W, H);
    // Texture class of each key sample: range of its phase's 5 x 5 samples around it.
    const Mosaic& key = burst[0];
    auto texture = [&](int x, int y) {
        int lo = 1 << 20, hi = -1;
        for (int j = -4; j <= 4; j += 2)
            for (int i = -4; i <= 4; i += 2) {
                const int v = key.at(x + i, y + j);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        return hi - lo;
    };
    const int kClasses = 4;
    const int classEdge[kClasses] = {200, 800, 2500, 1 << 30};
    const char* className[kClasses] = {"flat <200", "mild <800", "texture <2500", "sharp"};
    double se[kClasses][4] = {}, n[kClasses][4] = {}, off3[kClasses] = {};
    for (int f = 1; f < s.frames; ++f) {
        Halide::Buffer<short> frame = makeBuffer<short>("frame", W, H, true);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) at(frame, x, y) = short(burst[size_t(f)].at(x, y));
        const Halide::Buffer<short> mv = trueVectors(s, f);
        Halide::Buffer<short> out = makeBuffer<short>("out", W, H, true);
        blending.runOffsetClamp(frame, mv, out);
        for (int y = 16; y < H - 16; ++y)
            for (int x = 16; x < W - 16; ++x) {
                const int c = int(std::find_if(classEdge, classEdge + kClasses,
                                               [&](int e) { return texture(x, y) < e; }) -
                                  classEdge);
                const double d = double(at(out, x, y)) - double(key.at(x, y));
                se[c][(y & 1) * 2 + (x & 1)] += d * d;
                n[c][(y & 1) * 2 + (x & 1)] += 1.0;
                off3[c] += std::abs(d) > 3.0 * defaultNoiseSigma(key.at(x, y), 1.0);
            }
    }
    std::printf("RMS resampling error against the clean key (codes), %d x %d, %d frames\n", W, H, s.frames);
    std::printf("%-14s %8s %8s %8s %8s %8s %10s\n", "class", "Gr", "R", "B", "Gb", "all", "off>3sig%");
    for (int c = 0; c < kClasses; ++c) {
        double st = 0.0, nt = 0.0;
        std::printf("%-14s", className[c]);
        for (int p = 0; p < 4; ++p) {
            std::printf(" %8.1f", n[c][p] ? std::sqrt(se[c][p] / n[c][p]) : 0.0);
            st += se[c][p];
            nt += n[c][p];
        }
        std::printf(" %8.1f %10.3f   (%.0f samples)\n", nt ? std::sqrt(st / nt) : 0.0, nt ? 100.0 * off3[c] / nt : 0.0,
                    nt);
    }
    return 0;
}
