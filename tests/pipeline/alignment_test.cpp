// Global alignment through the pipeline: the host program's built-in burst,
// whose motion is known exactly, run with motion estimation on and every
// later stage bypassed; each recovered transform must map the corners of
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
    std::vector<uint32_t> grid = std::vector<uint32_t>(64 * 48, 0);

    Burst() {
        scene.width = 1024;
        scene.height = 768;
        scene.frames = 4;
        for (const Mosaic& m : renderBurst(scene)) {
            frames.push_back(strell::newBuffer<short>(m.width, m.height, true));
            for (int y = 0; y < m.height; ++y) {
                short* row = strell::hostRow(frames.back(), y);
                for (int x = 0; x < m.width; ++x) row[x] = short(m.at(x, y));
            }
        }
    }

    static const Burst& get() {
        static const Burst burst;
        return burst;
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
        p.gainTable = GainTableDesc{64, 48, 1, 0, grid.data()};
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
    };
    // Measured on seeds 1 to 8 of this burst, the largest corner errors are
    // about 0.05 pixel (Euclidean), 0.07 (affine) and 0.09 (homography, the
    // default model): the precision that 800 samples of 8-bit levels give at
    // this noise, not a bias.
    const Case cases[] = {
        {"euclidean", kMotionEuclidean, 0},
        {"affine", kMotionAffine, 0},
        {"affine", kMotionAffine, 2},
        {"homography", kMotionHomography, 0},
    };
    LogCapture quiet(0);
    const Burst& burst = Burst::get();
    const int width = burst.scene.width / 2, height = burst.scene.height / 2;
    for (const Case& c : cases) {
        const std::vector<Matrix> found = burst.align(c.key, c.model);
        for (int i = 0; i < burst.scene.frames; ++i) {
            if (i == c.key) continue;
            const double error = cornerError(found[size_t(i)], trueTransform(burst.scene, c.key, i), width, height);
            std::printf("%-10s key %d frame %d: corner error %.4f px\n", c.name, c.key, i, error);
            EXPECT_LT(error, 0.1) << c.name << " key " << c.key << " frame " << i;
        }
    }
}

}  // namespace
