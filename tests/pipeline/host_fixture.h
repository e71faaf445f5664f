// Drives the built library the way a camera host does: loads it at run time,
// fills a host parameter block and calls the exports.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "kernels/sample_range.h"
#include "raw_frames.h"
#include "strell_library.h"

// The library, loaded once per process with trace logging into a file of its own.
class HostLibrary {
public:
    static HostLibrary& get() {
        static HostLibrary library;
        return library;
    }
    StrellLibrary& exports() { return *lib_; }

    // Everything the library logged since the last call.
    std::string newLog() {
        std::ifstream in(logPath_);
        in.seekg(std::streamoff(consumed_));
        std::stringstream s;
        s << in.rdbuf();
        const std::string text = s.str();
        consumed_ += text.size();
        return text;
    }

private:
    HostLibrary() {
        logPath_ = "/tmp/strell_host_test_" + std::to_string(getpid()) + ".log";
        std::remove(logPath_.c_str());
        // The library reads its log settings once, when it is loaded.
        setenv("WKE_LOG", "32768", 1);
        setenv("WKE_LOGFILE", logPath_.c_str(), 1);
        lib_ = std::make_unique<StrellLibrary>(StrellLibrary::defaultPath());
    }
    ~HostLibrary() {
        lib_.reset();
        std::remove(logPath_.c_str());
    }
    std::unique_ptr<StrellLibrary> lib_;
    std::string logPath_;
    size_t consumed_ = 0;
};

inline bool hasLine(const std::string& log, const std::string& line) {
    return ("\n" + log).find("\n" + line + "\n") != std::string::npos;
}

inline size_t countLines(const std::string& log, const std::string& line) {
    size_t n = 0;
    const std::string text = "\n" + log;
    for (size_t at = text.find("\n" + line + "\n"); at != std::string::npos; at = text.find("\n" + line + "\n", at + 1))
        ++n;
    return n;
}

// A burst of distinct, recognisable frames and the host block describing it,
// with every stage that is not built yet bypassed.
struct HostBurst {
    int width = 64;
    int height = 32;
    std::vector<Mosaic> frames;
    std::vector<std::vector<uint16_t>> vectorised;  // the frames in the unit's layout
    std::vector<uint32_t> gainGrid = std::vector<uint32_t>(64 * 48, 0);
    StrellInputParams params{};

    explicit HostBurst(int numFrames, int w = 64, int h = 32, uint32_t reuseKey = 0) : width(w), height(h) {
        for (int f = 0; f < numFrames; ++f) {
            Mosaic m{w, h, std::vector<uint16_t>(size_t(w) * size_t(h))};
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    m.samples[size_t(y) * size_t(w) + size_t(x)] =
                        uint16_t((f * 1031 + x * 7 + y * 131) & STRELL_FULL_SCALE);
            frames.push_back(m);
            vectorised.push_back(packVectorised(m));
        }
        params.bypassMotionEstimation = 1;
        params.bypassFusion = 1;
        params.bypassToneMapping = 1;
        params.bypassGtmCtrl = 1;
        params.bypassSnrNormalization = 1;
        params.numFrames = numFrames;
        params.keyFrame = -1;
        params.width = w;
        params.height = h;
        params.reuseKey = reuseKey;
        params.stride = 2 * w;
        params.analogGain = 1.0f;
        for (uint32_t& g : params.wbGains) g = 8192;
        params.gainTable = GainTableDesc{64, 48, 1, 0, gainGrid.data()};
    }

    std::vector<const void*> vectorisedPointers() const {
        std::vector<const void*> p;
        for (const auto& f : vectorised) p.push_back(f.data());
        return p;
    }
    std::vector<const void*> plainPointers() const {
        std::vector<const void*> p;
        for (const auto& f : frames) p.push_back(f.samples.data());
        return p;
    }
};
