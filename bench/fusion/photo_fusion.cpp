// Fusion on bursts rendered from photographs (photo_burst.h) as the pipeline
// runs it: its global alignment, noise model and Bayer blending with the
// default tuning, on the CPU device; tone mapping and noise normalisation are
// bypassed, so the output is the fused frame.
//
// Per scene and white balance: the key frame's PSNR against the clean key
// frame, and the fused frame's gain over it (dB) for each scheme of the fusion
// kernels; the gain with the true transforms in place of the estimated ones
// (the oracle, with the library's kernels); the mean blend weight of the other
// frames in the library's fusion; and the library's gain over the same-phase
// cubic per plane (R, G, B), over all samples and over the samples of strong
// edges, with the edge samples' largest errors (the 99.9th percentile of
// |error|) as a share of the same-phase cubic's: a line of overshoot or
// undershoot along edges shows there. The schemes other than the library's own put bench builds
// of kernels (kernels/) in place of the library's in the same blending stage:
//   same-phase  fractional blocks from the four by four samples of their own
//               Bayer phase (the Catmull-Rom cubic two samples apart)
//   line-fit    where each phase of a block fits a line in the luminance, from
//               every sample through the lines (the library's resampling
//               before detail transfer)
//   library     the library as built
// For a burst with a moving object a second row gives the gains over the
// samples the object covers in some frame.
//
// Every scene is rendered at three white balances: the raw is the scene's
// radiance over the gains (R and B), 1/1 (R and B as bright as G), daylight
// (1.9/1.5) and tungsten (1.1/2.6). Scenes named "red" carry discs of
// saturated red (photo_burst.h).
//
// Two kinds of scene: native resolution ("nat": a crop of a 2560 x 1600
// photograph seen through a lens blur of 0.6 pixels, sharp texture up to the
// sensor's limit) and upscaled ("up": a photograph resized up to cover the
// frame, smooth like a lens that resolves less than the sensor). Three
// groups: "tuning", on which the kernels' formulas were chosen; "held-out",
// measured beside it (other photographs, regions, seeds, the moving object);
// "fresh", for a last measurement only (run with --group fresh or all).
//
// Run: scripts/run-photo-bench.sh [options], which installs the photographs
// and builds; options: --group tuning|held-out|fresh|all (default: tuning and
// held-out), --scene NAME (repeatable), --balance 1/1|daylight|tungsten
// (repeatable; default all three), --width W --height H --frames N, and
// --detail (per texture class of each scene: errors and blend weights).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fusion/bayer_blending.h"
#include "fusion/noise_model.h"
#include "fusion/stage_args.h"
#include "kernels/sample_range.h"
#include "photo_burst.h"
#include "photo_bench_program.h"
#include "pipeline/buffers.h"
#include "pipeline/rld_record_parser.h"
#include "pipeline/strell.h"
#include "pipeline/strell_params.h"
#include "platform/logger.h"
#include "scene.h"

