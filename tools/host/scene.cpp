#include "scene.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace {

struct Rgb {
    float r, g, b;
};

// Linear scene radiance at a point, in [0, 1] per channel; (u, v) in [0, 1].
Rgb radiance(float u, float v) {
    // Sky-like vertical gradient with a warm horizon.
    Rgb c{0.25f + 0.35f * v, 0.35f + 0.25f * v, 0.55f - 0.2f * v};
    // Ground.
    if (v > 0.62f) c = Rgb{0.18f + 0.1f * u, 0.22f, 0.12f};
    // Three coloured discs.
    const struct { float x, y, r; Rgb c; } discs[] = {
        {0.22f, 0.35f, 0.12f, {0.85f, 0.15f, 0.1f}},
        {0.5f, 0.42f, 0.1f, {0.1f, 0.7f, 0.2f}},
        {0.76f, 0.33f, 0.13f, {0.15f, 0.25f, 0.9f}},
    };
    for (const auto& d : discs) {
        const float dx = u - d.x, dy = (v - d.y) * 0.75f;
        if (dx * dx + dy * dy < d.r * d.r) c = d.c;
    }
    // A checkerboard and a zone of fine stripes: detail that shows alignment.
    if (u > 0.08f && u < 0.34f && v > 0.68f && v < 0.94f) {
        const bool on = (int(u * 60.0f) + int(v * 60.0f)) % 2 == 0;
        const float k = on ? 0.9f : 0.05f;
        c = Rgb{k, k, k};
    }
    if (u > 0.58f && u < 0.92f && v > 0.7f && v < 0.92f) {
        const float k = 0.5f + 0.45f * std::sin(u * u * 900.0f);
        c = Rgb{k, 0.9f * k, 0.8f * k};
    }
    // A bright highlight that clips.
    const float hx = u - 0.9f, hy = v - 0.1f;
    if (hx * hx + hy * hy < 0.002f) c = Rgb{1.2f, 1.2f, 1.1f};
    return c;
}

}  // namespace

std::vector<Mosaic> renderBurst(const SceneSettings& s) {
    std::mt19937 rng(s.seed);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    const float range = float(s.whiteLevel - s.blackLevel);
    // Sensor model in DN: variance = read^2 + gainDn * signal, the shot-noise
    // factor growing with the analog gain.
    const float readNoise = 1.5f * std::max(1.0f, s.analogGain * 0.5f);
    const float gainDn = 0.35f * s.analogGain;
    std::vector<Mosaic> burst;
    for (int f = 0; f < s.frames; ++f) {
        // Hand-held drift: a fraction of a pixel to a few pixels over the burst.
        const float dx = 0.7f * float(f), dy = -0.45f * float(f);
        Mosaic m{s.width, s.height, std::vector<uint16_t>(size_t(s.width) * size_t(s.height))};
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x) {
                const Rgb c = radiance((float(x) + dx) / float(s.width), (float(y) + dy) / float(s.height));
                const int phase = (y % 2) * 2 + (x % 2);  // 0 Gr, 1 R, 2 B, 3 Gb
                const float value = phase == 1 ? c.r : phase == 2 ? c.b : c.g;
                // The raw frame is what the sensor sees before white balance.
                const float signal = std::clamp(value / s.wbGains[phase], 0.0f, 1.0f) * range;
                const float sigma = std::sqrt(readNoise * readNoise + gainDn * signal);
                const float dn = float(s.blackLevel) + signal + sigma * gauss(rng);
                m.samples[size_t(y) * size_t(s.width) + size_t(x)] =
                    uint16_t(std::clamp(std::lround(dn), 0L, long(s.whiteLevel)));
            }
        burst.push_back(std::move(m));
    }
    return burst;
}
