/*
 * Tests the pipeline object from set-up to its written files. init() validates the converted
 * parameters, passes settings on to the stages and decides which working buffers need host memory;
 * run() then takes the frames to an output and writes the dumps asked for. Two inputs control
 * dumping, the log level's dump bits and the host's debug level, and they also decide the
 * directory. The log level must therefore be in place before init(), and replaced platform
 * services before run(). A last test measures the built-in burst's noise against the noise model.
 */
#include "pipeline/strell.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <stdexcept>

#include <unistd.h>

#include "log_capture.h"
#include "pipeline/buffers.h"
#include "platform/platform_services.h"
#include "scene.h"

namespace {

// Valid host input for a 64 x 32 burst. The descriptor in p points into grid, so a Block has to
// outlive each params() call made on it.
struct Block {
    std::vector<uint32_t> grid = std::vector<uint32_t>(64 * 48, 0);
    StrellInputParams p{};

    Block(int frames = 3, int key = -1) {
        p.numFrames = frames;
        p.keyFrame = key;
        p.width = 64;
        p.height = 32;
        // These are gains of 1.0, 2.0, 1.5 and 1.0; the middle channels differ so that a mix-up
        // between them shows in the stage gains.
        const uint32_t wb[4] = {8192, 16384, 12288, 8192};
        std::copy(wb, wb + 4, p.wbGains);
        p.gainTable = GainTableDesc{64, 48, 1, 0, grid.data()};
    }
    // Converts afresh at each call, with the default tuning, so a change to p takes effect at the
    // next init().
    StrellParams params() const { return convertParams(p, StrellRldRecordParser()); }
};

// Gives the refusal text, or an empty string when the parameters are accepted; an exception of
// another type goes through and fails the test.
std::string initMessage(strell::Strell& s, const StrellParams& params) {
    try {
        s.init(params, true);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(StrellInit, ValidatesFrameCountKeyFrameAndSize) {
    struct Case {
        int frames, key, width;
        const char* message;
    };
    const Case cases[] = {
        {1, -1, 64, "Unsupported number of input frames (1), expected 2-8"},
        {9, -1, 64, "Unsupported number of input frames (9), expected 2-8"},
        {2, -1, 64, ""},
        {8, 7, 64, ""},
        {3, -2, 64, "Keyframe index -2not in valid range"},
        {3, 3, 64, "Keyframe index 3not in valid range"},
        {3, 0, 0, "Frame dimensions are not positive"},
    };
    // One object serves all the cases, so a refused init() must leave it fit for the next: the
    // first two are refused and the third has to succeed.
    strell::Strell s;
    for (const Case& c : cases) {
        Block b(c.frames, c.key);
        StrellParams params = b.params();
        // Set after the conversion, so that the zero width reaches the check in init() without
        // convertParams() seeing it.
        params.width = c.width;
        EXPECT_EQ(initMessage(s, params), c.message) << c.frames << " " << c.key << " " << c.width;
    }
}

TEST(StrellInit, WorkingBuffersLiveOnTheDeviceUnlessADumpOrABypassNeedsThem) {
    // Level 0 has no dump bit set; a dump would by itself move working buffers into host memory
    // and spoil the first checks.
    LogCapture quiet(0);
    strell::Strell s;
    Block b;
    s.init(b.params(), true);
    EXPECT_FALSE(strell::hasHostMemory(s.invNoiseSigmaMap));
    EXPECT_FALSE(strell::hasHostMemory(s.fusedFrame));
    EXPECT_FALSE(strell::hasHostMemory(s.blendMap));
    EXPECT_FALSE(strell::hasHostMemory(s.contentMap));
    EXPECT_TRUE(strell::hasHostMemory(s.tonemappedFrame));
    EXPECT_TRUE(strell::hasHostMemory(s.statsImage));
    EXPECT_EQ(s.frameTransforms.size(), 3u);

    // A reused pipeline that now bypasses fusion gets host memory where the
    // bypass copy writes; the other buffers stay the same objects.
    auto content = s.contentMap.memory;
    b.p.bypassFusion = 1;
    // Without the allocation flag, init() still replaces a buffer whose memory kind no longer
    // fits, here the two the fusion bypass writes on the host.
    s.init(b.params(), false);
    EXPECT_TRUE(strell::hasHostMemory(s.fusedFrame));
    EXPECT_TRUE(strell::hasHostMemory(s.blendMap));
    EXPECT_EQ(s.contentMap.memory, content);
}

TEST(StrellInit, ReinitWithoutAllocationTakesNewSettingsAndKeepsTheFusionBuffers) {
    strell::Strell s;
    Block b;
    s.init(b.params(), true);
    auto fused = s.fusedFrame.memory, blend = s.blendMap.memory, content = s.contentMap.memory;
    auto tonemapped = s.tonemappedFrame.memory, gain = s.toneMapGain.memory;

    StrellParams next = b.params();
    next.mAlpha = 0.7f;
    s.init(next, false);
    EXPECT_EQ(s.localLaplacianFilter.mParams.mAlpha, 0.7f);
    EXPECT_EQ(s.fusedFrame.memory, fused);
    EXPECT_EQ(s.blendMap.memory, blend);
    EXPECT_EQ(s.contentMap.memory, content);
    // The first set-up without allocation replaces both tone-mapping buffers, unlike the fusion
    // buffers above. Later ones can keep them.
    EXPECT_NE(s.tonemappedFrame.memory, tonemapped);
    EXPECT_NE(s.toneMapGain.memory, gain);
}

// Later set-ups of a reused pipeline keep the tone-mapping buffers while their
// memory kind stays (a run writes both in full first), and replace them when
// it changes.
TEST(StrellInit, LaterReinitsKeepToneBuffersOfTheSameMemoryKind) {
    strell::Strell s;
    Block b;
    s.init(b.params(), true);
    // This first reuse replaces the tone-mapping buffers, so the pointers to compare with are
    // taken only after it.
    s.init(b.params(), false);
    auto tonemapped = s.tonemappedFrame.memory, gain = s.toneMapGain.memory;
    s.init(b.params(), false);
    EXPECT_EQ(s.tonemappedFrame.memory, tonemapped);
    EXPECT_EQ(s.toneMapGain.memory, gain);
    EXPECT_FALSE(strell::hasHostMemory(s.toneMapGain));

    b.p.bypassToneMapping = 1;
    s.init(b.params(), false);
    EXPECT_NE(s.toneMapGain.memory, gain);
    EXPECT_TRUE(strell::hasHostMemory(s.toneMapGain));
}

TEST(StrellInit, StageGainsFollowTheWhiteBalanceExceptInTheOlderUnitMode) {
    strell::Strell s;
    Block b;
    s.init(b.params(), true);
    EXPECT_EQ(s.noiseNormaliser.channelGains[1], 2.0f);
    EXPECT_EQ(s.statistics.channelGains[2], 1.5f);
    // One less than the three frames of the burst.
    EXPECT_EQ(s.blending.mNumFrames, 2);
    EXPECT_EQ(s.blending.mLocalSadWidth, 3);
    EXPECT_EQ(s.blending.mSearchRadius, 2);
    b.p.quen3Mode = 1;
    s.init(b.params(), false);
    // In this mode the noise normaliser works with unit gains, while the statistics take the
    // converted ones: 1 + 16384 / 8192 = 3.0 for channel 1.
    for (float g : s.noiseNormaliser.channelGains) EXPECT_EQ(g, 1.0f);
    EXPECT_EQ(s.statistics.channelGains[1], 3.0f);
}

TEST(StrellRun, KeyFrameRegionAndBufferCopies) {
    // 70 percent of 4096 x 3072 is 2867.2 x 2150.4, and the region takes the even sizes just
    // below, 2866 x 2150. It sits in the middle to within one sample, as half the margins are 615
    // and 461.
    const strell::KeyFrameRegion r = strell::keyFrameRegion(4096, 3072, 70, 1, 0);
    EXPECT_EQ(r.width, 2866);
    EXPECT_EQ(r.height, 2150);
    EXPECT_EQ(r.x, 615);
    EXPECT_EQ(r.y, 460);

    Halide::Buffer<short> small = strell::newBuffer<short>(32, 4, true);
    Halide::Buffer<short> large = strell::newBuffer<short>(64, 8, true);
    // Each row holds its number plus one, so the last sample of the small buffer must become 4.
    // The copy takes the destination's size, which is the first argument.
    for (int y = 0; y < 8; ++y) std::fill_n(strell::hostRow(large, y), 64, short(y + 1));
    for (int y = 0; y < 4; ++y) std::fill_n(strell::hostRow(small, y), 32, short(0));
    strell::copyBufferRows(small, large);
    EXPECT_EQ(strell::hostRow(small, 3)[31], 4);

    Halide::Buffer<short> deviceOnly = strell::newBuffer<short>(64, 8, false);
    // Rows are copied through host memory, so a destination that lives only on the device is
    // refused.
    EXPECT_THROW(strell::copyBufferRows(deviceOnly, large), std::invalid_argument);

    Halide::Buffer<float> zero = strell::newBuffer<float>(8, 2, true);
    strell::fillBuffer(zero, -1.0f);
    // The maximum never falls below 0, even when all the samples are negative. Normalising such a
    // buffer would divide by 0, hence the exception below.
    EXPECT_EQ(strell::bufferMax(zero), 0.0f);
    try {
        strell::normalizeByMax(zero, "unused.png");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Zero division attempted");
    }
}

}  // namespace

namespace {

// Creates its directory only when asked for it, so a run that never asks may leave none behind.
// The process id keeps test runs side by side apart.
class DumpDirectory : public platform::LinuxServices {
public:
    std::string dir = "/tmp/strell_dump_test_" + std::to_string(getpid()) + "/";
    std::string dumpDirectory() override {
        std::filesystem::create_directories(dir);
        return dir;
    }
};

// Runs a bypassed burst of three frames through a fresh pipeline.
void runBypassedBurst(int debugLevel) {
    Block b;
    b.p.debugLevel = debugLevel;
    b.p.bypassMotionEstimation = b.p.bypassFusion = b.p.bypassToneMapping = b.p.bypassSnrNormalization = 1;
    strell::Strell s;
    s.init(b.params(), true);
    std::vector<Halide::Buffer<short>> frames;
    for (int i = 0; i < 3; ++i) {
        frames.push_back(strell::newBuffer<short>(64, 32, true));
        // Sample values name their frame and row: frame 0 holds 100 to 131, frame 1 starts at 200
        // and frame 2 at 300.
        for (int y = 0; y < 32; ++y) std::fill_n(strell::hostRow(frames.back(), y), 64, short(100 * (i + 1) + y));
    }
    Halide::Buffer<short> output = strell::newBuffer<short>(64, 32, true);
    s.run(frames, output, nullptr);
    // With each stage bypassed the output is the key frame, and the default index of -1 selects
    // frame 0: 100 + 31 in the last row.
    EXPECT_EQ(strell::hostRow(output, 31)[63], 100 + 31) << "the key frame comes back";
}

TEST(StrellRun, DumpsUseTheDumpDirectoryAndNeverChangeTheCurrentDirectory) {
    DumpDirectory fakeOs;
    platform::OsServices* previous = platform::setServices(&fakeOs);
    const std::filesystem::path home = std::filesystem::current_path();
    const std::filesystem::path work = "/tmp/strell_dump_cwd_" + std::to_string(getpid());
    std::filesystem::create_directories(work);
    // Working in a directory of its own lets the test see files that land in the current
    // directory.
    std::filesystem::current_path(work);
    {
        LogCapture log(LOG_DUMP_FUSION);  // a dump bit: files go to the dump directory
        runBypassedBurst(0);
        EXPECT_EQ(std::filesystem::current_path(), work);
        EXPECT_TRUE(std::filesystem::exists(fakeOs.dir + "fusedFrame.bin"));
        EXPECT_TRUE(std::filesystem::exists(fakeOs.dir + "fusedFrame.png"));
        EXPECT_FALSE(std::filesystem::exists(work / "fusedFrame.bin"));
    }
    {
        LogCapture log(0);  // only the host's debug level: every group, in the current directory
        runBypassedBurst(2);
        EXPECT_EQ(std::filesystem::current_path(), work);
        for (const char* name : {"invNoiseSigmaMap.bin", "invNoiseSigmaMap.png", "keyFrame.png", "blendMap.bin",
                                 "normNoiseFrame.png", "homography.txt"})
            EXPECT_TRUE(std::filesystem::exists(work / name)) << name;
        // Removed so that the last part, which expects no such file here, does not find this run's
        // copy.
        std::filesystem::remove(work / "homography.txt");
    }
    {
        LogCapture log(LOG_DUMP_FUSION);  // every group with a dump bit: the transforms go along
        runBypassedBurst(2);
        EXPECT_TRUE(std::filesystem::exists(fakeOs.dir + "homography.txt"));
        EXPECT_FALSE(std::filesystem::exists(work / "homography.txt"));
    }
    // The process has to leave the work directory before it is deleted.
    std::filesystem::current_path(home);
    std::filesystem::remove_all(work);
    std::filesystem::remove_all(fakeOs.dir);
    platform::setServices(previous);
}


// Each dump group on its own, over a run of the built-in burst with every
// stage on: exactly its files, in the dump directory.
TEST(StrellRun, EachDumpGroupWritesItsOwnFileSet) {
    struct Case {
        const char* name;
        uint32_t level;
        std::set<std::string> files;
    };
    const Case cases[] = {
        {"png", LOG_DUMP_PNG,
         {"invNoiseSigmaMap.png", "normedInvNoiseSigmaMap.png", "keyFrame.png", "blendMap.png", "contentMap.png",
          "fusedFrame.png", "tonemappedFrame.png", "normNoiseFrame.png"}},
        {"noise model", LOG_DUMP_NOISE_MODEL, {"invNoiseSigmaMap.bin"}},
        {"fusion",
         LOG_DUMP_FUSION,
         {"blendMap.bin", "contentMap.bin", "fusedFrame.bin", "keyFrame.png", "fusedFrame.png"}},
        {"reserved", LOG_DUMP_RESERVED, {}},
        {"tone map", LOG_DUMP_TONE_MAP,
         {"toneMapInput.bin", "toneMapGain.bin", "toneMapOutput.bin", "toneMapParams.bin", "tonemappedFrame.png"}},
        {"noise normalisation", LOG_DUMP_NOISE_NORM,
         {"normNoiseTonemappedFrame.bin", "normNoiseBlendMap.bin", "normNoiseInvNoiseSigmaMap.bin",
          "normNoiseGainMap.bin", "normNoiseOutput.bin", "normNoiseContentMap.bin", "normNoiseFrame.png"}},
    };
    SceneSettings scene;
    scene.width = 256;
    scene.height = 128;
    scene.frames = 3;
    std::vector<Halide::Buffer<short>> frames;
    for (const Mosaic& m : renderBurst(scene)) {
        frames.push_back(strell::newBuffer<short>(m.width, m.height, true));
        for (int y = 0; y < m.height; ++y)
            for (int x = 0; x < m.width; ++x) strell::hostRow(frames.back(), y)[x] = short(m.at(x, y));
    }
    // Takes the place of the block's own flat grid. It must live as long as the loop below, which
    // converts the parameters again for each case.
    const std::vector<uint32_t> grid = shadingGrid();
    Block b;
    b.p.width = scene.width;
    b.p.height = scene.height;
    b.p.gainTable = GainTableDesc{kShadingGridWidth, kShadingGridHeight, 1, 0, grid.data()};
    DumpDirectory fakeOs;
    platform::OsServices* previous = platform::setServices(&fakeOs);
    for (const Case& c : cases) {
        // Starts each case with no files, so that names left by the case before cannot count as
        // written.
        std::filesystem::remove_all(fakeOs.dir);
        {
            // Opened before init(), which reads the dump bits to give the buffers to be written
            // host memory.
            LogCapture log(int32_t(c.level));
            strell::Strell s;
            s.init(b.params(), true);
            Halide::Buffer<short> output = strell::newBuffer<short>(scene.width, scene.height, true);
            s.run(frames, output, nullptr);
        }
        std::set<std::string> written;
        // The reserved group writes nothing, so the directory may not exist, and iterating over a
        // missing one would throw.
        if (std::filesystem::exists(fakeOs.dir))
            for (const auto& e : std::filesystem::directory_iterator(fakeOs.dir))
                written.insert(e.path().filename().string());
        // Comparing whole sets also catches a file too many, not just a missing one.
        EXPECT_EQ(written, c.files) << c.name;
    }
    std::filesystem::remove_all(fakeOs.dir);
    platform::setServices(previous);
}


// The host program's built-in sensor is calibrated: its noise, measured
// against the clean frame in units of the sigma that the library's noise
// model gives each sample (default tuning, the host's gain grid), is 1.
TEST(BuiltInBurst, NoiseIsWhatTheLibrarysNoiseModelExpects) {
    for (const float gain : {2.0f, 4.0f}) {
        SceneSettings scene;
        scene.width = 512;
        scene.height = 256;
        scene.frames = 1;
        scene.analogGain = gain;
        const Mosaic noisy = renderBurst(scene)[0];
        // The same scene without noise, so the difference between the two frames is the noise
        // alone.
        scene.noise = false;
        const Mosaic clean = renderBurst(scene)[0];

        const std::vector<uint32_t> grid = shadingGrid();
        Block b;
        b.p.width = scene.width;
        b.p.height = scene.height;
        b.p.gainTable = GainTableDesc{kShadingGridWidth, kShadingGridHeight, 1, 0, grid.data()};
        const StrellParams params = b.params();
        NoiseModelStage model;
        // The tables and the size have to be set before realize(), which fills inv with one over
        // sigma for each sample.
        model.setTables({params.mNoiseSigmaTable, params.gainTable});
        model.allocate(scene.width, scene.height);
        Halide::Buffer<short> key = strell::newBuffer<short>(scene.width, scene.height, true);
        for (int y = 0; y < scene.height; ++y)
            for (int x = 0; x < scene.width; ++x) strell::hostRow(key, y)[x] = short(noisy.at(x, y));
        Halide::Buffer<float> inv = strell::newBuffer<float>(scene.width, scene.height, true);
        model.realize(key, inv);

        double sum = 0.0;
        size_t n = 0;
        for (int y = 0; y < scene.height; ++y)
            for (int x = 0; x < scene.width; ++x) {
                // Clipping cuts the spread of a sample, so counting these would pull the result
                // below 1.
                if (clean.at(x, y) >= scene.whiteLevel) continue;  // clipped: no noise left
                // Noise in units of its own sigma: a difference of 6 where sigma is 3 gives z = 2.
                const double z = (double(noisy.at(x, y)) - double(clean.at(x, y))) * strell::hostRow(inv, y)[x];
                sum += z * z;
                ++n;
            }
        // The root mean square of z is 1 when the noise fits the model. With nearly all 131072
        // samples counted, chance moves it by only about 0.002, so 0.03 leaves ample room and
        // still shows a wrong calibration.
        EXPECT_NEAR(std::sqrt(sum / double(n)), 1.0, 0.03) << "gain " << gain;
    }
}

}  // namespace
