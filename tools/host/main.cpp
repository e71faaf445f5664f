// strell_host: a camera host in miniature. It loads the strell_quenx library
// at run time, hands it a burst through the exported functions and writes the
// frame it returns.
//
// Without input files it renders a burst of its own (a built-in scene of
// 15-bit samples with the noise of the library's default noise table and a
// small motion between frames).
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "raw_frames.h"
#include "scene.h"
#include "strell_library.h"

namespace {

// Turns the command line into one run of a dynamically loaded library and reports the outcome.
// parseOptions() fills an Options, from which run() renders or reads the burst, fills one
// parameter block, packs the frames as the chosen mode expects and calls the entry. The answer is
// brought back to plain rows, written as files and compared with the key frame. Report times the
// steps along the way, while a global callback counter and a fill value in the output buffer
// reveal an entry that did nothing. Failures travel as exceptions to main(), which turns them into
// exit code 1.
struct Options {
    std::string mode = "handle";  // handle, quen4, e2e, quen3
    std::string library;
    std::string outDir = "out";
    // While this is empty, run() renders the built-in burst. Otherwise each path becomes one
    // frame, in command-line order.
    std::vector<std::string> inputs;
    std::string inputFormat = "plain";  // plain or bin
    std::string tuningFile;
    // Not only for the built-in scene: run() also copies analogGain and wbGains into the parameter
    // block, takes the size of plain input files from width and height, and scales the preview by
    // whiteLevel.
    SceneSettings scene;
    int keyFrame = -1;
    int debugLevel = 0;
    int stride = 0;  // 0: 2 x width
    // These go to the library and the preview alone. The renderer uses the black level inside
    // scene, so --black changes what the library is told, not the samples of the built-in burst.
    uint32_t blackLevels[4] = {kSceneBlackLevel, kSceneBlackLevel, kSceneBlackLevel, kSceneBlackLevel};
    // Takes effect in the one-call modes only. The five flags below leave out single stages and
    // are passed on in every mode.
    bool bypass = false;
    bool bypassMotion = false, bypassFusion = false, bypassToneMapping = false, bypassGtm = false, bypassSnr = false;
    uint8_t blendMode = 0;
    uint32_t reuseKey = 0;
};

void usage() {
    std::cout <<
        R"(usage: strell_host [options]
  --mode handle|quen4|e2e|quen3   entry to drive (default handle: init, enqueue, run)
  --library PATH                  the library (default: ../lib/libstrell_quenx.so beside this program)
  --out DIR                       output folder (default out)
  --input FILE                    a frame file; repeat once per frame (default: built-in burst)
  --input-format plain|bin        plain 16-bit rows, or the library's .bin dump (default plain)
  --width N --height N            frame size (default 1024 x 768)
  --frames N                      frames in the built-in burst (default 4)
  --key-frame N                   key frame, -1 for automatic (default -1)
  --gain G                        analog gain; it scales the built-in scene (default 2.0, 4: white at full scale)
  --wb GR,R,B,GB                  white-balance gains (default 1,1.9,1.6,1)
  --black GR,R,B,GB               black levels (default 1024 each, the built-in sensor's)
  --stride BYTES                  row stride for the one-call bypass (default 2 x width)
  --tuning FILE                   tuning container (default: the library's tuning file)
  --debug N                       host debug level: 1 timers, 2 every dump
  --bypass                        one-call entries: copy the key frame unprocessed
  --bypass-motion --bypass-fusion --bypass-tonemap --bypass-gtm --bypass-snr
                                  leave out one stage
  --bypass-later                  leave out all five of them
  --blend-mode N                  e2e: nonzero uses zero local motion vectors
  --seed N                        noise seed of the built-in burst
)";
}

// Option values: the whole text must be one number, and a finite one (a NaN
// or infinite gain would reach the burst's renderer and the block as no number).
int64_t parseWhole(const std::string& option, const std::string& text, int64_t min, int64_t max) {
    // used receives the number of characters stoll consumed. Zero doubles as the failure mark, so
    // text that is no number, or one too large for long long, ends in the same message as a value
    // outside min to max.
    size_t used = 0;
    long long v = 0;
    try {
        v = std::stoll(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // Comparing used with the length refuses trailing text: "12abc" parses as 12 with used = 2,
    // but the text has 5 characters.
    if (used == 0 || used != text.size() || v < min || v > max)
        throw std::invalid_argument(option + " takes a whole number from " + std::to_string(min) + " to " +
                                    std::to_string(max) + ", not \"" + text + "\"");
    return v;
}

// The limits passed on are those of int, so the cast loses nothing.
int parseInt(const std::string& option, const std::string& text) {
    return int(parseWhole(option, text, INT_MIN, INT_MAX));
}

float parseFinite(const std::string& option, const std::string& text) {
    size_t used = 0;
    float v = 0.0f;
    try {
        v = std::stof(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // stof accepts "nan" and "inf" as numbers, so isfinite has to refuse them. A value too large
    // for a float, such as 1e50, throws in stof and arrives here with used = 0.
    if (used == 0 || used != text.size() || !std::isfinite(v))
        throw std::invalid_argument(option + " takes a finite number, not \"" + text + "\"");
    return v;
}

// The four comma-separated items of a list option.
std::vector<std::string> listItems(const std::string& option, const std::string& text) {
    std::vector<std::string> items;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) items.push_back(item);
    // Only the count is checked here. An empty item, as in "1,,3,4", still counts as one of the
    // four and is refused later by the number parser.
    if (items.size() != 4) throw std::invalid_argument(option + " takes four comma-separated values, not " + text);
    return items;
}

// Four comma-separated finite numbers, each from 0 to max.
std::vector<float> parseList(const std::string& option, const std::string& text, uint32_t max) {
    std::vector<float> values;
    for (const std::string& item : listItems(option, text)) values.push_back(parseFinite(option, item));
    // This test relies on parseFinite having refused NaN, for which both comparisons would be
    // false. The upper limit is compared in double, since a float can't hold every uint32_t
    // exactly.
    for (const float v : values)
        if (v < 0.0f || double(v) > double(max))
            throw std::invalid_argument(option + " values lie in 0 to " + std::to_string(max) + ", not " + text);
    return values;
}

// Four comma-separated whole numbers, each from 0 to max: parsed as integers,
// since a float holds no more than 24 bits of one exactly.
std::vector<uint32_t> parseWholeList(const std::string& option, const std::string& text, uint32_t max) {
    std::vector<uint32_t> values;
    for (const std::string& item : listItems(option, text)) values.push_back(uint32_t(parseWhole(option, item, 0, max)));
    return values;
}

// Reads the options from left to right. A repeated option overwrites its earlier value, except
// --input, which adds a frame. The first bad option throws, and --help ends the program as soon as
// it is reached.
Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the argument after the option and moves i past it, so the loop doesn't read it
        // again as an option. It must be called exactly once per option that has a value. Whatever
        // follows is taken, even text that starts with dashes.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            usage();
            std::exit(0);
        } else if (a == "--mode") o.mode = value();
        else if (a == "--library") o.library = value();
        else if (a == "--out") o.outDir = value();
        else if (a == "--input") o.inputs.push_back(value());
        else if (a == "--input-format") o.inputFormat = value();
        else if (a == "--width") o.scene.width = parseInt(a, value());
        else if (a == "--height") o.scene.height = parseInt(a, value());
        else if (a == "--frames") o.scene.frames = parseInt(a, value());
        else if (a == "--key-frame") o.keyFrame = parseInt(a, value());
        else if (a == "--gain") o.scene.analogGain = parseFinite(a, value());
        else if (a == "--wb") {
            // The block holds each gain as a 32-bit count of 1/8192.
            const auto v = parseList(a, value(), UINT32_MAX / 8192);
            // The limit is 524287, from a whole-number division. At that gain run() computes
            // 524287 x 8192 = 4294959104, which still fits in 32 bits, while 524288 would give
            // 2^32.
            for (int c = 0; c < 4; ++c) o.scene.wbGains[c] = v[size_t(c)];
        } else if (a == "--black") {
            const auto v = parseWholeList(a, value(), UINT32_MAX);
            for (int c = 0; c < 4; ++c) o.blackLevels[c] = v[size_t(c)];
        } else if (a == "--stride") o.stride = parseInt(a, value());
        else if (a == "--tuning") o.tuningFile = value();
        else if (a == "--debug") o.debugLevel = parseInt(a, value());
        else if (a == "--bypass") o.bypass = true;
        else if (a == "--bypass-motion") o.bypassMotion = true;
        else if (a == "--bypass-fusion") o.bypassFusion = true;
        else if (a == "--bypass-tonemap") o.bypassToneMapping = true;
        else if (a == "--bypass-gtm") o.bypassGtm = true;
        else if (a == "--bypass-snr") o.bypassSnr = true;
        else if (a == "--bypass-later")
            o.bypassMotion = o.bypassFusion = o.bypassToneMapping = o.bypassGtm = o.bypassSnr = true;
        else if (a == "--blend-mode") o.blendMode = uint8_t(parseWhole(a, value(), 0, 255));
        else if (a == "--seed") o.scene.seed = uint32_t(parseWhole(a, value(), 0, UINT32_MAX));
        else throw std::invalid_argument("unknown option " + a + " (see --help)");
    }
    // Checked once here, because run() treats each mode it doesn't name as quen3.
    if (o.mode != "handle" && o.mode != "quen4" && o.mode != "e2e" && o.mode != "quen3")
        throw std::invalid_argument("unknown mode " + o.mode);
    return o;
}

// Each step's wall time, in the order the steps ran.
struct Report {
    std::vector<std::pair<std::string, double>> steps;

    // Runs the step at once on the calling thread, so steps may capture locals by reference. The
    // entry is added after the step returns: one that throws leaves no time behind.
    void time(const std::string& name, const std::function<void()>& step) {
        const auto start = std::chrono::steady_clock::now();
        step();
        const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - start;
        steps.emplace_back(name, ms.count());
    }
};

// Counts the calls from either callback below. run() takes a count of zero after the entry returns
// as a sign that the frames were not taken in.
int gCallbacks = 0;
// The handle interface passes a user pointer to its callback, the one-call entries pass nothing,
// hence two functions for one counter.
void onFramesTaken(void*) { ++gCallbacks; }
void onFramesTakenOneCall() { ++gCallbacks; }

std::vector<uint8_t> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The library reads as many bytes as the container's own size word says: the
// file must hold exactly that many.
std::vector<uint8_t> readTuningFile(const std::string& path) {
    std::vector<uint8_t> bytes = readWholeFile(path);
    // Keeps the 4-byte read at offset 4 inside the buffer. It also stops an empty file, whose
    // empty vector run() would otherwise turn into a null pointer, the same as giving no tuning
    // file.
    if (bytes.size() < 8)
        throw std::runtime_error("tuning file " + path + " holds " + std::to_string(bytes.size()) +
                                 " bytes, too few for a container's tag and size");
    uint32_t sizeWord = 0;
    // memcpy reads the word without any demand on the alignment of the bytes.
    std::memcpy(&sizeWord, bytes.data() + 4, 4);
    if (sizeWord != bytes.size())
        throw std::runtime_error("tuning file " + path + " says it holds " + std::to_string(sizeWord) +
                                 " bytes but holds " + std::to_string(bytes.size()));
    return bytes;
}

// Frames whose rows lie stride bytes apart, as the bypass copy reads them.
std::vector<uint8_t> padRows(const std::vector<uint16_t>& frame, int width, int height, int stride) {
    // stride must be at least this many bytes, or the last row would be copied past the end of
    // padded. For width 1024 and stride 2112, row 1 starts at byte 2112 and bytes 2048 to 2111
    // stay zero.
    const size_t rowBytes = 2 * size_t(width);
    std::vector<uint8_t> padded(size_t(stride) * size_t(height), 0);
    for (int y = 0; y < height; ++y)
        std::memcpy(padded.data() + size_t(y) * size_t(stride), frame.data() + size_t(y) * size_t(width), rowBytes);
    return padded;
}

// Written by no entry from a 15-bit burst: an output still all of it was left unwritten.
constexpr uint16_t kUnwritten = 0xFFFF;

int run(const Options& o) {
    Report report;
    std::vector<Mosaic> burst;
    if (o.inputs.empty()) {
        report.time("render built-in burst", [&] { burst = renderBurst(o.scene); });
    } else {
        report.time("read burst", [&] {
            for (const std::string& path : o.inputs)
                burst.push_back(o.inputFormat == "bin" ? readBinFrame(path)
                                                       : readPlainFrame(path, o.scene.width, o.scene.height));
        });
    }
    // at() throws on an empty burst, as with --frames 0, so later code can count on at least one
    // frame. The size comes from the frame itself, since a .bin file brings its own.
    const int width = burst.at(0).width, height = burst.at(0).height, frames = int(burst.size());
    // The parameter block has one width and height for the whole burst, so a frame of another size
    // is refused before any pointer reaches the library.
    for (const Mosaic& m : burst)
        if (m.width != width || m.height != height) throw std::runtime_error("the frames differ in size");

    std::vector<uint8_t> tuning;
    if (!o.tuningFile.empty()) tuning = readTuningFile(o.tuningFile);
    const std::vector<uint32_t> grid = shadingGrid();

    // Starts with every field zero. The block holds bare pointers into tuning and grid, so those
    // two vectors must outlive the library calls and must not be resized after this.
    StrellInputParams p{};
    p.bypass = o.bypass;
    p.bypassMotionEstimation = o.bypassMotion;
    p.bypassToneMapping = o.bypassToneMapping;
    p.bypassGtmCtrl = o.bypassGtm;
    p.bypassSnrNormalization = o.bypassSnr;
    p.bypassFusion = o.bypassFusion;
    p.debugLevel = o.debugLevel;
    p.numFrames = frames;
    p.keyFrame = o.keyFrame;
    p.tuningData = tuning.empty() ? nullptr : tuning.data();
    p.width = width;
    p.height = height;
    p.reuseKey = o.reuseKey;
    p.stride = o.stride > 0 ? o.stride : 2 * width;
    p.exposureTime = 33000;
    p.analogGain = o.scene.analogGain;
    for (int c = 0; c < 4; ++c) {
        // Gains become counts of 1/8192, rounded to the nearest: 1.9 x 8192 = 15564.8 is stored as
        // 15565.
        p.wbGains[c] = uint32_t(std::lround(o.scene.wbGains[c] * 8192.0f));
        p.blackLevels[c] = o.blackLevels[c];
    }
    p.gainTable = GainTableDesc{kShadingGridWidth, kShadingGridHeight, 1, 0, grid.data()};

    // Declared outside the lambda so that the library outlives the timed step. Being declared
    // after tuning and grid, it is also destroyed before them.
    std::unique_ptr<StrellLibrary> lib;
    report.time("load library", [&] {
        lib = std::make_unique<StrellLibrary>(o.library.empty() ? StrellLibrary::defaultPath() : o.library);
    });

    // These two modes take and return the packed layout, which needs a width that is a multiple of
    // 32 and a height that is a multiple of 4. The other two work on plain rows.
    const bool vectorised = o.mode == "handle" || o.mode == "e2e";
    std::vector<std::vector<uint16_t>> hostFrames;
    if (vectorised) {
        report.time("pack frames (host)", [&] {
            for (const Mosaic& m : burst) hostFrames.push_back(packVectorised(m));
        });
    } else {
        for (const Mosaic& m : burst) hostFrames.push_back(m.samples);
    }
    // The one-call bypass copies stride x height bytes of the key frame: with a
    // stride wider than a row, the frames are laid out at that stride.
    const bool strided = o.bypass && o.mode != "handle" && p.stride > 2 * width;
    std::vector<std::vector<uint8_t>> paddedFrames;
    if (strided)
        for (const auto& f : hostFrames) paddedFrames.push_back(padRows(f, width, height, p.stride));
    // Filled once both frame lists are complete. The pointers refer to buffers owned by hostFrames
    // or paddedFrames, which stay unchanged until the entry returns.
    std::vector<const void*> framePointers;
    for (size_t i = 0; i < hostFrames.size(); ++i)
        framePointers.push_back(strided ? static_cast<const void*>(paddedFrames[i].data()) : hostFrames[i].data());
    // Room for the bypass copy's stride x height bytes as well as a frame.
    std::vector<uint16_t> output(std::max(size_t(width) * height, size_t(p.stride) * height / 2 + 1), kUnwritten);

    if (o.mode == "handle") {
        void* handle = nullptr;
        report.time("strell_wrapper_init", [&] { handle = lib->wrapperInit(&p); });
        // Without a handle there is nothing to enqueue into or release, so the run ends here.
        if (handle == nullptr) throw std::runtime_error("strell_wrapper_init refused the burst (see the log above)");
        // The handle interface needs this order: init, then every frame in burst order, then the
        // run, and the release last.
        for (int i = 0; i < frames; ++i)
            report.time("strell_enqueue_input_frame " + std::to_string(i),
                        [&] { lib->enqueueInputFrame(handle, framePointers[size_t(i)]); });
        report.time("strell_quen4_run", [&] { lib->quen4Run(handle, onFramesTaken, nullptr, output.data()); });
        lib->wrapperRelease(handle);
    } else if (o.mode == "quen4") {
        report.time("strell_quen4", [&] { lib->quen4(framePointers.data(), &p, onFramesTakenOneCall, output.data()); });
    } else if (o.mode == "e2e") {
        report.time("strell_quen4_e2e", [&] {
            lib->quen4E2e(framePointers.data(), &p, onFramesTakenOneCall, output.data(), o.blendMode);
        });
    } else {
        report.time("strell_quen3", [&] { lib->quen3(framePointers.data(), &p, onFramesTakenOneCall, output.data()); });
    }
    if (gCallbacks == 0) throw std::runtime_error("the library did not take the frames in (see the log above)");
    // A single changed sample is enough to pass. The test works because output was filled with
    // kUnwritten before the call.
    if (std::all_of(output.begin(), output.end(), [](uint16_t v) { return v == kUnwritten; }))
        throw std::runtime_error("the " + o.mode + " entry left the output unwritten (see the log above)");

    // The vectorised entries answer in the unit's layout (the bypass copy too,
    // since it copies the key frame as the host gave it).
    if (strided) {
        // Undoes padRows() by gathering the first 2 x width bytes of each stride. This has to come
        // before unpacking, which expects the words without gaps. It suits both layouts, as
        // padRows() also cut packed words into rows of width samples.
        std::vector<uint16_t> rows(size_t(width) * height);
        const auto* bytes = reinterpret_cast<const uint8_t*>(output.data());
        for (int y = 0; y < height; ++y)
            std::memcpy(rows.data() + size_t(y) * size_t(width), bytes + size_t(y) * size_t(p.stride),
                        2 * size_t(width));
        output = rows;
    }
    // Drops the spare room that was allocated for the bypass copy, leaving exactly one frame.
    // After the strided branch the size is already right.
    output.resize(size_t(width) * height);
    Mosaic result{width, height, output};
    if (vectorised) report.time("unpack output (host)", [&] { result = unpackVectorised(output, width, height); });

    std::filesystem::create_directories(o.outDir);
    const std::string base = (std::filesystem::path(o.outDir) / "output").string();
    float wb[4];
    // Converted back from the stored counts, so the preview uses the rounded gains that the
    // library received.
    for (int c = 0; c < 4; ++c) wb[c] = float(p.wbGains[c]) / 8192.0f;
    report.time("write outputs", [&] {
        writeRaw(base + ".raw", result);
        writeMosaicPng(base + ".png", result, 4);
        writePreviewPng(base + "_preview.png", result, wb, p.blackLevels, float(o.scene.whiteLevel));
    });

    // With automatic selection the report and the comparison below use frame 0.
    const int key = o.keyFrame < 0 ? 0 : o.keyFrame;
    // result is in plain layout by now in every mode, so it can be compared with the burst as it
    // was before packing.
    const bool equalsKey = result.samples == burst[size_t(key)].samples;
    std::printf("\nstrell_host: %s entry, %d frames of %d x %d, key frame %d, analog gain %.2f\n", o.mode.c_str(),
                frames, width, height, key, double(p.analogGain));
    const bool oneCallBypass = o.bypass && o.mode != "handle";  // the handle interface ignores the byte
    std::printf("  bypassed: %s%s%s%s%s%s\n", oneCallBypass ? "all (one-call copy) " : "",
                o.bypassMotion ? "motion " : "", o.bypassFusion ? "fusion " : "",
                o.bypassToneMapping ? "tone-mapping " : "", o.bypassGtm ? "gtm " : "",
                o.bypassSnr ? "noise-normalisation " : "");
    for (const auto& [name, ms] : report.steps) std::printf("  %-32s %9.2f ms\n", name.c_str(), ms);
    std::printf("  callback calls: %d\n", gCallbacks);
    std::printf("  output equals key frame: %s\n", equalsKey ? "yes" : "no");
    std::printf("  wrote %s.raw, %s.png (16-bit mosaic), %s_preview.png (8-bit colour preview)\n", base.c_str(),
                base.c_str(), base.c_str());
    return 0;
}

}  // namespace

// Option parsing lies inside the try as well, so a bad option ends like a failed run: one line on
// stderr and exit code 1.
int main(int argc, char** argv) {
    try {
        return run(parseOptions(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "strell_host: %s\n", e.what());
        return 1;
    }
}
