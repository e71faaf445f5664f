// Surfaces, buffers, samplers, sampler surfaces and the index table.
#include "surfaces.h"

#include "scheduler.h"

#include <algorithm>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace gkrt {

// Bytes per texel; 0 marks an unknown format, which surfaceLayout turns into an error.
uint32_t elementSize(uint32_t format)
{
    switch (format) {
    case GK_SURFACE_FORMAT_R32_FLOAT:
        return 4;
    case GK_SURFACE_FORMAT_R16_UINT:
        return 2;
    case GK_SURFACE_FORMAT_A8_UNORM:
        return 1;
    default:
        return 0;
    }
}

// Checks width, height, format and total size in that order and returns the first failure. pitch
// and physicalSize are written only on success.
GkStatus surfaceLayout(uint32_t width, uint32_t height, uint32_t format, uint32_t& pitch,
                       uint32_t& physicalSize)
{
    if (width == 0 || width > kMaxSurfaceDimension) {
        return GK_INVALID_WIDTH;
    }
    if (height == 0 || height > kMaxSurfaceDimension) {
        return GK_INVALID_HEIGHT;
    }
    uint32_t es = elementSize(format);
    if (es == 0) {
        return GK_INVALID_SURFACE_FORMAT;
    }
    // Rounds the row up to a multiple of the pitch alignment. Were that 64, a row of 17 float
    // texels, 68 bytes, would take 128.
    uint64_t p = (uint64_t(width) * es + kPitchAlignment - 1) / kPitchAlignment * kPitchAlignment;
    uint64_t size = (p * height + kSizeAlignment - 1) / kSizeAlignment * kSizeAlignment;
    // The sizes are computed in 64 bits so that this test sees the true total before it is
    // narrowed to the 32-bit result.
    if (size > 0xFFFFFFFFu) {
        return GK_INVALID_SIZE;
    }
    pitch = uint32_t(p);
    physicalSize = uint32_t(size);
    return GK_SUCCESS;
}

void UnmapDeleter::operator()(uint8_t* p) const
{
#ifdef _WIN32
    // MEM_RELEASE requires a size of 0 and frees the whole reservation, whereas munmap needs the
    // length, which is why the deleter carries it.
    VirtualFree(p, 0, MEM_RELEASE);
#else
    munmap(p, size);
#endif
}

namespace {

// Memory is faulted in by chunks of this size, one chunk per item of a pool job.
constexpr size_t kFaultChunk = size_t(2) << 20;

// Writes a zero into every page of fresh, zero memory, so that its faults are
// taken here, by all the workers at once, and not inside the first kernels
// that use it. (Huge pages were tried: on the shared machine of the
// measurements a huge page's first fault cost 0.2 to 3.5 ms, and faulting
// 1.2 GB in them took 22 to 290 ms against 48 to 95 ms in 4 KiB pages.)
void faultIn(uint8_t* memory, size_t size)
{
    struct Range {
        uint8_t* memory;
        size_t size;
    };
    auto touch = [](void* context, uint64_t begin, uint64_t end, unsigned) {
        const auto* r = static_cast<const Range*>(context);
        const size_t last = std::min(r->size, size_t(end) * kFaultChunk);
        for (size_t o = size_t(begin) * kFaultChunk; o < last; o += kSizeAlignment) {
            r->memory[o] = 0;
        }
    };
    Range range{memory, size};
    const uint64_t chunks = (size + kFaultChunk - 1) / kFaultChunk;
    if (chunks == 1) {
        touch(&range, 0, 1, 0);  // small objects start no pool
        return;
    }
    WorkerPool::instance().run(chunks, 1, touch, &range);
}

}  // namespace

DeviceMemory allocateDeviceMemory(size_t size)
{
#ifdef _WIN32
    void* p = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
#else
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        p = nullptr;
    }
#endif
    if (p != nullptr) {
        faultIn(static_cast<uint8_t*>(p), size);
    }
    return DeviceMemory(static_cast<uint8_t*>(p), UnmapDeleter{size});
}

// Takes over the memory but does not derive the view from it: the caller's view must already
// describe that memory.
Surface2D::Surface2D(uint32_t indexValue, DeviceMemory memory, const GkSurface& surfaceView)
    : Resource(indexValue), memory_(std::move(memory))
{
    view = surfaceView;
}

