// Building the argument lists of device launches, shared by the stages of
// fusion and tone mapping.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/gk_instance.h"
#include "platform/halide_buffer.h"

namespace stage {

// A buffer's index; a buffer that was never allocated is a caller's error,
// reported here rather than as a read through a null storage pointer.
template <typename T>
SurfaceIndex* indexOf(const Halide::Buffer<T>& buffer, const char* role) {
    if (!buffer.memory || !buffer.memory->index)
        throw std::invalid_argument(std::string("Buffer ") + role + " is not allocated");
    return buffer.memory->index;
}

// A buffer argument: its SurfaceIndex object, 16 bytes.
template <typename T>
GkKernelArg bufferArg(const Halide::Buffer<T>& buffer, const char* role) { return gkArg(indexOf(buffer, role)); }

// A width x height buffer with fresh storage, host-visible or device only.
template <typename T>
Halide::Buffer<T> makeBuffer(const std::string& name, int width, int height, bool hostVisible) {
    Halide::Buffer<T> buffer(name);
    buffer.width = buffer.allocWidth = width;
    buffer.height = buffer.allocHeight = height;
    buffer.step = 1;
    buffer.allocate(nullptr, hostVisible);
    return buffer;
}

}  // namespace stage

namespace stage {

// A buffer's host memory; one without is a caller's error.
template <typename T>
void* hostPtrOf(const Halide::Buffer<T>& buffer, const char* role) {
    if (!buffer.memory || !buffer.memory->hostPtr)
        throw std::invalid_argument(std::string("Buffer ") + role + " has no host memory");
    return buffer.memory->hostPtr;
}

}  // namespace stage
