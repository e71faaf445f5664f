// Interface of a Gk media-kernel device runtime, as the library calls it.
//
// The library reaches a runtime only through these abstract classes and the one
// C export CreateGkDevice. Every object is created and destroyed by the device;
// the library never deletes one itself. Operations return a GkStatus: 0 on
// success, a negative error otherwise. Unless a comment says otherwise, every
// operation is called from the host's thread, one call at a time.
//
// The CPU device runtime (runtime/, libvdrv11gkrt64.so) implements it so:
// - Device memory is host memory. A 2D surface's pitch is its width times the
//   element size rounded up to 64 bytes, its physical size pitch x height
//   rounded up to 4096; runtime-owned storage starts zeroed.
// - A task runs when it is enqueued, on the calling thread and the device's
//   worker pool, and is finished when enqueue returns: kernels run one after
//   another in the order added (so every sync point holds), tasks in the order
//   enqueued. Waiting for an event therefore never times out.
// - Misuse is an error status, never a crash: a null required pointer is
//   GK_NULL_POINTER; an object this device did not create (or has destroyed)
//   is GK_INVALID_OBJECT or the operation's own status (thread spaces, tasks,
//   events). Destroy operations clear the caller's pointer.
// - Kernels are native code in the kernel container; their ABI is
//   gk/gk_kernel_abi.h, the container's layout gk/gk_container_format.h.
#pragma once

#include <cstddef>
#include <cstdint>

using GkStatus = int32_t;

// Statuses of this runtime. The library names them through its own table
// (indexed by minus the status), so values are stable: append, never renumber.
enum : GkStatus {
    GK_SUCCESS = 0,
    GK_FAILURE = -1,
    GK_NULL_POINTER = -2,            // a required pointer or object is null
    GK_OUT_OF_MEMORY = -3,           // host memory for an object could not be had
    GK_INVALID_WIDTH = -4,           // zero or too large a width
    GK_INVALID_HEIGHT = -5,          // zero or too large a height
    GK_INVALID_SURFACE_FORMAT = -6,  // not one of the supported format codes
    GK_INVALID_SIZE = -7,            // a buffer or print-buffer size of 0 or too large
    GK_INVALID_HOST_MEMORY = -8,     // host memory not 4096-aligned or null
    GK_INVALID_PROGRAM = -9,         // the kernel container is malformed
    GK_INVALID_KERNEL_NAME = -10,    // the program holds no kernel of that name
    GK_KERNEL_NOT_IMPLEMENTED = -11, // the kernel exists but has no entry to run
    GK_INVALID_ARG_INDEX = -12,      // setArg index beyond the kernel's arguments
    GK_INVALID_ARG_SIZE = -13,       // setArg size differs from the declaration
    GK_ARG_NOT_SET = -14,            // a launch with an argument never set
    GK_INVALID_SURFACE_INDEX = -15,  // an argument names no live surface or sampler
    GK_INVALID_THREAD_SPACE = -16,   // no or an unknown thread space
    GK_INVALID_THREAD_GROUP_SPACE = -17,
    GK_INVALID_TASK = -18,           // an unknown or empty task
    GK_INVALID_EVENT = -19,          // an unknown event
    GK_EVENT_TIMEOUT = -20,          // a wait ran out of time
    GK_INVALID_SAMPLER_STATE = -21,  // sampler state words this device does not support
    GK_INVALID_OBJECT = -22,         // an object this device did not create (or already destroyed)
    GK_PRINT_BUFFER_NOT_SET = -23,   // flush without a print buffer
    GK_KERNEL_FAILED = -24,          // a kernel reported a failure of its own
    GK_LOAD_FAILED = -25,            // a kernel's code object could not be loaded
    GK_NESTED_CALL = -26,            // GkRunOnHostWorkers from a range function or a kernel
    GK_STATUS_COUNT = 27             // number of statuses above, GK_SUCCESS included
};

// Surface element formats (the DXGI codes).
enum GkSurfaceFormat : uint32_t {
    GK_SURFACE_FORMAT_R32_FLOAT = 41,  // 32-bit elements
    GK_SURFACE_FORMAT_R16_UINT = 57,   // 16-bit elements
    GK_SURFACE_FORMAT_A8_UNORM = 65,   // 8-bit elements
};

