// Small helpers shared by the fuzz harnesses.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

// A tuning container handed over as host memory. The container's own size word
// (bytes 4..7) tells the library how many bytes it may read, so it is capped at
// what the host really holds: a host never claims more than it has.
inline std::vector<uint8_t> hostTuningBlob(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> blob(data, data + size);
    if (blob.size() < 8) {
        blob.resize(8);
    }
    uint32_t word;
    std::memcpy(&word, blob.data() + 4, 4);
    if (word > blob.size()) {
        word = uint32_t(blob.size());
        std::memcpy(blob.data() + 4, &word, 4);
    }
    return blob;
}

// Takes a value of type T from the front of the input (zeros once it runs out).
template <typename T>
T take(const uint8_t*& data, size_t& size)
{
    T value{};
    const size_t n = size < sizeof(T) ? size : sizeof(T);
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}
