// Image quality of fusion and noise normalisation on synthetic bursts whose
// truth is known.
//
// Each burst is 8 frames of a textured scene of our own, rendered as the host
// program's built-in sensor delivers 15-bit samples: above its black level,
// with the noise of the library's default noise-sigma table (the host
// support's defaultNoiseSigma), and fused by the stages as the pipeline runs them with
// their default settings. Printed per burst: PSNR against the clean key frame
// of the key frame alone, of the average of perfectly aligned frames (the
// oracle: the same noise, no motion), of the fused output (Bayer blending)
// and of the fused output after noise normalisation (the bilateral filter; tone
// mapping left out, so the tone-map gain is 1); for the burst with a moving
// object separately inside and outside it, and the noise left on flat areas
// inside and outside it.
//
// "handheld 1" shifts the frames by whole samples, "handheld 1/4" by quarter
// samples. A shift that is not a whole number of quads (two samples) is
// interpolated from the samples of the same Bayer phase, two samples apart,
// with the luminance's detail that they miss added (in this grey scene, where
// the phases are alike, from every sample as it stands); at the sharpest edges
// what is left missing makes ghost detection reject the frame, which is where
// the sub-sample burst loses against the oracle.
//
// Run: build/bin/fusion_quality   (about a second per burst)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fusion/bayer_blending.h"
#include "fusion_defaults.h"
#include "fusion/noise_model.h"
#include "fusion/stage_args.h"
#include "kernels/sample_range.h"
#include "pipeline/rld_record_parser.h"
#include "platform/logger.h"
#include "scene.h"
#include "tonemap/spatial_bilateral_filter.h"

namespace {

constexpr int kW = 768, kH = 512, kFrames = 8;
// The host program's built-in sensor: samples above its black level, noise
// drawn from the library's default noise table (a flat gain grid: gain 1).
constexpr double kBlack = kSceneBlackLevel;
constexpr double kFullScale = STRELL_FULL_SCALE;

double tableSigma(double level) { return defaultNoiseSigma(level, 1.0); }

template <typename T>
T& at(const Halide::Buffer<T>& b, int x, int y) {
    return *reinterpret_cast<T*>(static_cast<uint8_t*>(b.memory->hostPtr) + size_t(y) * size_t(b.pitch) +
                                 size_t(x) * sizeof(T));
}

// The scene: flat panels, a gradient, stripes, rings and a checkerboard, over
// 1500 .. 20000 above the black level; (x, y) in samples, any real position.
double background(double x, double y) {
    double v = 4000.0 + 6.0 * x;  // a gentle gradient
    if (y < kH * 0.3) v = x < kW * 0.5 ? 3000.0 : 9000.0;               // flat panels
    if (y > kH * 0.55 && x < kW * 0.35) v = 7000.0 + 3500.0 * std::sin(x * 0.35);  // stripes
    if (y > kH * 0.55 && x > kW * 0.65) {
        const double r = std::hypot(x - kW * 0.82, y - kH * 0.78);
        v = 8000.0 + 4000.0 * std::cos(r * 0.25);  // rings
    }
    if (y > kH * 0.35 && y < kH * 0.5 && x > kW * 0.2 && x < kW * 0.8)
        v = ((int(std::floor(x / 6.0)) + int(std::floor(y / 6.0))) & 1) ? 12000.0 : 5000.0;  // checkerboard
    return v;
}

// The moving object: a disc, flat in its top half and textured in its bottom.
struct Object {
    double cx, cy, r;
    bool inside(double x, double y) const { return std::hypot(x - cx, y - cy) < r; }
    double value(double x, double y) const {
        return y < cy ? 15000.0 : 11000.0 + 3000.0 * std::sin((x - cx) * 0.5) * std::cos((y - cy) * 0.4);
    }
};

// What a sample sees of the scene: the lens and the pixel's footprint blur it
// by about one sample (3 x 3 points 0.6 samples apart, averaged).
template <typename Scene>
double optics(Scene scene, double x, double y) {
    double s = 0.0;
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) s += scene(x + 0.6 * i, y + 0.6 * j);
    return s / 9.0;
}

struct BurstKind {
    const char* name;
    double handheld;  // per-frame global shifts in steps of this many samples; 0: none
    bool moving;      // an object moving across the frames
};

struct Burst {
    std::vector<double> truth;               // clean key frame
    std::vector<Halide::Buffer<short>> frames;  // frame 0 is the key
    std::vector<Halide::Buffer<float>> matrices;  // of frames 1 .. 7
    std::vector<double> oracle;              // mean of the aligned noisy frames
    std::vector<uint8_t> objectMask;         // inside the object in the key frame
    std::vector<uint8_t> pathMask;           // covered by the object in any frame
    std::vector<uint8_t> flatMask;           // flat areas (no texture, away from edges)
};

