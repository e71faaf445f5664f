// Group kernels with atomics, samplers, the print buffer, scalar and
// surface-array arguments, and the instruction-set level of the code in use.
#include "runtime_fixture.h"

#include "gk/gk_container_format.h"
#include "gk/gk_kernel_abi.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>

namespace gkrt_test {
namespace {

// Runs small test kernels on the device and compares what they write with results worked out on
// the host. Most tests follow one path: create surfaces or buffers, bind their indices and the
// scalars with setArg, launch over a thread space, then read the output memory directly. The
// histogram test goes through the task and queue itself because it needs a thread group space.
// Arguments are set before the launch that uses them, and set again when a value changes. Two
// tests also check that a launch is refused when an argument names a surface that no longer exists
// or never did.
class FeatureTest : public DeviceTest {};

TEST_F(FeatureTest, GroupKernelHistogramMatchesTheHost)
{
    const uint32_t w = 640, h = 400;
    HostSurface src = hostSurface(w, h, GK_SURFACE_FORMAT_R16_UINT);
    std::mt19937 rng(7);
    std::vector<uint32_t> expected(256);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint16_t v = uint16_t(rng());
            reinterpret_cast<uint16_t*>(src.row(y))[x] = v;
            // The bin is the high byte of the value: 0xABCD counts in bin 0xAB, which is 171.
            ++expected[v >> 8];
        }
    }
    // Groups of 32 x 192 (the last row of groups partly outside), and of 8 x 8.
    for (auto [gw, gh] : {std::pair{32u, 192u}, {8u, 8u}}) {
        // New bins for each group size, so the second pass does not add to the counts of the
        // first.
        HostBuffer bins = hostBuffer(4096);
        GkKernel* histogram = kernel("test_histogram");
        ASSERT_EQ(histogram->setArg(0, 16, src.index), GK_SUCCESS);
        ASSERT_EQ(histogram->setArg(1, 16, bins.index), GK_SUCCESS);
        GkThreadGroupSpace* gs = nullptr;
        ASSERT_EQ(device->createThreadGroupSpace(gw, gh, (w + gw - 1) / gw, (h + gh - 1) / gh, gs), GK_SUCCESS);
        // The task still holds the kernel of the previous pass, so it is emptied before the next
        // one is added.
        task->reset();
        ASSERT_EQ(task->addKernel(histogram), GK_SUCCESS);
        GkEvent* event = nullptr;
        ASSERT_EQ(queue->enqueueWithGroup(task, event, gs), GK_SUCCESS);
        ASSERT_NE(event, nullptr);
        uint64_t ns = 0;
        EXPECT_EQ(event->getExecutionTime(ns), GK_SUCCESS);
        EXPECT_EQ(queue->destroyEvent(event), GK_SUCCESS);
        for (int i = 0; i < 256; ++i) {
            // Equal bins also show that threads outside the surface added nothing: the expected
            // counts total exactly 640 * 400 = 256000.
            ASSERT_EQ(bins.as<uint32_t>()[i], expected[i]) << i << " groups " << gw << "x" << gh;
        }
    }
}

// The host-side reference of the documented bilinear lookup with clamping.
float bilinear(const std::vector<float>& t, int w, int h, float u, float v)
{
    // Texel centres lie at half positions, hence the - 0.5. With w = 5, u = 0.5 gives tx = 2,
    // exactly on texel 2.
    float tx = u * float(w) - 0.5f, ty = v * float(h) - 0.5f;
    // floor is needed because a plain cast rounds toward zero. At u = 0.5 / 13 and w = 5, tx is
    // about -0.31; floor gives -1 and a fraction of about 0.69, where a cast would give 0 and a
    // negative fraction.
    float x0 = std::floor(tx), y0 = std::floor(ty);
    float fx = tx - x0, fy = ty - y0;
    auto at = [&](int x, int y) {
        // Indices are clamped one by one, so at the left edge both neighbours become texel 0 and
        // the blend returns its value unchanged.
        x = std::clamp(x, 0, w - 1);
        y = std::clamp(y, 0, h - 1);
        return t[size_t(y * w + x)];
    };
    int xi = int(x0), yi = int(y0);
    // Blends along x in the two rows first, then between the rows along y.
    float r0 = at(xi, yi) * (1 - fx) + at(xi + 1, yi) * fx;
    float r1 = at(xi, yi + 1) * (1 - fx) + at(xi + 1, yi + 1) * fx;
    return r0 * (1 - fy) + r1 * fy;
}

