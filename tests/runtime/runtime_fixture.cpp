/*
 * Resolves the runtime's exports by name from a module loaded at run time and wraps its calls in
 * helpers that record gtest failures. SetUp builds the device first, because the program, task and
 * queue all come from it. The kernel, surface and buffer helpers then supply what a test hands to
 * run(), which launches one kernel at a time through the shared task and queue.
 */
#include "runtime_fixture.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace gkrt_test {

namespace {

// An export of the runtime module, loaded once per process.
void* runtimeExport(const char* name)
{
#ifdef _WIN32
    // Found beside the executable.
    static HMODULE module = [] {
        HMODULE m = LoadLibraryW(L"vdrv11gkrt64.dll");
        if (!m) {
            ADD_FAILURE() << "cannot load the runtime: error " << GetLastError();
        }
        return m;
    }();
    return module ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
#else
    // Found through the executable's RUNPATH ($ORIGIN/../lib).
    static void* module = [] {
        // RTLD_NOW makes an unresolved symbol fail here, not at a later call. The static keeps a
        // null result too, so a failed load is reported once and later lookups just return null.
        void* m = dlopen("libvdrv11gkrt64.so", RTLD_NOW | RTLD_LOCAL);
        if (!m) {
            ADD_FAILURE() << "cannot load the runtime: " << dlerror();
        }
        return m;
    }();
    return module ? dlsym(module, name) : nullptr;
#endif
}

}  // namespace

CreateGkDeviceFn createDeviceFunction()
{
    static CreateGkDeviceFn fn = reinterpret_cast<CreateGkDeviceFn>(runtimeExport("CreateGkDevice"));
    return fn;
}

GkRunOnHostWorkersFn hostWorkersFunction()
{
    static GkRunOnHostWorkersFn fn = reinterpret_cast<GkRunOnHostWorkersFn>(runtimeExport("GkRunOnHostWorkers"));
    return fn;
}

GkDevice* newDevice()
{
    CreateGkDeviceFn create = createDeviceFunction();
    if (!create) {
        return nullptr;
    }
    GkDevice* device = nullptr;
    uint32_t version = 0;
    if (create(&device, &version, 0) != GK_SUCCESS) {
        return nullptr;
    }
    return device;
}

void DeviceTest::SetUp()
{
    device = newDevice();
    ASSERT_NE(device, nullptr);
    // A failed ASSERT leaves SetUp at once, and gtest then skips the test body, so tests can use
    // all four pointers unchecked.
    ASSERT_EQ(device->loadProgram(gkTestProgram, gkTestProgramSize, program), GK_SUCCESS);
    ASSERT_EQ(device->createTask(task), GK_SUCCESS);
    ASSERT_EQ(device->createQueue(queue), GK_SUCCESS);
}

GkKernel* DeviceTest::kernel(const char* name)
{
    GkKernel* k = nullptr;
    EXPECT_EQ(device->createKernel(program, name, k), GK_SUCCESS) << name;
    return k;
}

GkThreadSpace* DeviceTest::threadSpace(uint32_t width, uint32_t height)
{
    GkThreadSpace* ts = nullptr;
    EXPECT_EQ(device->createThreadSpace(width, height, ts), GK_SUCCESS);
    return ts;
}

DeviceTest::HostSurface DeviceTest::hostSurface(uint32_t width, uint32_t height, GkSurfaceFormat format)
{
    HostSurface s;
    EXPECT_EQ(device->query2DSurfaceLayout(width, height, format, s.pitch, s.size), GK_SUCCESS);
    // The layout query must come first, as its size decides the allocation. The surface works on
    // this memory, so the returned struct has to outlive every kernel that uses it.
    s.memory = hostMemory(s.size);
    EXPECT_EQ(device->createHost2DSurface(width, height, format, s.memory.get(), s.surface), GK_SUCCESS);
    if (s.surface) {
        EXPECT_EQ(s.surface->getIndex(s.index), GK_SUCCESS);
    }
    return s;
}

DeviceTest::HostBuffer DeviceTest::hostBuffer(uint32_t size)
{
    HostBuffer b;
    b.memory = hostMemory(size);
    // Rounds up as hostMemory does, so the buffer never exceeds its memory: 100 bytes become 4096,
    // and 4097 become 8192.
    EXPECT_EQ(device->createHostBuffer((size + 4095) / 4096 * 4096, b.memory.get(), b.buffer), GK_SUCCESS);
    if (b.buffer) {
        EXPECT_EQ(b.buffer->getIndex(b.index), GK_SUCCESS);
    }
    return b;
}

GkStatus DeviceTest::run(GkKernel* k, GkThreadSpace* space, uint64_t* ns)
{
    // One task serves every run, so it is reset before the next kernel is added.
    task->reset();
    GkStatus s = k->bindThreadSpace(space);
    if (s == GK_SUCCESS) {
        s = task->addKernel(k);
    }
    if (s == GK_SUCCESS) {
        s = task->addSync();
    }
    if (s != GK_SUCCESS) {
        return s;
    }
    GkEvent* event = nullptr;
    s = queue->enqueue(task, event);
    if (s != GK_SUCCESS) {
        return s;
    }
    EXPECT_NE(event, nullptr);
    // A failed or timed-out wait is recorded as a test failure but does not change the result: the
    // returned status covers only the steps up to the enqueue.
    EXPECT_EQ(event->wait(2000), GK_SUCCESS);
    // The time has to be read before the event is destroyed below.
    if (ns) {
        EXPECT_EQ(event->getExecutionTime(*ns), GK_SUCCESS);
    }
    EXPECT_EQ(queue->destroyEvent(event), GK_SUCCESS);
    return GK_SUCCESS;
}

}  // namespace gkrt_test