Burst makeBurst(const BurstKind& kind, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> jitter(-6.0, 6.0);
    Burst b;
    b.truth.resize(size_t(kW * kH));
    b.oracle.assign(size_t(kW * kH), 0.0);
    b.objectMask.assign(size_t(kW * kH), 0);
    b.pathMask.assign(size_t(kW * kH), 0);
    b.flatMask.assign(size_t(kW * kH), 0);
    const Object keyObject{kW * 0.45, kH * 0.62, 60.0};
    for (int f = 0; f < kFrames; ++f) {
        // Handheld: shifts of up to 6 samples, in whole or quarter samples
        // (the scene moves by -shift in the frame), known to the transform as
        // alignment would give it (in half-resolution units).
        const double step = kind.handheld;
        const double sx = step > 0.0 && f > 0 ? std::round(jitter(rng) / step) * step : 0.0;
        const double sy = step > 0.0 && f > 0 ? std::round(jitter(rng) / step) * step : 0.0;
        Object object = keyObject;
        if (kind.moving) object.cx += 14.0 * f;
        Halide::Buffer<short> frame = stage::makeBuffer<short>("frame", kW, kH, true);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                // Frame sample (x, y) sees scene position (x - sx, y - sy).
                const double px = x - sx, py = y - sy;
                const double clean = kBlack + optics(
                    [&](double u, double v) {
                        return kind.moving && object.inside(u, v) ? object.value(u, v) : background(u, v);
                    },
                    px, py);
                const double n = tableSigma(clean) * normal(rng);
                at(frame, x, y) = short(std::clamp(std::lround(clean + n), 0L, long(STRELL_FULL_SCALE)));
                if (kind.moving && object.inside(x, y)) b.pathMask[size_t(y * kW + x)] = 1;
                // The oracle frame: the key's scene with this frame's noise draw.
                const double keyClean = kBlack + optics(
                    [&](double u, double v) {
                        return kind.moving && keyObject.inside(u, v) ? keyObject.value(u, v) : background(u, v);
                    },
                    x, y);
                b.oracle[size_t(y * kW + x)] += std::clamp(std::round(keyClean + tableSigma(keyClean) * normal(rng)),
                                                          0.0, kFullScale) / kFrames;
                if (f == 0) {
                    b.truth[size_t(y * kW + x)] = keyClean;
                    b.objectMask[size_t(y * kW + x)] = kind.moving && keyObject.inside(x, y);
                }
            }
        b.frames.push_back(frame);
        if (f > 0) {
            // Key half-resolution coordinates into the frame: + shift / 2.
            Halide::Buffer<float> m = stage::makeBuffer<float>("matrix", 3, 3, true);
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) at(m, c, r) = r == c ? 1.0f : 0.0f;
            at(m, 2, 0) = float(sx / 2.0);
            at(m, 2, 1) = float(sy / 2.0);
            b.matrices.push_back(m);
        }
    }
    // Flat: the 9 x 9 neighbourhood's truth constant to within a code.
    for (int y = 4; y < kH - 4; ++y)
        for (int x = 4; x < kW - 4; ++x) {
            double lo = 1e9, hi = -1e9;
            for (int dy = -4; dy <= 4; ++dy)
                for (int dx = -4; dx <= 4; ++dx) {
                    const double v = b.truth[size_t((y + dy) * kW + x + dx)];
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            b.flatMask[size_t(y * kW + x)] = hi - lo < 60.0;
        }
    return b;
}

// 0 everywhere, 1 inside the object, 2 outside its path.
enum Region { kAll, kInside, kOutside };

bool inRegion(const Burst& b, size_t i, Region r) {
    return r == kAll || (r == kInside ? b.objectMask[i] != 0 : b.pathMask[i] == 0 && b.objectMask[i] == 0);
}

template <typename Get>
double psnr(const Burst& b, Region r, Get value) {
    double se = 0.0;
    size_t n = 0;
    for (int y = 8; y < kH - 8; ++y)
        for (int x = 8; x < kW - 8; ++x) {
            const size_t i = size_t(y * kW + x);
            if (!inRegion(b, i, r)) continue;
            const double d = value(x, y) - b.truth[i];
            se += d * d;
            ++n;
        }
    return n ? 10.0 * std::log10(kFullScale * kFullScale / (se / double(n))) : 0.0;
}

// The noise left on flat areas: RMS error against the truth (relative to the
// truth's own noise sigma there, so that bright and dark areas count alike).
template <typename Get>
double flatNoise(const Burst& b, Region r, Get value) {
    double s = 0.0;
    size_t n = 0;
    for (int y = 8; y < kH - 8; ++y)
        for (int x = 8; x < kW - 8; ++x) {
            const size_t i = size_t(y * kW + x);
            if (!b.flatMask[i] || !inRegion(b, i, r)) continue;
            const double d = (value(x, y) - b.truth[i]) / tableSigma(b.truth[i]);
            s += d * d;
            ++n;
        }
    return n ? std::sqrt(s / double(n)) : 0.0;
}

