// The whole pipeline through the exports, on the host program's built-in
// burst (15-bit samples with the default noise table's noise), with every
// stage on and with the run's mixed bypasses. The fused and tone-mapped
// frames are read back from the run's own dumps (host debug level 2, which
// writes every dump group into the current directory).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "host_fixture.h"
#include "scene.h"

namespace {

constexpr int kWidth = 384, kHeight = 256, kFrames = 3;

enum class Entry {
    kHandle,
    kHandleReused,     // the reference on the same wrapper, initialised again with the same shape
    kHandleLateSwitch, // the reference switched on between strell_wrapper_init and the run
    kQuen4,
    kE2e
};

struct Stages {
    bool motion = true, fusion = true, toneMap = true, snr = true;
};

// The built-in burst, noisy and clean, rendered once.
struct BuiltInBurst {
    SceneSettings scene;
    std::vector<Mosaic> noisy, clean;
    std::vector<uint32_t> grid = shadingGrid();

    BuiltInBurst() {
        scene.width = kWidth;
        scene.height = kHeight;
        scene.frames = kFrames;
        noisy = renderBurst(scene);
        SceneSettings truth = scene;
        truth.noise = false;
        clean = renderBurst(truth);
    }
    static const BuiltInBurst& get() {
        static const BuiltInBurst burst;
        return burst;
    }

