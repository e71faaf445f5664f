// The launch sequence of a Bayer-blending run as the device sees it, over the
// fake device: thread spaces made in order of first use with their sizes, and
// which launches are waited for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fusion/bayer_blending.h"
#include "fusion/stage_args.h"
#include "gk_test_support.h"

namespace {

using stage::makeBuffer;

struct Launches {
    std::vector<std::string> spaces;  // "createThreadSpace WxH", in order
    std::vector<bool> waited;         // per launch
};

Launches runOnFakeDevice(int n, int W, int H) {
    GkInstance::get(0);
    fake::Device& device = processDevice();
    BayerBlending blending;
    blending.mLocalSadWidth = 3;
    blending.allocate(W, H);
    const Halide::Buffer<short> key = makeBuffer<short>("key", W, H, false);
    std::vector<Halide::Buffer<short>> frames;
    std::vector<Halide::Buffer<float>> matrices;
    for (int i = 0; i < n; ++i) {
        frames.push_back(makeBuffer<short>("frame", W, H, false));
        matrices.push_back(makeBuffer<float>("matrix", 3, 3, true));
    }
    const Halide::Buffer<float> noise = makeBuffer<float>("noise", W, H, false);
    Halide::Buffer<short> out = makeBuffer<short>("out", W, H, false);
    Halide::Buffer<float> blend = makeBuffer<float>("blend", W, H, false);
    Halide::Buffer<float> content = makeBuffer<float>("content", W, H, false);
    device.calls.clear();
    blending.realize(key, frames, matrices, noise, out, blend, content, MV_MODE_PROJECTION);
    Launches l;
    for (const std::string& c : device.calls) {
        if (c.rfind("createThreadSpace", 0) == 0) l.spaces.push_back(c);
        if (c.rfind("enqueue", 0) == 0) l.waited.push_back(c.find("no-event") == std::string::npos);
    }
    return l;
}

TEST(BayerBlendingLaunches, ThreadSpacesAndWaits) {
    const struct {
        int w, h;
        const char *quads, *sums, *full, *ghost, *luminance;
    } sizes[] = {{4032, 3024, "252x189", "157x118", "504x378", "252x756", "504x504"},
                 {4096, 3072, "256x192", "159x120", "512x384", "256x768", "512x512"}};
    // quads key, quads frame, sums key, sums frame, vectors, offset_clamp,
    // diff, ghost, max, min, weighted.
    const std::vector<bool> firstFrame = {false, true, false, true, true, true, false, false, false, false, false};
    const std::vector<bool> laterFrame = {true, true, true, true, false, false, false, false, false};
    const std::vector<bool> tail = {true, false, false, true};  // blend, luminance, content, restore
    for (const auto& z : sizes) {
        const std::string s = "createThreadSpace ";
        const std::vector<std::string> spaces = {
            s + z.quads,  // key and frame quads
            s + z.sums,   // projection sums
            s + z.full,   // motion vectors
            s + z.quads,  // offset_clamp
            s + z.full,   // diff_sqr_clamp
            s + z.ghost,  // initial ghost map
            s + z.full,   // max_filter
            s + z.full,   // min_filter
            s + z.full,   // weighted_output
            s + z.full,   // blend_output
            s + z.luminance,
            s + z.full,  // content
            s + z.full,  // restore_output
        };
        for (int n : {1, 7}) {
            const Launches l = runOnFakeDevice(n, z.w, z.h);
            EXPECT_EQ(l.spaces, spaces) << z.w << "x" << z.h << " N " << n;
            std::vector<bool> expected = firstFrame;
            for (int i = 1; i < n; ++i) expected.insert(expected.end(), laterFrame.begin(), laterFrame.end());
            expected.insert(expected.end(), tail.begin(), tail.end());
            EXPECT_EQ(l.waited, expected) << z.w << "x" << z.h << " N " << n;
        }
    }
}

}  // namespace
