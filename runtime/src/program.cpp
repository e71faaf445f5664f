// Kernel programs: container parse and validation, code-object loading, kernels.
#include "program.h"

#include "device.h"
#include "gk/gk_container_format.h"
#include "perf_map.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace gkrt {
namespace fmt = gk::container;

namespace {

// Bounds-checked little-endian reads; a read past the end clears ok.
class Reader {
public:
    // pos must not exceed size, or the remaining-bytes subtraction in bytes() would wrap.
    Reader(const uint8_t* data, uint64_t size, uint64_t pos = 0) : data_(data), size_(size), pos_(pos) {}
    bool ok() const { return ok_; }
    uint64_t pos() const { return pos_; }
    uint32_t u8() { return uint32_t(take(1)); }
    uint32_t u16() { return uint32_t(take(2)); }
    uint32_t u32() { return uint32_t(take(4)); }
    // Hands out a pointer into the input without copying. Comparing n with what remains, rather
    // than adding it to pos_, cannot overflow. Once ok_ is cleared it stays cleared, so a caller
    // may do several reads and test ok() once before using the values.
    const uint8_t* bytes(uint64_t n)
    {
        if (!ok_ || n > size_ - pos_) {
            ok_ = false;
            return nullptr;
        }
        const uint8_t* p = data_ + pos_;
        pos_ += n;
        return p;
    }

private:
    // Assembles the value byte by byte, so neither alignment nor the host's byte order matters:
    // bytes 34 12 (hex) give 0x1234. A failed read gives 0, which looks like a real zero until
    // ok() is tested.
    uint64_t take(unsigned n)
    {
        const uint8_t* p = bytes(n);
        uint64_t v = 0;
        for (unsigned i = 0; p && i < n; ++i) {
            v |= uint64_t(p[i]) << (8 * i);
        }
        return v;
    }
    const uint8_t* data_;
    uint64_t size_;
    uint64_t pos_;
    bool ok_ = true;
};

// One code object of a body. bytes points into the container, so a record is usable only while the
// container's memory is.
struct CodeRecord {
    uint32_t isa;
    const uint8_t* bytes;
    uint32_t size;
};

// A kernel as read from the container, before a code object is chosen; loadProgram turns it into a
// KernelDef.
struct ParsedKernel {
    std::string name;
    uint32_t kind = GK_KERNEL_KIND_NONE;
    std::vector<GkArgDecl> args;
    std::vector<CodeRecord> code;
};

// Surface kinds must have their exact size because resolveArgs later steps through the stored
// bytes in units of GK_SURFACE_ARG_BYTES, trusting the kind alone.
bool validDecl(const GkArgDecl& d)
{
    switch (d.kind) {
    case GK_ARG_KIND_SCALAR:
        return d.size >= 1 && d.size <= GK_MAX_SCALAR_BYTES;
    case GK_ARG_KIND_SURFACE:
        return d.size == GK_SURFACE_ARG_BYTES;
    case GK_ARG_KIND_SURFACE_ARRAY:
        return d.size == GK_SURFACE_ARRAY_ARG_BYTES;
    default:
        return false;
    }
}

// Reads one body: header, code records, then argument declarations. declRelative is where the
// container's table says the declarations begin, counted from the body's start; the header must
// give the same offset. k may be partly filled when this returns false.
bool parseBody(const uint8_t* body, uint32_t bodySize, uint32_t declRelative, ParsedKernel& k)
{
    Reader r(body, bodySize);
    const uint8_t* magic = r.bytes(4);
    if (!magic || std::memcmp(magic, fmt::kBodyMagic, 4) != 0) {
        return false;
    }
    uint32_t version = r.u16();
    k.kind = r.u16();
    uint32_t declOffset = r.u32();
    uint32_t codeCount = r.u32();
    // The last condition makes the declarations follow the code records with no gap. The count is
    // limited before it is multiplied.
    if (!r.ok() || version != fmt::kBodyVersion || k.kind > GK_KERNEL_KIND_GROUPS ||
        codeCount > fmt::kMaxCodeObjects || declOffset != declRelative ||
        declOffset != fmt::kBodyHeaderBytes + fmt::kCodeRecordBytes * codeCount) {
        return false;
    }
    // A kernel has a kind exactly when it has code: kind NONE with a code object is refused, and
    // so is a real kind without one.
    if ((k.kind == GK_KERNEL_KIND_NONE) != (codeCount == 0)) {
        return false;
    }
    for (uint32_t i = 0; i < codeCount; ++i) {
        uint32_t isa = r.u32();
        uint32_t offset = r.u32();
        uint32_t size = r.u32();
        // offset is tested first so that bodySize - offset cannot wrap. In a body of 100 bytes,
        // offset 90 with size 20 fails because only 10 bytes remain.
        if (!r.ok() || (isa != fmt::kIsaBaseline && isa != fmt::kIsaV3) || size == 0 ||
            offset > bodySize || size > bodySize - offset) {
            return false;
        }
        k.code.push_back({isa, body + offset, size});
    }
    // A second reader starts at the declarations. parseContainer has checked that declRelative
    // lies inside the body, and declOffset equals it, so the start position is in range.
    Reader d(body, bodySize, declOffset);
    uint32_t argCount = d.u32();
    if (!d.ok() || argCount > GK_MAX_ARGS) {
        return false;
    }
    for (uint32_t i = 0; i < argCount; ++i) {
        GkArgDecl decl;
        decl.kind = d.u32();
        decl.size = d.u32();
        if (!d.ok() || !validDecl(decl)) {
            return false;
        }
        k.args.push_back(decl);
    }
    // Code objects lie after the declarations.
    for (const CodeRecord& c : k.code) {
        // d now stands just past the last declaration, so a code object starting earlier would
        // overlap the header, the records or the declarations.
        if (uint64_t(c.bytes - body) < d.pos()) {
            return false;
        }
    }
    return true;
}

// Works in two passes: first the table of names and offsets, then the bodies. The table has to be
// read to its end first, since that position is where the first body must begin.
bool parseContainer(const uint8_t* data, uint32_t size, std::vector<ParsedKernel>& kernels)
{
    Reader r(data, size);
    const uint8_t* magic = r.bytes(4);
    if (!magic || std::memcmp(magic, fmt::kMagic, 4) != 0) {
        return false;
    }
    uint32_t major = r.u8();
    uint32_t minor = r.u8();
    uint32_t count = r.u16();
    if (!r.ok() || major != fmt::kMajorVersion || minor != fmt::kMinorVersion || count == 0) {
        return false;
    }
    struct Entry {
        uint32_t bodyOffset, bodySize, declOffset;
    };
    std::vector<Entry> entries;
    std::set<std::string> names;
    kernels.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t len = r.u8();
        const uint8_t* name = r.bytes(len);
        Entry e;
        e.bodyOffset = r.u32();
        e.bodySize = r.u32();
        e.declOffset = r.u32();
        uint32_t variableRelocations = r.u16();
        uint32_t functionRelocations = r.u16();
        uint32_t binaries = r.u8();
        // Entries with relocations or binaries are refused, as nothing here would process them.
        // ok() is tested before name is used, which is null after a failed read.
        if (!r.ok() || len == 0 || variableRelocations || functionRelocations || binaries) {
            return false;
        }
        kernels[i].name.assign(reinterpret_cast<const char*>(name), len);
        // A name with an embedded zero byte could not match the C strings that find() and the
        // kernel info compare with. Of two equal names, find() would only ever reach the first.
        if (kernels[i].name.find('\0') != std::string::npos || !names.insert(kernels[i].name).second) {
            return false;
        }
        entries.push_back(e);
    }
    uint32_t variables = r.u16();
    uint32_t functions = r.u16();
    if (!r.ok() || variables || functions) {
        return false;
    }
    // Bodies back to back in table order, the last ending at the container's end.
    uint64_t expected = r.pos();
    for (uint32_t i = 0; i < count; ++i) {
        const Entry& e = entries[i];
        // The sum is taken in 64 bits because two 32-bit fields could wrap and pass. Testing
        // declOffset against bodyOffset first keeps the subtraction after it from wrapping.
        if (e.bodyOffset != expected || e.bodySize < fmt::kBodyHeaderBytes ||
            uint64_t(e.bodyOffset) + e.bodySize > size || e.declOffset < e.bodyOffset ||
            e.declOffset - e.bodyOffset >= e.bodySize) {
            return false;
        }
        if (!parseBody(data + e.bodyOffset, e.bodySize, e.declOffset - e.bodyOffset, kernels[i])) {
            return false;
        }
        expected += e.bodySize;
    }
    // Bytes left over after the last body make the container malformed.
    return expected == size;
}

