// The tuning container parser on the system-folder file: an analog gain, then
// the file's bytes, written to a folder of this process's own.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz_input.h"
#include "pipeline/rld_record_parser.h"
#include "platform/platform_services.h"

namespace {

// Drives the tuning parser along its file route. LLVMFuzzerInitialize installs this service, whose
// folder belongs to one process, and each run then replaces the tuning file there and parses it by
// passing a null blob.
class FuzzSystemFolder : public platform::LinuxServices {
public:
    std::string dir;
    std::string systemDirectory() override { return dir; }
};

FuzzSystemFolder& folder()
{
    static FuzzSystemFolder services = [] {
        FuzzSystemFolder s;
        const char* shm = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        s.dir = std::string(shm) + "/strell_tuning_fuzz_" + std::to_string(getpid()) + "/";
        std::filesystem::create_directories(s.dir);
        return s;
    }();
    return services;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    platform::setServices(&folder());
    // Registered after folder() has built its static object, so at exit this handler runs first
    // and dir is still alive.
    std::atexit([] { std::filesystem::remove_all(folder().dir); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const float gain = take<float>(data, size);
    const std::string path = StrellRldRecordParser::tuningFilePath();
    // Mode wb truncates, so a short input keeps no tail of the longer one before it.
    FILE* file = std::fopen(path.c_str(), "wb");
    // Closing is checked too because buffered bytes may only fail to reach the disk then.
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
    StrellRldRecordParser parser;
    parser.parseTuvoFile(nullptr);
    parser.interpolateTuning(gain);
    return 0;
}
