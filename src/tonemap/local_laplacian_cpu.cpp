// The host reference of the local Laplacian filter: every stage in one pass,
// every intensity layer at every remap level, every level-buffer access checked
// against its layout entry. It defines the arithmetic the device stages follow.
#include "gk/gk_portable_math.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <string>

#include "fusion/stage_args.h"
#include "tonemap/local_laplacian.h"

namespace {

const float kEps = std::bit_cast<float>(uint32_t(0x33FFFFD7));
// Magnitude of ln(eps) to four decimals: the span of a log code.
const float kLogRange = float(std::fabs(-15.9424));
const float kInvLogRange = 1.0f / kLogRange;
// One code step of a normalised luminance: luminance and log codes share the
// sample range.
const float kCode = 1.0f / STRELL_FULL_SCALE_F;

}  // namespace

int16_t llfLogCode(int16_t luma) {
    const float v = std::clamp(float(luma) * kCode, kEps, 1.0f);
    return int16_t(int32_t((gk_logf(v) * kInvLogRange + 1.0f) * STRELL_FULL_SCALE_F));
}

namespace {

float gainOf(const float g[4], int32_t x, int32_t y) { return g[(x & 1) + 2 * (y & 1)]; }

// Limits a value to the 16-bit range (a level value never wraps); NaN gives 0.
int16_t saturate16(float v) {
    if (v != v) return 0;
    if (v <= -32768.0f) return -32768;
    if (v >= 32767.0f) return 32767;
    return int16_t(int32_t(v));
}

int16_t clamp16(int32_t v) { return int16_t(v < -32768 ? -32768 : (v > 32767 ? 32767 : v)); }

// A level buffer addressed by image coordinates through its layout entry; an
// access outside the entry is reported and then limited into it.
template <typename T>
struct LevelView {
    const Halide::Buffer<T>& buffer;
    const LevelLayout& layout;

    T& operator()(int32_t x, int32_t y) const {
        int32_t bx = x - layout.startX, by = y - layout.startY;
        if (by < 0 || by >= layout.height) {
            std::printf("Coord Y %d (Buf Y %d) out of buffer: start Y=%d, buf_H=%d!!!\n", y, by, layout.startY,
                        layout.height);
            by = by < 0 ? 0 : layout.height - 1;
        }
        if (bx < 0 || bx >= layout.width) {
            std::printf("Coord X %d (Buf X %d) out of buffer: start X=%d, buf_W=%d!!!\n", x, bx, layout.startX,
                        layout.width);
            bx = bx < 0 ? 0 : layout.width - 1;
        }
        return buffer.at(bx, by);
    }
};

template <typename T>
LevelView<T> view(const Halide::Buffer<T>& buffer, const LevelLayout& layout) {
    stage::hostPtrOf(buffer, buffer.name.c_str());
    return LevelView<T>{buffer, layout};
}

// Remap curve of layer gk at normalised intensity i (detail below sigma,
// edge above it).
float remapCurve(float i, float gk, float alpha, float beta, float sigma) {
    const float d = i - gk;
    if (std::fabs(d) < sigma) return gk_expf(-(d * d) / (sigma * sigma)) * (d * alpha) + i;
    const float s = d >= 0.0f ? 1.0f : -1.0f;
    return ((std::fabs(d) - sigma) * beta + sigma) * s + gk;
}

}  // namespace

// A ramp's rise over t >= 0 at slope `slope`; an infinite slope (a zero-wide
// ramp) makes it a step: nothing at t = 0, everything past it.
float llfRamp(float t, float slope) { return t > 0.0f ? t * slope : 0.0f; }

float llfToneWeight(float a, const LlfCoefficients& k) {
    const float* c = k.c;
    float w;
    if (a < c[3])
        w = 1.0f;
    else if (a < c[6])
        w = 1.0f - llfRamp(a - c[3], c[10]);
    else if (a < c[8])
        w = 0.0f;
    else if (a < c[4])
        w = llfRamp(a - c[8], c[11]);
    else
        w = 1.0f - llfRamp(a - c[4], c[12]);
    return w < 0.0f ? 0.0f : (w > 1.0f ? 1.0f : w);
}