// Float texels take the fast path, 16-bit texels the general one: same results.
TEST_F(FeatureTest, SamplerLookupIsBilinearWithClampedEdges)
{
    for (GkSurfaceFormat format : {GK_SURFACE_FORMAT_R32_FLOAT, GK_SURFACE_FORMAT_R16_UINT}) {
        const int w = 5, h = 3;
        HostSurface table = hostSurface(w, h, format);
        std::vector<float> texels;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // The values are whole numbers up to 36, so both formats hold them exactly. The
                // square makes the steps along x uneven, so picking the wrong neighbours changes
                // the result.
                float v = float(x * x) + 10.0f * float(y);
                if (format == GK_SURFACE_FORMAT_R32_FLOAT) {
                    reinterpret_cast<float*>(table.row(uint32_t(y)))[x] = v;
                } else {
                    reinterpret_cast<uint16_t*>(table.row(uint32_t(y)))[x] = uint16_t(v);
                }
                // texels is packed row by row without padding, as bilinear expects, while the
                // surface is addressed through row().
                texels.push_back(v);
            }
        }
        GkSampler* sampler = nullptr;
        GkSamplerState state{{1, 1, 3, 3, 3}};
        ASSERT_EQ(device->createSampler(&state, sampler), GK_SUCCESS);
        SurfaceIndex* samplerIndex = nullptr;
        ASSERT_EQ(sampler->getIndex(samplerIndex), GK_SUCCESS);
        SurfaceIndex* image = nullptr;
        // The kernel reads the table through this separate index, not through the index of the
        // surface itself.
        ASSERT_EQ(device->createSamplerSurface(table.surface, image), GK_SUCCESS);

        const int ow = 13, oh = 7;  // upscaled, so the edges clamp
        HostSurface out = hostSurface(ow, oh, GK_SURFACE_FORMAT_R32_FLOAT);
        GkKernel* sample = kernel("test_sample");
        float du = 1.0f / ow, dv = 1.0f / oh;
        ASSERT_EQ(sample->setArg(0, 16, samplerIndex), GK_SUCCESS);
        ASSERT_EQ(sample->setArg(1, 16, image), GK_SUCCESS);
        ASSERT_EQ(sample->setArg(2, 16, out.index), GK_SUCCESS);
        ASSERT_EQ(sample->setArg(3, 4, &du), GK_SUCCESS);
        ASSERT_EQ(sample->setArg(4, 4, &dv), GK_SUCCESS);
        ASSERT_EQ(run(sample, threadSpace(ow, oh)), GK_SUCCESS);
        for (int y = 0; y < oh; ++y) {
            for (int x = 0; x < ow; ++x) {
                // Repeats the coordinates of the kernel's lookup: each output position samples at
                // its centre, (x + 0.5) * du.
                float expected = bilinear(texels, w, h, (float(x) + 0.5f) * du, (float(y) + 0.5f) * dv);
                // The comparison allows 4 units in the last place, since kernel and host may round
                // the blend differently.
                EXPECT_FLOAT_EQ(reinterpret_cast<float*>(out.row(uint32_t(y)))[x], expected)
                    << "format " << format << " at " << x << "," << y;
            }
        }
        // At texel centres the lookup returns the texel itself.
        du = 1.0f / w;
        dv = 1.0f / h;
        ASSERT_EQ(sample->setArg(3, 4, &du), GK_SUCCESS);
        ASSERT_EQ(sample->setArg(4, 4, &dv), GK_SUCCESS);
        ASSERT_EQ(run(sample, threadSpace(w, h)), GK_SUCCESS);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                EXPECT_FLOAT_EQ(reinterpret_cast<float*>(out.row(uint32_t(y)))[x], texels[size_t(y * w + x)]);
            }
        }
        // A sampler surface over a destroyed surface names nothing alive.
        ASSERT_EQ(device->destroyHost2DSurface(table.surface), GK_SUCCESS);
        // The arguments are unchanged from the last successful run; destroying the surface beneath
        // the sampler index is enough to have the launch refused.
        EXPECT_EQ(run(sample, threadSpace(w, h)), GK_INVALID_SURFACE_INDEX);
    }
}

