// The exports on small frames with a mutated parameter block. Input: the
// 152-byte block, an entry selector, the blend mode, then an optional tuning
// container. The block's pointers are replaced by buffers of the sizes the
// block declares (a host's frames and grid are as large as it says), so only
// sizes small enough for fast runs are kept; everything else goes in as given.
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "strell_library.h"

namespace {

constexpr int32_t kMaxSide = 64;
constexpr uint32_t kMaxGridCells = 64 * 64;

StrellLibrary& library()
{
    static StrellLibrary lib(StrellLibrary::defaultPath());
    return lib;
}

// Folds a positive side above the cap back into 1..cap; others stay as given.
int32_t smallSide(int32_t side) { return side > kMaxSide ? 1 + side % kMaxSide : side; }

void onFramesTaken(void*) {}
void onFramesTakenOneCall() {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    StrellInputParams p = take<StrellInputParams>(data, size);
    const uint8_t entry = take<uint8_t>(data, size);
    const uint8_t blendMode = take<uint8_t>(data, size);

    p.width = smallSide(p.width);
    p.height = smallSide(p.height);
    if (p.stride > 2 * kMaxSide) {
        p.stride = (p.width > 0 ? 2 * p.width : 0) + p.stride % 64;
    }
    const size_t rows = p.height > 0 ? size_t(p.height) : 1;
    const size_t rowBytes = std::max<size_t>(p.width > 0 ? 2 * size_t(p.width) : 2, p.stride > 0 ? size_t(p.stride) : 0);
    const size_t frameWords = (rows * rowBytes + 1) / 2;

    std::vector<std::vector<uint16_t>> frames;
    std::vector<const void*> framePointers;
    for (int i = 0; i < 8; ++i) {
        frames.emplace_back(frameWords, uint16_t(0x1234 * (i + 1) & 0x7FFF));
    }
    for (const auto& f : frames) {
        framePointers.push_back(f.data());
    }
    std::vector<uint16_t> output(frameWords, 0);

    const uint64_t planes = p.gainTable.channels > 1 ? uint64_t(p.gainTable.channels) : 1;
    if (uint64_t(p.gainTable.width) * p.gainTable.height * planes > kMaxGridCells) {
        p.gainTable.width = 1 + p.gainTable.width % 64;
        p.gainTable.height = 1 + p.gainTable.height % 64;
        p.gainTable.channels = 1;
    }
    std::vector<uint32_t> grid(size_t(p.gainTable.width) * p.gainTable.height *
                                   (p.gainTable.channels > 1 ? size_t(p.gainTable.channels) : 1),
                               512);
    p.gainTable.data = (entry & 0x80) || grid.empty() ? nullptr : grid.data();

    std::vector<uint8_t> tuning;
    if (size >= 8) {
        tuning = hostTuningBlob(data, size);
    }
    p.tuningData = tuning.empty() ? nullptr : tuning.data();

    StrellLibrary& lib = library();
    switch (entry & 3) {
    case 0: {
        void* handle = lib.wrapperInit(&p);
        if (handle != nullptr) {
            const int n = p.numFrames > 0 && p.numFrames <= 8 ? p.numFrames : 1;
            for (int i = 0; i < n; ++i) {
                lib.enqueueInputFrame(handle, framePointers[size_t(i)]);
            }
            lib.quen4Run(handle, onFramesTaken, nullptr, output.data());
            lib.wrapperRelease(handle);
        }
        break;
    }
    case 1:
        lib.quen4(framePointers.data(), &p, onFramesTakenOneCall, output.data());
        break;
    case 2:
        lib.quen4E2e(framePointers.data(), &p, onFramesTakenOneCall, output.data(), blendMode);
        break;
    default:
        lib.quen3(framePointers.data(), &p, onFramesTakenOneCall, output.data());
        break;
    }
    return 0;
}
