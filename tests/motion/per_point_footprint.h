// The frame side of a sample evaluated the plain way: each of the 25
// neighbourhood points warped on its own, tested, sampled bilinearly, then the
// 5x5 filters as two nested loops. The reference for the vectorised samplers
// (tests) and their baseline (benchmark).
#pragma once

#include <cmath>
#include <cstdint>

#include "spx/spx_core.h"

namespace motion_reference {

// clang-format off
constexpr int32_t kValue[5][5] = {
    { 3,  18,  31,  18,  3}, {18, 127, 220, 127, 18}, {31, 220, 380, 220, 31},
    {18, 127, 220, 127, 18}, { 3,  18,  31,  18,  3}};
constexpr int32_t kDx[5][5] = {
    { -8,  -21, 0,  21,  8}, {-55, -144, 0, 144, 55}, {-95, -249, 0, 249, 95},
    {-55, -144, 0, 144, 55}, { -8,  -21, 0,  21,  8}};
// clang-format on

inline void filter(const uint8_t* origin, int32_t stride, int16_t* value, int16_t* dx, int16_t* dy) {
    int32_t sv = 0, sx = 0, sy = 0;
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 5; ++c) {
            const int32_t pixel = origin[static_cast<intptr_t>(r) * stride + c];
            sv += kValue[r][c] * pixel;
            sx += kDx[r][c] * pixel;
            sy += kDx[c][r] * pixel;
        }
    }
    *value = static_cast<int16_t>(sv >> 4);
    *dx = static_cast<int16_t>(sx >> 4);
    *dy = static_cast<int16_t>(sy >> 4);
}

inline uint8_t toByte(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 254.5f) return 255;
    return static_cast<uint8_t>(static_cast<int32_t>(v + 0.5f));
}

inline void warpPoint(bool projective, const double* m, int32_t x, int32_t y, float* X, float* Y) {
    const double xd = x, yd = y;
    if (!projective) {
        *X = static_cast<float>(m[0] * xd + m[1] * yd + m[2]);
        *Y = static_cast<float>(m[3] * xd + m[4] * yd + m[5]);
        return;
    }
    const double d = static_cast<float>(m[6] * xd + m[7] * yd + m[8]);
    *X = static_cast<float>((m[0] * xd + m[1] * yd + m[2]) / d);
    *Y = static_cast<float>((m[3] * xd + m[4] * yd + m[5]) / d);
}

// 1 and the frame's value and derivatives when every point lies in
// [0, w-2] x [0, h-2], else 0 with nothing written.
inline int32_t warpFilter(bool projective, const uint8_t* frame, SpxSize size, int32_t stride, int32_t x, int32_t y,
                          int16_t* value, int16_t* dx, int16_t* dy, const double* m) {
    uint8_t patch[25];
    for (int32_t oy = -2; oy <= 2; ++oy) {
        for (int32_t ox = -2; ox <= 2; ++ox) {
            float X = 0.0f, Y = 0.0f;
            warpPoint(projective, m, x + ox, y + oy, &X, &Y);
            if (!(X >= 0.0f && X <= static_cast<float>(size.width - 2) && Y >= 0.0f &&
                  Y <= static_cast<float>(size.height - 2))) {
                return 0;
            }
            const auto c = static_cast<int32_t>(std::floor(X));
            const auto r = static_cast<int32_t>(std::floor(Y));
            const float fx = X - static_cast<float>(c), fy = Y - static_cast<float>(r);
            const uint8_t* p0 = frame + static_cast<intptr_t>(r) * stride + c;
            const uint8_t* p1 = p0 + stride;
            const float v = static_cast<float>(p0[1]) * fx * (1.0f - fy) +
                            static_cast<float>(p0[0]) * (1.0f - fx) * (1.0f - fy) +
                            static_cast<float>(p1[0]) * (1.0f - fx) * fy + static_cast<float>(p1[1]) * fx * fy;
            patch[5 * (oy + 2) + (ox + 2)] = toByte(v);
        }
    }
    filter(patch, 5, value, dx, dy);
    return 1;
}

}  // namespace motion_reference
