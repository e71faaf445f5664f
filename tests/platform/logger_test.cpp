/*
 * Checks the logger's environment settings, message filtering, log file and closing profile table,
 * and the timers that feed that table. A fake OS supplies the environment and a clock the tests
 * move by hand, and standard output is captured and compared exactly. Logger tests build their own
 * Logger, whose destructor may print the table, so they either set level to 0 first or keep the
 * capture open past its end. Timer tests go through the process-wide Logger, whose profile entries
 * outlive a test; they therefore use timer names of their own and restore the level.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fake_os.h"
#include "platform/logger.h"
#include "platform/scoped_timer.h"

namespace {

// A newline at the very end adds no empty entry, so the size is the number of printed lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The process id keeps test runs that go on at the same time from sharing a file.
std::string tempPath(const std::string& leaf) {
    return ::testing::TempDir() + "strell_logger_" + leaf + "_" + std::to_string(::getpid());
}

// One environment and its expected result. The level text is printed without a newline, so
// whatever follows it continues on the same line.
struct SettingCase {
    const char* log;      // WKE_LOG, null when unset
    const char* logFile;  // WKE_LOGFILE, null when unset
    const char* printed;  // what construction writes to standard output
    int32_t level;
};

TEST(Logger, ReadsItsSettingsFromTheEnvironment) {
    // 120 digits are more than the logger accepts for a setting, so the value reads as empty text.
    const std::string longValue(120, '7');
    const SettingCase cases[] = {
        {nullptr, nullptr, "no log setting", 0},
        {nullptr, "/tmp/never_opened.log", "no log setting", 0},  // WKE_LOGFILE needs WKE_LOG
        {"32770.9", nullptr, "log level 32770", 0x8002},
        {"4294967295", nullptr, "log level -1", -1},  // low 32 bits of the 64-bit truncation
        {"-1.7", nullptr, "log level -1", -1},
        {"abc", nullptr, "log level 0", 0},
        {"1e30", nullptr, "log level -1", -1},  // saturates before the low 32 bits are taken
        {longValue.c_str(), nullptr, "log level 0", 0},  // too long: set, but empty text
        // A file name too long reads as empty: it cannot be opened, so messages go to standard output.
        {"1", longValue.c_str(), "log level 1WKE_LOGFILE existing\n", 1},
    };
    for (const SettingCase& c : cases) {
        SCOPED_TRACE(c.log ? c.log : "(unset)");
        fake::FakeOs os;
        // A null entry leaves the variable out of the fake environment altogether, which differs
        // from setting it to an empty string.
        if (c.log) os.env["WKE_LOG"] = c.log;
        if (c.logFile) os.env["WKE_LOGFILE"] = c.logFile;
        ::testing::internal::CaptureStdout();
        // Held by pointer so that the capture ends while the logger is alive; its destructor then
        // runs at the end of each pass, after the level is cleared.
        auto logger = std::make_unique<Logger>();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        // Fractions are cut toward zero: 32770.9 gives 32770, which is 0x8002, and -1.7 gives -1.
        EXPECT_EQ(logger->getLevel(), c.level);
        EXPECT_TRUE(logger->logFileName.empty());
        logger->level = 0;  // no table at destruction
    }
}

TEST(Logger, WritesEnabledMessagesToStandardOutput) {
    fake::FakeOs os;
    os.env["WKE_LOG"] = "2";
    ::testing::internal::CaptureStdout();
    Logger logger;
    logger.print(LOG_TRACE, "dropped: trace with mask 2");
    logger.print(LOG_PROFILE, "profile line");
    // One common bit is enough: the profile bit matches level 2 although the trace bit does not.
    logger.print(LOG_TRACE | LOG_PROFILE, "shares a bit");
    logger.level = 0;
    // LOG_ALWAYS passes even at level 0, where the profile message after it is dropped.
    logger.print(LOG_ALWAYS, "always");
    logger.print(LOG_PROFILE, "dropped: mask 0");
    float values[] = {1.5f, -0.25f};
    logger.level = LOG_TRACE;
    logger.printFloats(values, 2);
    // A count of 0 prints nothing, not even an empty line.
    logger.printFloats(values, 0);
    // The logger outlives the capture, so level 0 keeps its destructor from printing a table to
    // the real output.
    logger.level = 0;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "log level 2profile line\nshares a bit\nalways\n1.500000\n-0.250000\n");
}

TEST(Logger, AppendsToTheLogFileNamedByTheEnvironment) {
    const std::string path = tempPath("file");
    {
        // Text already in the file shows that the logger appends. The scope closes the stream, so
        // the text is on disk before the logger opens the file.
        std::ofstream earlier(path);
        earlier << "earlier\n";
    }
    fake::FakeOs os;
    os.env["WKE_LOG"] = "32768";
    os.env["WKE_LOGFILE"] = path;
    ::testing::internal::CaptureStdout();
    {
        // The logger is destroyed before the file is read, so everything it wrote has arrived by
        // then.
        Logger logger;
        logger.print(LOG_TRACE, "to the file");
        logger.print(LOG_ALWAYS, "also to the file");
    }
    // The lines about the settings themselves go to standard output even when the messages go to a
    // file.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "log level 32768WKE_LOGFILE existing\n");
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "earlier\nto the file\nalso to the file\n");
    std::remove(path.c_str());
}

TEST(Logger, FallsBackToStandardOutputWhenTheLogFileCannotBeOpened) {
    fake::FakeOs os;
    os.env["WKE_LOG"] = "32768";
    os.env["WKE_LOGFILE"] = "/nonexistent_dir_for_strell/x.log";
    ::testing::internal::CaptureStdout();
    Logger logger;
    logger.print(LOG_TRACE, "here");
    logger.level = 0;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "log level 32768WKE_LOGFILE existing\nhere\n");
    // The name is dropped when the open fails, although the line about WKE_LOGFILE has already
    // been printed.
    EXPECT_TRUE(logger.logFileName.empty());
}

TEST(Logger, PrintsTheProfileTableAtDestruction) {
    fake::FakeOs os;
    os.env["WKE_LOG"] = "2";
    // A start other than 0 shows that the E2E time is a difference of two clock readings: 5.2 s -
    // 5.0 s = 200 ms.
    os.now = 5'000'000'000;
    ::testing::internal::CaptureStdout();
    {
        Logger logger;
        EXPECT_EQ(logger.startTime, 5'000'000'000);
        // Rows come out by falling total. align, tie_a and tie_b all total 7 ms, so those three
        // follow in name order, whatever the order they were added in.
        logger.addProfile("fusion", 50);
        logger.addProfile("align", 7);
        // A call of 0 ms adds nothing to the total but still counts, which makes align two calls.
        logger.addProfile("align", 0);
        logger.addProfile("tie_b", 7);
        logger.addProfile("tie_a", 7);
        os.now += 200'000'000;  // E2E 200 ms
    }
    std::vector<std::string> out = lines(::testing::internal::GetCapturedStdout());
    // The header, the E2E row and four stages. The header shares its line with the level text,
    // which ends without a newline.
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], "log level 2NAME                                  PERCENT      TOTAL(ms)     TIME(ms/call)"
                      "         #CALLS");
    EXPECT_EQ(out[1], "E2ETotal                               100.00%            200               200              1");
    // Percentages are shares of the E2E time: 50 of 200 ms is 25%, and 7 of 200 ms is 3.5%.
    EXPECT_EQ(out[2], "fusion                                  25.00%             50                50              1");
    // 7 ms in 2 calls: 3 ms per call, truncated.
    EXPECT_EQ(out[3], "align                                    3.50%              7                 3              2");
    EXPECT_EQ(out[4].substr(0, 5), "tie_a");  // equal totals in name order
    EXPECT_EQ(out[5].substr(0, 5), "tie_b");
    // The percent's digits end in column 45 and "%" stands in column 46.
    EXPECT_EQ(out[2].substr(40, 5), "25.00");
    EXPECT_EQ(out[2][45], '%');
}

TEST(Logger, ProfileWithoutTheProfilingBitPrintsNoTable) {
    fake::FakeOs os;
    os.env["WKE_LOG"] = "1";
    ::testing::internal::CaptureStdout();
    {
        Logger logger;
        // Level 1 lacks the profiling bit, so this entry is never printed and startTime stays 0.
        logger.addProfile("stage", 3);
        EXPECT_EQ(logger.startTime, 0);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "log level 1");
}

TEST(Logger, DumpBits) {
    // Timing, profile and trace bits produce log text only; each of the six bits below counts as a
    // dump bit by itself.
    EXPECT_FALSE(hasAnyDumpBit(LOG_GPU_TIMING | LOG_PROFILE | LOG_TRACE));
    for (uint32_t bit : {0x4u, 0x400u, 0x800u, 0x1000u, 0x2000u, 0x4000u}) EXPECT_TRUE(hasAnyDumpBit(int32_t(bit)));
}

TEST(Logger, TraceNamesAreClassQualified) {
    const std::pair<const char*, const char*> cases[] = {
        {"int StrellRldRecordParser::findTuningRecord(int)", "StrellRldRecordParser::findTuningRecord"},
        {"void strell::Strell::run(const std::vector<int>&) const", "strell::Strell::run"},
        {"void* strell_wrapper_init(StrellInputParams*)", "strell_wrapper_init"},
        {"std::map<int, int> ns::build(std::map<int, int>)", "ns::build"},
        {"Halide::Buffer<T>::Buffer() [with T = float]", "Halide::Buffer<T>::Buffer"},
    };
    // The return type, the parameters and anything after them are cut, while class and namespace
    // stay. A return type such as std::map<int, int> has a space inside its angle brackets, so
    // cutting at the first space would leave "int> ns::build".
    for (const auto& [pretty, name] : cases) EXPECT_EQ(traceFunctionName(pretty), name);
}

// ---- ScopedTimer (on the library's logger) ----

class ScopedTimerTest : public ::testing::Test {
protected:
    // The level belongs to the process-wide logger, so a value left behind would change what later
    // tests print.
    void SetUp() override { savedLevel_ = Logger::instance().level; }
    void TearDown() override { Logger::instance().level = savedLevel_; }
    fake::FakeOs os_;
    int32_t savedLevel_ = 0;
};

TEST_F(ScopedTimerTest, RoundsHalfAwayFromZero) {
    Logger::instance().level = 0;
    const std::pair<int64_t, const char*> cases[] = {
        {42'500'000, "t_round: 43ms\n"},
        {500'000, "t_round: 1ms\n"},
        {490'000, "t_round: 0ms\n"},
        {0, "t_round: 0ms\n"},
    };
    // The entry survives in the process-wide logger, so the test measures growth from what is
    // there now. Indexing creates the entry with zeros if it is missing.
    uint64_t expectedTotal = Logger::instance().profile["t_round"].totalMs;
    int32_t expectedCalls = Logger::instance().profile["t_round"].calls;
    for (const auto& [span, line] : cases) {
        os_.now = 1'000'000;
        ::testing::internal::CaptureStdout();
        {
            // The true forces the timer on; at level 0 it would otherwise stay silent.
            ScopedTimer timer("t_round", true);
            os_.now += span;
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), line);
        // The four spans add 43 + 1 + 0 + 0 = 44 ms in four calls.
        expectedTotal += uint64_t(roundedMilliseconds(span));
        ++expectedCalls;
    }
    EXPECT_EQ(Logger::instance().profile["t_round"].totalMs, expectedTotal);
    EXPECT_EQ(Logger::instance().profile["t_round"].calls, expectedCalls);  // 0 ms still counts a call
}

TEST_F(ScopedTimerTest, ReportsOnceAndCoversTheSpanToItsStop) {
    Logger::instance().level = 0;
    os_.now = 0;
    ::testing::internal::CaptureStdout();
    {
        ScopedTimer timer("t_once", true);
        os_.now = 3'000'000;
        // Fixes the end at 3 ms, so moving the clock to 9 ms no longer matters. The first report
        // prints and records; the second one and the destructor add nothing.
        timer.stopNow();
        os_.now = 9'000'000;
        timer.report();
        timer.report();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "t_once: 3ms\n");
    EXPECT_EQ(Logger::instance().profile["t_once"].calls, 1);
}

TEST_F(ScopedTimerTest, IsEnabledByTheProfilingBitOrByForce) {
    Logger::instance().level = LOG_TRACE;
    {
        ScopedTimer off("t_off", false);
        EXPECT_FALSE(off.enabled);
        EXPECT_EQ(off.start, 0);
    }
    // Uses count because indexing would insert the very entry whose absence is being checked.
    EXPECT_EQ(Logger::instance().profile.count("t_off"), 0u);

    Logger::instance().level = LOG_PROFILE;
    os_.now = 0;
    ::testing::internal::CaptureStdout();
    // Each pass builds and destroys its own timer, so there are two lines and two calls of 2 ms, 4
    // ms in total.
    for (int i = 0; i < 2; ++i) {
        ScopedTimer on("t_profiled", false);
        os_.now += 2'000'000;
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "t_profiled: 2ms\nt_profiled: 2ms\n");
    EXPECT_EQ(Logger::instance().profile["t_profiled"].totalMs, 4u);
    EXPECT_EQ(Logger::instance().profile["t_profiled"].calls, 2);
}

}  // namespace
