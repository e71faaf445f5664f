/*
 * Hands the library one OsServices object for registry, device, module, memory, environment and
 * file work, and converts text between UTF-16 and UTF-8 for it. services() gives the installed
 * replacement when there is one, or else a default for the platform that is built on first use.
 * Outside Windows the registry and device calls give fixed "nothing there" answers, so
 * driver-store discovery ends early and the runtime is loaded by its bare name. The other Linux
 * calls do real work through the C library and system calls.
 */
#include "platform/platform_services.h"

#ifdef _WIN32
#include "platform/windows_services.h"
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifndef STRELL_SYSTEM_DIR
#define STRELL_SYSTEM_DIR "/usr/local/share/strell_quenx/"
#endif
#ifndef STRELL_DUMP_DIR
#define STRELL_DUMP_DIR "/tmp/strell_quenx/"
#endif

namespace platform {

namespace {

// Constant-initialised, so it is valid during every static initialiser.
OsServices* gInstalled = nullptr;

// The real services of the system the library was built for.
OsServices& defaultServices() {
#ifdef _WIN32
    static WindowsServices services;
#else
    // Built on the first call, so load-time initialisers in other files can use it whatever order
    // they run in.
    static LinuxServices services;
#endif
    return services;
}

// An empty path becomes "/"; a slash is added only when the last character is not one already.
[[maybe_unused]] std::string withTrailingSlash(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

}  // namespace

// gInstalled is read on each call, so a replacement takes effect at the next services(); a
// reference fetched earlier still points to the former object.
OsServices& services() { return gInstalled ? *gInstalled : defaultServices(); }

// The replacement is not owned and must outlive its use. Passing the returned pointer back
// restores the earlier state, and null selects the default services.
OsServices* setServices(OsServices* replacement) {
    OsServices* previous = gInstalled;
    gInstalled = replacement;
    return previous;
}

std::string toUtf8(const WideString& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++i
            // steps over the low half, which would otherwise come out again as a lone surrogate.
            c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // lone surrogate
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

WideString fromUtf8(const std::string& text) {
    WideString out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        // Stays U+FFFD when the byte cannot start a sequence, such as a stray continuation byte;
        // only that one byte is consumed.
        uint32_t c = 0xFFFD;
        size_t extra = 0;
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            extra = 3;
        }
        ++i;
        for (size_t k = 0; k < extra; ++k, ++i) {
            if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                // i stays on the byte that broke the sequence, so it is decoded afresh: C3 41
                // gives U+FFFD and then "A".
                c = 0xFFFD;
                break;
            }
            c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        }
        if (c >= 0x10000 && c <= 0x10FFFF) {
            // Splits into a surrogate pair: 0x1F600 leaves 0xF600, whose top bits 0x3D give D83D
            // and whose low ten bits 0x200 give DE00.
            c -= 0x10000;
            out += WideChar(0xD800 + (c >> 10));
            out += WideChar(0xDC00 + (c & 0x3FF));
        } else {
            out += WideChar(c > 0x10FFFF ? 0xFFFD : c);
        }
    }
    return out;
}

// Turns "C:\x\Foo.DLL" into "C:/x/libFoo.so": the folder is kept, the extension matches in either
// case, and a name without ".dll" changes only in its slashes.
std::string nativeModuleName(const WideString& windowsPath) {
    std::string path = toUtf8(windowsPath);
    for (char& c : path)
        if (c == '\\') c = '/';
    size_t slash = path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string file = path.substr(start);
    if (file.size() > 4) {
        std::string ext = file.substr(file.size() - 4);
        for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (ext == ".dll") file = "lib" + file.substr(0, file.size() - 4) + ".so";
    }
    return path.substr(0, start) + file;
}

std::string moduleFileName(const WideString& windowsPath) {
#ifdef _WIN32
    return toUtf8(windowsPath);
#else
    return nativeModuleName(windowsPath);
#endif
}

#ifndef _WIN32

