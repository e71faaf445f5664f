// The process's resident memory, for tests that check that freed working
// memory goes back to the system.
#pragma once

#include <cstddef>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <unistd.h>

#include <fstream>
#endif

// Under a sanitizer the resident set also holds its shadow memory (and
// AddressSanitizer's per-thread fake stacks), which grows as threads first
// touch memory, so a bound on its growth says nothing about our allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define STRELL_RESIDENT_SET_IS_OURS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define STRELL_RESIDENT_SET_IS_OURS 0
#endif
#endif
#ifndef STRELL_RESIDENT_SET_IS_OURS
#define STRELL_RESIDENT_SET_IS_OURS 1
#endif

inline size_t residentBytes()
{
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters.WorkingSetSize;
#else
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * size_t(sysconf(_SC_PAGESIZE));
#endif
}
