// Motion vectors of the built-in scene as the motion search gives them: per
// quad the displacement from the key frame to a frame, in eighths of a quad,
// from the scene's true transform.
#pragma once

#include <cmath>
#include <cstdint>

#include "fusion/stage_args.h"
#include "scene.h"

inline Halide::Buffer<short> trueVectors(const SceneSettings& s, int frame) {
    const std::array<double, 9> m = trueTransform(s, 0, frame);
    Halide::Buffer<short> mv = stage::makeBuffer<short>("mv", s.width, s.height / 2, true);
    for (int qy = 0; qy < s.height / 2; ++qy) {
        short* row = reinterpret_cast<short*>(static_cast<uint8_t*>(mv.memory->hostPtr) + size_t(qy) * size_t(mv.pitch));
        for (int qx = 0; qx < s.width / 2; ++qx) {
            // Half-resolution (qx, qy) stands for the quad.
            const double w = m[6] * qx + m[7] * qy + m[8];
            const double X = (m[0] * qx + m[1] * qy + m[2]) / w, Y = (m[3] * qx + m[4] * qy + m[5]) / w;
            row[2 * qx] = short(std::lround(8.0 * (X - qx)));
            row[2 * qx + 1] = short(std::lround(8.0 * (Y - qy)));
        }
    }
    return mv;
}
