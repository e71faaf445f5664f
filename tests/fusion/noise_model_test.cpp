// Noise model on the device: the inverse noise-sigma map of a synthetic burst
// whose noise is known, and the stage's set-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "fusion/noise_model.h"
#include "fusion/stage_args.h"

namespace {

using stage::makeBuffer;

// Sensor noise of a level r: read noise and shot noise.
constexpr double kReadNoise = 6.0;
constexpr double kShotGain = 0.9;
double sensorSigma(double r) { return std::sqrt(kReadNoise * kReadNoise + kShotGain * r); }

// The sigma table as tuning holds it: entry i at level i * 256, in fractions of
// the full scale 32768.
Halide::Buffer<float> sigmaTableBuffer() {
    Halide::Buffer<float> table = makeBuffer<float>("sigma", NoiseModelStage::kSigmaTableSize, 1, true);
    auto* v = static_cast<float*>(table.memory->hostPtr);
    for (int i = 0; i < 128; ++i) v[i] = float(sensorSigma(i * 256.0) / 32768.0);
    v[128] = v[127];
    return table;
}

// A gw x gh gain grid on the host, gains from 1 + slope * (smooth bump).
struct GainGrid {
    int width, height;
    std::vector<float> gains;
    // Bilinear between cell centres, flat beyond the outer centres: the grid
    // covers the frame with its cells side by side.
    double at(double u, double v) const {
        double gx = std::clamp(u * width - 0.5, 0.0, width - 1.0), gy = std::clamp(v * height - 0.5, 0.0, height - 1.0);
        int x0 = std::min(int(gx), width - 2 < 0 ? 0 : width - 2), y0 = std::min(int(gy), height - 2 < 0 ? 0 : height - 2);
        int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
        double fx = gx - x0, fy = gy - y0;
        auto g = [&](int x, int y) { return double(gains[size_t(y * width + x)]); };
        return (g(x0, y0) * (1 - fx) + g(x1, y0) * fx) * (1 - fy) + (g(x0, y1) * (1 - fx) + g(x1, y1) * fx) * fy;
    }
};

GainGrid makeGrid(int w, int h, double strength) {
    GainGrid grid{w, h, {}};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double dx = (x + 0.5) / w - 0.5, dy = (y + 0.5) / h - 0.5;
            grid.gains.push_back(float(1.0 + strength * (dx * dx + dy * dy) * 2.0));
        }
    return grid;
}

Halide::Buffer<float> gainTableBuffer(const GainGrid& grid) {
    Halide::Buffer<float> table = makeBuffer<float>("gainTable", grid.width, grid.height, true);
    auto* base = static_cast<uint8_t*>(table.memory->hostPtr);
    for (int y = 0; y < grid.height; ++y)
        std::memcpy(base + size_t(y) * size_t(table.pitch), &grid.gains[size_t(y * grid.width)],
                    sizeof(float) * size_t(grid.width));
    return table;
}

template <typename T>
T& pixel(Halide::Buffer<T>& b, int x, int y) {
    return *reinterpret_cast<T*>(static_cast<uint8_t*>(b.memory->hostPtr) + size_t(y) * size_t(b.pitch) +
                                 size_t(x) * sizeof(T));
}

struct BurstCase {
    int width, height;
    double gainStrength;  // 0: flat gain 1
};

class NoiseModelBurst : public ::testing::TestWithParam<BurstCase> {};