namespace {

const std::string kWallpapers = "/usr/share/wallpapers/";
const std::string kSkimage = "/usr/lib/python3/dist-packages/skimage/data/";

std::string wallpaper(const std::string& name, const std::string& size = "2560x1600") {
    return kWallpapers + name + "/contents/images/" + size + ".jpg";
}

struct Scene {
    const char* group;
    std::string name;
    std::string file;
    bool upscaled;
    int cropX = 0, cropY = 0;  // native resolution: where the frame lies in the photograph
    uint32_t seed = 1;         // motion and noise
    bool moving = false;       // an object moving across the frames
    float exposure = 0.8f;     // 2: about a third of the photograph's brightest parts clip
    bool saturated = false;    // discs of saturated red painted in
};

std::vector<Scene> scenes() {
    const std::string cups = wallpaper("ColorfulCups"), path = wallpaper("Path"), grey = wallpaper("Grey");
    const std::string kite = wallpaper("Kite"), water = wallpaper("BytheWater"), summer = wallpaper("summer_1am");
    const std::string dark = wallpaper("DarkestHour");
    const std::string chelsea = kSkimage + "chelsea.png", rocket = kSkimage + "rocket.jpg";
    const std::string camera = kSkimage + "camera.png", ihc = kSkimage + "ihc.png";
    return {
        // What the formulas were chosen on: the top left of four wallpapers
        // and four small photographs, at two exposures.
        {"tuning", "Path", path, false},
        {"tuning", "ColorfulCups", cups, false},
        {"tuning", "Grey", grey, false},
        {"tuning", "Kite", kite, false},
        {"tuning", "chelsea", chelsea, true},
        {"tuning", "rocket", rocket, true},
        {"tuning", "camera", camera, true},
        {"tuning", "ihc", ihc, true},
        {"tuning", "Path bright", path, false, 0, 0, 1, false, 2.0f},
        {"tuning", "ColorfulCups bright", cups, false, 0, 0, 1, false, 2.0f},
        {"tuning", "Grey bright", grey, false, 0, 0, 1, false, 2.0f},
        {"tuning", "Kite bright", kite, false, 0, 0, 1, false, 2.0f},
        {"tuning", "chelsea bright", chelsea, true, 0, 0, 1, false, 2.0f},
        {"tuning", "rocket bright", rocket, true, 0, 0, 1, false, 2.0f},
        {"tuning", "camera bright", camera, true, 0, 0, 1, false, 2.0f},
        {"tuning", "ihc bright", ihc, true, 0, 0, 1, false, 2.0f},
        {"tuning", "Path red", path, false, 0, 0, 1, false, 0.8f, true},
        {"tuning", "chelsea red", chelsea, true, 0, 0, 1, false, 0.8f, true},
        // Measured beside the tuning: other photographs, other regions of
        // the tuning photographs, other seeds, the moving object.
        {"held-out", "BytheWater", water, false, 256, 32, 2},
        {"held-out", "summer_1am", summer, false, 256, 32, 2},
        {"held-out", "DarkestHour", dark, false, 256, 32, 2},
        {"held-out", "Path right", path, false, 512, 64, 3},
        {"held-out", "ColorfulCups right", cups, false, 512, 64, 3},
        {"held-out", "Grey moving", grey, false, 512, 64, 4, true},
        {"held-out", "hubble", kSkimage + "hubble_deep_field.jpg", true, 0, 0, 2},
        {"held-out", "retina", kSkimage + "retina.jpg", true, 0, 0, 2},
        {"held-out", "BytheWater small", wallpaper("BytheWater", "640x480"), true, 0, 0, 2},
        {"held-out", "summer_1am small", wallpaper("summer_1am", "640x480"), true, 0, 0, 3},
        {"held-out", "chelsea moving", chelsea, true, 0, 0, 5, true},
        {"held-out", "Grey red", grey, false, 256, 32, 6, false, 0.8f, true},
        {"held-out", "retina red", kSkimage + "retina.jpg", true, 0, 0, 7, false, 0.8f, true},
        // Kept for the last measurement only: other photographs, regions,
        // seeds and exposures.
        {"fresh", "Kite 2", kite, false, 384, 16, 11, false, 1.6f},
        {"fresh", "BytheWater 2", water, false, 0, 64, 12},
        {"fresh", "summer_1am 2", summer, false, 512, 0, 13, false, 1.6f},
        {"fresh", "DarkestHour 2", dark, false, 128, 48, 14},
        {"fresh", "Path moving", path, false, 256, 32, 15, true, 1.6f},
        {"fresh", "ColorfulCups 2", cups, false, 128, 0, 16, false, 1.3f},
        {"fresh", "coffee", kSkimage + "coffee.png", true, 0, 0, 17},
        {"fresh", "astronaut", kSkimage + "astronaut.png", true, 0, 0, 18, false, 1.6f},
        {"fresh", "motorcycle", kSkimage + "motorcycle_left.png", true, 0, 0, 19},
        {"fresh", "Grey small", wallpaper("Grey", "640x480"), true, 0, 0, 20},
        {"fresh", "Path small", wallpaper("Path", "640x480"), true, 0, 0, 21, false, 1.6f},
        {"fresh", "ihc moving", ihc, true, 0, 0, 22, true},
        {"fresh", "BytheWater red", water, false, 384, 48, 23, false, 0.8f, true},
        {"fresh", "coffee red", kSkimage + "coffee.png", true, 0, 0, 24, false, 0.8f, true},
    };
}

// White-balance gains of R and B (G at 1): the raw is the radiance over them.
struct Balance {
    const char* name;
    float r, b;
};

const Balance kBalances[] = {{"1/1", 1.0f, 1.0f}, {"daylight", 1.9f, 1.5f}, {"tungsten", 1.1f, 2.6f}};

// A kernel of the bench's own program put in place of one of the stage's.
struct Replacement {
    BayerBlending::Kernel slot;
    const char* kernel;
};

struct Scheme {
    const char* name;
    std::vector<Replacement> replacements;
};

const std::vector<Scheme> kSchemes = {
    {"same-phase", {{BayerBlending::kOffsetClamp, "offset_clamp_same_phase"}}},
    {"line-fit", {{BayerBlending::kOffsetClamp, "offset_clamp_line_fit"}}},
    {"library", {}},
};

// The bench program's kernels, loaded once on the library's device.
class BenchKernels {
public:
    BenchKernels() {
        GkInstance* gk = GkInstance::get(0);
        GK_CHECK(gk->device->loadProgram(gkPhotoBenchProgram, gkPhotoBenchProgramSize, program_, nullptr));
    }
    GkKernel* get(const std::string& name) {
        auto it = kernels_.find(name);
        if (it != kernels_.end()) return it->second;
        GkKernel* k = nullptr;
        GK_CHECK(GkInstance::get(0)->device->createKernel(program_, name.c_str(), k, nullptr));
        return kernels_[name] = k;
    }

private:
    GkProgram* program_ = nullptr;
    std::map<std::string, GkKernel*> kernels_;
};

// Puts a scheme's kernels in place for its lifetime.
class SchemeInPlace {
public:
    SchemeInPlace(BayerBlending& b, BenchKernels& kernels, const Scheme& s) : blending_(b) {
        for (const Replacement& r : s.replacements) {
            saved_.push_back({r.slot, b.kernels[r.slot]});
            b.kernels[r.slot] = kernels.get(r.kernel);
        }
    }
    ~SchemeInPlace() {
        for (const auto& [slot, kernel] : saved_) blending_.kernels[slot] = kernel;
    }
    SchemeInPlace(const SchemeInPlace&) = delete;
    SchemeInPlace& operator=(const SchemeInPlace&) = delete;

private:
    BayerBlending& blending_;
    std::vector<std::pair<BayerBlending::Kernel, GkKernel*>> saved_;
};

struct Options {
    std::string group;
    std::vector<std::string> scenes;
    std::vector<std::string> balances;
    int width = 2048, height = 1536, frames = 8;
    bool detail = false;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--detail") {
            o.detail = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) throw std::invalid_argument("no value for " + a);
        const std::string v = argv[i + 1];
        if (a == "--group") o.group = v;
        else if (a == "--scene") o.scenes.push_back(v);
        else if (a == "--balance") o.balances.push_back(v);
        else if (a == "--width") o.width = std::stoi(v);
        else if (a == "--height") o.height = std::stoi(v);
        else if (a == "--frames") o.frames = std::stoi(v);
        else throw std::invalid_argument("unknown option " + a);
    }
    return o;
}

