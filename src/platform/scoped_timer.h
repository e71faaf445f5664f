// A named stage timer on the monotonic clock.
//
// Enabled when forced or when the level mask has LOG_PROFILE; a disabled timer
// reads no clock. When an enabled timer reports, it logs "<name>: <ms>ms" at
// LOG_ALWAYS and adds the milliseconds to the Logger's profile, once.
#pragma once

#include <cstdint>
#include <string>

class ScopedTimer {
public:
    ScopedTimer(std::string name, bool force);
    // Reports when still enabled.
    ~ScopedTimer();
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

    // Takes the stop time (unless already stopped) and, when enabled, logs and
    // profiles the span and disables the timer.
    void report();
    // Takes the stop time now, to report later (does nothing once stopped or when disabled).
    void stopNow();

    int64_t start = 0;  // ns
    int64_t stop = 0;   // ns
    std::string name;
    bool stopped = false;
    bool enabled = false;
};
