#include "scene.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

#include "pipeline/default_noise_table.h"

namespace {

struct Rgb {
    float r, g, b;
};

Rgb mix(const Rgb& a, const Rgb& b, float t) {
    return Rgb{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

Rgb scaled(const Rgb& c, float k) { return Rgb{c.r * k, c.g * k, c.b * k}; }

// Coverage of a soft edge at signed distance d (pixels, positive inside): a
// smooth ramp 3 pixels wide, about the blur of a good lens, so that edges
// carry no detail finer than the sensor resolves.
float cover(float d) {
    const float t = std::clamp(d * (1.0f / 3.0f) + 0.5f, 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// Value noise in [-1, 1]: hashed lattice values, blended with the quintic fade
// (continuous second derivative, so that its spectrum falls off fast).
float lattice(int32_t ix, int32_t iy, uint32_t seed) {
    uint32_t h = uint32_t(ix) * 0x8da6b343u ^ uint32_t(iy) * 0xd8163841u ^ seed * 0xcb1ab31fu;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    h *= 0x297a2d39u;
    h ^= h >> 15;
    return float(h & 0xffffu) * (2.0f / 65535.0f) - 1.0f;
}

float fade(float t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }

// Lattice coordinates stay far above -kLatticeOffset (turned scene points of
// frames of any supported size), so truncation after the offset is the floor;
// near a lattice line it may pick the neighbouring cell, whose blend agrees
// there, so the noise stays continuous.
constexpr int32_t kLatticeOffset = 1 << 14;

float valueNoise(float x, float y, uint32_t seed) {
    const int32_t ix = int32_t(x + float(kLatticeOffset)) - kLatticeOffset;
    const int32_t iy = int32_t(y + float(kLatticeOffset)) - kLatticeOffset;
    const float tx = fade(x - float(ix)), ty = fade(y - float(iy));
    const float a = lattice(ix, iy, seed), b = lattice(ix + 1, iy, seed);
    const float c = lattice(ix, iy + 1, seed), d = lattice(ix + 1, iy + 1, seed);
    const float top = a + (b - a) * tx, bottom = c + (d - c) * tx;
    return top + (bottom - top) * ty;
}

// One octave: value noise of the given period on a lattice turned by its own
// angle, so that no octave lines up with the pixel grid or with another one
// (a lattice aligned with the pixels would give every pixel-periodic sampling
// the same phase of it).
struct Octave {
    float cosA, sinA, period;
    uint32_t seed;
};

float octave(const Octave& o, float x, float y) {
    const float k = 1.0f / o.period;
    return valueNoise((o.cosA * x - o.sinA * y) * k, (o.sinA * x + o.cosA * y) * k, o.seed);
}

constexpr Octave kOctaves[] = {
    {0.8776f, 0.4794f, 128.0f, 1u},   // 0.5 rad
    {0.4536f, 0.8912f, 64.0f, 2u},    // 1.1 rad
    {-0.1288f, 0.9917f, 32.0f, 3u},   // 1.7 rad
    {0.9211f, -0.3894f, 16.0f, 4u},   // -0.4 rad
    {0.3624f, -0.9320f, 8.0f, 5u},    // -1.2 rad
    {0.9689f, 0.2474f, 24.0f, 6u},    // 0.25 rad
    {0.6216f, -0.7833f, 12.0f, 7u},   // -0.9 rad
};

// Texture at two scales: coarse (periods 128 and 64 pixels) and fine (32, 16
// and 8 pixels, each octave weaker, as in natural images). The fine octaves
// are as strong as they are for the alignment: under the default noise
// table's noise, at two thirds of this strength the homography's worst
// corner error over seeds 1 to 6 was 0.13 pixel, with it 0.09.
struct Texture {
    float coarse, fine;
};

Texture texture(float x, float y) {
    Texture t;
    t.coarse = 0.6f * octave(kOctaves[0], x, y) + 0.4f * octave(kOctaves[1], x, y);
    t.fine = 0.75f * octave(kOctaves[2], x, y) + 0.48f * octave(kOctaves[3], x, y) + 0.3f * octave(kOctaves[4], x, y);
    return t;
}

constexpr float kPi = 3.14159265f;

// Linear scene radiance at scene point (x, y) in full-resolution pixels of a
// w x h frame, about [0, 1] per channel; the layout scales with the frame,
// the texture and the edges keep their size in pixels.
Rgb radiance(float x, float y, float w, float h) {
    const float u = x / w, v = y / h;
    const Texture t = texture(x, y);

    // Sky with soft clouds above a wavy horizon.
    const float clouds = std::clamp(1.6f * (t.coarse + 0.6f * t.fine) + 0.3f, 0.0f, 1.0f);
    const Rgb sky = mix(Rgb{0.25f + 0.35f * v, 0.35f + 0.25f * v, 0.6f - 0.2f * v}, Rgb{0.75f, 0.75f, 0.78f},
                        0.85f * clouds * clouds * (3.0f - 2.0f * clouds));
    Rgb c = sky;
    // Ground: earth with grass-like grain and pebbles, soft-edged blobs of
    // about 10 to 30 pixels whose edge ramps stay about 3 pixels wide.
    const float horizon = h * (0.55f + 0.04f * t.coarse);
    const float onGround = cover(y - horizon);
    if (onGround > 0.0f) {
        const float blob = octave(kOctaves[5], x, y) + 0.5f * octave(kOctaves[6], x, y);
        const float b = std::clamp(0.5f + 2.5f * blob, 0.0f, 1.0f);
        const float pebble = b * b * (3.0f - 2.0f * b);
        const Rgb earth = scaled(Rgb{0.2f + 0.1f * u, 0.24f, 0.1f}, 0.8f + 0.4f * t.coarse + 0.9f * t.fine);
        const Rgb ground = mix(earth, scaled(Rgb{0.55f, 0.5f, 0.42f}, 1.0f + 0.3f * t.fine), 0.8f * pebble);
        c = mix(c, ground, onGround);
    }

    // Three coloured discs, each with a texture of its own strength.
    const struct {
        float x, y, r, grain;
        Rgb c;
    } discs[] = {
        {0.22f, 0.35f, 0.16f, 0.9f, {0.85f, 0.15f, 0.1f}},
        {0.5f, 0.42f, 0.13f, 0.6f, {0.1f, 0.7f, 0.2f}},
        {0.76f, 0.33f, 0.17f, 1.0f, {0.15f, 0.25f, 0.9f}},
    };
    for (const auto& d : discs) {
        const float dx = x - d.x * w, dy = y - d.y * h, r = d.r * h;
        if (std::fabs(dx) > r + 2.0f || std::fabs(dy) > r + 2.0f) continue;
        const float edge = cover(r - std::sqrt(dx * dx + dy * dy));
        if (edge > 0.0f) c = mix(c, scaled(d.c, std::max(0.1f, 1.0f + d.grain * t.fine)), edge);
    }

    // A soft checkerboard of 17-pixel squares, slanted like a test chart, and
    // a grating whose period falls from 48 to 6 pixels: detail that shows
    // alignment and sharpness. Upright and of a whole number of pixels, the
    // board would put the alignment's regular sample grid on the same few of
    // its phases everywhere, and their errors would add up instead of
    // averaging out (up to 0.15 pixel at the corners with a grid step of 12).
    const float x0 = 0.08f * w, x1 = 0.34f * w, y0 = 0.68f * h, y1 = 0.94f * h;
    if (x > x0 - 2.0f && x < x1 + 2.0f && y > y0 - 2.0f && y < y1 + 2.0f) {
        const float bx = 0.9553f * x - 0.2955f * y, by = 0.2955f * x + 0.9553f * y;  // turned by 0.3 rad
        const float board = std::sin(bx * (kPi / 17.0f)) * std::sin(by * (kPi / 17.0f));
        const float s = std::clamp(board * 1.5f + 0.5f, 0.0f, 1.0f);
        const float k = 0.05f + 0.85f * s * s * (3.0f - 2.0f * s);
        const float inside = cover(std::min(std::min(x - x0, x1 - x), std::min(y - y0, y1 - y)));
        c = mix(c, Rgb{k, k, k}, inside);
    }
    const float g0 = 0.58f * w, g1 = 0.92f * w, gy0 = 0.7f * h, gy1 = 0.92f * h;
    if (x > g0 - 2.0f && x < g1 + 2.0f && y > gy0 - 2.0f && y < gy1 + 2.0f) {
        const float len = g1 - g0, f0 = 1.0f / 48.0f, f1 = 1.0f / 6.0f;
        const float xi = std::clamp((x - g0) / len, 0.0f, 1.0f);
        const float phase = 2.0f * kPi * len * (f0 * xi + 0.5f * (f1 - f0) * xi * xi);
        const float k = 0.5f + 0.4f * std::sin(phase);
        const float inside = cover(std::min(std::min(x - g0, g1 - x), std::min(y - gy0, gy1 - y)));
        c = mix(c, Rgb{k, 0.9f * k, 0.8f * k}, inside);
    }

    // A bright highlight that clips.
    const float hx = x - 0.9f * w, hy = y - 0.1f * h, hr = 0.045f * h;
    if (std::fabs(hx) < hr + 2.0f && std::fabs(hy) < hr + 2.0f)
        c = mix(c, Rgb{1.3f, 1.3f, 1.2f}, cover(hr - std::sqrt(hx * hx + hy * hy)));
    return c;
}

struct Affine {
    double a, b, e;  // x' = a x + b y + e
    double c, d, f;  // y' = c x + d y + f
};

// Frame pixel (full resolution) to scene point, from the frame's pose.
Affine frameToScene(const SceneSettings& s, const FrameMotion& m) {
    const double cx = 0.5 * double(s.width - 1), cy = 0.5 * double(s.height - 1);
    const double co = std::cos(m.angle), si = std::sin(m.angle);
    return Affine{co, -si, cx + m.dx - co * cx + si * cy, si, co, cy + m.dy - si * cx - co * cy};
}

Affine inverse(const Affine& m) {
    const double det = m.a * m.d - m.b * m.c;
    const double a = m.d / det, b = -m.b / det, c = -m.c / det, d = m.a / det;
    return Affine{a, b, -(a * m.e + b * m.f), c, d, -(c * m.e + d * m.f)};
}

Affine compose(const Affine& p, const Affine& q) {  // p after q
    return Affine{p.a * q.a + p.b * q.c, p.a * q.b + p.b * q.d, p.a * q.e + p.b * q.f + p.e,
                  p.c * q.a + p.d * q.c, p.c * q.b + p.d * q.d, p.c * q.e + p.d * q.f + p.f};
}

}  // namespace

std::vector<uint32_t> shadingGrid() {
    std::vector<uint32_t> grid(size_t(kShadingGridWidth) * kShadingGridHeight);
    for (int y = 0; y < kShadingGridHeight; ++y)
        for (int x = 0; x < kShadingGridWidth; ++x) {
            const float dx = (float(x) + 0.5f) / float(kShadingGridWidth) - 0.5f;
            const float dy = (float(y) + 0.5f) / float(kShadingGridHeight) - 0.5f;
            grid[size_t(y) * kShadingGridWidth + size_t(x)] = uint32_t(2048.0f * 0.8f * (dx * dx + dy * dy));
        }
    return grid;
}

double defaultNoiseSigma(double level, double gain) {
    // Limited to the table, a position that is no number (a level or gain
    // that is none) as 0: it indexes the table below.
    const double at = level / gain / 256.0;
    const double pos = at > 0.0 ? std::min(at, 128.0) : 0.0;
    const int i = std::min(int(pos), 127);
    const double f = pos - i;
    const auto entry = [](int k) { return double(kDefaultNoiseSigmaQ16[std::min(k, 127)]) / 65536.0; };
    return gain * double(STRELL_SAMPLE_LEVELS) * (entry(i) * (1.0 - f) + entry(i + 1) * f);
}

FrameMotion frameMotion(int frame) {
    // A steady drift with a tremor on top, and a slow roll.
    const double i = double(frame);
    return FrameMotion{0.7 * i + 0.15 * std::sin(1.9 * i), -0.45 * i + 0.12 * std::sin(1.1 * i),
                       0.0007 * i * std::cos(0.7 * i)};
}

std::array<double, 9> trueTransform(const SceneSettings& s, int key, int frame) {
    // Key pixel -> scene -> frame pixel, at full resolution...
    const Affine full = compose(inverse(frameToScene(s, frameMotion(frame))), frameToScene(s, frameMotion(key)));
    // ...then conjugated to half resolution: level-0 pixel (x, y) lies at the
    // centre (2x + 0.5, 2y + 0.5) of its quad.
    const double ex = full.a * 0.5 + full.b * 0.5 + full.e - 0.5;
    const double ey = full.c * 0.5 + full.d * 0.5 + full.f - 0.5;
    return {full.a, full.b, 0.5 * ex, full.c, full.d, 0.5 * ey, 0.0, 0.0, 1.0};
}

namespace {

// The gain of the grid at half-resolution sample (qx, qy) of a w x h frame,
// bilinear between cell centres and flat beyond the outermost ones, as the
// library upscales it.
float gridGain(const std::vector<uint32_t>& grid, int qx, int qy, int w, int h) {
    const auto axis = [](int q, int half, int cells, int& i0, float& f) {
        const float u = std::clamp((float(q) + 0.5f) / (0.5f * float(half)) * float(cells) - 0.5f, 0.0f,
                                   float(cells - 1));
        i0 = std::min(int(u), cells - 2);
        f = u - float(i0);
    };
    int ix = 0, iy = 0;
    float fx = 0.0f, fy = 0.0f;
    axis(qx, w, kShadingGridWidth, ix, fx);
    axis(qy, h, kShadingGridHeight, iy, fy);
    const auto g = [&](int x, int y) {
        return 1.0f + float(grid[size_t(y) * kShadingGridWidth + size_t(x)]) / 2048.0f;
    };
    const float top = g(ix, iy) + (g(ix + 1, iy) - g(ix, iy)) * fx;
    const float bottom = g(ix, iy + 1) + (g(ix + 1, iy + 1) - g(ix, iy + 1)) * fx;
    return top + (bottom - top) * fy;
}

// Frame f of the burst, its noise drawn from a generator of its own.
Mosaic renderFrame(const SceneSettings& s, const std::vector<uint32_t>& grid, int f) {
    std::seed_seq seeds{s.seed, uint32_t(f)};
    std::mt19937 rng(seeds);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    const float range = float(s.whiteLevel) - float(s.blackLevel);
    const float exposure = s.analogGain * 0.25f;
    const float w = float(s.width), h = float(s.height);
    const Affine m = frameToScene(s, frameMotion(f));
    Mosaic mosaic{s.width, s.height, std::vector<uint16_t>(size_t(s.width) * size_t(s.height))};
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            const float sx = float(m.a * x + m.b * y + m.e), sy = float(m.c * x + m.d * y + m.f);
            const Rgb c = radiance(sx, sy, w, h);
            const int phase = (y % 2) * 2 + (x % 2);  // 0 Gr, 1 R, 2 B, 3 Gb
            const float value = phase == 1 ? c.r : phase == 2 ? c.b : c.g;
            // The raw frame is what the sensor sees before white balance;
            // the lens shading that the grid compensates is compensated
            // already, so only its noise is left, amplified by the grid gain.
            // Limited to 0 .. 1, a level that is no number (a gain of 0,
            // infinite or none) as 0, so that every sample is a number.
            const float lit = value / s.wbGains[phase] * exposure;
            const float signal = (lit > 0.0f ? std::min(lit, 1.0f) : 0.0f) * range;
            const float clean = float(s.blackLevel) + signal;
            const float g = gridGain(grid, x / 2, y / 2, s.width, s.height);
            const float dn = s.noise ? clean + float(defaultNoiseSigma(clean, g)) * gauss(rng) : clean;
            mosaic.samples[size_t(y) * size_t(s.width) + size_t(x)] =
                uint16_t(std::clamp(std::lround(dn), 0L, long(s.whiteLevel)));
        }
    return mosaic;
}

}  // namespace

std::vector<Mosaic> renderBurst(const SceneSettings& s) {
    // One thread per frame: the render runs on every main-job run.
    std::vector<Mosaic> burst(size_t(std::max(0, s.frames)));
    std::vector<std::thread> workers;
    const std::vector<uint32_t> grid = shadingGrid();
    for (int f = 0; f < s.frames; ++f)
        workers.emplace_back([&burst, &s, &grid, f] { burst[size_t(f)] = renderFrame(s, grid, f); });
    for (std::thread& t : workers) t.join();
    return burst;
}
