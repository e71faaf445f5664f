// Keeps exceptions inside the library: every export runs its body through
// guardExport, which writes the message at the always-written level.
#pragma once

#include <exception>
#include <string>

#include "pipeline/trace.h"

namespace strell {

template <typename Body>
void guardExport(const char* name, Body body) noexcept {
    try {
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
