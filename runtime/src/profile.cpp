// Per-kernel launch times (GKRT_PROFILE).
#include "profile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace gkrt {
namespace {

struct Entry {
    uint64_t launches = 0;
    uint64_t nanoseconds = 0;
    uint64_t bytes = 0;
};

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
    std::fprintf(stderr, "gkrt profile: %-40s %10s %12s %12s %12s\n", "kernel", "launches", "total ms", "ms/launch",
                 "total MB");
    for (const auto& [name, e] : rows) {
        double total = double(e.nanoseconds) / 1e6;
        std::fprintf(stderr, "gkrt profile: %-40s %10llu %12.3f %12.4f %12.3f\n", name.c_str(),
                     static_cast<unsigned long long>(e.launches), total, total / double(e.launches),
                     double(e.bytes) / 1e6);
    }
}

}  // namespace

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

void recordLaunch(const std::string& kernel, uint64_t nanoseconds, uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex());
    Entry& e = table()[kernel];
    ++e.launches;
    e.nanoseconds += nanoseconds;
    e.bytes += bytes;
}

}  // namespace gkrt
