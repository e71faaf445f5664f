// The CPU device: creates and destroys every object, and knows which objects
// it made (an object it did not create, or one already destroyed, is refused
// with GK_INVALID_OBJECT or the operation's own status). Every operation is
// called from the host's thread, one call at a time; only kernels run on the
// worker threads.
#pragma once

#include "gk/gk_runtime.h"
#include "print_buffer.h"
#include "surfaces.h"

#include <cstdint>
#include <unordered_map>

namespace gkrt {

// Hands out runtime objects as interface pointers and keeps one record of each, which later calls
// check before they trust a pointer. A create method validates its arguments, builds the object,
// gives it a slot in the index table if kernels address it by surface index, and then records its
// address and kind. The destroy methods undo this in reverse and null the caller's pointer.
// Whatever is left goes with the device.
class Device final : public GkDevice {
public:
    Device() = default;
    ~Device() override;

    GkStatus createBuffer(uint32_t size, GkBuffer*& buffer) override;
    GkStatus create2DSurface(uint32_t width, uint32_t height, GkSurfaceFormat format,
                             GkSurface2D*& surface) override;
    GkStatus destroy2DSurface(GkSurface2D*& surface) override;
    GkStatus destroyBuffer(GkBuffer*& buffer) override;
    GkStatus createQueue(GkQueue*& queue) override;
    GkStatus loadProgram(const void* code, uint32_t size, GkProgram*& program,
                         const char* options = nullptr) override;
    GkStatus createKernel(GkProgram* program, const char* name, GkKernel*& kernel,
                          const char* options = nullptr) override;
    GkStatus createSampler(const GkSamplerState* state, GkSampler*& sampler) override;
    GkStatus destroyKernel(GkKernel*& kernel) override;
    GkStatus destroySampler(GkSampler*& sampler) override;
    GkStatus destroyThreadSpace(GkThreadSpace*& threadSpace) override;
    GkStatus createTask(GkTask*& task) override;
    GkStatus createThreadSpace(uint32_t width, uint32_t height, GkThreadSpace*& threadSpace) override;
    GkStatus createHostBuffer(uint32_t size, void* hostPtr, GkHostBuffer*& buffer) override;
    GkStatus destroyHostBuffer(GkHostBuffer*& buffer) override;
    GkStatus query2DSurfaceLayout(uint32_t width, uint32_t height, GkSurfaceFormat format,
                                  uint32_t& pitch, uint32_t& physicalSize) override;
    GkStatus createHost2DSurface(uint32_t width, uint32_t height, GkSurfaceFormat format, void* hostPtr,
                                 GkHostSurface2D*& surface) override;
    GkStatus destroyHost2DSurface(GkHostSurface2D*& surface) override;
    GkStatus createThreadGroupSpace(uint32_t threadsAcross, uint32_t threadsDown, uint32_t groupsAcross,
                                    uint32_t groupsDown, GkThreadGroupSpace*& groupSpace) override;
    GkStatus destroyThreadGroupSpace(GkThreadGroupSpace*& groupSpace) override;
    GkStatus destroySamplerSurface(SurfaceIndex*& index) override;
    GkStatus initPrintBuffer(size_t size) override;
    GkStatus flushPrintBuffer() override;
    GkStatus createSamplerSurface(GkHostSurface2D* surface, SurfaceIndex*& index) override;

    // Objects this device created and has not destroyed, by interface pointer.
    bool owns(const GkKernel* p) const { return has(p, Kind::kernel); }
    bool owns(const GkProgram* p) const { return has(p, Kind::program); }
    bool owns(const GkTask* p) const { return has(p, Kind::task); }
    bool owns(const GkThreadSpace* p) const { return has(p, Kind::threadSpace); }
    bool owns(const GkThreadGroupSpace* p) const { return has(p, Kind::groupSpace); }

    // Const, so that adding and removing entries stays with the create and destroy methods.
    const IndexTable& indices() const { return indices_; }
    // Not const, because appending a record moves the buffer's fill position.
    PrintBuffer& printBuffer() { return print_; }

private:
    // Tells the destructor which type to cast an address back to. A new kind needs a case in that
    // switch, or its objects are never deleted.
    enum class Kind {
        surface2D, hostSurface2D, buffer, hostBuffer, sampler, samplerSurface,
        program, kernel, task, queue, threadSpace, groupSpace
    };
    bool has(const void* p, Kind kind) const;
    // The pointer must be converted to its interface type before the call: once it is a const
    // void*, the address is taken as it is.
    void add(const void* p, Kind kind) { objects_[p] = kind; }
    // Both templates are defined in device.cpp, so they can be instantiated only there.
    template <typename Interface, typename Impl>
    GkStatus destroyResource(Interface*& object, Kind kind);
    template <typename Interface, typename Impl>
    GkStatus destroyObject(Interface*& object, Kind kind);

    // For a sampler surface the key is the address of its SurfaceIndex member, which is what the
    // host holds.
    std::unordered_map<const void*, Kind> objects_;
    // Holds only the objects that have a surface index; kernels, tasks, queues, programs and the
    // two kinds of space are in objects_ alone.
    IndexTable indices_;
    PrintBuffer print_;
};

}  // namespace gkrt
