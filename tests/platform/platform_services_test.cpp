/*
 * Checks the OS services behind the platform layer: directories, environment, clock, heap and
 * aligned memory. Most tests run on the default services and so touch real process state, such as
 * the current directory and environment variables, which they put back. The last one checks that a
 * fake OS takes over for exactly as long as it exists, which tests built on such a fake depend on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "../common/resident_memory.h"
#include "fake_os.h"
#include "platform/platform_services.h"

namespace {

TEST(PlatformServices, DirectoriesStandingForTheWindowsOnesEndInASlash) {
    const std::string system = platform::systemDirectory();
    const std::string dump = platform::dumpDirectory();
    ASSERT_FALSE(system.empty());
    ASSERT_FALSE(dump.empty());
    EXPECT_EQ(system.back(), '/');
    EXPECT_EQ(dump.back(), '/');
    struct stat info {};
    EXPECT_EQ(stat(dump.c_str(), &info), 0) << dump;  // made when asked for
}

TEST(PlatformServices, CurrentDirectoryCanBeEnteredAndRestored) {
    // The current directory belongs to the whole process, so it is remembered here and entered
    // again before the test ends.
    const std::string start = platform::currentDirectory();
    ASSERT_FALSE(start.empty());
    ASSERT_TRUE(platform::setCurrentDirectory(platform::dumpDirectory()));
    EXPECT_NE(platform::currentDirectory(), start);
    EXPECT_FALSE(platform::setCurrentDirectory("/nonexistent_dir_for_strell"));
    ASSERT_TRUE(platform::setCurrentDirectory(start));
    EXPECT_EQ(platform::currentDirectory(), start);
}

TEST(PlatformServices, EnvironmentAndClockAndHeap) {
    ::setenv("STRELL_PLATFORM_TEST_VAR", "12.5", 1);
    EXPECT_EQ(platform::getEnv("STRELL_PLATFORM_TEST_VAR"), "12.5");
    ::setenv("STRELL_PLATFORM_TEST_VAR", "", 1);
    EXPECT_EQ(platform::getEnv("STRELL_PLATFORM_TEST_VAR"), "");  // set, with an empty value
    ::unsetenv("STRELL_PLATFORM_TEST_VAR");
    // A missing variable is nullopt, distinct from one set to an empty value; callers can tell the
    // two apart.
    EXPECT_EQ(platform::getEnv("STRELL_PLATFORM_TEST_VAR"), std::nullopt);

    const int64_t a = platform::nowNanoseconds();
    const int64_t b = platform::nowNanoseconds();
    EXPECT_LE(a, b);
    // tm_year counts from 1900, so 100 means the year 2000 or later.
    EXPECT_GE(platform::localTime().tm_year, 100);

    platform::OsServices& os = platform::services();
    void* block = os.alignedAlloc(4096, 5000);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u);
    os.alignedFree(block);
    auto* zeroed = static_cast<unsigned char*>(os.heapAllocZeroed(64));
    ASSERT_NE(zeroed, nullptr);
    // The OR is 0 only if both the first and the last byte are 0.
    EXPECT_EQ(zeroed[0] | zeroed[63], 0);
    os.heapFree(zeroed);
}

TEST(PlatformServices, AlignedBlocksAreAlignedWritableAndGiveTheirPagesBack) {
    struct Case {
        size_t alignment, bytes;
    };
    // Sizes such as 1, 5000 and 100000 are not multiples of their alignment and must still be
    // served.
    const Case cases[] = {{16, 1}, {4096, 5000}, {4096, 24 << 20}, {65536, 100000}};
    platform::OsServices& os = platform::services();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.alignment << " / " << c.bytes);
        auto* block = static_cast<unsigned char*>(os.alignedAlloc(c.alignment, c.bytes));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % c.alignment, 0u);
        // Writing the full length proves that the block is usable to its last byte.
        std::memset(block, 0x5A, c.bytes);
        EXPECT_EQ(block[c.bytes - 1], 0x5A);
        os.alignedFree(block);
    }
    // 3 is not a power of two, so no block can be had for it.
    EXPECT_EQ(os.alignedAlloc(3, 64), nullptr);

    // After a larger block came and went, a heap would keep a freed 16 MiB
    // block resident; a working buffer's pages must go back at once.
    const size_t before = residentBytes();
    auto* block = static_cast<unsigned char*>(os.alignedAlloc(4096, 16 << 20));
    ASSERT_NE(block, nullptr);
    // Touching every page makes it resident; untouched pages might never have counted, and the
    // check below would prove nothing.
    std::memset(block, 1, 16 << 20);
    os.alignedFree(block);
    if (STRELL_RESIDENT_SET_IS_OURS) {
        // The 4 MiB of slack absorbs unrelated growth yet stays well below the 16 MiB that a kept
        // block would add.
        EXPECT_LT(residentBytes(), before + (4u << 20));
    }
}

TEST(PlatformServices, AnInstalledFakeReplacesTheDefaultUntilItGoes) {
    // Compared by address at the end, which shows that the same object is back in place and not
    // merely an equal one.
    platform::OsServices* before = &platform::services();
    {
        fake::FakeOs os;
        os.env["WKE_LOG"] = "3";
        EXPECT_EQ(&platform::services(), &os);
        EXPECT_EQ(platform::getEnv("WKE_LOG"), "3");
    }
    EXPECT_EQ(&platform::services(), before);
}

}  // namespace
