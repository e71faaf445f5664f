// Runs a print with the logger's level mask set to a given value and returns
// what reached standard output.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/logger.h"

inline std::string printedWithLevel(int32_t level, const std::function<void()>& print) {
    Logger& log = Logger::instance();
    const int32_t saved = log.level;
    const std::string savedFile = log.logFileName;
    log.level = level;
    log.logFileName.clear();  // to standard output
    ::testing::internal::CaptureStdout();
    print();
    const std::string out = ::testing::internal::GetCapturedStdout();
    log.level = saved;
    log.logFileName = savedFile;
    return out;
}