// False makes preloadGkRuntime return before it looks at the registry.
bool LinuxServices::getOsVersion(OsVersion&) { return false; }

bool LinuxServices::hasWow64SystemDirectory() { return sizeof(void*) == 8; }

RegistryKey LinuxServices::openLocalMachineKey(const WideString&, uint32_t) { return 0; }

int32_t LinuxServices::queryValue(RegistryKey, const WideString&, void*, uint32_t, uint32_t& size, uint32_t& type) {
    size = 0;
    type = 0;
    return REG_RESULT_NOT_FOUND;
}

void LinuxServices::closeKey(RegistryKey) {}

WideString LinuxServices::formatGuid(const Guid& guid) {
    // The text takes 38 characters and a NUL.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(guid.data1),
                  unsigned(guid.data2), unsigned(guid.data3), guid.data4[0], guid.data4[1], guid.data4[2],
                  guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
    return fromUtf8(text);
}

uint32_t LinuxServices::getDeviceIdListSize(const WideString&, uint32_t, uint32_t& chars) {
    // One rather than 0 leads findRuntimeInDriverStore through its normal allocate, fetch and
    // split steps, which then yield no ids.
    chars = 1;  // an empty list: the final NUL only
    return CM_RESULT_SUCCESS;
}

uint32_t LinuxServices::getDeviceIdList(const WideString&, WideChar* buffer, uint32_t chars, uint32_t) {
    if (chars < 1) return CM_RESULT_BUFFER_SMALL;
    buffer[0] = 0;
    return CM_RESULT_SUCCESS;
}

uint32_t LinuxServices::locateDevNode(const WideString&, DevNode& node) {
    node = 0;
    return CM_RESULT_NO_SUCH_DEVNODE;
}

uint32_t LinuxServices::openDevNodeSoftwareKey(DevNode, uint32_t, RegistryKey& key) {
    key = 0;
    return CM_RESULT_NO_SUCH_REGISTRY_KEY;
}

ModuleHandle LinuxServices::loadModule(const WideString& path) {
    if (path.empty()) return nullptr;
    std::string name = nativeModuleName(path);
    // RTLD_NOW makes unresolved functions fail the load here instead of at a later call;
    // RTLD_LOCAL keeps the module's symbols from resolving those of libraries loaded afterwards.
    return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* LinuxServices::findSymbol(ModuleHandle module, const char* name) {
    // A null handle can mean the global search scope to dlsym, which could return a symbol from
    // some other library.
    if (module == nullptr) return nullptr;
    return dlsym(module, name);
}

// calloc may return null for 0 bytes, which a caller would take for a failed allocation, so at
// least one byte is asked for.
void* LinuxServices::heapAllocZeroed(size_t bytes) { return std::calloc(bytes ? bytes : 1, 1); }

void LinuxServices::heapFree(void* block) { std::free(block); }

// Mapped directly rather than taken from the heap, so that freeing a large
// working buffer returns its pages to the system at once. The mapping's start
// and length are kept in the 16 bytes before the block.
void* LinuxServices::alignedAlloc(size_t alignment, size_t bytes) {
    constexpr size_t kPage = 4096;
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
    if (bytes == 0) bytes = alignment;
    // The mapping starts on a page boundary, so the leading page serves alignments up to 4096;
    // larger ones need room to round up.
    const size_t extra = alignment > kPage ? alignment : 0;
    if (bytes > SIZE_MAX / 2 - extra - 2 * kPage) return nullptr;
    // Example: 5000 bytes at alignment 4096 map 4096 + 0 + 8192 = 12288 bytes. The block starts at
    // base + 4096 and the header at base + 4080.
    const size_t length = kPage + extra + (bytes + kPage - 1) / kPage * kPage;
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const uintptr_t base = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t block = (base + kPage + alignment - 1) / alignment * alignment;
    const size_t header[2] = {size_t(base), length};
    std::memcpy(reinterpret_cast<void*>(block - sizeof header), header, sizeof header);
    return reinterpret_cast<void*>(block);
}

void LinuxServices::alignedFree(void* block) {
    if (block == nullptr) return;
    size_t header[2];
    // Takes only the exact pointer alignedAlloc returned. The header is copied out first because
    // it lies inside the mapping being removed.
    std::memcpy(header, static_cast<char*>(block) - sizeof header, sizeof header);
    munmap(reinterpret_cast<void*>(header[0]), header[1]);
}

std::optional<std::string> LinuxServices::getEnv(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // An unset variable gives nullopt, while one set to nothing gives an empty string;
    // expandEnvironmentStrings relies on the difference.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool LinuxServices::expandEnvironmentStrings(const WideString& text, size_t capacity, WideString& expanded) {
    WideString out;
    size_t i = 0;
    while (i < text.size()) {
        // With only B set, "%A%B%" first keeps "%A", then reads "%B%" from the middle percent sign
        // and replaces it. A sign with no partner is copied as it is.
        const size_t close = text[i] == u'%' ? text.find(u'%', i + 1) : WideString::npos;
        if (close == WideString::npos) {
            out += text[i++];
            continue;
        }
        if (std::optional<std::string> value = getEnv(toUtf8(text.substr(i + 1, close - i - 1)))) {
            out += fromUtf8(*value);
            i = close + 1;
        } else {
            out.append(text, i, close - i);  // "%NAME" stays; its closing '%' may open the next name
            i = close;
        }
    }
    // capacity counts the terminator, so 260 allows 259 characters. On failure expanded is left
    // untouched.
    if (out.size() >= capacity) return false;
    expanded = out;
    return true;
}

std::string LinuxServices::currentDirectory() {
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        // ERANGE means the buffer was too small and is retried at double the size; any other error
        // gives an empty string.
        if (errno != ERANGE) return std::string();
        buffer.resize(buffer.size() * 2);
    }
    return std::string(buffer.data());
}