constexpr int kBorder = 32;  // samples left out at each edge

// Planes of the mosaic: R, G (both phases) and B.
constexpr int kPlanes = 3;
const char* const kPlaneNames[kPlanes] = {"R", "G", "B"};
int planeOf(int x, int y) { return (y & 1) == (x & 1) ? 1 : (y & 1) ? 2 : 0; }

// The range of the clean key frame's 5 x 5 samples of the phase of (x, y).
double samePhaseRange(const PhotoBurst& b, int x, int y) {
    double lo = 1e30, hi = -1e30;
    for (int j = -4; j <= 4; j += 2)
        for (int k = -4; k <= 4; k += 2) {
            const double v = b.truth[size_t(y + j) * size_t(b.width) + size_t(x + k)];
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    return hi - lo;
}

// Samples of strong edges: the range of the clean key frame's 5 x 5 samples
// of the same phase above 30 noise sigmas (the "sharp" class of --detail).
std::vector<uint8_t> strongEdges(const PhotoBurst& b) {
    std::vector<uint8_t> edge(size_t(b.width) * size_t(b.height), 0);
    for (int y = kBorder; y < b.height - kBorder; ++y)
        for (int x = kBorder; x < b.width - kBorder; ++x) {
            const double range = samePhaseRange(b, x, y);
            const size_t i = size_t(y) * size_t(b.width) + size_t(x);
            edge[i] = range > 30.0 * defaultNoiseSigma(b.truth[i], 1.0);
        }
    return edge;
}

// Squared error against the truth over the interior, everywhere, on the
// moving object's path, per plane and per plane on strong edges; and the
// 99.9th percentile of |error| on each plane's strong edges.
struct Error {
    double all = 0.0, path = 0.0, plane[kPlanes] = {}, edge[kPlanes] = {}, peak[kPlanes] = {};
    size_t nAll = 0, nPath = 0, nPlane[kPlanes] = {}, nEdge[kPlanes] = {};
    static double psnr(double sum, size_t n) {
        return 10.0 * std::log10(double(STRELL_FULL_SCALE) * double(STRELL_FULL_SCALE) * double(n) / sum);
    }
    double psnr(bool onPath) const { return onPath ? psnr(path, nPath) : psnr(all, nAll); }
    double planePsnr(int p) const { return psnr(plane[p], nPlane[p]); }
    double edgePsnr(int p) const { return psnr(edge[p], nEdge[p]); }
};

Error error(const PhotoBurst& b, const std::vector<uint8_t>& edges, const Halide::Buffer<short>& frame) {
    Error e;
    std::vector<float> edgeErrors[kPlanes];
    for (int y = kBorder; y < b.height - kBorder; ++y) {
        const short* row = strell::hostRow(frame, y);
        for (int x = kBorder; x < b.width - kBorder; ++x) {
            const size_t i = size_t(y) * size_t(b.width) + size_t(x);
            const double d = double(row[x]) - b.truth[i];
            const int p = planeOf(x, y);
            e.all += d * d;
            ++e.nAll;
            e.plane[p] += d * d;
            ++e.nPlane[p];
            if (edges[i]) {
                e.edge[p] += d * d;
                ++e.nEdge[p];
                edgeErrors[p].push_back(float(std::fabs(d)));
            }
            if (!b.objectPath.empty() && b.objectPath[i]) {
                e.path += d * d;
                ++e.nPath;
            }
        }
    }
    for (int p = 0; p < kPlanes; ++p) {
        std::vector<float>& v = edgeErrors[p];
        if (v.empty()) continue;
        auto at = v.begin() + std::ptrdiff_t(double(v.size() - 1) * 0.999);
        std::nth_element(v.begin(), at, v.end());
        e.peak[p] = *at;
    }
    return e;
}

// The mean weight of the other frames: the blend map is (1 + S) / (1 + N)
// with S the sum of their weights.
double otherWeight(const PhotoBurst& b, const Halide::Buffer<float>& blend, int others) {
    double s = 0.0;
    size_t n = 0;
    for (int y = kBorder; y < b.height - kBorder; ++y) {
        const float* row = strell::hostRow(blend, y);
        for (int x = kBorder; x < b.width - kBorder; ++x, ++n) s += (double(row[x]) * (others + 1) - 1.0) / others;
    }
    return s / double(n);
}

// Per texture class of the clean key frame (the range of its 5 x 5 samples
// of the same phase, in noise sigmas): the share of samples, the RMS error of
// the key, of the blended frame before restoration and of the fused frame (in
// noise sigmas), and the mean weight of the other frames.
void printDetail(const PhotoBurst& b, const Halide::Buffer<short>& key, const Halide::Buffer<short>& blended,
                 const Halide::Buffer<short>& fused, const Halide::Buffer<float>& blend, int others) {
    constexpr int kClasses = 4;
    const double edges[kClasses] = {3.0, 10.0, 30.0, 1e30};
    const char* names[kClasses] = {"flat <3", "mild <10", "texture <30", "sharp"};
    double n[kClasses] = {}, ke[kClasses] = {}, be[kClasses] = {}, fe[kClasses] = {}, w[kClasses] = {};
    for (int y = kBorder; y < b.height - kBorder; ++y)
        for (int x = kBorder; x < b.width - kBorder; ++x) {
            const size_t i = size_t(y) * size_t(b.width) + size_t(x);
            const double range = samePhaseRange(b, x, y);
            const double sigma = defaultNoiseSigma(b.truth[i], 1.0);
            const int c = int(std::find_if(edges, edges + kClasses, [&](double e) { return range / sigma < e; }) -
                              edges);
            auto sq = [&](const Halide::Buffer<short>& f) {
                const double d = (double(strell::hostRow(f, y)[x]) - b.truth[i]) / sigma;
                return d * d;
            };
            n[c] += 1.0;
            ke[c] += sq(key);
            be[c] += sq(blended);
            fe[c] += sq(fused);
            w[c] += (double(strell::hostRow(blend, y)[x]) * (others + 1) - 1.0) / others;
        }
    double total = 0.0;
    for (double v : n) total += v;
    for (int c = 0; c < kClasses; ++c)
        if (n[c] > 0.0)
            std::printf("    %-12s %5.1f%%  key %5.2f  blended %5.2f  fused %5.2f  weight %5.3f\n", names[c],
                        100.0 * n[c] / total, std::sqrt(ke[c] / n[c]), std::sqrt(be[c] / n[c]),
                        std::sqrt(fe[c] / n[c]), w[c] / n[c]);
}

Halide::Buffer<float> matrixBuffer(const std::array<double, 9>& m) {
    Halide::Buffer<float> t = strell::newBuffer<float>(3, 3, true);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) strell::hostRow(t, r)[c] = float(m[size_t(3 * r + c)]);
    return t;
}

