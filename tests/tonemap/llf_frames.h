// Small frames and filter set-ups shared by the local Laplacian tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>

#include "fusion/stage_args.h"
#include "tonemap/local_laplacian.h"

namespace llftest {

inline LlfParams params(int w, int h, int layers) {
    LlfParams p;
    p.mWidth = w;
    p.mHeight = h;
    p.mILevel = layers;
    return p;
}

// A frame of w x h samples, host-visible, filled by f(x, y).
inline Halide::Buffer<short> frame(int w, int h, const std::function<int(int, int)>& f) {
    Halide::Buffer<short> b = stage::makeBuffer<short>("frame", w, h, true);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) b.at(x, y) = short(f(x, y));
    return b;
}

// Smooth gradient, a bright square, a dark hole and fine texture.
inline int textured(int x, int y, int w, int h) {
    double v = 1500.0 + 9000.0 * x / w + 6000.0 * y / h + 2500.0 * std::sin(x * 0.9) * std::cos(y * 0.7);
    if (x > w / 2 && x < w / 2 + w / 5 && y > h / 4 && y < h / 4 + h / 4) v = 29000.0 + 800.0 * ((x + y) % 3);
    if (x > w / 8 && x < w / 8 + 4 && y > h / 2 && y < h / 2 + 3) v = 40.0;
    return int(std::lround(std::fmin(std::fmax(v, 0.0), 32767.0)));
}

// Tuning that exercises every branch of the remap curve and the tone weight.
inline LlfParams tunedParams(int w, int h, int layers) {
    LlfParams p = params(w, h, layers);
    p.mAlpha = 0.3f;
    p.mBeta = 0.6f;
    p.mSigma = 0.15f;
    p.mWbGainGr = 1.25f;
    p.mWbGainR = 2.0f;
    p.mWbGainB = 1.5f;
    p.mWbGainGb = 1.0f;
    p.mAveLogLAdjust = 1.0f;
    p.mThresDark0 = 0.004f;
    p.mThresDark1 = 0.01f;
    p.mGtmManualStr = 0.9f;
    return p;
}

inline void setTunedStats(LocalLaplacianFilter& llf) { llf.setToneStats(-2.0f, -1.5f, 0.7f, 1.2f); }

// Output frame and gain map of a realize.
struct Result {
    Halide::Buffer<short> output;
    Halide::Buffer<float> gain;
};

inline Result makeResult(int w, int h) {
    return {stage::makeBuffer<short>("out", w, h, true), stage::makeBuffer<float>("gain", w, h, true)};
}

}  // namespace llftest
