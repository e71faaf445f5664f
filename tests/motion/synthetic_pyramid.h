// Synthetic test pyramids: a smooth random texture rendered exactly at every
// point, so that a frame warped by a known transform needs no resampling.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "motion/align_bridge.h"

namespace motion_test {

// Sum of random plane waves, values roughly 30..225.
class Texture {
public:
    explicit Texture(uint32_t seed, int waves = 24) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> angle(0.0, 6.283185307179586);
        std::uniform_real_distribution<double> wavelength(10.0, 70.0);
        for (int i = 0; i < waves; ++i) {
            const double a = angle(rng);
            const double k = 6.283185307179586 / wavelength(rng);
            waves_.push_back({k * std::cos(a), k * std::sin(a), angle(rng)});
        }
    }
    double operator()(double x, double y) const {
        double s = 0.0;
        for (const auto& w : waves_) s += std::sin(w.kx * x + w.ky * y + w.phase);
        return 127.5 + 95.0 * s / std::sqrt(static_cast<double>(waves_.size()) * 0.5) * 0.5;
    }

private:
    struct Wave {
        double kx, ky, phase;
    };
    std::vector<Wave> waves_;
};

// One 8-bit level with its own pitch (wider than the width, as device surfaces are).
struct Level {
    int32_t width = 0;
    int32_t height = 0;
    int32_t pitch = 0;
    std::vector<uint8_t> pixels;
    uint8_t* row(int32_t y) { return pixels.data() + static_cast<size_t>(y) * pitch; }
};

using Pyramid = std::vector<Level>;

inline uint8_t toByte(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    return static_cast<uint8_t>(std::lround(v));
}

// Level 0 rendered as texture(inverse(x, y)) (a Texture, or any function of
// the texture point), row after row; every further level the 2x2 mean of the
// level above, as the device pyramid builds it.
template <typename TextureFn, typename InverseMap>
Pyramid renderPyramid(const TextureFn& texture, int32_t width, int32_t height, int32_t levels, InverseMap inverse) {
    Pyramid pyramid(levels);
    for (int32_t l = 0; l < levels; ++l) {
        Level& level = pyramid[l];
        level.width = width >> l;
        level.height = height >> l;
        level.pitch = (level.width + 63) / 64 * 64;
        level.pixels.assign(static_cast<size_t>(level.pitch) * level.height, 0);
        for (int32_t y = 0; y < level.height; ++y) {
            uint8_t* out = level.row(y);
            for (int32_t x = 0; x < level.width; ++x) {
                if (l == 0) {
                    double kx = 0.0, ky = 0.0;
                    inverse(static_cast<double>(x), static_cast<double>(y), &kx, &ky);
                    out[x] = toByte(texture(kx, ky));
                } else {
                    Level& up = pyramid[l - 1];
                    const uint8_t* a = up.row(2 * y) + 2 * x;
                    const uint8_t* b = up.row(2 * y + 1) + 2 * x;
                    out[x] = static_cast<uint8_t>((a[0] + a[1] + b[0] + b[1] + 2) >> 2);
                }
            }
        }
    }
    return pyramid;
}

// Inverse and product of row-major 3x3 matrices.
inline std::vector<double> invert3(const double* h) {
    const double det =
        h[0] * (h[4] * h[8] - h[5] * h[7]) - h[1] * (h[3] * h[8] - h[5] * h[6]) + h[2] * (h[3] * h[7] - h[4] * h[6]);
    std::vector<double> inv(9);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const int a = (j + 1) % 3, b = (j + 2) % 3, c = (i + 1) % 3, e = (i + 2) % 3;
            inv[3 * i + j] = (h[3 * a + c] * h[3 * b + e] - h[3 * a + e] * h[3 * b + c]) / det;
        }
    }
    return inv;
}

inline std::vector<double> multiply3(const double* a, const double* b) {
    std::vector<double> m(9, 0.0);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) m[3 * i + j] += a[3 * i + k] * b[3 * k + j];
        }
    }
    return m;
}

// Frame pyramid of the transform h (key -> frame, row-major 3x3): the frame
// at q shows the key's texture at h^-1(q).
inline Pyramid renderWarped(const Texture& texture, int32_t width, int32_t height, int32_t levels, const double h[9]) {
    const std::vector<double> inv = invert3(h);
    return renderPyramid(texture, width, height, levels, [&inv](double x, double y, double* kx, double* ky) {
        const double d = inv[6] * x + inv[7] * y + inv[8];
        *kx = (inv[0] * x + inv[1] * y + inv[2]) / d;
        *ky = (inv[3] * x + inv[4] * y + inv[5]) / d;
    });
}

inline std::vector<PyramidLevelView> views(Pyramid& pyramid) {
    std::vector<PyramidLevelView> v;
    for (Level& level : pyramid) v.push_back({level.pixels.data(), level.pitch, level.width, level.height});
    return v;
}

// Largest distance between where h and g send the four corners of a w x h level.
inline double cornerError(const float* h, const double* g, int32_t width, int32_t height) {
    const double corners[4][2] = {{0, 0}, {width - 1.0, 0}, {0, height - 1.0}, {width - 1.0, height - 1.0}};
    double worst = 0.0;
    for (const auto& c : corners) {
        const double dh = h[6] * c[0] + h[7] * c[1] + h[8];
        const double dg = g[6] * c[0] + g[7] * c[1] + g[8];
        const double ex = (h[0] * c[0] + h[1] * c[1] + h[2]) / dh - (g[0] * c[0] + g[1] * c[1] + g[2]) / dg;
        const double ey = (h[3] * c[0] + h[4] * c[1] + h[5]) / dh - (g[3] * c[0] + g[4] * c[1] + g[5]) / dg;
        worst = std::max(worst, std::sqrt(ex * ex + ey * ey));
    }
    return worst;
}

}  // namespace motion_test
