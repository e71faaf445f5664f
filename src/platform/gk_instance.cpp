#include "platform/gk_instance.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "kernel_program.h"
#include "platform/gk_runtime_loader.h"
#include "platform/logger.h"

const char* const gkStatusNames[kGkStatusNameCount] = {
    "GK_SUCCESS",  // 0
    "GK_FAILURE",  // -1
    "GK_NULL_POINTER",  // -2
    "GK_OUT_OF_MEMORY",  // -3
    "GK_INVALID_WIDTH",  // -4
    "GK_INVALID_HEIGHT",  // -5
    "GK_INVALID_SURFACE_FORMAT",  // -6
    "GK_INVALID_SIZE",  // -7
    "GK_INVALID_HOST_MEMORY",  // -8
    "GK_INVALID_PROGRAM",  // -9
    "GK_INVALID_KERNEL_NAME",  // -10
    "GK_KERNEL_NOT_IMPLEMENTED",  // -11
    "GK_INVALID_ARG_INDEX",  // -12
    "GK_INVALID_ARG_SIZE",  // -13
    "GK_ARG_NOT_SET",  // -14
    "GK_INVALID_SURFACE_INDEX",  // -15
    "GK_INVALID_THREAD_SPACE",  // -16
    "GK_INVALID_THREAD_GROUP_SPACE",  // -17
    "GK_INVALID_TASK",  // -18
    "GK_INVALID_EVENT",  // -19
    "GK_EVENT_TIMEOUT",  // -20
    "GK_INVALID_SAMPLER_STATE",  // -21
    "GK_INVALID_OBJECT",  // -22
    "GK_PRINT_BUFFER_NOT_SET",  // -23
    "GK_KERNEL_FAILED",  // -24
    "GK_LOAD_FAILED",  // -25
    "GK_NESTED_CALL",  // -26
    "GK_UNASSIGNED_STATUS_27",  // -27
    "GK_UNASSIGNED_STATUS_28",  // -28
    "GK_UNASSIGNED_STATUS_29",  // -29
    "GK_UNASSIGNED_STATUS_30",  // -30
    "GK_UNASSIGNED_STATUS_31",  // -31
    "GK_UNASSIGNED_STATUS_32",  // -32
    "GK_UNASSIGNED_STATUS_33",  // -33
    "GK_UNASSIGNED_STATUS_34",  // -34
    "GK_UNASSIGNED_STATUS_35",  // -35
    "GK_UNASSIGNED_STATUS_36",  // -36
    "GK_UNASSIGNED_STATUS_37",  // -37
    "GK_UNASSIGNED_STATUS_38",  // -38
    "GK_UNASSIGNED_STATUS_39",  // -39
    "GK_UNASSIGNED_STATUS_40",  // -40
    "GK_UNASSIGNED_STATUS_41",  // -41
    "GK_UNASSIGNED_STATUS_42",  // -42
    "GK_UNASSIGNED_STATUS_43",  // -43
    "GK_UNASSIGNED_STATUS_44",  // -44
    "GK_UNASSIGNED_STATUS_45",  // -45
    "GK_UNASSIGNED_STATUS_46",  // -46
    "GK_UNASSIGNED_STATUS_47",  // -47
    "GK_UNASSIGNED_STATUS_48",  // -48
    "GK_UNASSIGNED_STATUS_49",  // -49
    "GK_UNASSIGNED_STATUS_50",  // -50
    "GK_UNASSIGNED_STATUS_51",  // -51
    "GK_UNASSIGNED_STATUS_52",  // -52
    "GK_UNASSIGNED_STATUS_53",  // -53
    "GK_UNASSIGNED_STATUS_54",  // -54
    "GK_UNASSIGNED_STATUS_55",  // -55
    "GK_UNASSIGNED_STATUS_56",  // -56
    "GK_UNASSIGNED_STATUS_57",  // -57
    "GK_UNASSIGNED_STATUS_58",  // -58
    "GK_UNASSIGNED_STATUS_59",  // -59
    "GK_UNASSIGNED_STATUS_60",  // -60
    "GK_UNASSIGNED_STATUS_61",  // -61
    "GK_UNASSIGNED_STATUS_62",  // -62
    "GK_UNASSIGNED_STATUS_63",  // -63
    "GK_UNASSIGNED_STATUS_64",  // -64
    "GK_UNASSIGNED_STATUS_65",  // -65
    "GK_UNASSIGNED_STATUS_66",  // -66
    "GK_UNASSIGNED_STATUS_67",  // -67
    "GK_UNASSIGNED_STATUS_68",  // -68
    "GK_UNASSIGNED_STATUS_69",  // -69
    "GK_UNASSIGNED_STATUS_70",  // -70
    "GK_UNASSIGNED_STATUS_71",  // -71
    "GK_UNASSIGNED_STATUS_72",  // -72
    "GK_UNASSIGNED_STATUS_73",  // -73
    "GK_UNASSIGNED_STATUS_74",  // -74
    "GK_UNASSIGNED_STATUS_75",  // -75
    "GK_UNASSIGNED_STATUS_76",  // -76
    "GK_UNASSIGNED_STATUS_77",  // -77
    "GK_UNASSIGNED_STATUS_78",  // -78
    "GK_UNASSIGNED_STATUS_79",  // -79
    "GK_UNASSIGNED_STATUS_80",  // -80
    "GK_UNASSIGNED_STATUS_81",  // -81
    "GK_UNASSIGNED_STATUS_82",  // -82
    "GK_UNASSIGNED_STATUS_83",  // -83
    "GK_UNASSIGNED_STATUS_84",  // -84
    "GK_UNASSIGNED_STATUS_85",  // -85
    "GK_UNASSIGNED_STATUS_86",  // -86
    "GK_UNASSIGNED_STATUS_87",  // -87
    "GK_UNASSIGNED_STATUS_88",  // -88
    "GK_UNASSIGNED_STATUS_89",  // -89
    "GK_UNASSIGNED_STATUS_90",  // -90
    "GK_UNASSIGNED_STATUS_91",  // -91
    "GK_UNASSIGNED_STATUS_92",  // -92
    "GK_UNASSIGNED_STATUS_93",  // -93
    "GK_UNASSIGNED_STATUS_94",  // -94
    "GK_UNASSIGNED_STATUS_95",  // -95
};

