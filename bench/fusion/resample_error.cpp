// Resampling error of offset_clamp on the host program's built-in scene.
//
// Each frame of a clean built-in burst (sub-sample drift plus rotation) is
// resampled onto the key frame with vectors from the true transform, in
// eighths of a quad as the motion search gives them, and compared with the
// clean key frame: the RMS error per Bayer phase and per texture class of the
// key (the local range of the same-phase samples), and the share of samples
// off by more than three noise sigmas (which ghost detection takes for
// motion). Then the noisy burst fused as the pipeline does (projection
// matching from the true transforms, default settings): per texture class the
// mean blend weight of the other frames and the fused frame's RMS error
// against the clean key, beside the key frame's own.
//
// Run: build/bin/resample_error
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "fusion/bayer_blending.h"
#include "fusion/noise_model.h"
#include "fusion_defaults.h"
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

    // The noisy burst fused.
    s.noise = true;
    const std::vector<Mosaic> noisy = renderBurst(s);
    std::vector<Halide::Buffer<short>> frames;
    std::vector<Halide::Buffer<float>> matrices;
    for (int f = 0; f < s.frames; ++f) {
        Halide::Buffer<short> b = makeBuffer<short>("frame", W, H, true);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) at(b, x, y) = short(noisy[size_t(f)].at(x, y));
        frames.push_back(b);
        if (f == 0) continue;
        const std::array<double, 9> m = trueTransform(s, 0, f);
        Halide::Buffer<float> t = makeBuffer<float>("matrix", 3, 3, true);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) at(t, c, r) = float(m[size_t(3 * r + c)]);
        matrices.push_back(t);
    }
    NoiseModelStage noiseModel;
    setDefaultNoiseTables(noiseModel);
    noiseModel.allocate(W, H);
    Halide::Buffer<float> inv = makeBuffer<float>("inv", W, H, true);
    noiseModel.realize(frames[0], inv);
    setDefaultBlending(blending);
    Halide::Buffer<short> fused = makeBuffer<short>("fused", W, H, true);
    Halide::Buffer<float> blend = makeBuffer<float>("blend", W, H, true);
    Halide::Buffer<float> content = makeBuffer<float>("content", W, H, true);
    const std::vector<Halide::Buffer<short>> others(frames.begin() + 1, frames.end());
    blending.realize(frames[0], others, matrices, inv, fused, blend, content, MV_MODE_PROJECTION);
    double bw[kClasses] = {}, fe[kClasses] = {}, ke[kClasses] = {}, cn[kClasses] = {};
    for (int y = 16; y < H - 16; ++y)
        for (int x = 16; x < W - 16; ++x) {
            const int c = int(std::find_if(classEdge, classEdge + kClasses,
                                           [&](int e) { return texture(x, y) < e; }) -
                              classEdge);
            const double f = double(at(fused, x, y)) - key.at(x, y), k = double(noisy[0].at(x, y)) - key.at(x, y);
            bw[c] += at(blend, x, y);
            fe[c] += f * f;
            ke[c] += k * k;
            cn[c] += 1.0;
        }
    std::printf("\nthe noisy burst fused: mean blend weight, RMS error of the fused frame and of the key (codes)\n");
    std::printf("%-14s %8s %8s %8s\n", "class", "blend", "fused", "key");
    for (int c = 0; c < kClasses; ++c)
        std::printf("%-14s %8.3f %8.1f %8.1f\n", className[c], cn[c] ? bw[c] / cn[c] : 0.0,
                    cn[c] ? std::sqrt(fe[c] / cn[c]) : 0.0, cn[c] ? std::sqrt(ke[c] / cn[c]) : 0.0);
    return 0;
}
