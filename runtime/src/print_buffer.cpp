// The device's print buffer.
#include "print_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace gkrt {

// Collects text from concurrent writers in one fixed block and writes it out on request. Each
// append reserves its range with an atomic add and then copies without a lock, so init and flush
// must not run while an append is in progress. A record that does not fit is dropped whole and
// counted.
GkStatus PrintBuffer::init(size_t size)
{
    if (size == 0 || size > kMaxPrintBufferBytes) {
        return GK_INVALID_SIZE;
    }
    std::unique_ptr<char[]> data(new (std::nothrow) char[size]);
    if (!data) {
        return GK_OUT_OF_MEMORY;
    }
    data_ = std::move(data);
    capacity_ = size;
    used_.store(0);
    overflowAt_.store(SIZE_MAX);
    dropped_.store(0);
    return GK_SUCCESS;
}

int PrintBuffer::append(const char* text, size_t len)
{
    if (!data_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return -1;
    }
    size_t at = used_.fetch_add(len, std::memory_order_relaxed);
    // Written as a subtraction so that at + len cannot wrap.
    if (at > capacity_ || len > capacity_ - at) {
        size_t first = overflowAt_.load(std::memory_order_relaxed);
        while (at < first && !overflowAt_.compare_exchange_weak(first, at, std::memory_order_relaxed)) {
        }
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return -1;
    }
    std::memcpy(data_.get() + at, text, len);
    return int(len);
}

GkStatus PrintBuffer::flush(FILE* out)
{
    if (!data_) {
        return GK_PRINT_BUFFER_NOT_SET;
    }
    // Stops at the first record that did not fit: with capacity 100, a 20-byte record at 90 leaves
    // used_ at 110 and overflowAt_ at 90, so 90 bytes are written and the unfilled last 10 are
    // not.
    size_t end = std::min({used_.load(), overflowAt_.load(), capacity_});
    if (end > 0) {
        std::fwrite(data_.get(), 1, end, out);
    }
    uint64_t lost = dropped_.exchange(0);
    if (lost > 0) {
        std::fprintf(out, "gkrt: %llu print record(s) dropped: the print buffer is full\n",
                     static_cast<unsigned long long>(lost));
    }
    std::fflush(out);
    used_.store(0);
    overflowAt_.store(SIZE_MAX);
    return GK_SUCCESS;
}

}  // namespace gkrt