#ifndef _WIN32
// The dynamic loader maps segments straight from the file: a segment that
// reaches past the end of a truncated object would fault when touched, so the
// header and the program headers are checked against the object's size first.
bool plausibleElf(const uint8_t* bytes, uint32_t size)
{
    // Headers are copied out with memcpy because a code object may sit at any alignment inside the
    // container.
    Elf64_Ehdr eh;
    if (size < sizeof eh) {
        return false;
    }
    std::memcpy(&eh, bytes, sizeof eh);
    // Accepts only a 64-bit little-endian x86-64 shared object. e_phoff is compared with size
    // before it is subtracted, and the table's length is computed in 64 bits.
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_type != ET_DYN || eh.e_machine != EM_X86_64 ||
        eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phoff > size ||
        uint64_t(eh.e_phnum) * sizeof(Elf64_Phdr) > size - eh.e_phoff) {
        return false;
    }
    for (uint32_t i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, bytes + eh.e_phoff + i * sizeof ph, sizeof ph);
        // A segment's file bytes must lie within the object and fit its memory size. Other segment
        // types are not checked.
        if ((ph.p_type == PT_LOAD || ph.p_type == PT_DYNAMIC) &&
            (ph.p_offset > size || ph.p_filesz > size - ph.p_offset || ph.p_filesz > ph.p_memsz)) {
            return false;
        }
    }
    return true;
}

