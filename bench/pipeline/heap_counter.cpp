/*
 * Replaces the global operator new and delete with malloc and free, adding up calls and requested
 * bytes; frees subtract nothing, so callers compare two readings.
 */
#include "heap_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> gCalls{0};
std::atomic<long> gBytes{0};

}  // namespace

namespace bench {

long heapAllocations() { return gCalls.load(); }
long heapAllocatedBytes() { return gBytes.load(); }

}  // namespace bench

void* operator new(size_t size) {
    gCalls.fetch_add(1, std::memory_order_relaxed);
    gBytes.fetch_add(long(size), std::memory_order_relaxed);
    // malloc(0) may return null, which would throw here for a valid zero-size request.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Counted once, by the scalar form.
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