// Frames of a static scene with known sensor noise, amplified by the gain
// field; the map of the first frame must give every pixel's measured noise.
TEST_P(NoiseModelBurst, InverseSigmaMatchesMeasuredNoise) {
    const BurstCase c = GetParam();
    const int W = c.width, H = c.height;
    const int frames = 2048;
    const GainGrid grid = makeGrid(8, 6, c.gainStrength);

    // Clean sensor levels 1000 .. 14000 over the frame; the gain of a sample is
    // that of its half-resolution quad's centre.
    std::vector<double> clean(size_t(W * H)), gain(size_t(W * H));
    const double halfW = 0.5 * W, halfH = 0.5 * H;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            clean[size_t(y * W + x)] = 1000.0 + 13000.0 * (x + W * y) / double(W * H);
            gain[size_t(y * W + x)] = grid.at((x / 2 + 0.5) / halfW, (y / 2 + 0.5) / halfH);
        }

    std::mt19937 rng(1234);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> sum(size_t(W * H)), sumSq(size_t(W * H));
    Halide::Buffer<short> key = makeBuffer<short>("key", W, H, true);
    for (int f = 0; f < frames; ++f)
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const size_t i = size_t(y * W + x);
                const double r = clean[i] + sensorSigma(clean[i]) * normal(rng);
                const double v = std::clamp(std::round(gain[i] * r), 0.0, 32767.0);
                sum[i] += v;
                sumSq[i] += v * v;
                if (f == 0) pixel(key, x, y) = short(v);
            }

    NoiseModelStage stage;
    stage.setTables({sigmaTableBuffer(), gainTableBuffer(grid)});
    stage.allocate(W, H);
    Halide::Buffer<float> map = makeBuffer<float>("invNoiseSigmaMap", W, H, true);
    EXPECT_EQ(stage.realize(key, map), 0);

    double ratioSum = 0.0, worst = 0.0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const size_t i = size_t(y * W + x);
            const double mean = sum[i] / frames;
            const double measured = std::sqrt((sumSq[i] - frames * mean * mean) / (frames - 1));
            const double ratio = 1.0 / (double(pixel(map, x, y)) * measured);
            ratioSum += ratio;
            worst = std::max(worst, std::abs(ratio - 1.0));
            ASSERT_NEAR(ratio, 1.0, 0.10) << "pixel " << x << "," << y << " measured sigma " << measured;
        }
    // No systematic bias either: the mean ratio is far closer than any pixel.
    EXPECT_NEAR(ratioSum / (W * H), 1.0, 0.02) << "worst pixel off by " << worst;
}

INSTANTIATE_TEST_SUITE_P(Bursts, NoiseModelBurst,
                         ::testing::Values(BurstCase{64, 48, 0.0}, BurstCase{64, 48, 1.6}, BurstCase{63, 47, 1.6}),
                         [](const ::testing::TestParamInfo<BurstCase>& info) {
                             const BurstCase& c = info.param;
                             return std::to_string(c.width) + "x" + std::to_string(c.height) +
                                    (c.gainStrength > 0.0 ? "_varyingGain" : "_flatGain");
                         });

TEST(NoiseModelStage, AllocateSizesTheHalfGainMapByIntegerHalves) {
    const struct {
        int w, h, halfW, halfH;
    } cases[] = {{4032, 3024, 2016, 1512}, {4031, 3023, 2015, 1511}, {64, 48, 32, 24}};
    for (const auto& c : cases) {
        NoiseModelStage stage;
        EXPECT_EQ(stage.width, 4096);
        EXPECT_EQ(stage.height, 3072);
        stage.allocate(c.w, c.h);
        EXPECT_EQ(stage.width, c.w);
        EXPECT_EQ(stage.height, c.h);
        EXPECT_EQ(stage.halfGainMap.width, c.halfW);
        EXPECT_EQ(stage.halfGainMap.height, c.halfH);
        EXPECT_TRUE(stage.halfGainMap.memory);
        EXPECT_EQ(stage.halfGainMap.memory->hostPtr, nullptr) << "device only";
        EXPECT_NE(stage.upscaleThreadSpace, nullptr);
        EXPECT_NE(stage.noiseMapThreadSpace, nullptr);
    }
}

// A second initialisation without allocation takes the new tables and a new
// sampler, and keeps the size, the half-size map and the thread spaces.
TEST(NoiseModelStage, NewTablesWithoutAllocationTakeEffect) {
    const int W = 32, H = 16;
    Halide::Buffer<short> key = makeBuffer<short>("key", W, H, true);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) pixel(key, x, y) = short(8000);
    Halide::Buffer<float> map = makeBuffer<float>("map", W, H, true);

    NoiseModelStage stage;
    stage.setTables({sigmaTableBuffer(), gainTableBuffer(makeGrid(4, 3, 0.0))});
    stage.allocate(W, H);
    stage.realize(key, map);
    const float flat = pixel(map, 5, 5);
    EXPECT_NEAR(1.0 / flat, sensorSigma(8000.0), 0.01 * sensorSigma(8000.0));

    const auto* halfStorage = stage.halfGainMap.memory.get();
    GkThreadSpace* spaces[2] = {stage.upscaleThreadSpace, stage.noiseMapThreadSpace};
    GainGrid doubled{4, 3, std::vector<float>(12, 2.0f)};
    stage.setTables({sigmaTableBuffer(), gainTableBuffer(doubled)});
    EXPECT_EQ(stage.halfGainMap.memory.get(), halfStorage);
    EXPECT_EQ(stage.upscaleThreadSpace, spaces[0]);
    EXPECT_EQ(stage.noiseMapThreadSpace, spaces[1]);
    EXPECT_EQ(stage.width, W);
    stage.realize(key, map);
    // Gain 2: the sample stands for level 4000, amplified twice.
    EXPECT_NEAR(1.0 / pixel(map, 5, 5), 2.0 * sensorSigma(4000.0), 0.01 * sensorSigma(4000.0));
}