    StrellInputParams params(const Stages& s, int key, int debugLevel) const {
        StrellInputParams p{};
        p.bypassMotionEstimation = !s.motion;
        p.bypassFusion = !s.fusion;
        p.bypassToneMapping = !s.toneMap;
        p.bypassSnrNormalization = !s.snr;
        p.debugLevel = debugLevel;
        p.numFrames = kFrames;
        p.keyFrame = key;
        p.width = kWidth;
        p.height = kHeight;
        p.reuseKey = 5;
        p.stride = 2 * kWidth;
        p.exposureTime = 33000;
        p.analogGain = scene.analogGain;
        for (int c = 0; c < 4; ++c) {
            p.wbGains[c] = uint32_t(std::lround(scene.wbGains[c] * 8192.0f));
            p.blackLevels[c] = scene.blackLevel;
        }
        p.gainTable = GainTableDesc{kShadingGridWidth, kShadingGridHeight, 1, 0,
                                    grid.data()};
        return p;
    }
};

void onHandleFrames(void*) {}
void onOneCallFrames() {}

// Runs frames through one entry; returns the output as a plain mosaic.
std::vector<uint16_t> runEntry(Entry entry, const std::vector<Mosaic>& frames, const StrellInputParams& p,
                               uint8_t blendMode = 0) {
    StrellLibrary& lib = HostLibrary::get().exports();
    std::vector<std::vector<uint16_t>> vectorised;
    for (const Mosaic& m : frames) vectorised.push_back(packVectorised(m));
    std::vector<const void*> packed, plain;
    for (size_t i = 0; i < frames.size(); ++i) {
        packed.push_back(vectorised[i].data());
        plain.push_back(frames[i].samples.data());
    }
    std::vector<uint16_t> out(size_t(kWidth) * kHeight, 0xABCD);
    if (entry == Entry::kQuen4) {
        lib.quen4(plain.data(), &p, onOneCallFrames, out.data());
        return out;
    }
    if (entry == Entry::kE2e) {
        lib.quen4E2e(packed.data(), &p, onOneCallFrames, out.data(), blendMode);
    } else {
        void* handle = lib.wrapperInit(&p);
        EXPECT_NE(handle, nullptr) << HostLibrary::get().newLog();
        if (handle == nullptr) return {};
        for (const void* f : packed) lib.enqueueInputFrame(handle, f);
        lib.quen4Run(handle, onHandleFrames, nullptr, out.data());
        lib.wrapperRelease(handle);
    }
    return unpackVectorised(out, kWidth, kHeight).samples;
}

// The reference tone map (LLF_CPP) while it is set.
class ReferenceToneMap {
public:
    ReferenceToneMap() { setenv("LLF_CPP", "1", 1); }
    ~ReferenceToneMap() { unsetenv("LLF_CPP"); }
};

// Device run, then the reference on the same wrapper, re-initialised with
// the same shape (reused, buffers not allocated again); LLF_CPP is set before
// that init, or after it when late.
std::pair<std::vector<uint16_t>, std::vector<uint16_t>> runReused(const std::vector<Mosaic>& frames,
                                                                  const StrellInputParams& p, bool late) {
    StrellLibrary& lib = HostLibrary::get().exports();
    std::vector<std::vector<uint16_t>> vectorised;
    for (const Mosaic& m : frames) vectorised.push_back(packVectorised(m));
    auto once = [&](void* expected) {
        void* handle = lib.wrapperInit(&p);
        EXPECT_NE(handle, nullptr);
        if (expected != nullptr) {
            EXPECT_EQ(handle, expected) << "the wrapper is reused";
        }
        if (expected != nullptr && late) setenv("LLF_CPP", "1", 1);
        std::vector<uint16_t> out(size_t(kWidth) * kHeight, 0xABCD);
        for (const auto& f : vectorised) lib.enqueueInputFrame(handle, f.data());
        lib.quen4Run(handle, onHandleFrames, nullptr, out.data());
        return std::make_pair(handle, unpackVectorised(out, kWidth, kHeight).samples);
    };
    const auto [handle, device] = once(nullptr);
    std::vector<uint16_t> reference;
    if (late) {
        reference = once(handle).second;
        unsetenv("LLF_CPP");
    } else {
        ReferenceToneMap llf;
        reference = once(handle).second;
    }
    lib.wrapperRelease(handle);
    return {device, reference};
}

double rmse(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
    double se = 0.0;
    size_t n = 0;
    // Away from the border, where every stage has its full neighbourhood.
    for (int y = 16; y < kHeight - 16; ++y)
        for (int x = 16; x < kWidth - 16; ++x) {
            const size_t i = size_t(y) * kWidth + size_t(x);
            const double d = double(int16_t(a[i])) - double(int16_t(b[i]));
            se += d * d;
            ++n;
        }
    return std::sqrt(se / double(n));
}

// A fresh directory as the current one while it lives (the dumps land there).
class DumpHere {
public:
    DumpHere() : home_(std::filesystem::current_path()) {
        dir_ = std::filesystem::temp_directory_path() / ("strell_whole_" + std::to_string(getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
    }
    ~DumpHere() {
        std::filesystem::current_path(home_);
        std::filesystem::remove_all(dir_);
    }
    std::vector<uint16_t> frame(const std::string& name) const { return readBinFrame((dir_ / name).string()).samples; }
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) names.insert(e.path().filename().string());
        return names;
    }

private:
    std::filesystem::path home_, dir_;
};

enum class Expect {
    kCleaner,          // differs from the key frame, well closer to the clean scene than it
    kFusedFrame,       // equals the run's fused frame
    kToneMappedFrame,  // equals the run's tone-mapped frame
    kNotProjection,    // differs from the same run with projected motion vectors
    kDeviceOutput,     // the reference tone map gives the device path's output, bit for bit
    kEveryDumpFile,    // host debug level 2 writes the file set of every dump group
};

struct Row {
    const char* name;
    Entry entry;
    Stages stages;
    int key;
    uint8_t blendMode;
    Expect expect;
};

const Stages kAllOn{};
const Stages kFusedOnly{true, true, false, false};
const Stages kNoSnr{true, true, true, false};
const Stages kNoMotionFusedOnly{false, true, false, false};

TEST(WholePipeline, BuiltInBurstThroughTheExports) {
    const Row rows[] = {
        {"every stage on", Entry::kHandle, kAllOn, 0, 0, Expect::kCleaner},
        {"every stage on, key frame 2 of 3", Entry::kHandle, kAllOn, 2, 0, Expect::kCleaner},
        {"tone map and noise normalisation bypassed", Entry::kHandle, kFusedOnly, 0, 0, Expect::kFusedFrame},
        {"key frame 2 of 3 reaches blending", Entry::kHandle, kFusedOnly, 2, 0, Expect::kFusedFrame},
        {"noise normalisation bypassed", Entry::kHandle, kNoSnr, 0, 0, Expect::kToneMappedFrame},
        {"e2e blend mode 1 is the zero-motion mode", Entry::kE2e, kNoMotionFusedOnly, 0, 1, Expect::kNotProjection},
        {"LLF_CPP, handle interface", Entry::kHandle, kAllOn, 0, 0, Expect::kDeviceOutput},
        {"LLF_CPP, reused wrapper", Entry::kHandleReused, kAllOn, 0, 0, Expect::kDeviceOutput},
        {"LLF_CPP set after strell_wrapper_init", Entry::kHandleLateSwitch, kAllOn, 0, 0, Expect::kDeviceOutput},
        {"LLF_CPP, strell_quen4", Entry::kQuen4, kAllOn, 0, 0, Expect::kDeviceOutput},
        {"LLF_CPP, strell_quen4_e2e", Entry::kE2e, kAllOn, 0, 0, Expect::kDeviceOutput},
        {"every dump group, handle interface", Entry::kHandle, kAllOn, 0, 0, Expect::kEveryDumpFile},
        {"every dump group, strell_quen4_e2e", Entry::kE2e, kAllOn, 0, 0, Expect::kEveryDumpFile},
    };
    const BuiltInBurst& burst = BuiltInBurst::get();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<uint16_t>& key = burst.noisy[size_t(row.key)].samples;
        switch (row.expect) {
        case Expect::kCleaner: {
            const std::vector<uint16_t> out = runEntry(row.entry, burst.noisy, burst.params(row.stages, row.key, 0));
            // The key frame and the clean scene, tone-mapped as the output is.
            const Stages toneMapOnly{true, false, true, false};
            const StrellInputParams p = burst.params(toneMapOnly, row.key, 0);
            const std::vector<uint16_t> keyToneMapped = runEntry(Entry::kHandle, burst.noisy, p);
            const std::vector<uint16_t> truth = runEntry(Entry::kHandle, burst.clean, p);
            EXPECT_NE(out, keyToneMapped);
            const double outError = rmse(out, truth), keyError = rmse(keyToneMapped, truth);
            std::printf("%s: RMS error %.1f against the key frame's %.1f\n", row.name, outError, keyError);
            EXPECT_LT(outError, 0.7 * keyError);
            break;
        }
        case Expect::kFusedFrame:
        case Expect::kToneMappedFrame: {
            DumpHere dumps;
            const std::vector<uint16_t> out = runEntry(row.entry, burst.noisy, burst.params(row.stages, row.key, 2));
            const bool fused = row.expect == Expect::kFusedFrame;
            EXPECT_EQ(out, dumps.frame(fused ? "fusedFrame.bin" : "toneMapOutput.bin"));
            EXPECT_NE(out, key);
            if (fused) {
                const std::vector<uint16_t>& truth = burst.clean[size_t(row.key)].samples;
                EXPECT_LT(rmse(out, truth), 0.8 * rmse(key, truth)) << "the other frames were blended in";
            }
            break;
        }
        case Expect::kNotProjection: {
            const StrellInputParams p = burst.params(row.stages, row.key, 0);
            const std::vector<uint16_t> zero = runEntry(row.entry, burst.noisy, p, row.blendMode);
            EXPECT_NE(zero, runEntry(row.entry, burst.noisy, p, 0));
            EXPECT_NE(zero, key);
            break;
        }
        case Expect::kDeviceOutput: {
            const StrellInputParams p = burst.params(row.stages, row.key, 0);
            std::vector<uint16_t> device, reference;
            if (row.entry == Entry::kHandleReused || row.entry == Entry::kHandleLateSwitch) {
                std::tie(device, reference) = runReused(burst.noisy, p, row.entry == Entry::kHandleLateSwitch);
            } else {
                device = runEntry(row.entry, burst.noisy, p);
                ReferenceToneMap llf;
                reference = runEntry(row.entry, burst.noisy, p);
            }
            EXPECT_NE(device, key);
            EXPECT_TRUE(device == reference) << "RMS difference " << rmse(device, reference);
            break;
        }
        case Expect::kEveryDumpFile: {
            DumpHere dumps;
            runEntry(row.entry, burst.noisy, burst.params(row.stages, row.key, 2));
            std::set<std::string> expected = {
                // noise model
                "invNoiseSigmaMap.bin", "invNoiseSigmaMap.png", "normedInvNoiseSigmaMap.png", "keyFrame.png",
                // fusion
                "blendMap.bin", "contentMap.bin", "fusedFrame.bin", "blendMap.png", "contentMap.png", "fusedFrame.png",
                // tone map
                "toneMapInput.bin", "toneMapGain.bin", "toneMapOutput.bin", "toneMapParams.bin",
                "tonemappedFrame.png",
                // noise normalisation
                "normNoiseTonemappedFrame.bin", "normNoiseBlendMap.bin", "normNoiseInvNoiseSigmaMap.bin",
                "normNoiseGainMap.bin", "normNoiseOutput.bin", "normNoiseContentMap.bin", "normNoiseFrame.png"};
            if (row.entry == Entry::kHandle) {
                // The frames as unpacked and the output before repacking.
                expected.insert({"Input0.bin", "Input1.bin", "Input2.bin", "Output.bin"});
            } else {
                expected.insert("homography.txt");  // only the one-call entries write the transforms
            }
            EXPECT_EQ(dumps.files(), expected);
            break;
        }
        }
    }
}