// write may take fewer bytes than asked, so the loop carries on from where it stopped. An error or
// a write of nothing ends it with false.
bool writeAll(int fd, const uint8_t* bytes, uint32_t size)
{
    size_t written = 0;
    while (written < size) {
        ssize_t n = write(fd, bytes + written, size - written);
        if (n <= 0) {
            return false;
        }
        written += size_t(n);
    }
    return true;
}

// Loads a code object from an in-memory file (/proc/self/fd/N). The file stays
// open for the process's life: the dynamic loader recognises a library by its
// path, so a path must never come to name a second object.
void* loadFromMemory(const uint8_t* bytes, uint32_t size)
{
    int fd = memfd_create("gk-kernel", MFD_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // RTLD_NOW makes an unresolved symbol fail here instead of at a call on a worker. RTLD_LOCAL
    // keeps apart the objects' symbols, which share the name GK_KERNEL_INFO_SYMBOL.
    void* handle = writeAll(fd, bytes, size) ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!handle) {
        // On failure no library is tied to this path, so the descriptor number may be used again.
        close(fd);
    }
    return handle;
}

// Where in-memory files are not to be had: a private temporary file with a
// unique name, removed once loaded.
void* loadFromTemporaryFile(const uint8_t* bytes, uint32_t size)
{
    // An unset or empty TMPDIR falls back to /tmp.
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/gk-kernel-XXXXXX";
    // mkstemp writes the unique suffix over the X's in place, so path holds the real name
    // afterwards.
    int fd = mkstemp(path.data());
    if (fd < 0) {
        return nullptr;
    }
    void* handle = writeAll(fd, bytes, size) ? dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    close(fd);
    // Removing the name does not disturb a loaded object, whose mappings keep the file's contents.
    // This runs after a failed load as well.
    unlink(path.c_str());
    return handle;
}