// Without a sampler (its creation failed) the grid is read directly, with the
// sampler's weights: the map is the same.
TEST(NoiseModelStage, FailedSamplerFallsBackToTheGrid) {
    const int W = 40, H = 30;
    Halide::Buffer<short> key = makeBuffer<short>("key", W, H, true);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) pixel(key, x, y) = short(1000 + 500 * x + 30 * y);
    Halide::Buffer<float> viaSampler = makeBuffer<float>("map", W, H, true);
    Halide::Buffer<float> viaGrid = makeBuffer<float>("map", W, H, true);

    NoiseModelStage stage;
    stage.setTables({sigmaTableBuffer(), gainTableBuffer(makeGrid(5, 4, 1.6))});
    stage.allocate(W, H);
    stage.realize(key, viaSampler);
    stage.samplerIndex = nullptr;  // what a failed creation leaves
    stage.realize(key, viaGrid);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) ASSERT_NEAR(pixel(viaGrid, x, y), pixel(viaSampler, x, y), 1e-6f * pixel(viaSampler, x, y));
}

// The half gain map through the sampler is, bit for bit, the sampler's own
// lookup at every sample's centre (bilinear, clamped, in float), on odd frame
// sizes and small grids.
TEST(NoiseModelStage, HalfGainMapIsTheSamplersLookupBitForBit) {
    struct Case { int w, h, gw, gh; };
    for (const Case c : {Case{41, 31, 5, 4}, Case{97, 23, 7, 3}, Case{36, 18, 2, 2}, Case{1029, 9, 16, 2}}) {
        const GainGrid grid = makeGrid(c.gw, c.gh, 1.3);
        NoiseModelStage stage;
        stage.setTables({sigmaTableBuffer(), gainTableBuffer(grid)});
        stage.allocate(c.w, c.h);
        Halide::Buffer<short> key = makeBuffer<short>("key", c.w, c.h, true);
        Halide::Buffer<float> map = makeBuffer<float>("map", c.w, c.h, true);
        Halide::Buffer<float> half = makeBuffer<float>("half", c.w / 2, c.h / 2, true);
        stage.upscaleGainTable(stage.gainTable, half);
        stage.realize(key, map);  // in order after the upscale: both complete
        const float invHalfWidth = 1.0f / (0.5f * float(c.w)), invHalfHeight = 1.0f / (0.5f * float(c.h));
        auto texel = [&](int x, int y) {
            return grid.gains[size_t(std::clamp(y, 0, c.gh - 1) * c.gw + std::clamp(x, 0, c.gw - 1))];
        };
        for (int y = 0; y < c.h / 2; ++y)
            for (int x = 0; x < c.w / 2; ++x) {
                const float tx = (float(x) + 0.5f) * invHalfWidth * float(c.gw) - 0.5f;
                const float ty = (float(y) + 0.5f) * invHalfHeight * float(c.gh) - 0.5f;
                const int x0 = int(std::floor(tx)), y0 = int(std::floor(ty));
                const float fx = tx - float(x0), fy = ty - float(y0);
                const float r0 = texel(x0, y0) * (1.0f - fx) + texel(x0 + 1, y0) * fx;
                const float r1 = texel(x0, y0 + 1) * (1.0f - fx) + texel(x0 + 1, y0 + 1) * fx;
                const float want = r0 * (1.0f - fy) + r1 * fy;
                const float got = pixel(half, x, y);
                ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0)
                    << c.w << "x" << c.h << " grid " << c.gw << "x" << c.gh << " at " << x << "," << y << ": " << got
                    << " vs " << want;
            }
    }
}

