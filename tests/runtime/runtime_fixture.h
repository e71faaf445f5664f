// Test fixture: the device runtime loaded by its file name, as the library
// loads it, with a device, the test kernel program, a task and a queue.
#pragma once

#include "aligned_memory.h"
#include "gk/gk_host_workers.h"
#include "gk/gk_runtime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <set>
#include <vector>

extern "C" {
extern const unsigned char gkTestProgram[];
extern const uint32_t gkTestProgramSize;
}

namespace gkrt_test {

// The runtime module, loaded once per process with dlopen.
CreateGkDeviceFn createDeviceFunction();

// The module's GkRunOnHostWorkers export (null when it has none).
GkRunOnHostWorkersFn hostWorkersFunction();

// A fresh device (devices are never destroyed; each test makes its own).
GkDevice* newDevice();

struct FreeDeleter {
    void operator()(void* p) const { gkrt::alignedFree(p); }
};

// 4096-aligned host memory of at least size bytes (rounded up to 4096), zeroed.
inline std::unique_ptr<uint8_t, FreeDeleter> hostMemory(size_t size)
{
    size_t rounded = (size + 4095) / 4096 * 4096;
    auto* p = static_cast<uint8_t*>(gkrt::alignedAlloc(4096, rounded));
    std::memset(p, 0, rounded);
    return std::unique_ptr<uint8_t, FreeDeleter>(p);
}

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override;

    GkKernel* kernel(const char* name);
    GkThreadSpace* threadSpace(uint32_t width, uint32_t height);
    // A host 2D surface with its memory; pitch and size from the layout query.
    struct HostSurface {
        GkHostSurface2D* surface = nullptr;
        SurfaceIndex* index = nullptr;
        uint32_t pitch = 0;
        uint32_t size = 0;
        std::unique_ptr<uint8_t, FreeDeleter> memory;
        uint8_t* row(uint32_t y) const { return memory.get() + size_t(y) * pitch; }
    };
    HostSurface hostSurface(uint32_t width, uint32_t height, GkSurfaceFormat format);
    struct HostBuffer {
        GkHostBuffer* buffer = nullptr;
        SurfaceIndex* index = nullptr;
        std::unique_ptr<uint8_t, FreeDeleter> memory;
        template <typename T>
        T* as() const { return reinterpret_cast<T*>(memory.get()); }
    };
    HostBuffer hostBuffer(uint32_t size);
    // Runs one kernel alone over its bound thread space, as the library does.
    GkStatus run(GkKernel* k, GkThreadSpace* space, uint64_t* ns = nullptr);

    GkDevice* device = nullptr;
    GkProgram* program = nullptr;
    GkTask* task = nullptr;
    GkQueue* queue = nullptr;
};

}  // namespace gkrt_test