// A code object as a handle of the dynamic loader; null when it cannot be loaded.
void* openCodeObject(const uint8_t* bytes, uint32_t size)
{
    // Checked before either way of loading, since both hand the bytes to dlopen.
    if (!plausibleElf(bytes, size)) {
        return nullptr;
    }
    void* handle = loadFromMemory(bytes, size);
    if (!handle) {
        handle = loadFromTemporaryFile(bytes, size);
    }
    return handle;
}

const void* codeObjectSymbol(void* handle, const char* name) { return dlsym(handle, name); }

#else  // _WIN32: code objects are DLLs, which Windows loads from files only.

// LoadLibrary checks the image itself; this only turns away what is plainly
// not a complete 64-bit PE image.
bool plausiblePe(const uint8_t* bytes, uint32_t size)
{
    // 0x40 bytes is the DOS header, whose last field, at 0x3c, gives the offset of the PE header.
    if (size < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z') {
        return false;
    }
    uint32_t pe = 0;
    std::memcpy(&pe, bytes + 0x3c, 4);
    // 24 bytes cover the 4-byte signature and the 20-byte file header that holds the machine type
    // read below.
    if (pe > size || size - pe < 24 || std::memcmp(bytes + pe, "PE\0\0", 4) != 0) {
        return false;
    }
    uint16_t machine = 0;
    std::memcpy(&machine, bytes + pe + 4, 2);
    return machine == IMAGE_FILE_MACHINE_AMD64;
}

// True only when all bytes were written and the file closed without error. CREATE_ALWAYS is needed
// because GetTempFileNameW has already created an empty file of this name.
bool writeNewFile(const std::wstring& path, const uint8_t* bytes, uint32_t size)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    bool ok = WriteFile(file, bytes, size, &written, nullptr) && written == size;
    // CloseHandle stands first so that the handle is closed even when the write failed.
    return CloseHandle(file) && ok;
}

// Compares the whole content, not just name or size; a file that is missing or cannot be opened
// counts as not holding the bytes. Sharing for reading lets several processes check the same file
// at once.
bool fileHolds(const std::wstring& path, const uint8_t* bytes, uint32_t size)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    LARGE_INTEGER fileSize{};
    std::vector<uint8_t> content(size);
    DWORD got = 0;
    bool same = GetFileSizeEx(file, &fileSize) && fileSize.QuadPart == size &&
                ReadFile(file, content.data(), size, &got, nullptr) && got == size &&
                std::memcmp(content.data(), bytes, size) == 0;
    CloseHandle(file);
    return same;
}

// Code objects are files in "gk-kernels" under the user's temporary folder,
// named by a hash of their bytes, so that every run reuses the same few files
// instead of leaving new ones (a loaded DLL cannot be deleted). A file is
// written under a unique name and then renamed into place; a file in place
// whose bytes differ is never loaded: the object then stays in its own
// uniquely named file.
void* openCodeObject(const uint8_t* bytes, uint32_t size)
{
    if (!plausiblePe(bytes, size)) {
        return nullptr;
    }
    wchar_t temp[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    // A result above MAX_PATH is the size the buffer would have needed, in which case temp holds
    // no path.
    if (length == 0 || length > MAX_PATH) {
        return nullptr;
    }
    std::wstring folder = std::wstring(temp, length) + L"gk-kernels";
    // A folder left by an earlier run is the usual case, not an error.
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return nullptr;
    }
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    // The hash only picks the file name. Two objects with the same hash and size are still told
    // apart by fileHolds.
    for (uint32_t i = 0; i < size; ++i) {
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    }
    std::wstring path = folder + L"\\";
    // Sixteen hex digits, highest first: shift 60 yields the top four bits, shift 0 the lowest.
    for (int shift = 60; shift >= 0; shift -= 4) {
        path += L"0123456789abcdef"[(hash >> shift) & 15];
    }
    path += L"-" + std::to_wstring(size) + L".dll";
    if (!fileHolds(path, bytes, size)) {
        wchar_t unique[MAX_PATH];
        // Passing 0 makes the system choose an unused name and create the file, which reserves it
        // against other processes.
        if (GetTempFileNameW(folder.c_str(), L"gk", 0, unique) == 0) {
            return nullptr;
        }
        if (!writeNewFile(unique, bytes, size)) {
            DeleteFileW(unique);
            return nullptr;
        }
        // Flags of 0 leave out replacement, so a file already in place is not overwritten and the
        // move fails instead.
        if (MoveFileExW(unique, path.c_str(), 0) == 0 || !fileHolds(path, bytes, size)) {
            path = unique;  // another file holds the name
        }
    }
    return reinterpret_cast<void*>(LoadLibraryW(path.c_str()));
}

