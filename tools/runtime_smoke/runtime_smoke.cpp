// Interim main job: loads the device runtime the way the library does, runs
// the container's hello_world kernel, and writes a PNG dump of a buffer.
//
// Usage: runtime_smoke [output-directory]   (default: the dump directory)
#include <cstdio>
#include <string>

#include "platform/debug_dump.h"
#include "platform/gk_instance.h"
#include "platform/halide_buffer.h"
#include "platform/logger.h"
#include "platform/platform_services.h"

int main(int argc, char** argv) {
    Logger::instance();  // the library builds it at load; this program on first use
    const std::string outputDir = argc > 1 ? std::string(argv[1]) + "/" : platform::dumpDirectory();
    std::printf("\nruntime_smoke: loading the device runtime through GkInstance\n");
    GkInstance* gk = GkInstance::get(0);
    std::printf("runtime_smoke: device, task and queue created, kernel container loaded\n");

    const uint32_t width = 16, height = 8;
    GkKernel* hello = gk->createKernel("hello_world");
    GkThreadSpace* space = nullptr;
    gk->createThreadSpace(width, height, space);
    std::printf("runtime_smoke: running hello_world over %u x %u threads (timed, print buffer flushed):\n", width,
                height);
    std::fflush(stdout);
    const int32_t level = Logger::instance().level;
    Logger::instance().level = level | LOG_GPU_TIMING;
    gk->runKernel(hello, {}, space, true);
    Logger::instance().level = level;
    gk->destroyThreadSpace(space);
    gk->destroyKernel(hello);

    // A host-visible gradient, written as a 16-bit grey PNG.
    Halide::Buffer<float> gradient(256, 64);
    for (int y = 0; y < gradient.height; ++y)
        for (int x = 0; x < gradient.width; ++x)
            gradient.at(x, y) = float(x) / float(gradient.width - 1) * (y < 32 ? 1.0f : 0.5f);
    const std::string png = outputDir + "runtime_smoke_gradient.png";
    save(gradient, png);
    std::printf("runtime_smoke: wrote a %d x %d gradient (pitch %d bytes, %llu bytes of storage) to %s\n",
                gradient.width, gradient.height, gradient.pitch,
                static_cast<unsigned long long>(gradient.byteSize), png.c_str());
    std::printf("runtime_smoke: done\n");
    return 0;
}
