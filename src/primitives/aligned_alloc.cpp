// 64-byte-aligned blocks from the C heap: the heap block has size + 72 bytes,
// the address handed out is the heap address plus 71 rounded down to a
// multiple of 64, and the 8 bytes before it hold the heap address.
#include <cstdlib>
#include <cstring>

#include "spx/spx_primitives.h"

namespace {

constexpr int64_t kMaxBytes = 0x7FFFFFFF;

} // namespace

void* spx_aligned_alloc(int32_t size) {
    if (size < 1 || size > kMaxBytes - 72) return nullptr;
    void* heap = std::malloc(size_t(size) + 72);
    if (!heap) return nullptr;
    const uintptr_t p = (reinterpret_cast<uintptr_t>(heap) + 71) & ~uintptr_t(63);
    std::memcpy(reinterpret_cast<void*>(p - 8), &heap, sizeof heap);
    return reinterpret_cast<void*>(p);
}

void spx_aligned_free(void* p) {
    if (!p) return;
    void* heap = nullptr;
    std::memcpy(&heap, static_cast<uint8_t*>(p) - 8, sizeof heap);
    std::free(heap);
}

namespace spx::common {

namespace {

// Steps 2 to 6 of both image allocators, with the pixel size.
void* image_alloc(int32_t width, int32_t height, int32_t* step, int64_t pixel) {
    if (!step) return nullptr;
    if (width < 1 || height < 1 || int64_t(width) * pixel > kMaxBytes) {
        *step = 0;
        return nullptr;
    }
    const int64_t row = (int64_t(width) * pixel + 63) & ~int64_t(63);
    *step = int32_t(uint32_t(row));
    const int64_t total = int64_t(*step) * height;
    if (total > kMaxBytes || total < 1) return nullptr;
    return spx_aligned_alloc(int32_t(total));
}

} // namespace

float* spx_vec_malloc_f32(int32_t n) {
    if (n < 1 || int64_t(n) * 4 > kMaxBytes) return nullptr;
    return static_cast<float*>(spx_aligned_alloc(n * 4));
}

uint8_t* spx_vec_malloc_u8(int32_t n) {
    if (n < 1) return nullptr;
    return static_cast<uint8_t*>(spx_aligned_alloc(n));
}

float* spx_img_malloc_f32(int32_t width, int32_t height, int32_t* step) {
    return static_cast<float*>(image_alloc(width, height, step, 4));
}

uint8_t* spx_img_malloc_u8(int32_t width, int32_t height, int32_t* step) {
    return static_cast<uint8_t*>(image_alloc(width, height, step, 1));
}

void spx_vec_free(void* p) { spx_aligned_free(p); }
void spx_img_free(void* p) { spx_aligned_free(p); }

} // namespace spx::common
