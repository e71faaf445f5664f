// Memory over many bursts, through the handle interface, on the built-in
// handheld burst (crops of it for the smaller shapes):
//   1. peak resident memory of the first burst at 4096 x 3072 x 8 (init, then
//      init + run), and of a shape change to a new wrapper of the same size
//      (another reuse key): the new pipeline must not sit on top of the old;
//   2. a soak of mixed shapes (1,000 bursts by default; each shape runs one to
//      three bursts in a row, so that both new and reused wrappers are met):
//      resident memory over time against the largest single burst's peak,
//      failures, and outputs that differ from the first output of their shape.
// Resident figures are the process's, less what it held before the library ran.
//
// usage: soak_bench [--bursts N] [--seed S]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "burst_workload.h"
#include "strell_library.h"

namespace {

struct Shape {
    int width, height, frames;
    int weight;  // how often the soak picks it
};

// The camera size first: it is the largest single burst.
const Shape kShapes[] = {
    {4096, 3072, 8, 2}, {3072, 2304, 6, 5}, {2048, 1536, 4, 20},
    {1536, 1024, 5, 20}, {1024, 768, 3, 28}, {512, 384, 2, 25},
};
constexpr int kShapeCount = int(sizeof kShapes / sizeof kShapes[0]);

void onFramesTaken(void*) {}

struct Outcome {
    bool ok = false;
    std::vector<uint16_t> output;
};

Outcome runBurst(const StrellLibrary& lib, const bench::HostBurst& b) {
    Outcome o;
    o.output.assign(b.frameBytes() / 2, 0xABCD);
    void* handle = lib.wrapperInit(&b.params);
    if (handle == nullptr) return o;
    for (const void* frame : b.pointers) lib.enqueueInputFrame(handle, frame);
    lib.quen4Run(handle, onFramesTaken, nullptr, o.output.data());
    lib.wrapperRelease(handle);
    for (uint16_t v : o.output)
        if (v != 0xABCD) {
            o.ok = true;
            break;
        }
    return o;
}

// Peak resident bytes above base while step runs.
template <typename Step>
size_t peakDuring(size_t base, Step step) {
    bench::resetPeakResident();
    step();
    const size_t peak = bench::peakResidentBytes();
    return peak > base ? peak - base : 0;
}

int run(int bursts, unsigned seed) {
    auto t0 = std::chrono::steady_clock::now();
    const bench::CameraBurst camera = bench::renderCameraBurst(kShapes[0].width, kShapes[0].height, kShapes[0].frames);
    std::vector<bench::HostBurst> shapes;
    for (const Shape& s : kShapes)
        shapes.push_back(bench::hostBurst(bench::crop(camera.frames, s.width, s.height, s.frames), camera.blackLevel));
    std::printf("shapes prepared in %.1f s\n", bench::secondsSince(t0));

    StrellLibrary lib(StrellLibrary::defaultPath());
    const size_t base = bench::residentBytes();

    // 1. The largest burst, then a new wrapper of the same size.
    bench::HostBurst& large = shapes[0];
    const size_t initPeak = peakDuring(base, [&] { lib.wrapperInit(&large.params); });
    Outcome reference;
    const size_t burstPeak = peakDuring(base, [&] { reference = runBurst(lib, large); });
    large.params.reuseKey = 1;
    Outcome replaced;
    const size_t changePeak = peakDuring(base, [&] { replaced = runBurst(lib, large); });
    large.params.reuseKey = 0;
    std::printf("\n%d x %d x %d: peak resident above the host's\n", large.params.width, large.params.height,
                large.params.numFrames);
    std::printf("  first strell_wrapper_init:              %8.1f MiB\n", bench::mib(initPeak));
    std::printf("  first burst (init + frames + run):      %8.1f MiB\n", bench::mib(burstPeak));
    std::printf("  after a shape change (new wrapper):     %8.1f MiB = %.2f x the first (%s output)\n",
                bench::mib(changePeak), double(changePeak) / double(std::max<size_t>(1, burstPeak)),
                replaced.ok && replaced.output == reference.output ? "same" : "DIFFERENT");

    // 2. The soak.
    std::mt19937 rng(seed);
    int totalWeight = 0;
    for (const Shape& s : kShapes) totalWeight += s.weight;
    std::map<int, std::vector<uint16_t>> firstOutput;
    firstOutput[0] = reference.output;
    int failures = 0, mismatches = 0;
    size_t highest = 0;
    std::vector<int> runsOf(kShapeCount, 0);
    std::printf("\nsoak of %d bursts (resident above the host's, MiB):\n", bursts);
    std::printf("  %7s %16s %10s %10s %9s %11s\n", "bursts", "last shape", "resident", "highest", "failures",
                "mismatches");
    bench::resetPeakResident();
    t0 = std::chrono::steady_clock::now();
    for (int done = 0; done < bursts;) {
        int pick = int(rng() % unsigned(totalWeight)), shape = 0;
        while (pick >= kShapes[shape].weight) pick -= kShapes[shape++].weight;
        const int repeats = 1 + int(rng() % 3);
        for (int r = 0; r < repeats && done < bursts; ++r, ++done) {
            const Outcome o = runBurst(lib, shapes[size_t(shape)]);
            ++runsOf[size_t(shape)];
            if (!o.ok) {
                ++failures;
            } else if (!firstOutput.count(shape)) {
                firstOutput[shape] = o.output;
            } else if (firstOutput[shape] != o.output) {
                ++mismatches;
            }
            const size_t resident = bench::residentBytes();
            highest = std::max(highest, resident > base ? resident - base : 0);
            if ((done + 1) % 50 == 0 || done + 1 == bursts) {
                const Shape& s = kShapes[shape];
                const std::string name =
                    std::to_string(s.width) + "x" + std::to_string(s.height) + "x" + std::to_string(s.frames);
                std::printf("  %7d %16s %10.1f %10.1f %9d %11d\n", done + 1, name.c_str(),
                            bench::mib(resident > base ? resident - base : 0), bench::mib(highest), failures,
                            mismatches);
                std::fflush(stdout);
            }
        }
    }
    const double soakSeconds = bench::secondsSince(t0);
    const size_t soakPeak = bench::peakResidentBytes() > base ? bench::peakResidentBytes() - base : 0;
    std::printf("\nsoak: %d bursts in %.0f s; by shape:", bursts, soakSeconds);
    for (int s = 0; s < kShapeCount; ++s)
        std::printf(" %dx%dx%d: %d", kShapes[s].width, kShapes[s].height, kShapes[s].frames, runsOf[size_t(s)]);
    std::printf("\n  highest resident after a burst: %.1f MiB = %.2f x the largest single burst's peak\n",
                bench::mib(highest), double(highest) / double(std::max<size_t>(1, burstPeak)));
    std::printf("  peak resident during the soak:  %.1f MiB = %.2f x the largest single burst's peak\n",
                bench::mib(soakPeak), double(soakPeak) / double(std::max<size_t>(1, burstPeak)));
    std::printf("  failures: %d, mismatches: %d\n", failures, mismatches);
    return failures == 0 && mismatches == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int bursts = 1000;
    unsigned seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--bursts") bursts = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--seed") seed = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
        else {
            std::cerr << "usage: soak_bench [--bursts N] [--seed S]\n";
            return 2;
        }
    }
    try {
        return run(bursts, seed);
    } catch (const std::exception& e) {
        std::cerr << "soak_bench: " << e.what() << "\n";
        return 1;
    }
}