// The index of a surface, buffer or sampler as kernels see it. A kernel argument
// naming a surface is this whole object (16 bytes) or an array of 32 of them.
// The runtime's index objects keep their address and value for the life of
// their object; values are never reused. The value 0xFFFF names no surface
// (fillers of surface arrays): kernels see an empty surface for it.
class SurfaceIndex {
public:
    SurfaceIndex(const uint32_t& index) : index_(index) {}
    SurfaceIndex(const SurfaceIndex& other) = default;
    SurfaceIndex& operator=(const SurfaceIndex& other) = default;
    virtual ~SurfaceIndex() = default;
    virtual uint32_t value() { return index_; }

protected:
    uint32_t index_;
};
static_assert(sizeof(SurfaceIndex) == 16, "a surface argument is 16 bytes");

// Five words describing a sampler: minification filter, magnification filter,
// address modes u, v, w. Filters: 0 point, 1 linear (both words equal);
// address modes: 1 wrap, 2 mirror, 3 clamp to the edge. The library passes
// {1, 1, 3, 3, 3}: bilinear filtering, clamped. Kernels pass normalised
// coordinates, texel i of n centred at (i + 0.5) / n (gk/gk_kernel_abi.h).
struct GkSamplerState {
    uint32_t words[5];
};

class GkThreadSpace;
class GkThreadGroupSpace;

class GkProgram {
protected:
    virtual ~GkProgram() = default;
};

class GkThreadSpace {
protected:
    virtual ~GkThreadSpace() = default;
};

class GkThreadGroupSpace {
protected:
    virtual ~GkThreadGroupSpace() = default;
};

class GkSurface2D {
public:
    virtual GkStatus getIndex(SurfaceIndex*& index) = 0;
protected:
    virtual ~GkSurface2D() = default;
};

class GkHostSurface2D {
public:
    virtual GkStatus getIndex(SurfaceIndex*& index) = 0;
protected:
    virtual ~GkHostSurface2D() = default;
};

class GkBuffer {
public:
    virtual GkStatus getIndex(SurfaceIndex*& index) = 0;
protected:
    virtual ~GkBuffer() = default;
};

class GkHostBuffer {
public:
    virtual GkStatus getIndex(SurfaceIndex*& index) = 0;
protected:
    virtual ~GkHostBuffer() = default;
};

class GkSampler {
public:
    virtual GkStatus getIndex(SurfaceIndex*& index) = 0;
protected:
    virtual ~GkSampler() = default;
};

class GkKernel {
public:
    // Copies size bytes from value into argument index; value may be a temporary.
    // Index and size are checked against the kernel's declarations
    // (GK_INVALID_ARG_INDEX, GK_INVALID_ARG_SIZE). A kernel without code
    // declares nothing: it accepts any index below 64 and any non-zero size.
    virtual GkStatus setArg(uint32_t index, uint64_t size, const void* value) = 0;
    virtual GkStatus bindThreadSpace(GkThreadSpace* threadSpace) = 0;
protected:
    virtual ~GkKernel() = default;
};

class GkTask {
public:
    // Adds the kernel with its current arguments and thread space (captured now).
    // Every declared argument must have been set (GK_ARG_NOT_SET).
    virtual GkStatus addKernel(GkKernel* kernel) = 0;
    virtual GkStatus reset() = 0;
    // Everything added before it finishes before anything added after it starts.
    virtual GkStatus addSync() = 0;
protected:
    virtual ~GkTask() = default;
};

class GkEvent {
public:
    virtual GkStatus wait(uint32_t timeoutMs) = 0;
    virtual GkStatus getExecutionTime(uint64_t& nanoseconds) = 0;
protected:
    virtual ~GkEvent() = default;
};

// Passed as the event of GkQueue::enqueue: run the task without creating an event.
inline GkEvent* const GK_NO_EVENT = reinterpret_cast<GkEvent*>(~uintptr_t(0));

class GkQueue {
public:
    // Runs the task's kernels over their bound thread spaces. event: in/out;
    // GK_NO_EVENT asks for no event, anything else receives a new event (null
    // when the enqueue fails). A thread space passed here serves the kernels
    // that have none bound. Everything is checked before anything runs: an
    // empty task (GK_INVALID_TASK), a kernel without code
    // (GK_KERNEL_NOT_IMPLEMENTED), a group kernel (GK_INVALID_THREAD_GROUP_SPACE),
    // no thread space (GK_INVALID_THREAD_SPACE), an argument naming no live
    // surface (GK_INVALID_SURFACE_INDEX). A kernel that reports a failure of its
    // own makes it GK_KERNEL_FAILED.
    virtual GkStatus enqueue(GkTask* task, GkEvent*& event, const GkThreadSpace* threadSpace = nullptr) = 0;
    virtual GkStatus destroyEvent(GkEvent*& event) = 0;
    // Runs the task's kernels (group kernels; a thread kernel is
    // GK_INVALID_THREAD_SPACE) once per thread group of the space; a thread
    // space bound to a kernel is ignored here.
    virtual GkStatus enqueueWithGroup(GkTask* task, GkEvent*& event, const GkThreadGroupSpace* groupSpace) = 0;
protected:
    virtual ~GkQueue() = default;
};

