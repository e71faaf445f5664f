/*
 * Reads a level mask and a log file name from the environment, filters messages against the mask
 * and sums named timings. The mask, the output target and the profile map live in the Logger,
 * which instance() builds on first use. Float dumps and the profile table go through print(), so
 * they obey the mask and land in the same place as other messages. The destructor adds the
 * end-to-end time, prints the table and closes the file last, so the rows can still reach it.
 */
#include "platform/logger.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <sstream>
#include <vector>

#include "platform/platform_services.h"

namespace {

// An environment value read as into a 99-byte buffer: nullopt when unset or
// empty (the query reports a length of 0); a value too long for the buffer
// still counts as set but reads as empty text.
std::optional<std::string> boundedEnv(const char* name) {
    constexpr size_t kBufferBytes = 99;
    std::optional<std::string> value = platform::getEnv(name);
    if (value && value->empty()) return std::nullopt;
    // The longest value kept has 98 characters, since the NUL makes 99; a longer one is cleared
    // but stays set.
    if (value && value->size() + 1 > kBufferBytes) value->clear();
    return value;
}

// atof, truncated toward zero to 64 bits (saturating; NaN gives 0), low 32 bits.
int32_t levelFromText(const std::string& text) {
    double v = std::atof(text.c_str());
    int64_t wide = 0;
    if (std::isnan(v))
        wide = 0;
    else if (v >= 9223372036854775808.0)
        wide = std::numeric_limits<int64_t>::max();
    else if (v < -9223372036854775808.0)
        wide = std::numeric_limits<int64_t>::min();
    else
        wide = static_cast<int64_t>(v);
    // Just the low 32 bits are kept: "32770" gives 0x8002, which is LOG_TRACE with LOG_PROFILE,
    // and "-1" sets every bit.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(wide)));
}

// Casting an out-of-range double to an integer is undefined, so NaN and both ends are handled
// before the cast.
int32_t saturatingInt32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

}  // namespace

int32_t roundedMilliseconds(int64_t nanoseconds) {
    return saturatingInt32(std::round(static_cast<double>(nanoseconds) / 1e6));
}

// Cuts forwards at the parameter list, then backwards at the return type. "std::vector<int>
// ns::A<void (*)(int)>::f(int)" yields "ns::A<void (*)(int)>::f", because the parentheses and the
// blank inside the template arguments are passed over.
std::string traceFunctionName(const char* prettyFunction) {
    std::string text(prettyFunction);
    // The parameter list starts at the first '(' outside template brackets.
    int depth = 0;
    size_t open = text.size();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '<') ++depth;
        if (c == '>') --depth;
        if (c == '(' && depth == 0) {
            open = i;
            break;
        }
    }
    std::string head = text.substr(0, open);
    // The name follows the last blank outside template brackets (the return type precedes it).
    depth = 0;
    size_t start = 0;
    for (size_t i = head.size(); i-- > 0;) {
        char c = head[i];
        if (c == '>') ++depth;
        if (c == '<') --depth;
        if (c == ' ' && depth == 0) {
            start = i + 1;
            break;
        }
    }
    // A pointer or reference mark can stick to the name: "int *f" leaves "*f", stripped to "f".
    std::string name = head.substr(start);
    while (!name.empty() && (name.front() == '*' || name.front() == '&')) name.erase(0, 1);
    return name;
}

Logger& Logger::instance() {
    static Logger logger;
    return logger;
}

Logger::Logger() {
    // With the default services in use, this lookup makes sure their static object exists before
    // the shared logger is complete. It is therefore destroyed later, and the destructor can still
    // read the clock.
    std::optional<std::string> logSetting = boundedEnv("WKE_LOG");
    if (!logSetting) {
        std::printf("no log setting");
        std::fflush(stdout);
        return;
    }
    level = levelFromText(*logSetting);
    std::printf("log level %d", level);
    std::optional<std::string> file = boundedEnv("WKE_LOGFILE");
    if (file) {
        std::printf("WKE_LOGFILE existing\n");
        logFileName = *file;
        logFile.open(logFileName, std::ios::out | std::ios::app);
        // An empty name is what sends print() to standard output, so a file that fails to open
        // must not leave its name behind.
        if (!logFile.is_open()) logFileName.clear();
    }
    std::fflush(stdout);
    if (level & LOG_PROFILE) startTime = platform::nowNanoseconds();
}

Logger::~Logger() {
    if (level & LOG_PROFILE) {
        int32_t e2e = roundedMilliseconds(platform::nowNanoseconds() - startTime);
        addProfile("E2ETotal", e2e);
        printProfileTable(e2e);
    }
    if (!logFileName.empty()) logFile.close();
}

void Logger::print(uint32_t messageLevel, const std::string& message) {
    // LOG_ALWAYS is compared as a whole value, so it passes even with a mask of 0.
    if (messageLevel != LOG_ALWAYS && (messageLevel & static_cast<uint32_t>(level)) == 0) return;
    if (!logFileName.empty()) {
        logFile << message << '\n';
        logFile.flush();
    } else {
        std::fwrite(message.data(), 1, message.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

void Logger::printFloats(const float* values, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        char text[512];
        std::snprintf(text, sizeof text, "%f", static_cast<double>(values[i]));
        print(LOG_TRACE, text);
    }
}

void Logger::addProfile(std::string name, int64_t ms) {
    auto it = profile.find(name);
    if (it == profile.end()) {
        // Calls of 5 and 7 ms under one name leave totalMs 12 and calls 2.
        profile.emplace(std::move(name), ProfileEntry{static_cast<uint64_t>(ms), 1});
    } else {
        it->second.totalMs += static_cast<uint64_t>(ms);
        it->second.calls += 1;
    }
}

void Logger::printProfileTable(int32_t e2eMs) {
    std::ostringstream header;
    header << std::left << std::setw(30) << "NAME" << std::right << std::setw(15) << "PERCENT" << std::setw(15)
           << "TOTAL(ms)" << std::setw(18) << "TIME(ms/call)" << std::setw(15) << "#CALLS";
    print(LOG_PROFILE, header.str());

    // Copied into a vector because an unordered_map cannot be sorted.
    std::vector<std::pair<std::string, ProfileEntry>> rows(profile.begin(), profile.end());
    // Highest total first; equal totals by name, so the order is strict and stable.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        if (a.second.totalMs != b.second.totalMs) return a.second.totalMs > b.second.totalMs;
        return a.first < b.first;
    });
    for (const auto& [name, entry] : rows) {
        float total = static_cast<float>(entry.totalMs);
        float calls = static_cast<float>(entry.calls);
        float percent = total * 100.0f / static_cast<float>(e2eMs);
        // Cut to whole milliseconds: 7 ms over 2 calls shows 3. Entries made by addProfile() start
        // at 1 call, so the divisor is not zero.
        int32_t perCall = saturatingInt32(static_cast<double>(total / calls));
        std::ostringstream row;
        row << std::left << std::setw(30) << name << std::right << std::fixed << std::setprecision(2)
            << std::setw(15) << percent << "%" << std::setw(15) << entry.totalMs << std::setw(18) << perCall
            << std::setw(15) << entry.calls;
        print(LOG_PROFILE, row.str());
    }
}
