// The library's one logger and profiler.
//
// Built once at library load from WKE_LOG (level mask) and WKE_LOGFILE (log
// file, read only when WKE_LOG is set); writes enabled messages, one line each,
// to the log file or to standard output; keeps the profile of named timings and
// prints it as a table at unload when the profiling bit is set.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <unordered_map>

// Bits of the level mask, and the level a message is written at.
enum LogFlag : uint32_t {
    LOG_GPU_TIMING = 0x1,          // every GPU task is waited for, timed and logged
    LOG_PROFILE = 0x2,             // stage timers on; profile table at unload
    LOG_DUMP_PNG = 0x4,            // PNG dumps of the run
    LOG_DUMP_NOISE_MODEL = 0x400,  // noise-model dump
    LOG_DUMP_FUSION = 0x800,       // fusion dumps and input/output .bin dumps
    LOG_DUMP_RESERVED = 0x1000,    // no dump of its own, but counts as a dump bit
    LOG_DUMP_TONE_MAP = 0x2000,    // tone-mapping dumps
    LOG_DUMP_NOISE_NORM = 0x4000,  // noise-normalisation dumps
    LOG_TRACE = 0x8000,            // function enter/exit lines and parameter prints
    LOG_ALWAYS = 0x80000000u,      // message level only: written whatever the mask
};

constexpr uint32_t LOG_ANY_DUMP = LOG_DUMP_PNG | LOG_DUMP_NOISE_MODEL | LOG_DUMP_FUSION | LOG_DUMP_RESERVED |
                                  LOG_DUMP_TONE_MAP | LOG_DUMP_NOISE_NORM;

// True when the mask has any of the dump bits.
inline bool hasAnyDumpBit(int32_t mask) { return (uint32_t(mask) & LOG_ANY_DUMP) != 0; }

struct ProfileEntry {
    uint64_t totalMs = 0;
    int32_t calls = 0;
};

class Logger {
public:
    // The library's logger, built at library load and destroyed at unload.
    static Logger& instance();

    // Reads the settings from the environment (through the platform services).
    Logger();
    // Prints the profile table when the profiling bit is set; closes the log file.
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Writes message and a newline, flushed, when level is LOG_ALWAYS or shares a bit with the mask.
    void print(uint32_t level, const std::string& message);
    // Each value formatted with "%f" as its own LOG_TRACE message.
    void printFloats(const float* values, int32_t n);
    void addProfile(std::string name, int64_t ms);
    int32_t getLevel() const { return level; }

    // Writes the profile table at LOG_PROFILE: header, then a row per entry,
    // highest total first (ties by name); percentages are of e2eMs.
    void printProfileTable(int32_t e2eMs);

    std::unordered_map<std::string, ProfileEntry> profile;
    std::string logFileName;  // empty: messages go to standard output
    std::ofstream logFile;
    int32_t level = 0;      // the level mask
    int64_t startTime = 0;  // ns; set at load when the profiling bit is set
};

// Milliseconds of a nanosecond span, rounded half away from zero, as the
// timers and the end-to-end entry count them.
int32_t roundedMilliseconds(int64_t nanoseconds);

// The class-qualified name of a function from its __PRETTY_FUNCTION__ text
// ("int ns::A::f(int) const" gives "ns::A::f").
std::string traceFunctionName(const char* prettyFunction);

// Enter and exit lines at LOG_TRACE, named after the calling function.
#define TRACE_ENTER()                                                                            \
    do {                                                                                         \
        if (Logger::instance().getLevel() & LOG_TRACE)                                           \
            Logger::instance().print(LOG_TRACE, traceFunctionName(__PRETTY_FUNCTION__) + "_enter"); \
    } while (0)
#define TRACE_EXIT()                                                                            \
    do {                                                                                        \
        if (Logger::instance().getLevel() & LOG_TRACE)                                          \
            Logger::instance().print(LOG_TRACE, traceFunctionName(__PRETTY_FUNCTION__) + "_exit"); \
    } while (0)
