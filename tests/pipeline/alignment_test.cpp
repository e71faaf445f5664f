// Global alignment through the pipeline: the host program's built-in burst of
// 15-bit samples with the default noise table's noise, whose motion is known
// exactly, run at two analog gains with motion estimation on and every later
// stage bypassed; each recovered transform must map the corners of
// level 0 to within a tenth of a pixel of where the true transform maps them.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "log_capture.h"
#include "pipeline/buffers.h"
#include "pipeline/strell.h"
#include "scene.h"

namespace {

using Matrix = std::array<double, 9>;

struct Point {
    double x, y;
};

Point apply(const Matrix& h, Point p) {
    const double w = h[6] * p.x + h[7] * p.y + h[8];
    return Point{(h[0] * p.x + h[1] * p.y + h[2]) / w, (h[3] * p.x + h[4] * p.y + h[5]) / w};
}

// Largest distance between the two mappings of the corner pixels of a
// width x height level 0.
double cornerError(const Matrix& found, const Matrix& truth, int width, int height) {
    const double r = double(width - 1), b = double(height - 1);
    double worst = 0.0;
    for (const Point corner : {Point{0, 0}, Point{r, 0}, Point{0, b}, Point{r, b}}) {
        const Point p = apply(found, corner), q = apply(truth, corner);
        worst = std::max(worst, std::hypot(p.x - q.x, p.y - q.y));
    }
    return worst;
}

// The built-in burst as plain Bayer buffers, rendered once for all cases.
struct Burst {
    SceneSettings scene;
    std::vector<Halide::Buffer<short>> frames;
    std::vector<uint32_t> grid = shadingGrid();

    explicit Burst(float analogGain) {
        scene.width = 1024;
        scene.height = 768;
        scene.frames = 4;
        scene.analogGain = analogGain;
        for (const Mosaic& m : renderBurst(scene)) {
            frames.push_back(strell::newBuffer<short>(m.width, m.height, true));
            for (int y = 0; y < m.height; ++y) {
                short* row = strell::hostRow(frames.back(), y);
                for (int x = 0; x < m.width; ++x) row[x] = short(m.at(x, y));
            }
        }
    }

    // At gain 2 the scene spans the lower half of the range; at 4 its bright
    // parts reach the top of the noise table, where its noise is highest.
    static const Burst& get(float analogGain) {
        static const Burst dim(2.0f), bright(4.0f);
        return analogGain > 2.0f ? bright : dim;
    }

    // The transforms the pipeline hands to fusion, one per frame (the key
    // frame's entry is left as it was).
    std::vector<Matrix> align(int key, MotionModel model) const {
        StrellInputParams p{};
        p.numFrames = scene.frames;
        p.keyFrame = key;
        p.width = scene.width;
        p.height = scene.height;
        p.stride = 2 * scene.width;
        p.analogGain = scene.analogGain;
        for (int c = 0; c < 4; ++c) p.wbGains[c] = uint32_t(std::lround(scene.wbGains[c] * 8192.0f));
        p.gainTable = GainTableDesc{kShadingGridWidth, kShadingGridHeight, 1, 0, grid.data()};
        p.bypassFusion = p.bypassToneMapping = p.bypassGtmCtrl = p.bypassSnrNormalization = 1;
        StrellParams params = convertParams(p, StrellRldRecordParser());
        params.motionConfig.mMotionModel = model;

        strell::Strell s;
        s.init(params, true);
        Halide::Buffer<short> output = strell::newBuffer<short>(scene.width, scene.height, true);
        s.run(frames, output, nullptr);
        std::vector<Matrix> found(size_t(scene.frames));
        for (size_t i = 0; i < found.size(); ++i)
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) found[i][size_t(3 * r + c)] = strell::hostRow(s.frameTransforms[i], r)[c];
        return found;
    }
};

TEST(PipelineAlignment, RecoversTheBuiltInBurstsMotionToATenthOfAPixelAtTheCorners) {
    struct Case {
        const char* name;
        MotionModel model;
        int key;
        float gain;
    };
    // Measured on seeds 1 to 8 of this burst, the largest corner errors are
    // about 0.05 pixel (Euclidean), 0.08 (affine) and 0.093 (homography, the
    // default model) at either gain: the precision that 800 samples of 8-bit
    // levels give at this noise, not a bias.
    const Case cases[] = {
        {"euclidean", kMotionEuclidean, 0, 2.0f}, {"affine", kMotionAffine, 0, 2.0f},
        {"affine", kMotionAffine, 2, 2.0f},       {"homography", kMotionHomography, 0, 2.0f},
        {"euclidean", kMotionEuclidean, 0, 4.0f}, {"affine", kMotionAffine, 2, 4.0f},
        {"homography", kMotionHomography, 0, 4.0f},
    };
    LogCapture quiet(0);
    for (const Case& c : cases) {
        const Burst& burst = Burst::get(c.gain);
        const int width = burst.scene.width / 2, height = burst.scene.height / 2;
        const std::vector<Matrix> found = burst.align(c.key, c.model);
        for (int i = 0; i < burst.scene.frames; ++i) {
            if (i == c.key) continue;
            const double error = cornerError(found[size_t(i)], trueTransform(burst.scene, c.key, i), width, height);
            std::printf("%-10s gain %.0f key %d frame %d: corner error %.4f px\n", c.name, double(c.gain), c.key, i,
                        error);
            EXPECT_LT(error, 0.1) << c.name << " gain " << c.gain << " key " << c.key << " frame " << i;
        }
    }
}

}  // namespace