// Positive statuses and those of -96 or below get the fallback text, so the result is never null
// and can be printed directly.
const char* gkStatusName(GkStatus status) {
    // The range is tested before the negation, so the index stays within 0 to 95; -95 is the last
    // status with an entry.
    if (status <= 0 && status > -kGkStatusNameCount) return gkStatusNames[-status];
    return "Internal Error";
}

// Ends through std::exit, so exit handlers and static destructors still run, but the destructors
// of the callers' local objects do not. The file and line are those of the GK_CHECK that failed,
// because the macro expands at the call site.
void gkFatal(GkStatus status, const char* file, int line) {
    std::fprintf(stderr, "GK-ERROR: code %d,  %s %s %d\n", status, gkStatusName(status), file, line);
    std::exit(status);
}

namespace {

// 1024 x 1024 bytes, handed to the device once, when the instance is constructed.
constexpr size_t kPrintBufferBytes = 1048576;
// Milliseconds allowed for one wait on an event. A wait that returns a non-zero status is fatal,
// so this also bounds how long one launch may take when it is waited for.
constexpr uint32_t kWaitTimeoutMs = 2000;

// Reads the logger's level anew for each execute, so a change of level takes effect at the next
// launch.
bool gpuTiming() { return (Logger::instance().getLevel() & LOG_GPU_TIMING) != 0; }

// The position in args is the kernel's argument index: three entries set arguments 0, 1 and 2. The
// vector must therefore follow the order of the kernel's parameters; an empty one sets nothing.
void setArgs(GkKernel* kernel, const std::vector<GkKernelArg>& args) {
    for (size_t i = 0; i < args.size(); ++i)
        GK_CHECK(kernel->setArg(static_cast<uint32_t>(i), args[i].size, args[i].value));
}

std::atomic<GkInstance*> gRunning{nullptr};

GkInstance* createProcessInstance() {
    GkDevice* device = nullptr;
    uint32_t version = 0;
    GkRunOnHostWorkersFn hostWorkers = nullptr;
    int32_t loaded = loadGkRuntime(device, version, &hostWorkers);
    if (loaded != 0) gkFatal(loaded, __FILE_NAME__, __LINE__);
    return new GkInstance(device, gkKernelProgram, gkKernelProgramSize, hostWorkers);
}

}  // namespace

GkInstance* GkInstance::get(uint32_t) {
    // Stored only once construction has finished; never destroyed.
    static GkInstance* instance = [] {
        GkInstance* created = createProcessInstance();
        gRunning.store(created, std::memory_order_release);
        return created;
    }();
    return instance;
}

