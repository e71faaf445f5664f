// A built-in scene rendered as a burst of noisy raw GRBG frames of 15-bit
// samples with a small hand-held motion between them, so that the host
// program needs no data.
//
// The scene is band-limited (smooth colour regions with soft edges, value-noise
// texture of periods 128 down to 8 pixels), so that the motion between frames
// is exactly what frameMotion says and a pyramid of the frames does not alias.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kernels/sample_range.h"
#include "raw_frames.h"

// Black level of the built-in sensor, the host's default for every phase.
constexpr uint32_t kSceneBlackLevel = 1024;

struct SceneSettings {
    int width = 1024;
    int height = 768;
    int frames = 4;
    // Amplifies the exposure: at 4 the scene's white reaches the white level.
    float analogGain = 2.0f;
    float wbGains[4] = {1.0f, 1.9f, 1.6f, 1.0f};  // Gr, R, B, Gb
    uint32_t blackLevel = kSceneBlackLevel;
    uint32_t whiteLevel = STRELL_FULL_SCALE;  // 15-bit samples
    uint32_t seed = 1;
    bool noise = true;  // false: the clean frames, the truth a test compares against
};

// The host's gain grid: 64 x 48 cells of mild lens-shading compensation, each
// value v a gain of 1 + v / 2048 (the host block's gain table).
constexpr int kShadingGridWidth = 64;
constexpr int kShadingGridHeight = 48;
std::vector<uint32_t> shadingGrid();

// Noise sigma, in samples, that the library's default noise table gives a
// sample of the given level under the grid gain g: g * S(level / g), S the
// table over the 15-bit levels (linear between entries, levels limited to
// 0 .. 32768, the last entry repeated).
double defaultNoiseSigma(double level, double gain);

// The camera pose of frame i: its sample at full-resolution position p sees
// the scene point R(angle) (p - c) + c + (dx, dy), with c the frame centre
// ((width - 1) / 2, (height - 1) / 2). Frame 0 sees the scene unmoved; each
// further frame drifts by a fraction of a pixel and turns by about 0.04 degree.
struct FrameMotion {
    double dx = 0.0, dy = 0.0;  // full-resolution pixels
    double angle = 0.0;         // radians
};
FrameMotion frameMotion(int frame);

// The true transform from the key frame to frame i, as the motion estimation
// gives it: a row-major 3 x 3 matrix from key-frame coordinates at half
// resolution (pixel (x, y) standing for the 2 x 2 quad of rows 2y, 2y + 1 and
// columns 2x, 2x + 1) to the same point of frame i.
std::array<double, 9> trueTransform(const SceneSettings& s, int key, int frame);

// Frame i is the scene seen with frameMotion(i) as a calibrated sensor of
// 15-bit samples delivers it: the exposure times the analog gain above the
// black level, shaded and compensated by shadingGrid(), with noise drawn from
// defaultNoiseSigma at the sample's clean level and grid gain.
std::vector<Mosaic> renderBurst(const SceneSettings& s);
