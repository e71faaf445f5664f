// The one process-wide instance of the Gk device runtime.
//
// GkInstance owns the device, the one task and queue, the loaded kernel
// program and the names of the kernels it created. Every GPU stage creates,
// runs and destroys its kernels and resources through it. Every failing
// runtime call ends the process with the fatal report (see gkFatal).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gk/gk_host_workers.h"
#include "gk/gk_runtime.h"

// One kernel argument: size in bytes and a pointer to the value (read when the
// argument is set, so it must live until the launch call returns).
struct GkKernelArg {
    uint64_t size;
    const void* value;
};

// A scalar or index-object argument by its exact size. Never from a temporary.
template <typename V>
GkKernelArg gkArg(const V& value) {
    return GkKernelArg{sizeof(V), &value};
}
template <typename V>
GkKernelArg gkArg(const V&& value) = delete;
// A surface argument: the index object itself (16 bytes).
inline GkKernelArg gkArg(SurfaceIndex* index) { return GkKernelArg{sizeof(SurfaceIndex), index}; }

// Names of the statuses 0 to -95, indexed by minus the status.
constexpr int kGkStatusNameCount = 96;
extern const char* const gkStatusNames[kGkStatusNameCount];
// The table's name of a status, or "Internal Error" outside it.
const char* gkStatusName(GkStatus status);

// The fatal report: writes "GK-ERROR: code <status>,  <name> <file> <line>" to
// standard error and ends the process with the status as exit code. Callers
// pass the source file's name alone (__FILE_NAME__), never the build's path.
[[noreturn]] void gkFatal(GkStatus status, const char* file, int line);
inline void gkCheck(GkStatus status, const char* file, int line) {
    if (status != 0) gkFatal(status, file, line);
}
#define GK_CHECK(call) gkCheck((call), __FILE_NAME__, __LINE__)

class GkInstance {
public:
    // The process-wide instance, created on the first call (runtime loaded,
    // embedded program loaded, task, queue and print buffer created) and never
    // destroyed. option has no effect; callers pass 0.
    static GkInstance* get(uint32_t option);

    // The process-wide instance once get() has created it, else null (no runtime is loaded for it).
    static GkInstance* running();

    // An instance over a device that is already created: loads program
    // (programSize bytes), creates the task and queue and the 1 MiB print buffer.
    // hostWorkers: the runtime's GkRunOnHostWorkers, or null when it offers none.
    GkInstance(GkDevice* device, const void* program, uint32_t programSize,
               GkRunOnHostWorkersFn hostWorkers = nullptr);
    GkInstance(const GkInstance&) = delete;
    GkInstance& operator=(const GkInstance&) = delete;

    // A kernel of the loaded program, remembered under its name.
    GkKernel* createKernel(const std::string& name);

    // A task of several kernels: resetTask, addKernel per kernel, execute.
    void resetTask();
    // Sets the arguments in order, binds the thread space, adds the kernel and
    // a sync point (so the task's kernels run in order), records the name.
    void addKernel(GkKernel* kernel, const std::vector<GkKernelArg>& args, GkThreadSpace* threadSpace);
    // Submits the task. Without wait and without LOG_GPU_TIMING it returns at
    // once; otherwise it waits up to 2000 ms, and with LOG_GPU_TIMING logs the
    // execution time and the task's kernel names and flushes the print buffer.
    void execute(bool wait);
    // One kernel alone: reset, add, execute.
    void runKernel(GkKernel* kernel, const std::vector<GkKernelArg>& args, GkThreadSpace* threadSpace, bool wait);
    // One kernel over a thread-group space; always waits and flushes the print buffer.
    void runKernelGroup(GkKernel* kernel, const std::vector<GkKernelArg>& args, GkThreadGroupSpace* groupSpace);

    // Runs fn over items 0 .. count-1 on the device's workers and this thread
    // (GkRunOnHostWorkers), or on this thread alone when the runtime offers no
    // workers. A failure is fatal.
    void runOnWorkers(uint32_t count, GkHostRangeFn fn, void* context);

    // Resources. Each forwards to the device; a failure is fatal.
    void createBuffer(uint32_t size, GkBuffer*& buffer);
    void createHostBuffer(uint32_t size, void* hostPtr, GkHostBuffer*& buffer);
    void create2DSurface(uint32_t width, uint32_t height, GkSurfaceFormat format, GkSurface2D*& surface);
    void createHost2DSurface(uint32_t width, uint32_t height, GkSurfaceFormat format, void* hostPtr,
                             GkHostSurface2D*& surface);
    // The runtime's pitch and physical size, unchanged (0 included). Returns 0.
    GkStatus query2DSurfaceLayout(uint32_t width, uint32_t height, GkSurfaceFormat format, uint32_t& pitch,
                                  uint32_t& physicalSize);
    // A sampler with the state {1, 1, 3, 3, 3} and its index. A failure writes
    // "Error: GK CreateSampler fail \n" and is then reported fatally like every
    // other runtime failure, so no stage runs without a valid sampler index.
    // Returns 0.
    GkStatus createSampler(GkSampler*& sampler, SurfaceIndex*& index);
    void createSamplerSurface(GkHostSurface2D* surface, SurfaceIndex*& index);
    void createThreadSpace(uint32_t width, uint32_t height, GkThreadSpace*& threadSpace);
    void createThreadGroupSpace(uint32_t threadsAcross, uint32_t threadsDown, uint32_t groupsAcross,
                                uint32_t groupsDown, GkThreadGroupSpace*& groupSpace);
    void destroyBuffer(GkBuffer*& buffer);
    void destroyHostBuffer(GkHostBuffer*& buffer);
    void destroy2DSurface(GkSurface2D*& surface);
    void destroyHost2DSurface(GkHostSurface2D*& surface);
    void destroySampler(GkSampler*& sampler);
    void destroySamplerSurface(SurfaceIndex*& index);
    // The kernel's name stays in the name map.
    void destroyKernel(GkKernel*& kernel);
    void destroyThreadSpace(GkThreadSpace*& threadSpace);
    void destroyThreadGroupSpace(GkThreadGroupSpace*& groupSpace);

    GkDevice* device = nullptr;
    GkTask* task = nullptr;
    GkQueue* queue = nullptr;
    GkProgram* program = nullptr;
    GkRunOnHostWorkersFn hostWorkers = nullptr;
    std::map<GkKernel*, std::string> kernelNames;  // every kernel createKernel made; only grows
    std::vector<std::string> taskKernelNames;      // kernels added since the last reset
};

// A loop of the host's own thread spread over the device's workers: body(begin,
// end) runs for consecutive ranges that together cover 0 .. count-1, each item
// once, in parallel and in no fixed order, and parallelFor returns when all are
// done. body writes only what its items own and throws nothing. Without a
// running instance, or a runtime that lends no workers, body runs once over the
// whole range on this thread. A result that is the same for every split of the
// range is therefore the same with any number of workers.
template <typename Body>
void parallelFor(uint32_t count, const Body& body) {
    GkInstance* gk = count > 1 ? GkInstance::running() : nullptr;
    if (gk == nullptr || gk->hostWorkers == nullptr) {
        if (count > 0) body(uint32_t(0), count);
        return;
    }
    const GkHostRangeFn range = [](void* context, uint32_t begin, uint32_t end) {
        (*static_cast<const Body*>(context))(begin, end);
    };
    gk->runOnWorkers(count, range, const_cast<Body*>(&body));
}