StrellParams pipelineParams(const PhotoBurstSettings& s, const uint32_t* flatGrid) {
    StrellInputParams p{};
    p.numFrames = s.frames;
    p.keyFrame = 0;
    p.width = s.width;
    p.height = s.height;
    p.stride = 2 * s.width;
    p.analogGain = 1.0f;
    for (int c = 0; c < 4; ++c) {
        p.wbGains[c] = uint32_t(std::lround(s.wbGains[c] * 8192.0f));
        p.blackLevels[c] = s.blackLevel;
    }
    p.gainTable = GainTableDesc{1, 1, 1, 0, flatGrid};
    p.bypassToneMapping = p.bypassGtmCtrl = p.bypassSnrNormalization = 1;
    return convertParams(p, StrellRldRecordParser());
}

}  // namespace

// The lowest (or highest) of a figure over the rows, and its row.
struct Extreme {
    double value;
    std::string row;
    void take(double v, const std::string& r, bool lowest = true) {
        if (row.empty() || (lowest ? v < value : v > value)) value = v, row = r;
    }
};

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    Logger::instance();
    std::printf("\n");
    BenchKernels benchKernels;
    const uint32_t flatGrid[1] = {0};
    std::map<std::string, LinearPhoto> photos;

    std::printf("Fusion of %d-frame %d x %d bursts rendered from photographs: PSNR (dB) of the key frame against the "
                "clean key frame, and the fused frame's gain over it per scheme; the library over the same-phase "
                "cubic per plane (dB), on strong edges (dB), and its edges' 99.9th percentile of |error| over the "
                "same-phase cubic's\n",
                o.frames, o.width, o.height);
    std::printf("%-9s %-20s %-5s %-8s %7s", "group", "scene", "kind", "balance", "key");
    for (const Scheme& s : kSchemes) std::printf(" %10s", s.name);
    std::printf(" %10s %7s   %-20s  %-20s  %-17s\n", "oracle", "weight", "over same-phase R G B", "edges R G B",
                "edge peaks R G B");
    std::map<std::string, std::vector<double>> sums;
    // The library over the same-phase cubic: the lowest gain over the rows,
    // overall and per plane, on each plane's edges, and the highest ratio of
    // edge peaks.
    Extreme floor, planeFloor[kPlanes], edgeFloor[kPlanes], peakCeiling[kPlanes];
    for (const Scene& scene : scenes()) {
        const bool inGroup = o.group.empty() ? std::string(scene.group) != "fresh"
                                             : o.group == "all" || o.group == scene.group;
        if (!inGroup || (!o.scenes.empty() && std::find(o.scenes.begin(), o.scenes.end(), scene.name) == o.scenes.end()))
            continue;
        auto photo = photos.find(scene.file);
        if (photo == photos.end()) photo = photos.emplace(scene.file, readPhotograph(scene.file)).first;
        for (const Balance& balance : kBalances) {
            if (!o.balances.empty() &&
                std::find(o.balances.begin(), o.balances.end(), balance.name) == o.balances.end())
                continue;
            PhotoBurstSettings settings;
            settings.width = o.width;
            settings.height = o.height;
            settings.frames = o.frames;
            settings.upscaled = scene.upscaled;
            settings.cropX = scene.cropX;
            settings.cropY = scene.cropY;
            settings.seed = scene.seed;
            settings.movingObject = scene.moving;
            settings.saturatedObjects = scene.saturated;
            settings.exposure = scene.exposure;
            settings.wbGains[1] = balance.r;
            settings.wbGains[2] = balance.b;
            const PhotoBurst burst = renderPhotoBurst(photo->second, settings);
            const std::vector<uint8_t> edges = strongEdges(burst);

            std::vector<Halide::Buffer<short>> frames;
            for (const Mosaic& m : burst.frames) {
                frames.push_back(strell::newBuffer<short>(m.width, m.height, true));
                for (int y = 0; y < m.height; ++y)
                    std::memcpy(strell::hostRow(frames.back(), y), &m.samples[size_t(y) * size_t(m.width)],
                                size_t(m.width) * sizeof(short));
            }
            // The pipeline's run for its alignment; then its stages by hand,
            // with host-visible outputs.
            strell::Strell pipeline;
            pipeline.init(pipelineParams(settings, flatGrid), true);
            Halide::Buffer<short> output = strell::newBuffer<short>(o.width, o.height, true);
            pipeline.run(frames, output, nullptr);
            const Halide::Buffer<short>& key = frames[0];
            const std::vector<Halide::Buffer<short>> others(frames.begin() + 1, frames.end());
            std::vector<Halide::Buffer<float>> estimated, truth;
            for (int f = 1; f < o.frames; ++f) {
                estimated.push_back(pipeline.frameTransforms[size_t(f)]);
                truth.push_back(matrixBuffer(burst.transforms[size_t(f)]));
            }
            Halide::Buffer<float> inv = strell::newBuffer<float>(o.width, o.height, true);
            pipeline.noiseModel.realize(key, inv);
            Halide::Buffer<short> fused = strell::newBuffer<short>(o.width, o.height, true);
            Halide::Buffer<float> blend = strell::newBuffer<float>(o.width, o.height, true);
            Halide::Buffer<float> content = strell::newBuffer<float>(o.width, o.height, true);
            if (o.detail) pipeline.blending.blendOutput = strell::newBuffer<short>(o.width, o.height, true);
            auto fuse = [&](const std::vector<Halide::Buffer<float>>& matrices) {
                pipeline.blending.realize(key, others, matrices, inv, fused, blend, content, MV_MODE_PROJECTION);
                return error(burst, edges, fused);
            };

            const Error keyError = error(burst, edges, key);
            std::vector<Error> errors;
            for (const Scheme& s : kSchemes) {
                SchemeInPlace inPlace(pipeline.blending, benchKernels, s);
                errors.push_back(fuse(estimated));
                if (o.detail) {
                    std::printf("  %s, %s, %s:\n", scene.name.c_str(), balance.name, s.name);
                    printDetail(burst, key, pipeline.blending.blendOutput, fused, blend, o.frames - 1);
                }
            }
            // The library's fusion is what the pipeline's own run gave.
            if (error(burst, edges, output).all != errors.back().all)
                std::printf("warning: the pipeline's own output differs from the library scheme's\n");
            const double weight = otherWeight(burst, blend, o.frames - 1);
            errors.push_back(fuse(truth));
            const char* kind = scene.upscaled ? "up" : "nat";
            const Error& samePhase = errors[0];
            const Error& library = errors[kSchemes.size() - 1];
            const std::string rowName = scene.name + " " + balance.name;
            for (int onPath = 0; onPath <= int(scene.moving); ++onPath) {
                const std::string name = onPath ? "  its path" : scene.name;
                const double k = keyError.psnr(onPath);
                std::printf("%-9s %-20s %-5s %-8s %7.2f", scene.group, name.c_str(), kind, balance.name, k);
                for (const Error& e : errors) std::printf(" %+10.2f", e.psnr(onPath) - k);
                floor.take(library.psnr(onPath) - samePhase.psnr(onPath), rowName + (onPath ? ", its path" : ""));
                if (onPath) {
                    std::printf("\n");
                    continue;
                }
                std::printf(" %7.3f  ", weight);
                for (int p = 0; p < kPlanes; ++p) {
                    const double gain = library.planePsnr(p) - samePhase.planePsnr(p);
                    planeFloor[p].take(gain, rowName);
                    std::printf(" %+6.2f", gain);
                }
                std::printf("  ");
                for (int p = 0; p < kPlanes; ++p) {
                    const double gain = library.edgePsnr(p) - samePhase.edgePsnr(p);
                    if (library.nEdge[p] > 0) edgeFloor[p].take(gain, rowName);
                    std::printf(" %+6.2f", library.nEdge[p] > 0 ? gain : 0.0);
                }
                std::printf("  ");
                for (int p = 0; p < kPlanes; ++p) {
                    const double ratio = samePhase.peak[p] > 0.0 ? library.peak[p] / samePhase.peak[p] : 1.0;
                    peakCeiling[p].take(ratio, rowName, false);
                    std::printf(" %5.2f", ratio);
                }
                std::printf("\n");
                std::vector<double>& sum = sums[std::string(scene.group) + " " + kind + " " + balance.name];
                sum.resize(errors.size() + 1);
                for (size_t i = 0; i < errors.size(); ++i) sum[i] += errors[i].psnr(false) - k;
                sum.back() += 1.0;
            }
            std::fflush(stdout);
        }
    }
    for (const auto& [name, sum] : sums) {
        std::printf("%-9s %-29s %-8s", "mean", name.c_str(), "");
        for (size_t i = 0; i + 1 < sum.size(); ++i) std::printf(" %+10.2f", sum[i] / sum.back());
        std::printf("\n");
    }
    if (floor.row.empty()) return 0;
    std::printf("lowest gain of the library over the same-phase cubic: %+.2f dB (%s)\n", floor.value,
                floor.row.c_str());
    for (int p = 0; p < kPlanes; ++p)
        std::printf("  %s: lowest %+.2f dB (%s), on edges %+.2f dB (%s), highest edge peak ratio %.2f (%s)\n",
                    kPlaneNames[p], planeFloor[p].value, planeFloor[p].row.c_str(), edgeFloor[p].value,
                    edgeFloor[p].row.c_str(), peakCeiling[p].value, peakCeiling[p].row.c_str());
    return 0;
}
