// The CPU device and the runtime's device-creation export, CreateGkDevice.
#include "device.h"

#include "program.h"
#include "queue.h"

#include <cstdint>
#include <cstdio>
#include <new>

namespace gkrt {

namespace {

// Version reported by CreateGkDevice: major << 8 | minor.
constexpr uint32_t kRuntimeVersion = 0x0100;

// The mask works because the alignment is a power of two: for 4096, 0x2000 & 0xFFF is 0 and
// passes, while 0x2010 leaves 0x10 and fails. Null passes too, so callers test for it separately.
bool aligned4096(const void* p) { return (reinterpret_cast<uintptr_t>(p) & (kSizeAlignment - 1)) == 0; }

GkSurface view2D(uint8_t* base, uint32_t width, uint32_t height, uint32_t format, uint32_t pitch,
                 uint32_t index)
{
    GkSurface v{};
    v.base = base;
    // Widened before the multiplication, since a 32-bit product could wrap: a pitch of 0x10000
    // over 0x10000 rows would come out as 0.
    v.size = uint64_t(pitch) * height;
    v.pitch = pitch;
    v.width = width;
    v.height = height;
    v.format = format;
    v.elementSize = elementSize(format);
    v.kind = GK_SURFACE_KIND_2D;
    v.index = index;
    return v;
}

// Describes a buffer as a single row of one-byte elements, so pitch, width and size are all the
// byte count: 5000 bytes give pitch 5000, width 5000, height 1. The size is the one the caller
// asked for, not the rounded allocation.
GkSurface viewBuffer(uint8_t* base, uint32_t size, uint32_t index)
{
    GkSurface v{};
    v.base = base;
    v.size = size;
    v.pitch = size;
    v.width = size;
    v.height = 1;
    v.format = 0;
    v.elementSize = 1;
    v.kind = GK_SURFACE_KIND_BUFFER;
    v.index = index;
    return v;
}

}  // namespace

// Deletes whatever the host has not destroyed itself. The map holds untyped addresses of interface
// pointers, so each one is cast back to the interface it was registered as and only then to the
// implementation; going straight from void* to the implementation could give a wrong address when
// the interface is not at its start. The map's order is unspecified, so no object may count on
// another still being alive in its destructor.
Device::~Device()
{
    for (auto& [p, kind] : objects_) {
        void* q = const_cast<void*>(p);
        switch (kind) {
        case Kind::surface2D: delete static_cast<Surface2D*>(static_cast<GkSurface2D*>(q)); break;
        case Kind::hostSurface2D: delete static_cast<HostSurface2D*>(static_cast<GkHostSurface2D*>(q)); break;
        case Kind::buffer: delete static_cast<Buffer*>(static_cast<GkBuffer*>(q)); break;
        case Kind::hostBuffer: delete static_cast<HostBuffer*>(static_cast<GkHostBuffer*>(q)); break;
        case Kind::sampler: delete static_cast<Sampler*>(static_cast<GkSampler*>(q)); break;
        // The key here is the address of the SurfaceIndex inside the sampler surface, not of the
        // object itself, so the owner to delete is found through the index table.
        case Kind::samplerSurface:
            delete indices_.find(static_cast<SurfaceIndex*>(q)->value());
            break;
        case Kind::program: delete static_cast<Program*>(static_cast<GkProgram*>(q)); break;
        case Kind::kernel: delete static_cast<Kernel*>(static_cast<GkKernel*>(q)); break;
        case Kind::task: delete static_cast<Task*>(static_cast<GkTask*>(q)); break;
        case Kind::queue: delete static_cast<Queue*>(static_cast<GkQueue*>(q)); break;
        case Kind::threadSpace: delete static_cast<ThreadSpace*>(static_cast<GkThreadSpace*>(q)); break;
        case Kind::groupSpace: delete static_cast<ThreadGroupSpace*>(static_cast<GkThreadGroupSpace*>(q)); break;
        }
    }
}

// Only compares addresses and never dereferences p, so it can be asked about a pointer whose
// object is already gone. The kind must match as well, which is what makes the callers' downcasts
// valid.
bool Device::has(const void* p, Kind kind) const
{
    auto it = objects_.find(p);
    return it != objects_.end() && it->second == kind;
}

// Shared by the objects that hold a slot in the index table: surfaces, buffers and samplers. The
// table entry and the ownership record both go before the delete, so neither is left naming a
// freed object, and the caller's pointer is nulled last. On a refusal nothing changes, the
// caller's pointer included.
template <typename Interface, typename Impl>
GkStatus Device::destroyResource(Interface*& object, Kind kind)
{
    if (!object) {
        return GK_NULL_POINTER;
    }
    if (!has(object, kind)) {
        return GK_INVALID_OBJECT;
    }
    auto* impl = static_cast<Impl*>(object);
    indices_.remove(impl);
    objects_.erase(object);
    delete impl;
    object = nullptr;
    return GK_SUCCESS;
}

// The counterpart of destroyResource for kernels, thread spaces and group spaces, which have no
// surface index and so nothing to take out of the index table.
template <typename Interface, typename Impl>
GkStatus Device::destroyObject(Interface*& object, Kind kind)
{
    if (!object) {
        return GK_NULL_POINTER;
    }
    if (!has(object, kind)) {
        return GK_INVALID_OBJECT;
    }
    objects_.erase(object);
    delete static_cast<Impl*>(object);
    object = nullptr;
    return GK_SUCCESS;
}

GkStatus Device::createBuffer(uint32_t size, GkBuffer*& buffer)
{
    // The upper bound keeps the rounded size within 32 bits: with an alignment of 4096 the largest
    // size accepted is 0xFFFFF000, which is already a multiple.
    if (size == 0 || size > 0xFFFFFFFFu - (kSizeAlignment - 1)) {
        return GK_INVALID_SIZE;
    }
    // Rounds up to whole alignment units, as aligned allocation requires: with 4096, a size of
    // 5000 becomes 9095 / 4096 = 2 units, or 8192 bytes. The arithmetic is done in size_t.
    size_t physical = (size_t(size) + kSizeAlignment - 1) / kSizeAlignment * kSizeAlignment;
    DeviceMemory memory = allocateDeviceMemory(physical);
    if (!memory) {
        return GK_OUT_OF_MEMORY;
    }
    try {
        uint32_t index = indices_.next();
        // The view takes the raw address while memory still owns it; the next line moves that
        // ownership into the buffer.
        GkSurface v = viewBuffer(memory.get(), size, index);
        auto* b = new Buffer(index, std::move(memory), v);
        indices_.add(b);
        // Registered through the interface pointer, because that is the address the host will pass
        // back and has() will look up.
        add(static_cast<GkBuffer*>(b), Kind::buffer);
        buffer = b;
        return GK_SUCCESS;
    } catch (const std::bad_alloc&) {
        return GK_OUT_OF_MEMORY;
    }
}

GkStatus Device::create2DSurface(uint32_t width, uint32_t height, GkSurfaceFormat format,
                                 GkSurface2D*& surface)
{
    uint32_t pitch = 0;
    uint32_t physical = 0;
    // Checks the dimensions and format and yields both sizes; its status goes to the caller
    // unchanged. The pitch shapes the view, while physical is what gets allocated.
    GkStatus s = surfaceLayout(width, height, format, pitch, physical);
    if (s != GK_SUCCESS) {
        return s;
    }
    DeviceMemory memory = allocateDeviceMemory(physical);
    if (!memory) {
        return GK_OUT_OF_MEMORY;
    }
    try {
        uint32_t index = indices_.next();
        // Built before the move below, for the same reason as in createBuffer.
        GkSurface v = view2D(memory.get(), width, height, format, pitch, index);
        auto* o = new Surface2D(index, std::move(memory), v);
        indices_.add(o);
        add(static_cast<GkSurface2D*>(o), Kind::surface2D);
        surface = o;
        return GK_SUCCESS;
    } catch (const std::bad_alloc&) {
        return GK_OUT_OF_MEMORY;
    }
}

GkStatus Device::destroy2DSurface(GkSurface2D*& surface)
{
    return destroyResource<GkSurface2D, Surface2D>(surface, Kind::surface2D);
}

GkStatus Device::destroyBuffer(GkBuffer*& buffer)
{
    return destroyResource<GkBuffer, Buffer>(buffer, Kind::buffer);
}

GkStatus Device::createQueue(GkQueue*& queue)
{
    try {
        // A queue takes no surface index, and this class has no call that destroys one: it lives
        // until the device is deleted. The same holds for tasks and programs.
        auto* q = new Queue(*this);
        add(static_cast<GkQueue*>(q), Kind::queue);
        queue = q;
        return GK_SUCCESS;
    } catch (const std::bad_alloc&) {
        return GK_OUT_OF_MEMORY;
    }
}

// The options string is accepted for the interface's sake and ignored, as it is in createKernel.
// The program pointer is written only on success.
GkStatus Device::loadProgram(const void* code, uint32_t size, GkProgram*& program, const char*)
{
    if (!code) {
        return GK_NULL_POINTER;
    }
    try {
        auto p = std::make_unique<Program>();
        // The qualification is needed: inside this class the plain name would find the member
        // function, not the free loader.
        GkStatus s = gkrt::loadProgram(static_cast<const uint8_t*>(code), size, *p);
        if (s != GK_SUCCESS) {
            return s;
        }
        // Registered while the unique_ptr still owns the program, so that a bad_alloc from the map
        // frees it; release comes only once the record exists.
        add(static_cast<GkProgram*>(p.get()), Kind::program);
        program = p.release();
        return GK_SUCCESS;
    } catch (const std::bad_alloc&) {
        return GK_OUT_OF_MEMORY;
    }
}

GkStatus Device::createKernel(GkProgram* program, const char* name, GkKernel*& kernel, const char*)
{
    if (!program || !name) {
        return GK_NULL_POINTER;
    }
    if (!has(program, Kind::program)) {
        return GK_INVALID_OBJECT;
    }
    // The cast relies on the kind check just above. The lookup is by name, and an unknown name
    // gets its own status rather than GK_INVALID_OBJECT.
    const auto* def = static_cast<Program*>(program)->find(name);
    if (!def) {
        return GK_INVALID_KERNEL_NAME;
    }
    try {
        auto* k = new Kernel(*this, *def);
        add(static_cast<GkKernel*>(k), Kind::kernel);
        kernel = k;
        return GK_SUCCESS;
    } catch (const std::bad_alloc&) {
        return GK_OUT_OF_MEMORY;
    }
}

GkStatus Device::createSampler(const GkSamplerState* state, GkSampler*& sampler)
{
    if (!state) {
        return GK_NULL_POINTER;
    }
    const uint32_t* w = state->words;
    auto filterOk = [](uint32_t f) { return f == GK_FILTER_POINT || f == GK_FILTER_LINEAR; };
    auto addressOk = [](uint32_t a) { return a >= GK_ADDRESS_WRAP && a <= GK_ADDRESS_CLAMP; };
    // Words 0 and 1 are both filters and must be equal, so a point filter paired with a linear one
    // is refused. Words 2 to 4 are address modes, each checked against the range from
    // GK_ADDRESS_WRAP to GK_ADDRESS_CLAMP.
    if (!filterOk(w[0]) || w[1] != w[0] || !addressOk(w[2]) || !addressOk(w[3]) || !addressOk(w[4])) {
        return GK_INVALID_SAMPLER_STATE;
    }
    try {
        // Word 1 is left out because the check above has made it equal to word 0.
        GkSamplerDesc desc{w[0], w[2], w[3], w[4]};
        uint32_t index = indices_.next();
        auto* o = new Sampler(index, desc);
        indices_.add(o);
        add(static_cast<GkSampler*>(o), Kind::sampler);
        sampler = o;
        return GK_SUCCESS;
    } catch (const std::bad_alloc&) {
        return GK_OUT_OF_MEMORY;
    }
}

GkStatus Device::destroyKernel(GkKernel*& kernel)
{
    return destroyObject<GkKernel, Kernel>(kernel, Kind::kernel);
}

GkStatus Device::destroySampler(GkSampler*& sampler)
{
    return destroyResource<GkSampler, Sampler>(sampler, Kind::sampler);
}

GkStatus Device::destroyThreadSpace(GkThreadSpace*& threadSpace)
{
    return destroyObject<GkThreadSpace, ThreadSpace>(threadSpace, Kind::threadSpace);
}

GkStatus Device::createTask(GkTask*& task)
{
    try {
        auto* t = new Task(*this);
        add(static_cast<GkTask*>(t), Kind::task);
        task = t;
        return GK_SUCCESS;
    } catch (const std::bad_alloc&) {
        return GK_OUT_OF_MEMORY;
    }
}

GkStatus Device::createThreadSpace(uint32_t width, uint32_t height, GkThreadSpace*& threadSpace)
{
    // Both limits are inclusive: 1 and kMaxSurfaceDimension are accepted. Width is checked first,
    // so a call with both values wrong reports the width.
    if (width == 0 || width > kMaxSurfaceDimension) {
        return GK_INVALID_WIDTH;
    }
    if (height == 0 || height > kMaxSurfaceDimension) {
        return GK_INVALID_HEIGHT;
    }
    try {
        auto* t = new ThreadSpace(width, height);
        add(static_cast<GkThreadSpace*>(t), Kind::threadSpace);
        threadSpace = t;
        return GK_SUCCESS;
    } catch (const std::bad_alloc&) {
        return GK_OUT_OF_MEMORY;
    }
}

GkStatus Device::createHostBuffer(uint32_t size, void* hostPtr, GkHostBuffer*& buffer)
{
    // Unlike createBuffer, this refuses an uneven size instead of rounding it, since the caller's
    // memory cannot be extended here: with 4096, 8192 is accepted and 5000 is not.
    if (size == 0 || size % kSizeAlignment != 0) {
        return GK_INVALID_SIZE;
    }
    if (!hostPtr || !aligned4096(hostPtr)) {
        return GK_INVALID_HOST_MEMORY;
    }
    try {
        uint32_t index = indices_.next();
        // No memory is allocated: the view points straight at the host's block, which therefore
        // has to outlive every use of the buffer.
        auto* b = new HostBuffer(index, viewBuffer(static_cast<uint8_t*>(hostPtr), size, index));
        indices_.add(b);
        add(static_cast<GkHostBuffer*>(b), Kind::hostBuffer);
        buffer = b;
        return GK_SUCCESS;
    } catch (const std::bad_alloc&) {
        return GK_OUT_OF_MEMORY;
    }
}

GkStatus Device::destroyHostBuffer(GkHostBuffer*& buffer)
{
    return destroyResource<GkHostBuffer, HostBuffer>(buffer, Kind::hostBuffer);
}

GkStatus Device::query2DSurfaceLayout(uint32_t width, uint32_t height, GkSurfaceFormat format,
                                      uint32_t& pitch, uint32_t& physicalSize)
{
    // The same computation that the create calls use, so a host can size and lay out its memory
    // from this answer before calling createHost2DSurface.
    return surfaceLayout(width, height, format, pitch, physicalSize);
}

GkStatus Device::createHost2DSurface(uint32_t width, uint32_t height, GkSurfaceFormat format, void* hostPtr,
                                     GkHostSurface2D*& surface)
{
    uint32_t pitch = 0;
    uint32_t physical = 0;
    GkStatus s = surfaceLayout(width, height, format, pitch, physical);
    if (s != GK_SUCCESS) {
        return s;
    }
    // Tested after the layout, so bad dimensions are reported ahead of a bad pointer. Only null
    // and alignment can be checked; the caller must provide memory for the full layout, with rows
    // spaced by the pitch that query2DSurfaceLayout returns.
    if (!hostPtr || !aligned4096(hostPtr)) {
        return GK_INVALID_HOST_MEMORY;
    }
    try {
        uint32_t index = indices_.next();
        auto* o = new HostSurface2D(
            index, view2D(static_cast<uint8_t*>(hostPtr), width, height, format, pitch, index));
        indices_.add(o);
        add(static_cast<GkHostSurface2D*>(o), Kind::hostSurface2D);
        surface = o;
        return GK_SUCCESS;
    } catch (const std::bad_alloc&) {
        return GK_OUT_OF_MEMORY;
    }
}

GkStatus Device::destroyHost2DSurface(GkHostSurface2D*& surface)
{
    return destroyResource<GkHostSurface2D, HostSurface2D>(surface, Kind::hostSurface2D);
}

GkStatus Device::createThreadGroupSpace(uint32_t threadsAcross, uint32_t threadsDown, uint32_t groupsAcross,
                                        uint32_t groupsDown, GkThreadGroupSpace*& groupSpace)
{
    // Thread and group counts share a status by direction: either count across gives
    // GK_INVALID_WIDTH, either count down GK_INVALID_HEIGHT. Each count is limited on its own, not
    // their product.
    if (threadsAcross == 0 || threadsAcross > kMaxSurfaceDimension || groupsAcross == 0 ||
        groupsAcross > kMaxSurfaceDimension) {
        return GK_INVALID_WIDTH;
    }
    if (threadsDown == 0 || threadsDown > kMaxSurfaceDimension || groupsDown == 0 ||
        groupsDown > kMaxSurfaceDimension) {
        return GK_INVALID_HEIGHT;
    }
    try {
        auto* g = new ThreadGroupSpace(threadsAcross, threadsDown, groupsAcross, groupsDown);
        add(static_cast<GkThreadGroupSpace*>(g), Kind::groupSpace);
        groupSpace = g;
        return GK_SUCCESS;
    } catch (const std::bad_alloc&) {
        return GK_OUT_OF_MEMORY;
    }
}

GkStatus Device::destroyThreadGroupSpace(GkThreadGroupSpace*& groupSpace)
{
    return destroyObject<GkThreadGroupSpace, ThreadGroupSpace>(groupSpace, Kind::groupSpace);
}

GkStatus Device::createSamplerSurface(GkHostSurface2D* surface, SurfaceIndex*& index)
{
    if (!surface) {
        return GK_NULL_POINTER;
    }
    if (!has(surface, Kind::hostSurface2D)) {
        return GK_INVALID_OBJECT;
    }
    try {
        auto* host = static_cast<HostSurface2D*>(surface);
        // The sampler surface gets an index of its own and records that of the host surface: over
        // a surface with index 7 it might be built from 9 and 7. It makes no copy of the pixels.
        auto* o = new SamplerSurface(indices_.next(), host->index.value());
        indices_.add(o);
        // The host receives the address of the member index, not of the object, so that address is
        // the one registered and later looked up.
        add(&o->index, Kind::samplerSurface);
        index = &o->index;
        return GK_SUCCESS;
    } catch (const std::bad_alloc&) {
        return GK_OUT_OF_MEMORY;
    }
}

GkStatus Device::destroySamplerSurface(SurfaceIndex*& index)
{
    if (!index) {
        return GK_NULL_POINTER;
    }
    if (!has(index, Kind::samplerSurface)) {
        return GK_INVALID_OBJECT;
    }
    // The index object is the sampler surface's member.
    Resource* o = indices_.find(index->value());
    // The owner had to be found first, while its table entry existed. Deleting it also ends the
    // life of the index that the caller's pointer names, so the map entry is erased before that
    // and the pointer is nulled after it.
    indices_.remove(o);
    objects_.erase(index);
    delete o;
    index = nullptr;
    return GK_SUCCESS;
}

GkStatus Device::initPrintBuffer(size_t size)
{
    return print_.init(size);
}

GkStatus Device::flushPrintBuffer()
{
    return print_.flush(stdout);
}

}  // namespace gkrt

// The option is ignored. Running out of memory is turned into a status here, so that
// std::bad_alloc does not leave a function with C linkage.
extern "C" GK_RUNTIME_EXPORT GkStatus CreateGkDevice(GkDevice** device, uint32_t* version,
                                                                         uint32_t option)
{
    (void)option;
    if (!device || !version) {
        return GK_NULL_POINTER;
    }
    // The version is written only after the device exists, so a failed call leaves both outputs
    // untouched. The value 0x0100 reads as major 1, minor 0.
    try {
        *device = new gkrt::Device();
    } catch (const std::bad_alloc&) {
        return GK_OUT_OF_MEMORY;
    }
    *version = gkrt::kRuntimeVersion;
    return GK_SUCCESS;
}