class GkDevice {
public:
    virtual GkStatus createBuffer(uint32_t size, GkBuffer*& buffer) = 0;
    virtual GkStatus create2DSurface(uint32_t width, uint32_t height, GkSurfaceFormat format,
                                     GkSurface2D*& surface) = 0;
    virtual GkStatus destroy2DSurface(GkSurface2D*& surface) = 0;
    virtual GkStatus destroyBuffer(GkBuffer*& buffer) = 0;
    virtual GkStatus createQueue(GkQueue*& queue) = 0;
    // Parses the kernel container (a malformed one is GK_INVALID_PROGRAM) and
    // loads each kernel's code (GK_LOAD_FAILED). The runtime keeps no pointer
    // into code. options are ignored.
    virtual GkStatus loadProgram(const void* code, uint32_t size, GkProgram*& program,
                                 const char* options = nullptr) = 0;
    virtual GkStatus createKernel(GkProgram* program, const char* name, GkKernel*& kernel,
                                  const char* options = nullptr) = 0;
    virtual GkStatus createSampler(const GkSamplerState* state, GkSampler*& sampler) = 0;
    virtual GkStatus destroyKernel(GkKernel*& kernel) = 0;
    virtual GkStatus destroySampler(GkSampler*& sampler) = 0;
    virtual GkStatus destroyThreadSpace(GkThreadSpace*& threadSpace) = 0;
    virtual GkStatus createTask(GkTask*& task) = 0;
    virtual GkStatus createThreadSpace(uint32_t width, uint32_t height, GkThreadSpace*& threadSpace) = 0;
    // The runtime reads and writes hostPtr in place (4096-aligned, size a multiple of 4096;
    // otherwise GK_INVALID_HOST_MEMORY or GK_INVALID_SIZE).
    virtual GkStatus createHostBuffer(uint32_t size, void* hostPtr, GkHostBuffer*& buffer) = 0;
    virtual GkStatus destroyHostBuffer(GkHostBuffer*& buffer) = 0;
    // Pitch and physical size of a surface of that shape; a pitch of 0 lets the caller choose.
    virtual GkStatus query2DSurfaceLayout(uint32_t width, uint32_t height, GkSurfaceFormat format,
                                          uint32_t& pitch, uint32_t& physicalSize) = 0;
    // Rows of hostPtr lie one pitch apart, the pitch query2DSurfaceLayout reports
    // (or width × element size rounded up to 64 when it reports 0).
    virtual GkStatus createHost2DSurface(uint32_t width, uint32_t height, GkSurfaceFormat format,
                                         void* hostPtr, GkHostSurface2D*& surface) = 0;
    virtual GkStatus destroyHost2DSurface(GkHostSurface2D*& surface) = 0;
    virtual GkStatus createThreadGroupSpace(uint32_t threadsAcross, uint32_t threadsDown,
                                            uint32_t groupsAcross, uint32_t groupsDown,
                                            GkThreadGroupSpace*& groupSpace) = 0;
    virtual GkStatus destroyThreadGroupSpace(GkThreadGroupSpace*& groupSpace) = 0;
    virtual GkStatus destroySamplerSurface(SurfaceIndex*& index) = 0;
    // Sets up (or replaces, dropping what was not flushed) the buffer kernels print into.
    virtual GkStatus initPrintBuffer(size_t size) = 0;
    // Writes what kernels printed since the last flush to standard output. A
    // record that did not fit was dropped whole; the flush then prints one line
    // saying how many were dropped.
    virtual GkStatus flushPrintBuffer() = 0;
    // A surface that kernels read through a sampler; it names no live surface
    // once the host surface under it is destroyed.
    virtual GkStatus createSamplerSurface(GkHostSurface2D* surface, SurfaceIndex*& index) = 0;
protected:
    virtual ~GkDevice() = default;
};

// The runtime's device-creation export (the Gk interface's only one). version:
// in/out, 0 on entry. option: 0.
#ifdef _WIN32
#define GK_RUNTIME_EXPORT __declspec(dllexport)
#else
#define GK_RUNTIME_EXPORT __attribute__((visibility("default")))
#endif
extern "C" GK_RUNTIME_EXPORT GkStatus CreateGkDevice(GkDevice** device, uint32_t* version, uint32_t option);
using CreateGkDeviceFn = GkStatus (*)(GkDevice** device, uint32_t* version, uint32_t option);