void LocalLaplacianFilter::realizeCpu(const Halide::Buffer<short>& input, Halide::Buffer<short>& output,
                                      Halide::Buffer<float>& gainMap) {
    if (inGLayout.empty()) throw std::invalid_argument("Local Laplacian filter is not configured");
    stage::hostPtrOf(input, "input");
    stage::hostPtrOf(output, "output");
    stage::hostPtrOf(gainMap, "gainMap");
    const int N = gLlfLevelCount;
    const int K = mParams.mILevel;
    const int32_t W = input.width, H = input.height;
    // The frame-size buffers are indexed by the input's size; the levels by the
    // configured one.
    if (W > mParams.mWidth || H > mParams.mHeight || output.width < W || output.height < H || gainMap.width < W ||
        gainMap.height < H)
        throw std::invalid_argument("Local Laplacian frame " + std::to_string(W) + " x " + std::to_string(H) +
                                    " does not fit the configured " + std::to_string(mParams.mWidth) + " x " +
                                    std::to_string(mParams.mHeight) + " or its output buffers");
    const float g[4] = {mParams.mWbGainGr, mParams.mWbGainR, mParams.mWbGainB, mParams.mWbGainGb};
    const LlfCoefficients coeffs = llfCoefficientsOf(mParams);

    // Image-region dims of every level.
    std::vector<int32_t> dimW(static_cast<size_t>(N)), dimH(static_cast<size_t>(N));
    dimW[0] = mParams.mWidth;
    dimH[0] = mParams.mHeight;
    for (int l = 1; l < N; ++l) {
        dimW[size_t(l)] = dimW[size_t(l - 1)] / 2 + 1;
        dimH[size_t(l)] = dimH[size_t(l - 1)] / 2 + 1;
    }
    auto inLevel = [&](int l) { return view(pyramidLevels[size_t(l)], inGLayout[size_t(l)]); };
    auto outLevel = [&](int l) { return view(pyramidLevels[size_t(l)], outLayout[size_t(l)]); };
    auto gLayer = [&](int l, int k) { return view(remapLayers[size_t(l - 1)][size_t(k)], remapGLayout[size_t(l - 1)]); };
    auto lLayer = [&](int l, int k) { return view(remapLayers[size_t(l - 1)][size_t(k)], remapLLayout[size_t(l - 1)]); };
    auto inputAt = [&](int32_t x, int32_t y) { return int32_t(input.at(x, y)); };

    Halide::Buffer<short> wbFrame("wbFrame");
    wbFrame = stage::makeBuffer<short>("wbFrame", W, H, true);
    Halide::Buffer<float> logLuminanceOut(W, H), toneWeight(W, H), toneStrength(W, H);

    // 1. White balance.
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x)
            wbFrame.at(x, y) = clamp16(int32_t(std::round(float(inputAt(x, y)) * gainOf(g, x, y))));

    // 2.-3. Luminance of the white-balanced mosaic and its log code, margins
    // included: the sample repeats the edge, the gain follows the position.
    const LevelView<short> luma = view(lumaBuffer, inGLayout[0]);
    const LevelView<short> level0 = inLevel(0);
    const LevelLayout& e0 = inGLayout[0];
    for (int32_t y = e0.startY; y < e0.startY + e0.height; ++y)
        for (int32_t x = e0.startX; x < e0.startX + e0.width; ++x) {
            int32_t s[3][3];
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int32_t sx = std::clamp(x + dx, 0, W - 1), sy = std::clamp(y + dy, 0, H - 1);
                    s[dy + 1][dx + 1] = int32_t(std::round(float(inputAt(sx, sy)) * gainOf(g, x + dx, y + dy)));
                }
            const int32_t sum = s[0][0] + s[0][2] + s[2][0] + s[2][2] +
                                2 * (s[0][1] + s[1][0] + s[1][2] + s[2][1]) + 4 * s[1][1] + 8;
            const int16_t Y = clamp16(sum >> 4);
            luma(x, y) = Y;
            level0(x, y) = llfLogCode(Y);
        }

    // 4. Input Gaussian levels: the stride-2 3 x 3 binomial, truncated.
    for (int l = 1; l < N; ++l) {
        const LevelView<short> fine = inLevel(l - 1), coarse = inLevel(l);
        const LevelLayout& e = inGLayout[size_t(l)];
        for (int32_t y = e.startY; y < e.startY + e.height; ++y)
            for (int32_t x = e.startX; x < e.startX + e.width; ++x) {
                auto a = [&](int r, int q) { return float(fine(2 * x + q, 2 * y + r)); };
                const float v = ((2 * a(-1, 0) + a(-1, -1) + a(-1, 1)) * 0.25f +
                                 (2 * a(0, 0) + a(0, -1) + a(0, 1)) * 0.5f +
                                 (2 * a(1, 0) + a(1, -1) + a(1, 1)) * 0.25f) *
                                0.25f;
                coarse(x, y) = int16_t(int32_t(v));
            }
    }

    // 5. Remap level 1 through every layer's curve.
    {
        const LevelView<short> in1 = inLevel(1);
        const LevelLayout& e = remapGLayout[0];
        for (int k = 0; k < K; ++k) {
            const LevelView<float> layer = gLayer(1, k);
            const float gk = float(k) / float(K - 1);
            for (int32_t y = e.startY; y < e.startY + e.height; ++y)
                for (int32_t x = e.startX; x < e.startX + e.width; ++x) {
                    const float i = float(in1(x, y)) * kCode;
                    layer(x, y) =
                        remapCurve(i, gk, mParams.mAlpha, mParams.mBeta, mParams.mSigma) * STRELL_FULL_SCALE_F;
                }
        }
    }

    // 6. Remap levels 2 .. N-1: the binomial on each layer, in float.
    for (int l = 2; l < N; ++l) {
        const LevelLayout& e = remapGLayout[size_t(l - 1)];
        for (int k = 0; k < K; ++k) {
            const LevelView<float> fine = gLayer(l - 1, k), coarse = gLayer(l, k);
            for (int32_t y = e.startY; y < e.startY + e.height; ++y)
                for (int32_t x = e.startX; x < e.startX + e.width; ++x) {
                    auto b = [&](int r, int q) { return fine(2 * x + q, 2 * y + r); };
                    coarse(x, y) = ((2 * b(0, 0) + b(0, -1) + b(0, 1)) * 0.5f +
                                    (2 * b(-1, 0) + b(-1, -1) + b(-1, 1)) * 0.25f +
                                    (2 * b(1, 0) + b(1, -1) + b(1, 1)) * 0.25f) *
                                   0.25f;
                }
        }
    }

    // 7. Remapped Laplacians of levels 1 .. N-2, in place (level l + 1 is
    // still Gaussian when level l is done).
    for (int l = 1; l <= N - 2; ++l)
        for (int k = 0; k < K; ++k) {
            const LevelView<float> G = lLayer(l, k), next = gLayer(l + 1, k);
            for (int32_t y = 0; y < dimH[size_t(l)]; ++y)
                for (int32_t x = 0; x < dimW[size_t(l)]; ++x) {
                    const int32_t x0 = x / 2, x1 = (x + 1) / 2, y0 = y / 2, y1 = (y + 1) / 2;
                    const float E = ((next(x1, y1) + next(x0, y1)) * 0.5f + (next(x1, y0) + next(x0, y0)) * 0.5f) *
                                    0.5f;
                    G(x, y) = G(x, y) - E;
                }
        }

    // 8. Output Laplacian of level 0: the input's own detail.
    {
        const LevelView<short> in1 = inLevel(1);
        const LevelView<float> lap0 = view(outLaplacian0, outLayout[0]);
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x) {
                const int32_t x0 = x / 2, x1 = (x + 1) / 2, y0 = y / 2, y1 = (y + 1) / 2;
                const float E = (float(in1(x0, y0) + in1(x1, y0)) * 0.5f + float(in1(x0, y1) + in1(x1, y1)) * 0.5f) *
                                0.5f;
                lap0(x, y) = float(level0(x, y)) - E;
            }
    }

    // 9. Output Laplacian of levels 1 .. N-2: per pixel the two layers around
    // the input code, blended by the code's fraction between them.
    for (int l = 1; l <= N - 2; ++l) {
        const LevelView<short> in = inLevel(l), out = outLevel(l);
        int32_t minQ = STRELL_FULL_SCALE, maxQ = 0, minK = 10000, maxK = -1000;
        int32_t minAt[2] = {0, 0}, maxAt[2] = {0, 0};
        std::vector<LevelView<float>> layers;
        for (int k = 0; k < K; ++k) layers.push_back(lLayer(l, k));
        for (int32_t y = 0; y < dimH[size_t(l)]; ++y)
            for (int32_t x = 0; x < dimW[size_t(l)]; ++x) {
                const int32_t q = in(x, y);
                const float t = float(q) * float(K - 1) * kCode;
                const int32_t k = std::clamp(int32_t(t), 0, K - 2);
                const float f = t - float(k);
                const float Lk = layers[size_t(k)](x, y), Lk1 = layers[size_t(k + 1)](x, y);
                out(x, y) = saturate16(f * Lk1 + (1.0f - f) * Lk);
                if (q < minQ) minQ = q, minAt[0] = x, minAt[1] = y;
                if (q > maxQ) maxQ = q, maxAt[0] = x, maxAt[1] = y;
                minK = std::min(minK, k);
                maxK = std::max(maxK, k);
            }
        std::printf("Remap Layer %d refered level range %d..%d, from inG layer %d, the range %d..%d within coord "
                    "[0,0]-[%d,%d]\n",
                    l - 1, minK, maxK, l, minQ, maxQ, dimW[size_t(l)] - 1, dimH[size_t(l)] - 1);
        std::printf("      min coord [%d, %d], max coord[%d,%d]\n", minAt[0], minAt[1], maxAt[0], maxAt[1]);
    }
    std::fflush(stdout);

    // 10. Collapse, from level N-2 down to 0; level N-1 is the input's coarsest.
    for (int l = N - 2; l >= 0; --l) {
        const LevelView<short> coarse = outLevel(l + 1), fine = outLevel(l);
        const LevelView<float> lap0 = view(outLaplacian0, outLayout[0]);
        for (int32_t y = 0; y < dimH[size_t(l)]; ++y)
            for (int32_t x = 0; x < dimW[size_t(l)]; ++x) {
                const int32_t x0 = x / 2, x1 = (x + 1) / 2, y0 = y / 2, y1 = (y + 1) / 2;
                const float E = (float(coarse(x0, y0) + coarse(x1, y0)) * 0.5f +
                                 float(coarse(x0, y1) + coarse(x1, y1)) * 0.5f) *
                                0.5f;
                fine(x, y) = l >= 1 ? saturate16(float(fine(x, y)) + E) : saturate16(E + lap0(x, y));
            }
    }

    // 11.-15. Global tone curve, gain map and output frame.
    const LevelView<short> out0 = outLevel(0);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            const float A = (float(out0(x, y)) * kCode - 1.0f) * kLogRange;
            logLuminanceOut.at(x, y) = A;
            const float weight = llfToneWeight(A, coeffs);
            toneWeight.at(x, y) = weight;
            const float S = (1.0f - mParams.gtmScale) * weight + mParams.gtmScale;
            toneStrength.at(x, y) = S;
            float Y = float(luma(x, y)) * kCode;
            if (Y <= kEps) Y = kEps;
            const float gain = (1.0f / Y) * gk_expf(S * mParams.mGtmManualStr * (A - coeffs.c[4]) + coeffs.c[4]);
            gainMap.at(x, y) = gain;
            output.at(x, y) = saturate16(std::floor(float(wbFrame.at(x, y)) * gain * (1.0f / gainOf(g, x, y))));
        }
}
