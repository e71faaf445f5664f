// The profiler's symbol map. In the perf_map. run of this suite (GKRT_PERF_MAP
// set) every kernel of a loaded code object is named in /tmp/perf-<pid>.map
// at an address of executable anonymous memory, the only code a profiler
// looks the map up for, and the moved code runs.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "runtime_fixture.h"

namespace {

using gkrt_test::DeviceTest;

class PerfMap : public DeviceTest {};

// The line of /proc/self/maps whose range holds address.
std::string mappingOf(uintptr_t address)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long begin = 0, end = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &begin, &end) == 2 && address >= begin && address < end) {
            return line;
        }
    }
    return "";
}

TEST_F(PerfMap, KernelsAreNamedAtExecutableAnonymousAddresses)
{
    const char* env = std::getenv("GKRT_PERF_MAP");
    if (!env || !*env) {
        GTEST_SKIP() << "runs with GKRT_PERF_MAP set";
    }
    const std::string path = "/tmp/perf-" + std::to_string(getpid()) + ".map";
    std::ifstream map(path);
    ASSERT_TRUE(map) << path;
    std::string line;
    int named = 0;
    while (std::getline(map, line)) {
        std::istringstream fields(line);
        std::string start, size, name;
        fields >> start >> size >> name;
        if (name != "gk:test_copy" && name != "gk:test_fill") {
            continue;
        }
        ++named;
        EXPECT_GT(std::stoul(size, nullptr, 16), 0u) << line;
        const std::string mapping = mappingOf(std::stoul(start, nullptr, 16));
        std::istringstream m(mapping);
        std::string range, perms, offset, dev, inode, file;
        m >> range >> perms >> offset >> dev >> inode >> file;
        EXPECT_EQ(perms, "r-xp") << mapping;
        EXPECT_EQ(inode, "0") << mapping;
        EXPECT_EQ(file, "") << mapping;
    }
    EXPECT_GE(named, 2);
    std::remove(path.c_str());

    HostSurface s = hostSurface(300, 7, GK_SURFACE_FORMAT_R16_UINT);
    GkKernel* fill = kernel("test_fill");
    uint32_t value = 0xBEEF;
    ASSERT_EQ(fill->setArg(0, sizeof(SurfaceIndex), s.index), GK_SUCCESS);
    ASSERT_EQ(fill->setArg(1, sizeof value, &value), GK_SUCCESS);
    ASSERT_EQ(run(fill, threadSpace(300, 7)), GK_SUCCESS);
    EXPECT_EQ(reinterpret_cast<const uint16_t*>(s.row(6))[299], 0xBEEF);
}

}  // namespace
