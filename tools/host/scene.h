// A built-in scene rendered as a burst of noisy raw GRBG frames with a small
// motion between them, so that the host program needs no data.
#pragma once

#include <cstdint>
#include <vector>

#include "raw_frames.h"

struct SceneSettings {
    int width = 1024;
    int height = 768;
    int frames = 4;
    float analogGain = 2.0f;
    float wbGains[4] = {1.0f, 1.9f, 1.6f, 1.0f};  // Gr, R, B, Gb
    uint32_t blackLevel = 64;
    uint32_t whiteLevel = 4095;  // 12-bit sensor
    uint32_t seed = 1;
};

// Frame i is the scene moved by a fraction of a pixel per frame, with shot
// noise (growing with the analog gain) and read noise.
std::vector<Mosaic> renderBurst(const SceneSettings& s);