TEST_F(FeatureTest, PointSamplingWithWrapMirrorAndClamp)
{
    HostSurface table = hostSurface(4, 1, GK_SURFACE_FORMAT_A8_UNORM);
    for (int x = 0; x < 4; ++x) {
        table.row(0)[x] = uint8_t(51 * (x + 1));  // 0.2, 0.4, 0.6, 0.8
    }
    SurfaceIndex* image = nullptr;
    ASSERT_EQ(device->createSamplerSurface(table.surface, image), GK_SUCCESS);
    HostSurface out = hostSurface(12, 1, GK_SURFACE_FORMAT_R32_FLOAT);
    struct Case {
        uint32_t address;
        int texel[12];  // texel read by output x, which samples u = (x + 0.5) / 4
    };
    // Output x = 5 samples u = 1.375. Wrapping gives 0.375, which is texel 1; mirroring gives
    // 0.625, texel 2; clamping stays on texel 3.
    for (Case c : {Case{GK_ADDRESS_WRAP, {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}},
                   Case{GK_ADDRESS_MIRROR, {0, 1, 2, 3, 3, 2, 1, 0, 0, 1, 2, 3}},
                   Case{GK_ADDRESS_CLAMP, {0, 1, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3}}}) {
        // The address mode under test goes into the last three fields; the first two are 0 here,
        // where the bilinear test has 1.
        GkSamplerState state{{0, 0, c.address, c.address, c.address}};
        GkSampler* sampler = nullptr;
        ASSERT_EQ(device->createSampler(&state, sampler), GK_SUCCESS);
        SurfaceIndex* si = nullptr;
        ASSERT_EQ(sampler->getIndex(si), GK_SUCCESS);
        GkKernel* sample = kernel("test_sample");
        // Steps of a quarter over 12 outputs run u from 0.125 to 2.875, three widths of the table.
        // With dv = 1, v is 0.5, the centre of the only row.
        float du = 0.25f, dv = 1.0f;
        ASSERT_EQ(sample->setArg(0, 16, si), GK_SUCCESS);
        ASSERT_EQ(sample->setArg(1, 16, image), GK_SUCCESS);
        ASSERT_EQ(sample->setArg(2, 16, out.index), GK_SUCCESS);
        ASSERT_EQ(sample->setArg(3, 4, &du), GK_SUCCESS);
        ASSERT_EQ(sample->setArg(4, 4, &dv), GK_SUCCESS);
        ASSERT_EQ(run(sample, threadSpace(12, 1)), GK_SUCCESS);
        for (int x = 0; x < 12; ++x) {
            // The stored byte comes back divided by 255: texel 2 holds 153 and reads as 0.6.
            EXPECT_FLOAT_EQ(reinterpret_cast<float*>(out.row(0))[x], float(51 * (c.texel[x] + 1)) / 255.0f)
                << "address mode " << c.address << ", x " << x;
        }
    }
}

TEST_F(FeatureTest, KernelsPrintIntoTheBuffer)
{
    ASSERT_EQ(device->initPrintBuffer(1 << 20), GK_SUCCESS);
    GkKernel* print = kernel("test_print");
    int32_t arg = -42;
    ASSERT_EQ(print->setArg(0, 4, &arg), GK_SUCCESS);
    ASSERT_EQ(run(print, threadSpace(3, 2)), GK_SUCCESS);
    // The capture starts after the run because the text reaches stdout during the flush.
    testing::internal::CaptureStdout();
    ASSERT_EQ(device->flushPrintBuffer(), GK_SUCCESS);
    std::string text = testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // Threads may print in any order, so the lines are sorted. The six threads give one line each,
    // and the argument line appears only once.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"argument -42", "thread (0, 0)", "thread (0, 1)", "thread (1, 0)",
                                               "thread (1, 1)", "thread (2, 0)", "thread (2, 1)"}));
    // A flush empties the buffer.
    testing::internal::CaptureStdout();
    ASSERT_EQ(device->flushPrintBuffer(), GK_SUCCESS);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(FeatureTest, AFullPrintBufferKeepsWholeRecordsAndCountsTheRest)
{
    // 100 bytes hold only a few records, while 50 * 4 threads and one argument line produce 201.
    ASSERT_EQ(device->initPrintBuffer(100), GK_SUCCESS);
    GkKernel* print = kernel("test_print");
    int32_t arg = 1;
    ASSERT_EQ(print->setArg(0, 4, &arg), GK_SUCCESS);
    ASSERT_EQ(run(print, threadSpace(50, 4)), GK_SUCCESS);  // 201 records, far more than fit
    testing::internal::CaptureStdout();
    ASSERT_EQ(device->flushPrintBuffer(), GK_SUCCESS);
    std::string text = testing::internal::GetCapturedStdout();
    std::istringstream in(text);
    int kept = 0;
    // Starting at -1 makes the final sum fail if no line with the dropped count appears.
    int dropped = -1;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("gkrt: ", 0) == 0) {
            // Skips the six characters of the prefix; stoi reads the number and stops at the text
            // behind it.
            dropped = std::stoi(line.substr(6));
        } else {
            EXPECT_TRUE(line.rfind("thread (", 0) == 0 || line.rfind("argument", 0) == 0) << line;
            ++kept;
        }
    }
    EXPECT_GT(kept, 0);
    EXPECT_LE(text.size() - text.find("gkrt: "), 100u);
    // Every record is either printed or counted as dropped, so none vanishes unreported.
    EXPECT_EQ(kept + dropped, 201);
    // After the flush there is room again.
    ASSERT_EQ(run(print, threadSpace(1, 1)), GK_SUCCESS);
    testing::internal::CaptureStdout();
    ASSERT_EQ(device->flushPrintBuffer(), GK_SUCCESS);
    // A single thread prints in program order, so no sorting is needed here.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "argument 1\nthread (0, 0)\n");
}

