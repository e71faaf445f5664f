// The whole pipeline on the built-in handheld burst at 4096 x 3072 x 8, every
// figure against a parallel memcpy of the burst's bytes measured in the same
// run:
//   - the first strell_wrapper_init and the first run (page faults, time);
//   - later runs of the same shape: time, minor page faults against the
//     working set's pages, heap allocations (operator new) during the run;
//   - alignment + fusion alone (tone map and noise normalisation bypassed);
//   - the first burst (init + frames + run) against a later one;
//   - the roofline table: every kernel's time per run, the bytes of its
//     surfaces, and the bandwidth that gives as a fraction of memcpy's; and
//     the worker pool's efficiency in it (busy time summed over the workers
//     against workers x time, in the four-burst child) with the idle time
//     split by where it went;
//   - beside it, the caller's thread per step of a steady-state run (the
//     frames' enqueues, the noise model, the alignment, the rest): its time
//     outside kernels, while the pool waits but for the steps' host jobs.
// The table comes from the device runtime's profile (GKRT_PROFILE) of child
// runs of this program, two and four bursts long (each twice, the quicker
// kept per kernel): their difference is
// two steady-state runs, without the page faults of the first run and of the
// second (whose set-up makes the tone-mapping buffers anew, device-only). The
// caller's steps come from the runtime's timeline of launches and host jobs
// (GKRT_TIMELINE) in the four-burst children, against marks the child takes
// on the same clock around its calls (the callback marks the run's start).
//
// usage: whole_run_bench [--runs N] [--width W --height H --frames F] [--roofline 0]
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "burst_workload.h"
#include "heap_counter.h"
#include "strell_library.h"

namespace {

struct Options {
    int width = 4096, height = 3072, frames = 8;
    int runs = 3;
    bool roofline = true;  // the children's table and the caller's steps
    int profileRuns = 0;   // > 0: the child of the roofline table
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int v = std::atoi(argv[i + 1]);
        if (a == "--width") o.width = v;
        else if (a == "--height") o.height = v;
        else if (a == "--frames") o.frames = v;
        else if (a == "--runs") o.runs = std::max(1, v);
        else if (a == "--roofline") o.roofline = v != 0;
        else if (a == "--profile-runs") o.profileRuns = v;
        else throw std::invalid_argument("unknown option " + a);
    }
    return o;
}

// The steady clock in nanoseconds, as the runtime's timeline takes it.
uint64_t nowNs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// A profile child's marks around its calls, on standard error beside the
// runtime's profile: "bench mark: NAME NS".
bool gMarks = false;
void mark(const char* name) {
    if (gMarks) std::fprintf(stderr, "bench mark: %s %llu\n", name, static_cast<unsigned long long>(nowNs()));
}

void onFramesTaken(void*) { mark("callback"); }

struct RunFigures {
    double initSeconds = 0, runSeconds = 0;
    double enqueueSeconds = 0;  // the frames' part of runSeconds (unpack and pyramid)
    long initFaults = 0, runFaults = 0;
    long newCalls = 0, newBytes = 0;
};

