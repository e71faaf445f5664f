// The library's GPU-backed image buffer (namespace Halide is the library's own).
//
// A Buffer<T> is a small value type describing a 2-D array of T; copies share
// one reference-counted MemoryObject that owns the runtime storage: a 2-D
// surface (height other than 1) or a linear buffer, either over 4096-aligned
// host memory the CPU reads and writes directly (host-visible) or GPU-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "gk/gk_runtime.h"

namespace Halide {

// A buffer's storage. Exactly one of the four storage pointers is set.
class BufferMemoryObject {
public:
    // Creates the storage for width x height elements of format in size bytes;
    // allocates owned host memory when hostPtr is null and hostVisible.
    // Runtime failures are fatal; host memory that cannot be had throws std::bad_alloc.
    BufferMemoryObject(uint32_t width, uint32_t height, int32_t format, uint32_t size, void* hostPtr,
                       bool hostVisible);
    // Destroys the runtime storage and frees owned host memory.
    ~BufferMemoryObject();
    BufferMemoryObject(const BufferMemoryObject&) = delete;
    BufferMemoryObject& operator=(const BufferMemoryObject&) = delete;

    GkSurface2D* surface = nullptr;          // runtime-owned 2-D surface
    GkBuffer* buffer = nullptr;              // runtime-owned linear buffer
    GkHostSurface2D* hostSurface = nullptr;  // 2-D surface over host memory
    GkHostBuffer* hostBuffer = nullptr;      // linear buffer over host memory
    SurfaceIndex* index = nullptr;           // index object of the storage (owned by the runtime)
    void* hostPtr = nullptr;                 // host memory, null for GPU-only storage
    bool ownsHost = true;                    // hostPtr was allocated here and is freed here
};

// Surface format code of an element type (DXGI values).
template <typename T>
constexpr int32_t surfaceFormatOf() {
    if constexpr (sizeof(T) == 1)
        return 65;  // A8_UNORM
    else if constexpr (sizeof(T) == 2)
        return 57;  // R16_UINT
    else
        return 41;  // R32_FLOAT
}

template <typename T>
class Buffer {
    static_assert(std::is_same_v<T, unsigned char> || std::is_same_v<T, short> ||
                      std::is_same_v<T, unsigned short> || std::is_same_v<T, int> ||
                      std::is_same_v<T, unsigned int> || std::is_same_v<T, float>,
                  "Buffer holds unsigned char, short, unsigned short, int, unsigned int or float");

public:
    using MemoryObject = BufferMemoryObject;

    // Empty: no name, format 65, all sizes 0, no storage.
    Buffer() : format(65) {}
    // Named, sizes 0, no storage; the format is set by a 2-D allocation.
    explicit Buffer(std::string bufferName) : name(std::move(bufferName)) {}
    // A host-visible float image of width x height (step 1, not dense).
    Buffer(int bufferWidth, int bufferHeight)
        requires std::is_same_v<T, float>
        : width(bufferWidth), height(bufferHeight), allocWidth(bufferWidth), allocHeight(bufferHeight), step(1) {
        allocate(nullptr, true);
    }

    // New storage for allocWidth x allocHeight, replacing the shared storage
    // (copies made before keep the old one). Height 1 gives linear storage.
    // A negative size, or one whose storage exceeds 32 bits, throws
    // std::invalid_argument; host memory that cannot be had throws std::bad_alloc.
    void allocate(void* hostPtr, bool hostVisible);

    // Host memory of the storage, null when GPU-only or not allocated.
    unsigned char* hostBytes() const {
        return memory ? static_cast<unsigned char*>(memory->hostPtr) : nullptr;
    }
    // Byte offset of element (x, y) of channel c: one plane of height rows per
    // channel when dense, step interleaved channels otherwise.
    ptrdiff_t byteOffset(int x, int y, int c = 0) const {
        const ptrdiff_t s = sizeof(T);
        if (dense) return (ptrdiff_t(height) * c + y) * pitch + ptrdiff_t(x) * s;
        return ptrdiff_t(y) * pitch + (ptrdiff_t(x) * step + c) * s;
    }
    // Element (x, y) of channel c in host memory.
    T& at(int x, int y, int c = 0) const { return *reinterpret_cast<T*>(hostBytes() + byteOffset(x, y, c)); }
    // The storage's index object, for kernel arguments (null before allocation).
    SurfaceIndex* surfaceIndex() const { return memory ? memory->index : nullptr; }

    std::string name;                     // for diagnostics and dump names
    int32_t format = 0;                   // surface format code: 65, 57 or 41
    int32_t width = 0;                    // logical width in elements
    int32_t height = 0;                   // logical height in rows
    int32_t allocWidth = 0;               // allocated width (the surface width)
    int32_t allocHeight = 0;              // allocated height (the surface height)
    int32_t step = 0;                     // interleaved channels when not dense
    bool dense = false;                   // elements contiguous in a row, one plane per channel
    int32_t pitch = 0;                    // row pitch in bytes
    uint64_t byteSize = 0;                // storage size in bytes
    std::shared_ptr<MemoryObject> memory;  // shared by copies; empty until allocated
};

extern template class Buffer<unsigned char>;
extern template class Buffer<short>;
extern template class Buffer<unsigned short>;
extern template class Buffer<int>;
extern template class Buffer<unsigned int>;
extern template class Buffer<float>;

}  // namespace Halide