TEST_F(FeatureTest, ScalarArgumentsArriveByValue)
{
    HostBuffer out = hostBuffer(4096);
    GkKernel* k = kernel("test_scalars");
    int16_t i16 = -5;
    uint32_t u32 = 123456;
    float f32 = 1.5f;
    double f64 = 2.25;
    float block[19];
    for (int i = 0; i < 19; ++i) {
        block[i] = float(i) * 0.5f;
    }
    ASSERT_EQ(k->setArg(0, 16, out.index), GK_SUCCESS);
    ASSERT_EQ(k->setArg(1, 2, &i16), GK_SUCCESS);
    ASSERT_EQ(k->setArg(2, 4, &u32), GK_SUCCESS);
    ASSERT_EQ(k->setArg(3, 4, &f32), GK_SUCCESS);
    ASSERT_EQ(k->setArg(4, 8, &f64), GK_SUCCESS);
    // The sizes passed to setArg match the host types; the block is 19 floats of 4 bytes, 76 in
    // all.
    ASSERT_EQ(k->setArg(5, 76, block), GK_SUCCESS);
    ASSERT_EQ(run(k, threadSpace(2, 2)), GK_SUCCESS);
    const float* r = out.as<float>();
    // The kernel hands every argument back as a float. All the values chosen fit a float exactly
    // (123456 is below 2^24), so plain equality works.
    EXPECT_EQ(r[0], -5.0f);
    EXPECT_EQ(r[1], 123456.0f);
    EXPECT_EQ(r[2], 1.5f);
    EXPECT_EQ(r[3], 2.25f);
    for (int i = 0; i < 19; ++i) {
        // The block follows the four scalars, so its elements are in r[4] to r[22].
        EXPECT_EQ(r[4 + i], float(i) * 0.5f);
    }
}

TEST_F(FeatureTest, SurfaceArraysResolveEveryEntryAndFillers)
{
    std::vector<HostBuffer> buffers;
    std::vector<SurfaceIndex> list;
    for (uint32_t i = 0; i < 3; ++i) {
        buffers.push_back(hostBuffer(4096));
        buffers.back().as<uint32_t>()[0] = 1000 + i;
        list.push_back(*buffers.back().index);
    }
    // The argument is a fixed array of 32 entries of 16 bytes, 512 in all, so the unused places
    // are filled with the index 0xFFFF.
    while (list.size() < 32) {
        list.emplace_back(0xFFFFu);
    }
    HostBuffer out = hostBuffer(4096);
    GkKernel* k = kernel("test_array");
    ASSERT_EQ(k->setArg(0, 512, list.data()), GK_SUCCESS);
    ASSERT_EQ(k->setArg(1, 16, out.index), GK_SUCCESS);
    ASSERT_EQ(run(k, threadSpace(1, 1)), GK_SUCCESS);
    for (uint32_t i = 0; i < 32; ++i) {
        // The real entries return the first word of their own buffer, 1000 to 1002, and the
        // fillers read as all ones without stopping the launch.
        EXPECT_EQ(out.as<uint32_t>()[i], i < 3 ? 1000 + i : 0xFFFFFFFFu) << i;
    }
    // One entry naming nothing alive refuses the launch.
    list[5] = SurfaceIndex(987654);
    // The changed list is passed to setArg again before the next launch.
    ASSERT_EQ(k->setArg(0, 512, list.data()), GK_SUCCESS);
    EXPECT_EQ(run(k, threadSpace(1, 1)), GK_INVALID_SURFACE_INDEX);
}

TEST_F(FeatureTest, CodeRunsAtTheBestLevelTheProcessorHas)
{
    HostBuffer out = hostBuffer(4096);
    GkKernel* k = kernel("test_isa");
    ASSERT_EQ(k->setArg(0, 16, out.index), GK_SUCCESS);
    ASSERT_EQ(run(k, threadSpace(1, 1)), GK_SUCCESS);
    uint32_t expected = gk::container::processorRunsIsaV3() ? 3 : 1;
    // The environment can only lower the expectation: GKRT_ISA=1 expects level 1 even on a
    // processor that runs level 3, and any other value leaves the detected level in place.
    if (const char* forced = std::getenv("GKRT_ISA"); forced && std::atoi(forced) == 1) {
        expected = 1;
    }
    EXPECT_EQ(out.as<uint32_t>()[0], expected);
}

}  // namespace
}  // namespace gkrt_test
