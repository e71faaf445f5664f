/*
 * Gives image buffers their storage on the GPU, with host memory behind it where the CPU must
 * reach it. Buffer::allocate works out pitch and size, then creates a shared memory object, which
 * picks a linear buffer or a 2D surface by height and releases it when the last owner goes. Sizes
 * that cannot be represented throw, while failing runtime calls end the process through
 * GkInstance.
 */
#include "platform/halide_buffer.h"

#include <limits>
#include <new>
#include <stdexcept>

#include "platform/gk_instance.h"
#include "platform/platform_services.h"

namespace Halide {

namespace {

constexpr uint64_t kHostAlignment = 4096;

// Integer division drops the remainder: 100 to a multiple of 64 gives 163 / 64 = 2, so 128. An
// exact multiple and 0 stay unchanged.
uint64_t roundUp(uint64_t value, uint64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

[[noreturn]] void sizeFailure(const std::string& name, int32_t width, int32_t height) {
    throw std::invalid_argument("Halide::Buffer::allocate: storage of " + std::to_string(width) + "x" +
                                std::to_string(height) + " for buffer '" + name + "' cannot be created");
}

}  // namespace

BufferMemoryObject::BufferMemoryObject(uint32_t width, uint32_t height, int32_t format, uint32_t size,
                                       void* host, bool hostVisible) {
    GkInstance* gk = GkInstance::get(0);
    // Memory is allocated, and later freed, only when the caller gave none and the CPU needs
    // access. A caller's pointer is used as it is and remains the caller's.
    if (host == nullptr && hostVisible) {
        hostPtr = platform::services().alignedAlloc(kHostAlignment, size);
        if (hostPtr == nullptr) throw std::bad_alloc();
        ownsHost = true;
    } else {
        hostPtr = host;
        ownsHost = false;
    }
    GkStatus status = 0;
    // Fewer than two rows use a linear buffer, which needs no format; otherwise a surface is
    // created. One of the four handles is set, and its index is fetched for use as a kernel
    // argument.
    if (height < 2) {
        if (hostVisible) {
            gk->createHostBuffer(size, hostPtr, hostBuffer);
            status = hostBuffer->getIndex(index);
        } else {
            gk->createBuffer(size, buffer);
            ownsHost = false;
            status = buffer->getIndex(index);
        }
    } else {
        const auto surfaceFormat = static_cast<GkSurfaceFormat>(format);
        if (hostVisible) {
            gk->createHost2DSurface(width, height, surfaceFormat, hostPtr, hostSurface);
            status = hostSurface->getIndex(index);
        } else {
            gk->create2DSurface(width, height, surfaceFormat, surface);
            ownsHost = false;
            status = surface->getIndex(index);
        }
    }
    GK_CHECK(status);
}

// The runtime objects go first because the host-visible ones were created over hostPtr; the memory
// must outlive them.
BufferMemoryObject::~BufferMemoryObject() {
    GkInstance* gk = GkInstance::get(0);
    if (hostSurface != nullptr) gk->destroyHost2DSurface(hostSurface);
    if (surface != nullptr) gk->destroy2DSurface(surface);
    if (hostBuffer != nullptr) gk->destroyHostBuffer(hostBuffer);
    if (buffer != nullptr) gk->destroyBuffer(buffer);
    if (ownsHost) {
        platform::services().alignedFree(hostPtr);
        hostPtr = nullptr;
    }
}

template <typename T>
void Buffer<T>::allocate(void* hostPtr, bool hostVisible) {
    GkInstance* gk = GkInstance::get(0);
    if (allocWidth < 0 || allocHeight < 0) sizeFailure(name, allocWidth, allocHeight);
    const uint64_t s = sizeof(T);
    // Widened before multiplying, so a large width cannot overflow 32 bits.
    const uint64_t rowBytes = uint64_t(allocWidth) * s;
    uint64_t size = 0;
    uint64_t rowPitch = 0;
    if (height != 1) {
        format = surfaceFormatOf<T>();
        uint32_t runtimePitch = 0;
        uint32_t runtimeSize = 0;
        gk->query2DSurfaceLayout(uint32_t(allocWidth), uint32_t(allocHeight), static_cast<GkSurfaceFormat>(format),
                                 runtimePitch, runtimeSize);
        rowPitch = runtimePitch;
        size = runtimeSize;
        // Without a pitch from the runtime, rows are padded to 64 bytes: 100 floats are 400 bytes,
        // so the pitch is 448; 50 rows make 22400 bytes, rounded up to 24576 below.
        if (runtimePitch == 0) {
            rowPitch = roundUp(rowBytes, 64);
            size = rowPitch * uint64_t(allocHeight);
        }
        size = roundUp(size, kHostAlignment);
        // The pitch is stored as a signed and the size passed on as an unsigned 32-bit value, so
        // larger ones would be cut off by the casts.
        if (rowPitch > uint64_t(std::numeric_limits<int32_t>::max()) ||
            size > uint64_t(std::numeric_limits<uint32_t>::max()))
            sizeFailure(name, allocWidth, allocHeight);
    } else {
        size = roundUp(rowBytes, kHostAlignment);
        if (size > uint64_t(std::numeric_limits<uint32_t>::max())) sizeFailure(name, allocWidth, allocHeight);
    }
    // The buffer changes only once its new storage exists.
    auto storage = std::make_shared<MemoryObject>(uint32_t(allocWidth), uint32_t(allocHeight), format,
                                                  uint32_t(size), hostPtr, hostVisible);
    // A one-row buffer leaves pitch as it was.
    if (height != 1) pitch = int32_t(rowPitch);
    byteSize = size;
    // The previous storage is released here if no other buffer shares it.
    memory = std::move(storage);
}

// allocate is defined in this source file, so an element type without a line here would not link.
template class Buffer<unsigned char>;
template class Buffer<short>;
template class Buffer<unsigned short>;
template class Buffer<int>;
template class Buffer<unsigned int>;
template class Buffer<float>;

}  // namespace Halide