const void* codeObjectSymbol(void* handle, const char* name)
{
    return reinterpret_cast<const void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

#endif

// Loaded code objects by their bytes: loading the same program again (another
// device, another test) reuses them.
void* loadCodeObject(const uint8_t* bytes, uint32_t size)
{
    static std::mutex mutex;
    static auto* loaded = new std::unordered_map<std::string, void*>();
    // Held during the load too, so two threads with the same bytes cannot both load them.
    std::lock_guard<std::mutex> lock(mutex);
    // The key is the full content rather than a hash, so different objects cannot be confused. The
    // cost is one more copy of each loaded object.
    std::string key(reinterpret_cast<const char*>(bytes), size);
    auto it = loaded->find(key);
    if (it != loaded->end()) {
        return it->second;
    }
    void* handle = openCodeObject(bytes, size);
    if (handle && !notePerfMapSymbols(handle, bytes, size)) {
        return nullptr;  // its code is no longer executable
    }
    // Failures are not remembered: a later call with the same bytes tries again.
    if (handle) {
        loaded->emplace(std::move(key), handle);
    }
    return handle;
}

// Compares what the loaded code says it takes with what the container declared. Count, order,
// kinds and sizes must agree, because the argument bytes are laid out from the container's list
// and read by the code.
bool sameDecls(const GkKernelInfo& info, const ParsedKernel& k)
{
    if (info.argCount != k.args.size() || (info.argCount && !info.args)) {
        return false;
    }
    for (uint32_t i = 0; i < info.argCount; ++i) {
        if (info.args[i].kind != k.args[i].kind || info.args[i].size != k.args[i].size) {
            return false;
        }
    }
    return true;
}

}  // namespace

uint32_t preferredIsa()
{
    static const uint32_t isa = [] {
        uint32_t best = fmt::processorRunsIsaV3() ? fmt::kIsaV3 : fmt::kIsaBaseline;
        // The variable can lower the level but not raise it above what the processor runs. Text
        // that is not a number reads as 0, below the baseline, and is ignored.
        if (const char* env = std::getenv("GKRT_ISA")) {
            long forced = std::strtol(env, nullptr, 10);
            if (forced >= long(fmt::kIsaBaseline) && uint32_t(forced) < best) {
                best = uint32_t(forced);
            }
        }
        return best;
    }();
    return isa;
}

// Returns a pointer to the element inside kernels, or null when no name matches. It stays valid
// only until kernels changes; a caller that needs the definition longer copies the shared_ptr.
// name must not be null.
const std::shared_ptr<const KernelDef>* Program::find(const char* name) const
{
    for (const auto& k : kernels) {
        if (k->name == name) {
            return &k;
        }
    }
    return nullptr;
}

