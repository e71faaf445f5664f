// Keeps exceptions inside the library and calls from several host threads
// apart: every export runs its body through guardExport, which holds the
// library-wide lock for the whole body and writes any error message at the
// always-written level.
#pragma once

#include <exception>
#include <mutex>
#include <string>

#include "pipeline/trace.h"

namespace strell {

// The one lock over every export. It is recursive so that a host callback,
// which runs under it, may call an export on its own thread.
inline std::recursive_mutex& exportLock() {
    static std::recursive_mutex lock;
    return lock;
}

template <typename Body>
void guardExport(const char* name, Body body) noexcept {
    // Held until the message of a failure is written as well.
    std::unique_lock<std::recursive_mutex> hold(exportLock(), std::defer_lock);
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

}  // namespace strell
