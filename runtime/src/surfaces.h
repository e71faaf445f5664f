// Surfaces, buffers, samplers and sampler surfaces of the CPU device, and the
// table that resolves a SurfaceIndex value to what it names.
//
// All device memory is host memory. Layout rules: a 2D surface's pitch is its
// width times the element size rounded up to 64 bytes; its physical size is
// pitch x height rounded up to 4096. Runtime-owned storage is 4096-aligned and
// zero-filled. Host storage must be 4096-aligned (a host buffer's size a
// multiple of 4096); the runtime reads and writes it in place.
#pragma once

#include "gk/gk_kernel_abi.h"
#include "gk/gk_runtime.h"

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace gkrt {

inline constexpr uint32_t kMaxSurfaceDimension = 32768;
inline constexpr uint32_t kPitchAlignment = 64;
inline constexpr uint32_t kSizeAlignment = 4096;

// Bytes per element of a surface format; 0 for an unknown format.
uint32_t elementSize(uint32_t format);

// Pitch and physical size of a 2D surface, with the checks of creation.
GkStatus surfaceLayout(uint32_t width, uint32_t height, uint32_t format, uint32_t& pitch,
                       uint32_t& physicalSize);

// Pages mapped for one surface or buffer, returned to the system when freed,
// so that memory goes back as soon as the object is destroyed.
struct UnmapDeleter {
    size_t size = 0;
    void operator()(uint8_t* p) const;
};
using DeviceMemory = std::unique_ptr<uint8_t, UnmapDeleter>;

// Zero-filled, 4096-aligned memory of size bytes (size a multiple of 4096), or
// null. The pages are fresh from the system, faulted in here by all the
// workers at once, so that creating a surface pays for its memory and its
// first kernels do not.
DeviceMemory allocateDeviceMemory(size_t size);

// What every indexed object has: its index object (at a stable address for the
// object's life) and what a kernel sees of it.
struct Resource {
    explicit Resource(uint32_t indexValue) : index(indexValue) {}
    virtual ~Resource() = default;
    SurfaceIndex index;
    GkSurface view{};
};

class Surface2D final : public GkSurface2D, public Resource {
public:
    Surface2D(uint32_t indexValue, DeviceMemory memory, const GkSurface& surfaceView);
    ~Surface2D() override = default;
    GkStatus getIndex(SurfaceIndex*& out) override;

private:
    DeviceMemory memory_;
};

class HostSurface2D final : public GkHostSurface2D, public Resource {
public:
    HostSurface2D(uint32_t indexValue, const GkSurface& surfaceView);
    ~HostSurface2D() override = default;
    GkStatus getIndex(SurfaceIndex*& out) override;
};

class Buffer final : public GkBuffer, public Resource {
public:
    Buffer(uint32_t indexValue, DeviceMemory memory, const GkSurface& surfaceView);
    ~Buffer() override = default;
    GkStatus getIndex(SurfaceIndex*& out) override;

private:
    DeviceMemory memory_;
};

class HostBuffer final : public GkHostBuffer, public Resource {
public:
    HostBuffer(uint32_t indexValue, const GkSurface& surfaceView);
    ~HostBuffer() override = default;
    GkStatus getIndex(SurfaceIndex*& out) override;
};

class Sampler final : public GkSampler, public Resource {
public:
    Sampler(uint32_t indexValue, const GkSamplerDesc& desc);
    ~Sampler() override = default;
    GkStatus getIndex(SurfaceIndex*& out) override;

private:
    GkSamplerDesc desc_;
};

// A host 2D surface read through a sampler; its view is the surface's, taken
// when a launch resolves it (the surface must still be alive then).
struct SamplerSurface final : public Resource {
    SamplerSurface(uint32_t indexValue, uint32_t surfaceIndexValue)
        : Resource(indexValue), surfaceIndex(surfaceIndexValue) {}
    uint32_t surfaceIndex;
};

// Index values of one device: unique, never reused, never GK_NULL_SURFACE_INDEX.
class IndexTable {
public:
    uint32_t next();
    void add(Resource* resource) { byValue_[resource->index.value()] = resource; }
    void remove(Resource* resource) { byValue_.erase(resource->index.value()); }
    Resource* find(uint32_t value) const
    {
        auto it = byValue_.find(value);
        return it == byValue_.end() ? nullptr : it->second;
    }
    // What a kernel sees of the object the index value names; false when it
    // names nothing alive. GK_NULL_SURFACE_INDEX resolves to an empty view.
    bool resolve(uint32_t value, GkSurface& out) const;

private:
    std::unordered_map<uint32_t, Resource*> byValue_;
    uint32_t next_ = 1;
};

// The index value stored in a SurfaceIndex's 16 bytes as a kernel argument.
uint32_t indexValueOf(const uint8_t* bytes);

}  // namespace gkrt