// The container is validated as a whole before any code is loaded, so GK_INVALID_PROGRAM leaves
// program untouched. After GK_LOAD_FAILED the kernels handled before the failing one remain in
// program.
GkStatus loadProgram(const uint8_t* data, uint32_t size, Program& program)
{
    std::vector<ParsedKernel> parsed;
    if (!parseContainer(data, size, parsed)) {
        return GK_INVALID_PROGRAM;
    }
    uint32_t want = preferredIsa();
    for (const ParsedKernel& k : parsed) {
        auto def = std::make_shared<KernelDef>();
        def->name = k.name;
        def->kind = k.kind;
        def->args = k.args;
        // A kernel without code is still listed, with a null entry; Queue::submit refuses it
        // before the entry could be called.
        if (k.kind != GK_KERNEL_KIND_NONE) {
            const CodeRecord* chosen = nullptr;
            for (const CodeRecord& c : k.code) {
                // Takes the highest level that does not exceed the wanted one. With baseline and
                // V3 objects present, a wanted V3 picks V3 and a wanted baseline picks the
                // baseline; the order of the records does not matter.
                if (c.isa <= want && (!chosen || c.isa > chosen->isa)) {
                    chosen = &c;
                }
            }
            if (!chosen) {
                return GK_LOAD_FAILED;  // no code object this processor can run
            }
            void* handle = loadCodeObject(chosen->bytes, chosen->size);
            if (!handle) {
                return GK_LOAD_FAILED;
            }
            auto* info = static_cast<const GkKernelInfo*>(codeObjectSymbol(handle, GK_KERNEL_INFO_SYMBOL));
            // The ABI version is tested before the other fields, whose meaning depends on it.
            // Name, kind and declarations must then match the container, so that code of another
            // kernel cannot run under this name.
            if (!info || info->abiVersion != GK_KERNEL_ABI_VERSION || info->kind != k.kind ||
                !info->name || k.name != info->name || !info->entry || !sameDecls(*info, k)) {
                return GK_LOAD_FAILED;
            }
            def->entry = info->entry;
            def->isa = chosen->isa;
        }
        program.kernels.push_back(std::move(def));
    }
    return GK_SUCCESS;
}

// Lays the arguments out without padding: sizes 4, 8 and 4 give offsets 0, 4 and 12 in 16 bytes. A
// value may therefore be unaligned where it is stored.
Kernel::Kernel(Device& device, std::shared_ptr<const KernelDef> def) : device_(device), def_(std::move(def))
{
    for (const GkArgDecl& d : def_->args) {
        argOffsets_.push_back(uint32_t(argBytes_.size()));
        argBytes_.resize(argBytes_.size() + d.size);
    }
    argSet_.assign(def_->args.size(), false);
}

GkStatus Kernel::setArg(uint32_t index, uint64_t size, const void* value)
{
    if (!value) {
        return GK_NULL_POINTER;
    }
    if (def_->kind == GK_KERNEL_KIND_NONE) {
        if (index >= GK_MAX_ARGS) {
            return GK_INVALID_ARG_INDEX;
        }
        return size == 0 ? GK_INVALID_ARG_SIZE : GK_SUCCESS;
    }
    if (index >= def_->args.size()) {
        return GK_INVALID_ARG_INDEX;
    }
    // The exact match is what keeps the copy below inside this argument's slot.
    if (size != def_->args[index].size) {
        return GK_INVALID_ARG_SIZE;
    }
    // The value is copied, so the caller's memory is not needed after the call. Setting an
    // argument again overwrites it.
    std::memcpy(argBytes_.data() + argOffsets_[index], value, size);
    argSet_[index] = true;
    return GK_SUCCESS;
}

// Keeps only the raw pointer and does not own the space. It may be destroyed later, which is why
// Task::addKernel asks the device again. Null is refused, so a bound space can be replaced but not
// unbound.
GkStatus Kernel::bindThreadSpace(GkThreadSpace* threadSpace)
{
    if (!threadSpace) {
        return GK_NULL_POINTER;
    }
    if (!device_.owns(threadSpace)) {
        return GK_INVALID_THREAD_SPACE;
    }
    threadSpace_ = threadSpace;
    return GK_SUCCESS;
}

// Also -1 for a kernel that declares no arguments. Task::addKernel uses this to refuse a kernel
// whose arguments are incomplete.
int Kernel::firstUnsetArg() const
{
    for (size_t i = 0; i < argSet_.size(); ++i) {
        if (!argSet_[i]) {
            return int(i);
        }
    }
    return -1;
}

}  // namespace gkrt
