// The host program's frame readers: a selector and a frame size, then the
// file's bytes, read back through a memory file as the program reads a path.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fuzz_input.h"
#include "raw_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t selector = take<uint8_t>(data, size);
    // Plain frames are at most 256 x 256 here: the size comes from the command line.
    const int width = int(take<uint8_t>(data, size)) + 1;
    const int height = int(take<uint8_t>(data, size)) + 1;
    const int fd = memfd_create("frame", MFD_CLOEXEC);
    if (fd < 0 || write(fd, data, size) != ssize_t(size)) {
        std::perror("memfd");
        std::abort();
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    try {
        Mosaic m = selector & 1 ? readBinFrame(path) : readPlainFrame(path, width, height);
        if (m.samples.size() != size_t(m.width) * size_t(m.height)) {
            std::abort();
        }
        if (selector & 2 && m.width % 32 == 0 && m.height % 4 == 0) {
            std::vector<uint16_t> words = packVectorised(m);
            if (unpackVectorised(words, m.width, m.height).samples != m.samples) {
                std::abort();
            }
        }
    } catch (const std::runtime_error&) {
        // refused with a message: fine
    }
    close(fd);
    return 0;
}
