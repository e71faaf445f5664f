// The device's print buffer: kernels append records from any worker; the host
// flushes it to standard output. A record that does not fit is dropped whole
// and counted; the flush then says how many were lost.
#pragma once

#include "gk/gk_runtime.h"

#include <atomic>
#include <cstdio>
#include <memory>

namespace gkrt {

inline constexpr size_t kMaxPrintBufferBytes = size_t(1) << 30;

class PrintBuffer {
public:
    // Sets up (or replaces, discarding what was not flushed) a buffer of size bytes.
    GkStatus init(size_t size);
    // Appends one record; thread-safe. Returns len, or -1 when it was dropped.
    int append(const char* text, size_t len);
    // Writes the records since the last flush to out and empties the buffer.
    // Not concurrent with append (the host flushes between launches).
    GkStatus flush(FILE* out);

private:
    std::unique_ptr<char[]> data_;
    size_t capacity_ = 0;
    std::atomic<size_t> used_{0};
    // Start of the first reservation that did not fit: everything before it was written.
    std::atomic<size_t> overflowAt_{SIZE_MAX};
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace gkrt
