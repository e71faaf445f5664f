// Small helpers for the pipeline core's image buffers.
#pragma once

#include <cstdint>
#include <string>

#include "platform/halide_buffer.h"

namespace strell {

// A new width x height one-channel buffer, host-visible or on the device only.
template <typename T>
Halide::Buffer<T> newBuffer(int32_t width, int32_t height, bool hostVisible, std::string name = "") {
    Halide::Buffer<T> b(std::move(name));
    b.width = b.allocWidth = width;
    b.height = b.allocHeight = height;
    b.step = 1;
    b.dense = false;
    b.allocate(nullptr, hostVisible);
    return b;
}

template <typename T>
bool hasHostMemory(const Halide::Buffer<T>& b) {
    return b.memory && b.memory->hostPtr != nullptr;
}

// Row y of a host-visible buffer.
template <typename T>
T* hostRow(const Halide::Buffer<T>& b, int32_t y) {
    return reinterpret_cast<T*>(static_cast<uint8_t*>(b.memory->hostPtr) + int64_t(y) * b.pitch);
}

}  // namespace strell