// The inverse sigma map is, bit for bit, the model evaluated sample by sample
// on the half gain map: odd sizes, negative, zero, full-scale and table-edge
// samples.
TEST(NoiseModelStage, InverseSigmaIsTheModelBitForBit) {
    const int W = 37, H = 23;
    const GainGrid grid = makeGrid(4, 3, 2.5);
    NoiseModelStage stage;
    const Halide::Buffer<float> sigmaTable = sigmaTableBuffer();
    stage.setTables({sigmaTable, gainTableBuffer(grid)});
    stage.allocate(W, H);
    Halide::Buffer<short> key = makeBuffer<short>("key", W, H, true);
    const short edges[] = {-32768, -1, 0, 1, 255, 256, 257, 32512, 32767};
    std::mt19937 rng(7);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            pixel(key, x, y) = (x + y) % 3 == 0 ? edges[size_t(x + 2 * y) % 9] : short(rng() % 32768);
    Halide::Buffer<float> map = makeBuffer<float>("map", W, H, true);
    Halide::Buffer<float> half = makeBuffer<float>("half", W / 2, H / 2, true);
    stage.upscaleGainTable(stage.gainTable, half);
    stage.realize(key, map);
    const float* sigmas = static_cast<const float*>(sigmaTable.memory->hostPtr);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const float g = pixel(half, std::min(x / 2, W / 2 - 1), std::min(y / 2, H / 2 - 1));
            const float v = std::max(float(pixel(key, x, y)), 0.0f);
            const float pos = std::clamp(v / g * (1.0f / 256.0f), 0.0f, 128.0f);
            const int i = std::min(int(pos), 127);
            const float f = pos - float(i);
            const float s = g * 32768.0f * (sigmas[i] * (1.0f - f) + sigmas[i + 1] * f);
            const float want = 1.0f / std::max(s, 0.28867513f);
            const float got = pixel(map, x, y);
            ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "at " << x << "," << y << ": " << got << " vs " << want;
        }
}

// A table of zeros cannot make the map infinite: the floor is the rounding noise.
TEST(NoiseModelStage, ZeroSigmaTableGivesTheQuantisationFloor) {
    const int W = 16, H = 8;
    Halide::Buffer<float> zeros = makeBuffer<float>("sigma", 129, 1, true);
    std::memset(zeros.memory->hostPtr, 0, zeros.byteSize);
    Halide::Buffer<short> key = makeBuffer<short>("key", W, H, true);
    std::memset(key.memory->hostPtr, 0, key.byteSize);
    Halide::Buffer<float> map = makeBuffer<float>("map", W, H, true);
    NoiseModelStage stage;
    stage.setTables({zeros, gainTableBuffer(makeGrid(2, 2, 0.0))});
    stage.allocate(W, H);
    stage.realize(key, map);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) EXPECT_NEAR(pixel(map, x, y), std::sqrt(12.0f), 1e-4f);
}

TEST(NoiseModelStage, TablesThatCannotBeReadAreRefused) {
    NoiseModelStage stage;
    const Halide::Buffer<float> goodSigma = sigmaTableBuffer();
    const Halide::Buffer<float> goodGain = gainTableBuffer(makeGrid(4, 3, 0.0));
    stage.setTables({goodSigma, goodGain});
    GkSampler* sampler = stage.sampler;

    Halide::Buffer<float> emptyGain("gainTable");                                  // no storage, 0 x 0
    Halide::Buffer<float> lineGain = makeBuffer<float>("gainTable", 64, 1, true);  // linear: no 2-D surface
    Halide::Buffer<float> shortSigma = makeBuffer<float>("sigma", 128, 1, true);
    Halide::Buffer<float> noSigma("sigma");
    const struct {
        Halide::Buffer<float> sigma, gain;
        const char* message;
    } cases[] = {{goodSigma, emptyGain, "Gain table size 0x0 is empty"},
                 {goodSigma, lineGain, "Gain table has no host 2-D surface"},
                 {shortSigma, goodGain, "Noise sigma table holds 128 values, expected 129"},
                 {noSigma, goodGain, "Noise sigma table holds 0 values, expected 129"}};
    for (const auto& c : cases) {
        try {
            stage.setTables({c.sigma, c.gain});
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // Nothing changed.
        EXPECT_EQ(stage.gainTable.memory, goodGain.memory);
        EXPECT_EQ(stage.sigmaTable.memory, goodSigma.memory);
        EXPECT_EQ(stage.sampler, sampler);
    }
}

TEST(NoiseModelStage, RunBeforeAllocationIsAnError) {
    NoiseModelStage stage;
    stage.setTables({sigmaTableBuffer(), gainTableBuffer(makeGrid(4, 3, 0.0))});
    Halide::Buffer<short> key = makeBuffer<short>("key", 16, 8, true);
    Halide::Buffer<float> map = makeBuffer<float>("map", 16, 8, true);
    EXPECT_THROW(stage.realize(key, map), std::invalid_argument);
}

}  // namespace