GkInstance* GkInstance::running() { return gRunning.load(std::memory_order_acquire); }

GkInstance::GkInstance(GkDevice* gkDevice, const void* programCode, uint32_t programSize,
                       GkRunOnHostWorkersFn runtimeHostWorkers)
    : device(gkDevice), hostWorkers(runtimeHostWorkers) {
    GK_CHECK(device->loadProgram(programCode, programSize, program, nullptr));
    GK_CHECK(device->createTask(task));
    GK_CHECK(device->createQueue(queue));
    GK_CHECK(device->initPrintBuffer(kPrintBufferBytes));
}

GkKernel* GkInstance::createKernel(const std::string& name) {
    GkKernel* kernel = nullptr;
    GK_CHECK(device->createKernel(program, name.c_str(), kernel, nullptr));
    // Keyed by the kernel's address. destroyKernel leaves the entry in place, so if the runtime
    // hands out the same address again, this assignment replaces the old name.
    kernelNames[kernel] = name;
    return kernel;
}

// Task and name list are emptied together, so the names that execute logs belong to the kernels
// now in the task.
void GkInstance::resetTask() {
    task->reset();  // status not read
    taskKernelNames.clear();
}

// The arguments and the thread space are set on the kernel before it joins the task. The sync
// point follows each kernel, the last one included, so a later addKernel needs no special case.
void GkInstance::addKernel(GkKernel* kernel, const std::vector<GkKernelArg>& args, GkThreadSpace* threadSpace) {
    setArgs(kernel, args);
    GK_CHECK(kernel->bindThreadSpace(threadSpace));
    GK_CHECK(task->addKernel(kernel));
    GK_CHECK(task->addSync());
    // Recorded only after the checked calls have passed. The map lookup gives an empty name for a
    // kernel that createKernel did not make, and adds an entry for it.
    taskKernelNames.push_back(kernelNames[kernel]);
}

void GkInstance::execute(bool wait) {
    const bool timing = gpuTiming();
    // Timing needs an event to read the time from, so switching LOG_GPU_TIMING on makes even a
    // launch without wait block until the kernels finish.
    if (!wait && !timing) {
        // This constant goes in through the event parameter in place of a null pointer. No event
        // is then waited on or destroyed on this path.
        GkEvent* noEvent = GK_NO_EVENT;
        GK_CHECK(queue->enqueue(task, noEvent, nullptr));
        return;
    }
    GkEvent* event = nullptr;
    GK_CHECK(queue->enqueue(task, event, nullptr));
    // The event may still be null after a successful enqueue, so each use of it below is guarded.
    if (event != nullptr) GK_CHECK(event->wait(kWaitTimeoutMs));
    if (timing) {
        // Stays 0 when there is no event, and the log then shows 0.000000 ms.
        uint64_t ns = 0;
        if (event != nullptr) GK_CHECK(event->getExecutionTime(ns));
        char line[128];
        // Nanoseconds to milliseconds: 2500000 ns is logged as 2.500000 ms.
        std::snprintf(line, sizeof line, "----Kernel execution time = %f ms", static_cast<double>(ns) / 1e6);
        Logger::instance().print(LOG_GPU_TIMING, line);
        for (const std::string& name : taskKernelNames) Logger::instance().print(LOG_GPU_TIMING, name);
        if (event != nullptr) GK_CHECK(device->flushPrintBuffer());
    }
    // Comes last because the wait and the time query both use the event.
    if (event != nullptr) GK_CHECK(queue->destroyEvent(event));
}

// Starts with a reset, so kernels queued by an unfinished addKernel batch are dropped.
void GkInstance::runKernel(GkKernel* kernel, const std::vector<GkKernelArg>& args, GkThreadSpace* threadSpace,
                           bool wait) {
    resetTask();
    addKernel(kernel, args, threadSpace);
    execute(wait);
}

// Ignores LOG_GPU_TIMING and logs nothing. The group space is given to the enqueue call instead of
// being bound to the kernel as addKernel does, and the name list stays empty after the reset.
void GkInstance::runKernelGroup(GkKernel* kernel, const std::vector<GkKernelArg>& args,
                                GkThreadGroupSpace* groupSpace) {
    resetTask();
    setArgs(kernel, args);
    GK_CHECK(task->addKernel(kernel));  // no thread space, no sync point, no name
    GkEvent* event = nullptr;
    GK_CHECK(queue->enqueueWithGroup(task, event, groupSpace));
    if (event != nullptr) {
        GK_CHECK(event->wait(kWaitTimeoutMs));
        uint64_t ns = 0;
        // The value is dropped, but the status is still checked, so a failed query ends the
        // process.
        GK_CHECK(event->getExecutionTime(ns));  // not used
    }
    GK_CHECK(device->flushPrintBuffer());
    if (event != nullptr) GK_CHECK(queue->destroyEvent(event));
}