// strell_wrapper_init, then the frames and strell_quen4_run.
RunFigures runBurst(const StrellLibrary& lib, const bench::HostBurst& b, std::vector<uint16_t>& output) {
    RunFigures f;
    const long calls0 = bench::heapAllocations(), bytes0 = bench::heapAllocatedBytes();
    long faults = bench::minorFaults();
    auto t0 = std::chrono::steady_clock::now();
    mark("init");
    void* handle = lib.wrapperInit(&b.params);
    mark("inited");
    f.initSeconds = bench::secondsSince(t0);
    f.initFaults = bench::minorFaults() - faults;
    if (handle == nullptr) throw std::runtime_error("strell_wrapper_init refused the burst");
    faults = bench::minorFaults();
    t0 = std::chrono::steady_clock::now();
    for (const void* frame : b.pointers) {
        mark("enqueue");
        lib.enqueueInputFrame(handle, frame);
        mark("enqueued");
    }
    f.enqueueSeconds = bench::secondsSince(t0);
    mark("run");
    lib.quen4Run(handle, onFramesTaken, nullptr, output.data());
    mark("ran");
    f.runSeconds = bench::secondsSince(t0);
    f.runFaults = bench::minorFaults() - faults;
    f.newCalls = bench::heapAllocations() - calls0;
    f.newBytes = bench::heapAllocatedBytes() - bytes0;
    lib.wrapperRelease(handle);
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct KernelRow {
    long launches = 0;
    double ms = 0, mb = 0;
    // The pool's idle time over its workers (the time lost, ms): all of it,
    // and before a worker's first chunk, after its last, between chunks, and
    // of workers that took none.
    double idle = 0, start = 0, tail = 0, gaps = 0, unused = 0;

    // The pool's figures of o as shares of its time, carried to this row's.
    void poolSharesOf(const KernelRow& o) {
        const double f = o.ms > 0 ? ms / o.ms : 0;
        idle = o.idle * f;
        start = o.start * f;
        tail = o.tail * f;
        gaps = o.gaps * f;
        unused = o.unused * f;
    }
    void add(const KernelRow& o) {
        ms += o.ms;
        mb += o.mb;
        idle += o.idle;
        start += o.start;
        tail += o.tail;
        gaps += o.gaps;
        unused += o.unused;
    }
};

// A launch or host job of the runtime's timeline, or a mark of the child.
struct Span {
    std::string name;
    uint64_t start = 0, end = 0;
};
struct Mark {
    std::string name;
    uint64_t at = 0;
};

// What a child that runs `runs` bursts reports: the runtime's profile by
// kernel, its timeline, and the child's marks.
struct ChildReport {
    std::map<std::string, KernelRow> rows;
    std::vector<Span> spans;
    std::vector<Mark> marks;
};

ChildReport childProfile(const Options& o, int runs) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) throw std::runtime_error("cannot find this program");
    self[n] = 0;
    std::ostringstream cmd;
    cmd << "GKRT_PROFILE=1 GKRT_TIMELINE=1 '" << self << "' --width " << o.width << " --height " << o.height
        << " --frames " << o.frames << " --profile-runs " << runs << " 2>&1 >/dev/null";
    FILE* pipe = popen(cmd.str().c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot start the profile run");
    ChildReport report;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        char name[128];
        KernelRow r;
        double perLaunch = 0, poolPercent = 0;
        unsigned long long a = 0, b = 0;
        if (std::sscanf(line, "gkrt profile: %127s %ld %lf %lf %lf %lf %lf %lf %lf %lf %lf", name, &r.launches, &r.ms,
                        &perLaunch, &r.mb, &poolPercent, &r.idle, &r.start, &r.tail, &r.gaps, &r.unused) == 11)
            report.rows[name] = r;
        else if (std::sscanf(line, "gkrt span: %127s %llu %llu", name, &a, &b) == 3)
            report.spans.push_back(Span{name, a, b});
        else if (std::sscanf(line, "bench mark: %127s %llu", name, &a) == 2)
            report.marks.push_back(Mark{name, a});
    }
    if (pclose(pipe) != 0) throw std::runtime_error("the profile run failed");
    return report;
}

// The caller's thread in one step of a run: the step's wall time, of it the
// time inside launches and inside host jobs (GkRunOnHostWorkers), ms.
struct StepTime {
    double wall = 0, kernels = 0, hostJobs = 0;
    double caller() const { return wall - kernels; }
};

// The steps of one burst of a child: strell_wrapper_init, the frames'
// enqueues, the noise model (from the callback to the end of noise_map), the
// alignment (from there to the next launch: the handle path aligns prebuilt
// pyramids and launches nothing), the rest of strell_quen4_run, and of that
// the repack (after the last launch).
struct BurstSteps {
    StepTime init, enqueue, noise, align, rest, repack;
    double wall() const { return init.wall + enqueue.wall + noise.wall + align.wall + rest.wall; }
};

// Time of spans inside [a, b): launches and host jobs, ms.
void addSpans(const std::vector<Span>& spans, uint64_t a, uint64_t b, StepTime& t) {
    for (const Span& s : spans) {
        const uint64_t lo = std::max(a, s.start), hi = std::min(b, s.end);
        if (hi <= lo) continue;
        (s.name == "(host)" ? t.hostJobs : t.kernels) += double(hi - lo) / 1e6;
    }
}

StepTime stepIn(const std::vector<Span>& spans, uint64_t a, uint64_t b) {
    StepTime t;
    t.wall = double(b - a) / 1e6;
    addSpans(spans, a, b, t);
    return t;
}

