// Trace and message helpers shared by the files of the pipeline core.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/logger.h"

namespace strell {

inline bool traceOn() { return (uint32_t(Logger::instance().getLevel()) & LOG_TRACE) != 0; }

// Writes name + "_enter" at trace level (the line is made only then).
inline void traceEnter(const char* name) {
    if (traceOn()) Logger::instance().print(LOG_TRACE, std::string(name) + "_enter");
}

// Writes name + "_exit" at trace level (the line is made only then).
inline void traceExit(const char* name) {
    if (traceOn()) Logger::instance().print(LOG_TRACE, std::string(name) + "_exit");
}

inline void logTrace(const std::string& message) { Logger::instance().print(LOG_TRACE, message); }

// Errors that reach the host are written whatever the level mask holds.
inline void logAlways(const std::string& message) { Logger::instance().print(LOG_ALWAYS, message); }

// A float as the messages print it ("%f").
inline std::string fmtFloat(float v) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", double(v));
    return text;
}

// True when the level mask holds any of the dump bits.
inline bool anyDumpBit() { return hasAnyDumpBit(Logger::instance().getLevel()); }

}  // namespace strell