bool LinuxServices::setCurrentDirectory(const std::string& path) { return chdir(path.c_str()) == 0; }

int64_t LinuxServices::monotonicNanoseconds() {
    // Only differences between two readings mean anything; the clock does not follow changes to
    // the wall time.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::tm LinuxServices::localTime() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // Fills the caller's own struct, unlike localtime, whose shared result another thread could
    // overwrite.
    localtime_r(&now, &local);
    return local;
}

std::string LinuxServices::systemDirectory() { return withTrailingSlash(STRELL_SYSTEM_DIR); }

std::string LinuxServices::dumpDirectory() {
    std::string dir = withTrailingSlash(STRELL_DUMP_DIR);
    // Makes the last folder level only, so its parent must exist.
    mkdir(dir.c_str(), 0777);  // exists already, or made now; a failure shows when it is entered
    return dir;
}

FileRead LinuxServices::readRegularFile(const std::string& path, uint64_t maxBytes) {
    FileRead file;
    // Opening a FIFO for reading would wait for a writer, and reading a
    // device for its data: neither is waited on, and only a regular file read.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return file;
    struct stat info {};
    // Checks the open descriptor rather than the path, so the file examined is the one read even
    // if the path is replaced meanwhile.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return file;
    }
    file.size = uint64_t(info.st_size);
    // Tested before any memory is taken for the contents; size is still reported to the caller.
    if (file.size > maxBytes) {
        file.result = FileRead::Result::TooLarge;
        close(fd);
        return file;
    }
    file.bytes.resize(size_t(file.size));
    size_t got = 0;
    while (got < file.bytes.size()) {
        const ssize_t n = read(fd, file.bytes.data() + got, file.bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before the size fstat gave; a negative count is a read error.
        // Both end as Short.
        if (n <= 0) break;
        got += size_t(n);
    }
    close(fd);
    // After a Short result bytes keeps its full length and is not cut to the part that was read.
    file.result = got == file.bytes.size() ? FileRead::Result::Read : FileRead::Result::Short;
    return file;
}

#endif  // !_WIN32

}  // namespace platform