// The bursts of a child, in order, from its marks and timeline.
std::vector<BurstSteps> burstSteps(const ChildReport& c) {
    std::vector<BurstSteps> bursts;
    BurstSteps cur;
    uint64_t initAt = 0, enqueueAt = 0, runAt = 0, callbackAt = 0;
    for (const Mark& m : c.marks) {
        if (m.name == "init") {
            initAt = m.at;
        } else if (m.name == "inited") {
            cur.init = stepIn(c.spans, initAt, m.at);
        } else if (m.name == "enqueue") {
            enqueueAt = m.at;
        } else if (m.name == "enqueued") {
            const StepTime t = stepIn(c.spans, enqueueAt, m.at);
            cur.enqueue.wall += t.wall;
            cur.enqueue.kernels += t.kernels;
            cur.enqueue.hostJobs += t.hostJobs;
        } else if (m.name == "run") {
            runAt = m.at;
        } else if (m.name == "callback") {
            callbackAt = m.at;
        } else if (m.name == "ran") {
            // The first noise_map after the callback, the next launch after it, the last launch of the run.
            uint64_t noiseEnd = 0, nextStart = 0, lastEnd = callbackAt;
            for (const Span& s : c.spans) {
                if (s.start < callbackAt || s.end > m.at || s.name == "(host)") continue;
                if (noiseEnd == 0 && s.name == "noise_map") noiseEnd = s.end;
                else if (noiseEnd != 0 && nextStart == 0) nextStart = s.start;
                lastEnd = std::max(lastEnd, s.end);
            }
            if (noiseEnd == 0 || nextStart == 0) throw std::runtime_error("a run without noise_map and fusion");
            cur.noise = stepIn(c.spans, callbackAt, noiseEnd);
            cur.align = stepIn(c.spans, noiseEnd, nextStart);
            const StepTime run = stepIn(c.spans, runAt, m.at);
            cur.rest.wall = run.wall - cur.noise.wall - cur.align.wall;
            cur.rest.kernels = run.kernels - cur.noise.kernels - cur.align.kernels;
            cur.rest.hostJobs = run.hostJobs - cur.noise.hostJobs - cur.align.hostJobs;
            cur.repack = stepIn(c.spans, lastEnd, m.at);
            bursts.push_back(cur);
            cur = BurstSteps{};
        }
    }
    return bursts;
}

void printCallerSteps(const std::vector<ChildReport>& children, int frames, double memcpySeconds) {
    // Per step the least caller's time of the steady bursts (the third on);
    // and the quicker first burst of the children.
    BurstSteps later, first;
    bool any = false;
    auto keep = [](StepTime& b, const StepTime& t, bool take) {
        if (take || t.caller() < b.caller()) b = t;
    };
    for (const ChildReport& c : children) {
        const std::vector<BurstSteps> bursts = burstSteps(c);
        if (bursts.size() < 3) continue;
        if (!any || bursts[0].wall() < first.wall()) first = bursts[0];
        for (size_t i = 2; i < bursts.size(); ++i) {
            const BurstSteps& b = bursts[i];
            keep(later.init, b.init, !any);
            keep(later.enqueue, b.enqueue, !any);
            keep(later.noise, b.noise, !any);
            keep(later.align, b.align, !any);
            keep(later.rest, b.rest, !any);
            keep(later.repack, b.repack, !any);
            any = true;
        }
    }
    if (!any) throw std::runtime_error("the profile runs gave no steady burst");
    std::printf("\ncaller's thread per step (the step's wall time, of it inside kernels, and the rest, the\n"
                "caller's: the pool waits then but for host jobs, which spread a step's loops over the workers),\n"
                "in a later burst (per step the least of the steady bursts of the four-burst children) and in the\n"
                "first (the quicker of theirs):\n");
    std::printf("  %-26s %8s %8s %8s %8s %10s | %-5s %8s %8s %8s\n", "step, ms", "wall", "kernels", "caller",
                "memcpys", "host jobs", "first", "wall", "kernels", "caller");
    auto row = [&](const std::string& name, const StepTime& t, const StepTime& f) {
        std::printf("  %-26s %8.2f %8.2f %8.2f %8.2f %10.2f | %-5s %8.2f %8.2f %8.2f\n", name.c_str(), t.wall,
                    t.kernels, t.caller(), t.caller() / 1e3 / memcpySeconds, t.hostJobs, "", f.wall, f.kernels,
                    f.caller());
    };
    row("strell_wrapper_init", later.init, first.init);
    row("frames' enqueues (" + std::to_string(frames) + ")", later.enqueue, first.enqueue);
    row("noise model", later.noise, first.noise);
    row("alignment", later.align, first.align);
    row("the rest of the run", later.rest, first.rest);
    row("  of it the repack", later.repack, first.repack);
    auto sum = [](const BurstSteps& b) {
        StepTime all;
        for (const StepTime* t : {&b.init, &b.enqueue, &b.noise, &b.align, &b.rest}) {
            all.wall += t->wall;
            all.kernels += t->kernels;
            all.hostJobs += t->hostJobs;
        }
        return all;
    };
    row("all", sum(later), sum(first));
}