// The pointer refers to a member of this object, so it is valid only as long as the surface lives.
GkStatus Surface2D::getIndex(SurfaceIndex*& out)
{
    out = &index;
    return GK_SUCCESS;
}

// Unlike Surface2D, this takes no DeviceMemory, only a view.
HostSurface2D::HostSurface2D(uint32_t indexValue, const GkSurface& surfaceView) : Resource(indexValue)
{
    view = surfaceView;
}

GkStatus HostSurface2D::getIndex(SurfaceIndex*& out)
{
    out = &index;
    return GK_SUCCESS;
}

Buffer::Buffer(uint32_t indexValue, DeviceMemory memory, const GkSurface& surfaceView)
    : Resource(indexValue), memory_(std::move(memory))
{
    view = surfaceView;
}

GkStatus Buffer::getIndex(SurfaceIndex*& out)
{
    out = &index;
    return GK_SUCCESS;
}

HostBuffer::HostBuffer(uint32_t indexValue, const GkSurface& surfaceView) : Resource(indexValue)
{
    view = surfaceView;
}

GkStatus HostBuffer::getIndex(SurfaceIndex*& out)
{
    out = &index;
    return GK_SUCCESS;
}

// The view points at this object's own copy of the description, so views copied out by resolve()
// must not be used after the sampler is gone.
Sampler::Sampler(uint32_t indexValue, const GkSamplerDesc& desc) : Resource(indexValue), desc_(desc)
{
    view.kind = GK_SURFACE_KIND_SAMPLER;
    view.index = indexValue;
    view.sampler = &desc_;
}

GkStatus Sampler::getIndex(SurfaceIndex*& out)
{
    out = &index;
    return GK_SUCCESS;
}

uint32_t IndexTable::next()
{
    // Steps over the null index, so that no resource is given it.
    if (next_ == GK_NULL_SURFACE_INDEX) {
        ++next_;
    }
    return next_++;
}

// Fills out with the view behind an index value. On false, out is left untouched.
bool IndexTable::resolve(uint32_t value, GkSurface& out) const
{
    // The null index is valid and resolves to an empty view that carries only the index.
    if (value == GK_NULL_SURFACE_INDEX) {
        out = GkSurface{};
        out.index = value;
        return true;
    }
    auto it = byValue_.find(value);
    if (it == byValue_.end()) {
        return false;
    }
    // A sampler surface refers to its target by index, looked up again at every resolve, so a
    // destroyed target is noticed instead of being reached through a stale pointer.
    if (auto* ss = dynamic_cast<const SamplerSurface*>(it->second)) {
        auto target = byValue_.find(ss->surfaceIndex);
        if (target == byValue_.end()) {
            return false;  // the host surface under it was destroyed
        }
        // The target's view is relabelled: the kind is the one sample2d accepts, and the index
        // stays the one asked for.
        out = target->second->view;
        out.kind = GK_SURFACE_KIND_SAMPLER_SURFACE;
        out.index = value;
        return true;
    }
    out = it->second->view;
    return true;
}

// Reads the index value out of the raw bytes of a SurfaceIndex; bytes must hold the complete
// object.
uint32_t indexValueOf(const uint8_t* bytes)
{
    // The index member's place inside a SurfaceIndex, found once from a probe
    // object of the same class the host uses.
    static const size_t offset = [] {
        const uint32_t mark = 0xA5C3E1F7u;
        SurfaceIndex probe(mark);
        const auto* raw = reinterpret_cast<const uint8_t*>(&probe);
        // Tries each 4-byte step for the word that holds the mark.
        for (size_t o = 0; o + 4 <= sizeof(SurfaceIndex); o += 4) {
            uint32_t v;
            std::memcpy(&v, raw + o, 4);
            if (v == mark) {
                return o;
            }
        }
        // Used when no word matches the mark.
        return size_t(8);
    }();
    uint32_t v;
    // memcpy, as an argument's bytes need not be aligned for a uint32_t.
    std::memcpy(&v, bytes + offset, 4);
    return v;
}

}  // namespace gkrt