// Settings that are no finite number (a gain of NaN or infinity, a
// white-balance gain of NaN or 0) still render a burst of 15-bit samples: the
// renderer limits what indexes its noise table.
TEST(BuiltInBurst, SettingsThatAreNoNumberStillRender) {
    EXPECT_EQ(defaultNoiseSigma(std::nan(""), 1.0), defaultNoiseSigma(0.0, 1.0));
    EXPECT_EQ(defaultNoiseSigma(1.0e30, 1.0), defaultNoiseSigma(32768.0, 1.0));
    EXPECT_EQ(defaultNoiseSigma(100.0, 0.0), defaultNoiseSigma(32768.0, 0.0));
    const std::function<void(SceneSettings&)> changes[] = {
        [](SceneSettings& s) { s.analogGain = std::nanf(""); },
        [](SceneSettings& s) { s.analogGain = INFINITY; },
        [](SceneSettings& s) { s.wbGains[1] = std::nanf(""); },
        [](SceneSettings& s) { s.wbGains[2] = 0.0f; },
    };
    for (const auto& change : changes) {
        SceneSettings s;
        s.width = 64;
        s.height = 32;
        s.frames = 2;
        change(s);
        for (const Mosaic& m : renderBurst(s))
            EXPECT_LE(*std::max_element(m.samples.begin(), m.samples.end()), STRELL_FULL_SCALE);
    }
}

}  // namespace