void printRoofline(const Options& o, double memcpyBytesPerSecond, double memcpySeconds) {
    // Each child twice, interleaved, and per kernel the quicker of the two:
    // on a shared machine one slow child would otherwise make a difference
    // negative.
    auto quicker = [](std::map<std::string, KernelRow> a, const std::map<std::string, KernelRow>& b) {
        for (auto& [name, r] : a) {
            auto it = b.find(name);
            if (it != b.end() && it->second.ms < r.ms) r = it->second;
        }
        return a;
    };
    const ChildReport oneA = childProfile(o, 2);
    const ChildReport threeA = childProfile(o, 4);
    const ChildReport oneB = childProfile(o, 2);
    const ChildReport threeB = childProfile(o, 4);
    const auto one = quicker(oneA.rows, oneB.rows);
    const auto three = quicker(threeA.rows, threeB.rows);
    std::vector<std::pair<std::string, KernelRow>> rows;
    KernelRow all;
    for (const auto& [name, r3] : three) {
        auto it = one.find(name);
        const KernelRow r1 = it != one.end() ? it->second : KernelRow{};
        KernelRow d;
        d.launches = (r3.launches - r1.launches) / 2;
        d.ms = (r3.ms - r1.ms) / 2;
        d.mb = (r3.mb - r1.mb) / 2;
        // Shares of the pool's time rather than differences: a difference of
        // two noisy idle sums says little.
        d.poolSharesOf(r3);
        all.add(d);
        rows.emplace_back(name, d);
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.ms > b.second.ms; });
    std::printf("\nroofline, one steady-state run (memcpy %.1f GB/s read + written; MB: the bytes of the surfaces\n"
                "and buffers each launch is given, a bound that overstates kernels reading part of them;\n"
                "pool %%: the workers' busy share of workers x time; idle ms: their idle time over their count,\n"
                "split into waiting for a first chunk, the tail after the last, gaps between chunks, workers\n"
                "taking none; the pool's shares are those of the longer profile run, of the time above):\n",
                memcpyBytesPerSecond / 1e9);
    std::printf("  %-40s %8s %9s %9s %8s %11s %9s %7s %8s %8s %8s %8s %8s\n", "kernel", "launches", "ms", "MB", "GB/s",
                "x memcpy BW", "memcpys", "pool %", "idle ms", "start", "tail", "gaps", "unused");
    auto poolColumns = [](const KernelRow& r) {
        std::printf(" %7.1f %8.2f %8.2f %8.2f %8.2f %8.2f\n", r.ms != 0 ? 100.0 * (1.0 - r.idle / r.ms) : 0.0, r.idle,
                    r.start, r.tail, r.gaps, r.unused);
    };
    for (const auto& [name, r] : rows) {
        const double bw = r.ms > 0 ? r.mb * 1e6 / (r.ms / 1e3) : 0;
        std::printf("  %-40s %8ld %9.2f %9.1f %8.1f %11.2f %9.2f", name.c_str(), r.launches, r.ms, r.mb, bw / 1e9,
                    bw / memcpyBytesPerSecond, r.ms / 1e3 / memcpySeconds);
        poolColumns(r);
    }
    std::printf("  %-40s %8s %9.2f %9.1f %8s %11s %9.2f", "all kernels", "", all.ms, all.mb, "", "",
                all.ms / 1e3 / memcpySeconds);
    poolColumns(all);
    printCallerSteps({threeA, threeB}, o.frames, memcpySeconds);
}

int profileChild(const Options& o, const bench::HostBurst& b) {
    StrellLibrary lib(StrellLibrary::defaultPath());
    std::vector<uint16_t> output(b.frameBytes() / 2);
    gMarks = true;
    for (int i = 0; i < o.profileRuns; ++i) runBurst(lib, b, output);
    return 0;
}

