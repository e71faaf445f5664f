// Keeps exceptions inside the library and calls from several host threads
// apart: every export but the two handler calls runs its body through
// guardExport, which holds the library-wide lock for the body and writes any
// error message at the always-written level. A host callback runs through
// callHost, with the lock released, so that it may wait for another thread's
// export (a lock held across it would deadlock that host).
#pragma once

#include <exception>
#include <mutex>
#include <string>

#include "pipeline/trace.h"

namespace strell {

// The one lock over the exports.
inline std::mutex& exportLock() {
    static std::mutex lock;
    return lock;
}

template <typename Body>
void guardExport(const char* name, Body body) noexcept {
    // Held until the message of a failure is written as well.
    std::unique_lock<std::mutex> hold(exportLock(), std::defer_lock);
    try {
        hold.lock();
        body();
    } catch (const std::exception& e) {
        try {
            logAlways(std::string(name) + ": " + e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            logAlways(std::string(name) + ": unknown error");
        } catch (...) {
        }
    }
}

// Calls the host with the lock released and takes it again before returning,
// also when the callback throws. Only from inside a guardExport body, whose
// lock this thread holds; what the body uses across the call must be its own
// or pinned (another thread's export may run meanwhile).
template <typename Call>
void callHost(Call call) {
    exportLock().unlock();
    try {
        call();
    } catch (...) {
        exportLock().lock();
        throw;
    }
    exportLock().lock();
}

}  // namespace strell
