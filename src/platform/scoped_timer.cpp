/*
 * Measures one span and reports it once, either from an explicit report() or from the destructor,
 * with `enabled` serving as the guard against a second report.
 */
#include "platform/scoped_timer.h"

#include <utility>

#include "platform/logger.h"
#include "platform/platform_services.h"

ScopedTimer::ScopedTimer(std::string timerName, bool force) : name(std::move(timerName)) {
    enabled = force || (Logger::instance().getLevel() & LOG_PROFILE) != 0;
    if (enabled) start = stop = platform::nowNanoseconds();
}

ScopedTimer::~ScopedTimer() {
    if (enabled) report();
}

void ScopedTimer::stopNow() {
    if (enabled && !stopped) {
        stop = platform::nowNanoseconds();
        stopped = true;
    }
}

void ScopedTimer::report() {
    // Keeps an earlier stop time, so work between stopNow() and the report is not counted.
    stopNow();
    if (!enabled) return;
    int32_t ms = roundedMilliseconds(stop - start);
    Logger::instance().print(LOG_ALWAYS, name + ": " + std::to_string(ms) + "ms");
    Logger::instance().addProfile(name, ms);
    enabled = false;
}