int run(const Options& o) {
    auto t0 = std::chrono::steady_clock::now();
    const bench::CameraBurst camera = bench::renderCameraBurst(o.width, o.height, o.frames);
    bench::HostBurst b = bench::hostBurst(camera.frames, camera.blackLevel);
    const double renderSeconds = bench::secondsSince(t0);
    if (o.profileRuns > 0) return profileChild(o, b);

    const size_t bytes = b.burstBytes();
    const double copy = bench::parallelMemcpySeconds(bytes);
    // memcpy reads and writes each byte: its bandwidth is both counted, as a
    // kernel's bytes are those it reads and those it writes.
    const double bandwidth = 2.0 * double(bytes) / copy;
    auto memcpys = [&](double s) { return s / copy; };
    std::printf("burst %d x %d x %d, 15-bit (rendered in %.1f s)\n", o.width, o.height, o.frames, renderSeconds);
    std::printf("parallel memcpy of the burst's %.0f MiB: %.2f ms (%.1f GB/s read + written)\n", bench::mib(bytes),
                copy * 1e3, bandwidth / 1e9);

    StrellLibrary lib(StrellLibrary::defaultPath());
    std::vector<uint16_t> output(b.frameBytes() / 2);
    const size_t residentBefore = bench::residentBytes();
    const RunFigures first = runBurst(lib, b, output);
    const size_t workingSet = bench::residentBytes() - std::min(residentBefore, bench::residentBytes());
    const double workingPages = double(workingSet) / 4096.0;
    std::printf("\nfirst strell_wrapper_init: %.3f s, %ld minor faults\n", first.initSeconds, first.initFaults);
    std::printf("first run (frames + strell_quen4_run): %.3f s, %ld minor faults\n", first.runSeconds,
                first.runFaults);
    std::printf("working set: %.0f MiB (%.0f pages)\n", bench::mib(workingSet), workingPages);

    const RunFigures second = runBurst(lib, b, output);
    std::printf("second run: init %.4f s, %ld minor faults (the tone-mapping buffers become device-only)\n",
                second.initSeconds, second.initFaults + second.runFaults);

    std::vector<double> whole, init, frames;
    std::vector<long> faults, calls, newBytes;
    for (int i = 0; i < o.runs; ++i) {
        const RunFigures f = runBurst(lib, b, output);
        whole.push_back(f.runSeconds);
        frames.push_back(f.enqueueSeconds);
        init.push_back(f.initSeconds);
        faults.push_back(f.initFaults + f.runFaults);
        calls.push_back(f.newCalls);
        newBytes.push_back(f.newBytes);
    }
    std::printf("\nlater runs of the same shape (%d, median; worst for faults and allocations):\n", o.runs);
    std::printf("  whole run, every stage on:  %.3f s = %.1f memcpys (strell_wrapper_init %.4f s;"
                " the frames' enqueues %.3f s of it)\n",
                median(whole), memcpys(median(whole)), median(init), median(frames));
    const long worstFaults = *std::max_element(faults.begin(), faults.end());
    std::printf("  minor faults per burst (init + run), worst: %ld = %.2f%% of the working set's pages\n",
                worstFaults, 100.0 * double(worstFaults) / std::max(1.0, workingPages));
    std::printf("  heap allocations per burst, worst: %ld calls, %ld bytes\n",
                *std::max_element(calls.begin(), calls.end()), *std::max_element(newBytes.begin(), newBytes.end()));

    b.params.bypassToneMapping = 1;
    b.params.bypassSnrNormalization = 1;
    runBurst(lib, b, output);
    std::vector<double> fusion;
    for (int i = 0; i < o.runs; ++i) fusion.push_back(runBurst(lib, b, output).runSeconds);
    std::printf("  alignment + fusion alone:   %.3f s = %.1f memcpys\n", median(fusion), memcpys(median(fusion)));

    const double firstBurst = first.initSeconds + first.runSeconds;
    const double laterBurst = median(init) + median(whole);
    std::printf("\nfirst burst (init + frames + run): %.3f s = %.2f x a later one (%.3f s, medians)\n", firstBurst,
                firstBurst / laterBurst, laterBurst);

    if (o.roofline) printRoofline(o, bandwidth, copy);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "whole_run_bench: " << e.what() << "\n";
        return 1;
    }
}
