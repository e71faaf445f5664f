// Captures what the library's Logger writes, for tests that check messages.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "platform/logger.h"

// Sends the process-wide Logger to a temporary file at a chosen level while the object lives, then
// puts back the earlier level and file name and deletes the file. The path depends only on the
// process id, so two captures must not overlap.
class LogCapture {
public:
    explicit LogCapture(int32_t level) {
        Logger& log = Logger::instance();
        savedLevel_ = log.level;
        savedName_ = log.logFileName;
        path_ = "/tmp/strell_pipeline_test_log_" + std::to_string(getpid()) + ".txt";
        std::remove(path_.c_str());
        if (log.logFile.is_open()) log.logFile.close();
        log.logFile.open(path_, std::ios::out | std::ios::app);
        log.logFileName = path_;
        log.level = level;
    }
    ~LogCapture() {
        Logger& log = Logger::instance();
        log.logFile.close();
        log.logFileName = savedName_;
        log.level = savedLevel_;
        std::remove(path_.c_str());
    }

    // Reads the whole file afresh on each call and sees only what the Logger has flushed by then.
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool has(const std::string& line) const { return ("\n" + text()).find("\n" + line + "\n") != std::string::npos; }

private:
    std::string path_;
    std::string savedName_;
    int32_t savedLevel_ = 0;
};
