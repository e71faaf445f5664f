// The host steps that the device's workers share (the unpack and repack of the
// vectorised layout, the alignment's per-sample rows in grid and list mode)
// give the same bits as one worker: the test computes them, runs itself again
// with GKRT_WORKERS=1, and compares the two.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "motion/align_pyramids.h"
#include "pipeline/bayer_converter.h"
#include "pipeline/buffers.h"
#include "platform/gk_instance.h"
#include "synthetic_pyramid.h"

namespace {

// The test plays two roles, told apart by this environment variable. The parent computes the
// results as text, then runs the same program with the variable set and one worker. The child
// computes the same text, prints it between the two markers and stops there, so it starts no child
// of its own. The parent cuts the text out and compares it with its own, which works only while
// everything printed is deterministic and exact.
constexpr char kChildVariable[] = "STRELL_HOST_STEPS_CHILD";
// The markers separate the results from the lines gtest itself prints to the same output.
constexpr char kBegin[] = "host steps begin\n";
constexpr char kEnd[] = "host steps end\n";

// Passing the last result as h continues a hash, so hashing row by row gives the value of the rows
// laid end to end. With no bytes h comes back unchanged, which makes fnv1a(nullptr, 0) the start
// value.
uint64_t fnv1a(const void* data, size_t bytes, uint64_t h = 14695981039346656037ull) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// Unpack and repack of random frames: the camera's size, widths with split
// blocks, and heights with rows beyond the last step.
std::string layouts() {
    std::string out;
    // A fixed seed gives parent and child the same frames, as the standard defines this
    // generator's sequence.
    std::mt19937 rng(19);
    for (const auto& [w, h] : {std::pair{4096, 3072}, std::pair{1000, 750}, std::pair{4094, 37}, std::pair{64, 6}}) {
        std::vector<int16_t> raw(size_t(w) * size_t(h));
        // Keeps the low 16 bits, so samples cover the whole signed range, negative values
        // included.
        for (int16_t& v : raw) v = int16_t(rng());
        BayerPlanes unpacker, repacker;
        unpacker.initUnpack(uint32_t(w), uint32_t(h));
        repacker.initRepack(uint32_t(w), uint32_t(h));
        Halide::Buffer<short> plain = strell::newBuffer<short>(w, h, true);
        unpacker.unpack(raw.data(), plain);
        uint64_t plainHash = fnv1a(nullptr, 0);
        // Only the w samples of each row are hashed; whatever lies between rows in the buffer does
        // not count.
        for (int y = 0; y < h; ++y) plainHash = fnv1a(strell::hostRow(plain, y), size_t(w) * 2, plainHash);
        // The fill gives any sample that repack leaves unwritten a fixed value, the same in both
        // processes.
        std::vector<int16_t> back(raw.size(), int16_t(0x5A5A));
        repacker.repack(plain, back.data());
        out += "layout " + std::to_string(w) + "x" + std::to_string(h) + " " + hex(plainHash) + " " +
               hex(fnv1a(back.data(), back.size() * 2)) + "\n";
    }
    return out;
}

// Hexadecimal floating point loses no bits, so equal text means equal finite values: 0.1 prints as
// 0x1.999999999999ap-4.
std::string exact(double v) {
    char text[40];
    std::snprintf(text, sizeof text, " %a", v);
    return text;
}

// Every model aligned from the identity (grid mode) and from the pre-search's
// points (list mode), on two handheld frames of a textured scene.
std::string alignments() {
    constexpr int32_t kWidth = 1024, kHeight = 768, kLevels = 3;
    const motion_test::Texture texture(7);
    motion_test::Pyramid key = motion_test::renderPyramid(texture, kWidth, kHeight, kLevels,
                                                          [](double x, double y, double* kx, double* ky) {
                                                              *kx = x;
                                                              *ky = y;
                                                          });
    const double cx = (kWidth - 1) * 0.5, cy = (kHeight - 1) * 0.5;
    std::string out;
    for (const double angle : {0.004, -0.007}) {
        const double c = std::cos(angle) * 1.003, s = std::sin(angle) * 1.003;
        // Rotation by angle and scaling by 1.003 about the centre, then a shift of (3.7, -2.2):
        // the centre (511.5, 383.5) goes to (515.2, 381.3) before the perspective division. The
        // last row adds slight perspective; its divisor grows by about 0.002 across the width.
        const double h[9] = {c, -s, cx - c * cx + s * cy + 3.7, s, c, cy - s * cx - c * cy - 2.2, 2e-6, -1e-6, 1.0};
        motion_test::Pyramid frame = motion_test::renderWarped(texture, kWidth, kHeight, kLevels, h);
        // These arrays point into key and frame, so both pyramids must outlive the calls below.
        std::vector<const uint8_t*> keyLevels, frameLevels;
        std::vector<int32_t> keyPitches, framePitches;
        std::vector<SpxSize> sizes;
        for (int32_t l = 0; l < kLevels; ++l) {
            keyLevels.push_back(key[size_t(l)].pixels.data());
            keyPitches.push_back(key[size_t(l)].pitch);
            frameLevels.push_back(frame[size_t(l)].pixels.data());
            framePitches.push_back(frame[size_t(l)].pitch);
            sizes.push_back({key[size_t(l)].width, key[size_t(l)].height});
        }
        for (int32_t model = 0; model <= 4; ++model) {
            for (const int32_t initMethod : {0, 2}) {
                AlignParams params;
                params.initMethod = initMethod;
                params.levelCount = kLevels;
                params.levelsToProcess = kLevels;
                // Zeroed for each call, so an element that the call leaves unwritten prints as
                // zero in both processes.
                double A[2][3] = {};
                double B[3][3] = {};
                const int32_t status = alignPyramids(AlignModel(model), keyLevels.data(), keyPitches.data(),
                                                     frameLevels.data(), framePitches.data(), sizes.data(), &params,
                                                     1, 0.0f, 0, A, B);
                // The status is part of the compared text, not asserted: an alignment that fails
                // must fail alike with one worker.
                out += "align " + std::to_string(model) + " " + std::to_string(initMethod) + " " +
                       std::to_string(status);
                for (const auto& row : A)
                    for (double v : row) out += exact(v);
                for (const auto& row : B)
                    for (double v : row) out += exact(v);
                out += "\n";
            }
        }
    }
    return out;
}

// Returns the child's results, or a short message when there are none. The message differs from
// any results, so the caller's comparison fails and shows the reason.
std::string oneWorkerResults() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "cannot find this program";
    // readlink writes no terminator; the byte held back from its size leaves room for this one.
    self[n] = 0;
    // The shell sets both variables for the child alone. The filter must keep naming the test
    // below, or the child prints no markers.
    const std::string command = std::string("GKRT_WORKERS=1 ") + kChildVariable + "=1 '" + self +
                                "' --gtest_filter=HostStepsOnWorkers.GiveTheBitsOfOneWorker 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "cannot start the child";
    std::string output;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
    pclose(pipe);
    const size_t begin = output.find(kBegin), end = output.find(kEnd);
    if (begin == std::string::npos || end == std::string::npos) return "the child gave no results";
    // sizeof counts the terminating zero, hence the - 1: the begin marker is 17 characters, so one
    // found at 200 has its results starting at 217.
    return output.substr(begin + sizeof kBegin - 1, end - begin - (sizeof kBegin - 1));
}

TEST(HostStepsOnWorkers, GiveTheBitsOfOneWorker) {
    GkInstance::get(0);
    const std::string results = layouts() + alignments();
    // Must return before oneWorkerResults(), or each child would start another.
    if (std::getenv(kChildVariable) != nullptr) {
        std::printf("%s%s%s", kBegin, results.c_str(), kEnd);
        return;
    }
    // With more than one worker the work was in fact shared.
    if (std::getenv("GKRT_WORKERS") == nullptr && std::thread::hardware_concurrency() > 1) {
        // Counts the ranges the work was split into; atomic because workers may add to it at the
        // same time.
        std::atomic<uint32_t> ranges{0};
        parallelFor(4096, [&](uint32_t, uint32_t) { ranges.fetch_add(1); });
        EXPECT_GT(ranges.load(), 1u) << "the runtime lent no workers";
    }
    EXPECT_EQ(oneWorkerResults(), results);
}

}  // namespace