void setDefaults(BayerBlending& blending, SpatialBilateralFilter& filter) {
    setDefaultBlending(blending);
    filter.params.invSigmaS = 12602 / 65536.0f;
    filter.params.invSigmaR = 52428 / 65536.0f;
    filter.params.rangeScale = 1.0f;
    filter.params.textureThreshold0 = blending.mTextureThreshold0;
    filter.params.textureThreshold1 = blending.mTextureThreshold1;
    filter.params.textBlendWeight0 = 19660 / 65536.0f;
    filter.params.textBlendWeight1 = 58982 / 65536.0f;
    filter.params.textBlendWeight2 = 0.0f;
    filter.params.textureSelTrans = 1.0f;
}

}  // namespace

int main() {
    using stage::makeBuffer;
    Logger::instance();  // its start-up line first, on a line of its own
    std::printf("\n");
    NoiseModelStage noiseModel;
    setDefaultNoiseTables(noiseModel);
    noiseModel.allocate(kW, kH);

    BayerBlending blending;
    SpatialBilateralFilter filter;
    setDefaults(blending, filter);
    blending.allocate(kW, kH);

    const BurstKind kinds[] = {{"static", 0.0, false},
                               {"handheld 1", 1.0, false},
                               {"handheld 1/4", 0.25, false},
                               {"moving object", 0.0, true}};
    std::printf("PSNR (dB) against the clean key frame, %d x %d, %d frames; flat noise in units of the key's sigma\n",
                kW, kH, kFrames);
    std::printf("%-14s %-8s %8s %8s %8s %8s %9s %9s\n", "burst", "region", "key", "oracle", "fused", "fused+nn",
                "fus-orac", "nn-noise");
    for (const BurstKind& kind : kinds) {
        const Burst b = makeBurst(kind, 2024);
        const Halide::Buffer<short>& key = b.frames[0];
        Halide::Buffer<float> inv = makeBuffer<float>("inv", kW, kH, true);
        noiseModel.realize(key, inv);
        Halide::Buffer<short> fused = makeBuffer<short>("fused", kW, kH, true);
        Halide::Buffer<float> blend = makeBuffer<float>("blend", kW, kH, true);
        Halide::Buffer<float> content = makeBuffer<float>("content", kW, kH, true);
        const std::vector<Halide::Buffer<short>> others(b.frames.begin() + 1, b.frames.end());
        blending.realize(key, others, b.matrices, inv, fused, blend, content, MV_MODE_PROJECTION);
        Halide::Buffer<short> normalised = makeBuffer<short>("normalised", kW, kH, true);
        Halide::Buffer<float> toneGain = makeBuffer<float>("toneGain", kW, kH, true);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) at(toneGain, x, y) = 1.0f;
        filter.realize(fused, blend, inv, toneGain, content, normalised);

        auto keyAt = [&](int x, int y) { return double(at(key, x, y)); };
        auto oracleAt = [&](int x, int y) { return b.oracle[size_t(y * kW + x)]; };
        auto fusedAt = [&](int x, int y) { return double(at(fused, x, y)); };
        auto nnAt = [&](int x, int y) { return double(at(normalised, x, y)); };
        const Region regions[] = {kAll, kInside, kOutside};
        const char* regionNames[] = {"all", "inside", "outside"};
        for (int r = 0; r < (kind.moving ? 3 : 1); ++r) {
            const double k = psnr(b, regions[r], keyAt), o = psnr(b, regions[r], oracleAt);
            const double f = psnr(b, regions[r], fusedAt), n = psnr(b, regions[r], nnAt);
            std::printf("%-14s %-8s %8.2f %8.2f %8.2f %8.2f %9.2f %9.3f\n", kind.name, regionNames[r], k, o, f, n,
                        f - o, flatNoise(b, regions[r], nnAt));
        }
        if (kind.moving) {
            const double fin = flatNoise(b, kInside, fusedAt), fout = flatNoise(b, kOutside, fusedAt);
            const double nin = flatNoise(b, kInside, nnAt), nout = flatNoise(b, kOutside, nnAt);
            std::printf("flat noise inside / outside the object: fused %.3f / %.3f = %.2f, normalised %.3f / %.3f = "
                        "%.2f\n",
                        fin, fout, fin / fout, nin, nout, nin / nout);
        }
    }
    std::printf("aims: static fused within 1.0 dB of the oracle, handheld within 1.5 dB; inside the object at most "
                "0.5 dB below the key; normalised flat-noise ratio inside / outside at most 1.5\n");
    return 0;
}
