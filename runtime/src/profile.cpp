// Per-kernel launch times (GKRT_PROFILE).
#include "profile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace gkrt {
namespace {

// Running sums for one kernel name: recordLaunch adds to them and printTable divides them at exit.
// Keeping sums rather than means lets a long launch weigh more than a short one in the pool share.
struct Entry {
    uint64_t launches = 0;
    uint64_t nanoseconds = 0;
    uint64_t bytes = 0;
    // The pool's figures, summed over launches (nanoseconds).
    uint64_t capacity = 0;  // workers x wall
    uint64_t busy = 0;
    uint64_t start = 0;
    uint64_t tail = 0;
    uint64_t unused = 0;
    unsigned workers = 1;
};

// Guards both the table and the span list. Like those two containers it is created on first use
// and not freed, because the exit handlers still use all three while static objects are being
// destroyed.
std::mutex& mutex()
{
    static auto* m = new std::mutex();
    return *m;
}

std::map<std::string, Entry>& table()
{
    static auto* t = new std::map<std::string, Entry>();
    return *t;
}

void printTable()
{
    std::lock_guard<std::mutex> lock(mutex());
    std::vector<std::pair<std::string, Entry>> rows(table().begin(), table().end());
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.second.nanoseconds > b.second.nanoseconds; });
    std::fprintf(stderr, "gkrt profile: %-40s %10s %12s %12s %12s %7s %10s %10s %10s %10s %10s\n", "kernel",
                 "launches", "total ms", "ms/launch", "total MB", "pool %", "idle ms", "start ms", "tail ms", "gaps ms",
                 "unused ms");
    for (const auto& [name, e] : rows) {
        double total = double(e.nanoseconds) / 1e6;
        // For example, 8 workers over 10 ms give a capacity of 80 ms; with 60 ms busy the pool
        // share is 75 % and 20 ms are idle, printed as 2.5 ms. If start, tail and unused take 12
        // of those 20 ms, the gaps are the other 8, printed as 1 ms. The min calls keep the
        // unsigned subtractions from wrapping when the parts add up to more than the whole.
        const uint64_t idle = e.capacity - std::min(e.capacity, e.busy);
        const uint64_t gaps = idle - std::min(idle, e.start + e.tail + e.unused);
        const double perWorker = 1e6 * double(e.workers);  // idle time over the workers: the time lost
        std::fprintf(stderr, "gkrt profile: %-40s %10llu %12.3f %12.4f %12.3f %7.1f %10.3f %10.3f %10.3f %10.3f %10.3f\n",
                     name.c_str(), static_cast<unsigned long long>(e.launches), total, total / double(e.launches),
                     double(e.bytes) / 1e6, e.capacity ? 100.0 * double(e.busy) / double(e.capacity) : 0.0,
                     double(idle) / perWorker, double(e.start) / perWorker, double(e.tail) / perWorker,
                     double(gaps) / perWorker, double(e.unused) / perWorker);
    }
}

struct Span {
    std::string name;
    uint64_t start = 0;
    uint64_t end = 0;
};

std::vector<Span>& spans()
{
    static auto* v = new std::vector<Span>();
    return *v;
}

void printSpans()
{
    std::lock_guard<std::mutex> lock(mutex());
    for (const Span& s : spans()) {
        std::fprintf(stderr, "gkrt span: %s %llu %llu\n", s.name.c_str(), static_cast<unsigned long long>(s.start),
                     static_cast<unsigned long long>(s.end));
    }
}

}  // namespace

// The variable is read once, on the first call; later changes to it have no effect. Unset, empty
// or beginning with 0 means off. The same first call registers the printing, so the table is
// printed once.
bool profiling()
{
    static const bool on = [] {
        const char* env = std::getenv("GKRT_PROFILE");
        if (env && *env && *env != '0') {
            std::atexit(printTable);  // the runtime is never unloaded (-z nodelete)
            return true;
        }
        return false;
    }();
    return on;
}

void recordLaunch(const std::string& kernel, uint64_t nanoseconds, uint64_t bytes, const JobTimes& pool)
{
    std::lock_guard<std::mutex> lock(mutex());
    Entry& e = table()[kernel];
    ++e.launches;
    e.nanoseconds += nanoseconds;
    e.bytes += bytes;
    e.capacity += pool.wall * pool.workers;
    e.busy += pool.busy;
    e.start += pool.start;
    e.tail += pool.tail;
    e.unused += pool.unused;
    // The latest launch sets the divisor for the kernel's sums; 0 becomes 1 so that printTable can
    // divide by it.
    e.workers = pool.workers ? pool.workers : 1;
}

bool timeline()
{
    static const bool on = [] {
        const char* env = std::getenv("GKRT_TIMELINE");
        if (env && *env && *env != '0') {
            std::atexit(printSpans);
            return true;
        }
        return false;
    }();
    return on;
}

void recordSpan(const std::string& name, uint64_t start, uint64_t end)
{
    std::lock_guard<std::mutex> lock(mutex());
    spans().push_back(Span{name, start, end});
}

}  // namespace gkrt