void GkInstance::runOnWorkers(uint32_t count, GkHostRangeFn fn, void* context) {
    if (hostWorkers == nullptr) {
        if (count > 0) fn(context, 0, count);
        return;
    }
    GK_CHECK(hostWorkers(count, fn, context));
}

void GkInstance::createBuffer(uint32_t size, GkBuffer*& buffer) { GK_CHECK(device->createBuffer(size, buffer)); }

void GkInstance::createHostBuffer(uint32_t size, void* hostPtr, GkHostBuffer*& buffer) {
    GK_CHECK(device->createHostBuffer(size, hostPtr, buffer));
}

void GkInstance::create2DSurface(uint32_t width, uint32_t height, GkSurfaceFormat format, GkSurface2D*& surface) {
    GK_CHECK(device->create2DSurface(width, height, format, surface));
}

void GkInstance::createHost2DSurface(uint32_t width, uint32_t height, GkSurfaceFormat format, void* hostPtr,
                                     GkHostSurface2D*& surface) {
    GK_CHECK(device->createHost2DSurface(width, height, format, hostPtr, surface));
}

// A pitch of 0 is passed through as a success; Buffer::allocate relies on that to choose its own
// row layout.
GkStatus GkInstance::query2DSurfaceLayout(uint32_t width, uint32_t height, GkSurfaceFormat format, uint32_t& pitch,
                                          uint32_t& physicalSize) {
    GK_CHECK(device->query2DSurfaceLayout(width, height, format, pitch, physicalSize));
    return 0;
}

GkStatus GkInstance::createSampler(GkSampler*& sampler, SurfaceIndex*& index) {
    const GkSamplerState state{{1, 1, 3, 3, 3}};
    GkStatus status = device->createSampler(&state, sampler);
    if (status != 0) {
        std::fprintf(stderr, "Error: GK CreateSampler fail \n");
        gkFatal(status, __FILE_NAME__, __LINE__);
    }
    sampler->getIndex(index);  // status not read
    return 0;
}

void GkInstance::createSamplerSurface(GkHostSurface2D* surface, SurfaceIndex*& index) {
    GK_CHECK(device->createSamplerSurface(surface, index));
}

void GkInstance::createThreadSpace(uint32_t width, uint32_t height, GkThreadSpace*& threadSpace) {
    GK_CHECK(device->createThreadSpace(width, height, threadSpace));
}

void GkInstance::createThreadGroupSpace(uint32_t threadsAcross, uint32_t threadsDown, uint32_t groupsAcross,
                                        uint32_t groupsDown, GkThreadGroupSpace*& groupSpace) {
    GK_CHECK(device->createThreadGroupSpace(threadsAcross, threadsDown, groupsAcross, groupsDown, groupSpace));
}

// The destroy calls are checked like the create calls, so a failed release also ends the process.
void GkInstance::destroyBuffer(GkBuffer*& buffer) { GK_CHECK(device->destroyBuffer(buffer)); }

void GkInstance::destroyHostBuffer(GkHostBuffer*& buffer) { GK_CHECK(device->destroyHostBuffer(buffer)); }

void GkInstance::destroy2DSurface(GkSurface2D*& surface) { GK_CHECK(device->destroy2DSurface(surface)); }

void GkInstance::destroyHost2DSurface(GkHostSurface2D*& surface) {
    GK_CHECK(device->destroyHost2DSurface(surface));
}

void GkInstance::destroySampler(GkSampler*& sampler) { GK_CHECK(device->destroySampler(sampler)); }

void GkInstance::destroySamplerSurface(SurfaceIndex*& index) { GK_CHECK(device->destroySamplerSurface(index)); }

void GkInstance::destroyKernel(GkKernel*& kernel) { GK_CHECK(device->destroyKernel(kernel)); }

void GkInstance::destroyThreadSpace(GkThreadSpace*& threadSpace) {
    GK_CHECK(device->destroyThreadSpace(threadSpace));
}

void GkInstance::destroyThreadGroupSpace(GkThreadGroupSpace*& groupSpace) {
    GK_CHECK(device->destroyThreadGroupSpace(groupSpace));
}
