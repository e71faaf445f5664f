// Kernel programs: container parse and validation, the code object of each kernel, kernels.
#include "program.h"

#include "code_object.h"
#include "device.h"
#include "gk/gk_container_format.h"
#include "perf_map.h"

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
    // pos must not exceed size: the bytes left are computed as an unsigned difference.
    Reader(const uint8_t* data, uint64_t size, uint64_t pos = 0) : data_(data), size_(size), pos_(pos) {}
    bool ok() const { return ok_; }
    uint64_t pos() const { return pos_; }
    uint32_t u8() { return uint32_t(take(1)); }
    uint32_t u16() { return uint32_t(take(2)); }
    uint32_t u32() { return uint32_t(take(4)); }
    const uint8_t* bytes(uint64_t n)
    {
        // Comparing n with what is left, instead of adding it to pos_, cannot overflow. Once a
        // read has failed, later ones fail too.
        if (!ok_ || n > size_ - pos_) {
            ok_ = false;
            return nullptr;
        }
        const uint8_t* p = data_ + pos_;
        pos_ += n;
        return p;
    }

private:
    // Gives 0 when the read fails, so a caller may read several fields and check ok() once before
    // using them. The bytes 34 12 (hex) read as 0x1234.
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

// bytes points into the caller's container and is not a copy, so a record must not outlive that
// data.
struct CodeRecord {
    uint32_t isa;
    const uint8_t* bytes;
    uint32_t size;
};

struct ParsedKernel {
    std::string name;
    uint32_t kind = GK_KERNEL_KIND_NONE;
    std::vector<GkArgDecl> args;
    std::vector<CodeRecord> code;
};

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

// A body is a header, codeCount records of three 32-bit words (level, offset, size), the argument
// declarations, then the code. declRelative is the declarations' offset according to the
// container's table and must agree with the body's own. On failure k may be partly filled.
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
    if (!r.ok() || version != fmt::kBodyVersion || k.kind > GK_KERNEL_KIND_GROUPS ||
        codeCount > fmt::kMaxCodeObjects || declOffset != declRelative ||
        declOffset != fmt::kBodyHeaderBytes + fmt::kCodeRecordBytes * codeCount) {
        return false;
    }
    // A kernel has a kind exactly when it has code; loadProgram relies on this when it skips
    // loading for kind NONE.
    if ((k.kind == GK_KERNEL_KIND_NONE) != (codeCount == 0)) {
        return false;
    }
    for (uint32_t i = 0; i < codeCount; ++i) {
        uint32_t isa = r.u32();
        uint32_t offset = r.u32();
        uint32_t size = r.u32();
        // The offset is checked first so that the subtraction cannot wrap: in a body of 100 bytes,
        // offset 90 with size 20 fails because 20 is more than the 10 left.
        if (!r.ok() || (isa != fmt::kIsaBaseline && isa != fmt::kIsaV3) || size == 0 ||
            offset > bodySize || size > bodySize - offset) {
            return false;
        }
        k.code.push_back({isa, body + offset, size});
    }
    // parseContainer has already required this offset to lie inside the body, as the reader's
    // start position needs.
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
        if (uint64_t(c.bytes - body) < d.pos()) {
            return false;
        }
    }
    return true;
}

// Reads the whole table first and the bodies after it, since the first body must begin where the
// table ends. On false, kernels may hold partial results.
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
        // The counts must be zero because reading goes straight on to the next entry, with nothing
        // to step over what they would announce.
        if (!r.ok() || len == 0 || variableRelocations || functionRelocations || binaries) {
            return false;
        }
        kernels[i].name.assign(reinterpret_cast<const char*>(name), len);
        // Names are later compared as C strings, so one with an embedded zero byte could not be
        // matched. A duplicate is refused because Program::find returns the first match.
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
        // For a table ending at 60 and bodies of 100 and 40 bytes, the offsets must be 60 and 160
        // and the container 200 bytes long. The sum is taken in 64 bits so that it cannot wrap,
        // and declOffset is compared with bodyOffset before the subtraction.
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
    return expected == size;
}

// Loaded code objects by their bytes: loading the same program again (another
// device, another test) reuses them.
void* loadCodeObject(const uint8_t* bytes, uint32_t size)
{
    static std::mutex mutex;
    static auto* loaded = new std::unordered_map<std::string, void*>();
    // Held during the load as well, so two threads bringing the same bytes do not both open them.
    // Failures are not remembered: a later call tries again.
    std::lock_guard<std::mutex> lock(mutex);
    std::string key(reinterpret_cast<const char*>(bytes), size);
    auto it = loaded->find(key);
    if (it != loaded->end()) {
        return it->second;
    }
    void* handle = openCodeObject(bytes, size);
    if (handle && !notePerfMapSymbols(handle, bytes, size)) {
        return nullptr;  // its code is no longer executable
    }
    if (handle) {
        loaded->emplace(std::move(key), handle);
    }
    return handle;
}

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

// GKRT_ISA can lower the level but not raise it above what the processor runs; other values are
// ignored. The choice is made once per process.
uint32_t preferredIsa()
{
    static const uint32_t isa = [] {
        uint32_t best = fmt::processorRunsIsaV3() ? fmt::kIsaV3 : fmt::kIsaBaseline;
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

// The result points into the kernels vector, so it holds only until that vector changes; copy the
// shared_ptr to keep the kernel longer. Null when no name matches.
const std::shared_ptr<const KernelDef>* Program::find(const char* name) const
{
    for (const auto& k : kernels) {
        if (k->name == name) {
            return &k;
        }
    }
    return nullptr;
}

// Kernels are added to program one at a time, so after GK_LOAD_FAILED it may already hold the
// earlier ones.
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
        if (k.kind != GK_KERNEL_KIND_NONE) {
            const CodeRecord* chosen = nullptr;
            for (const CodeRecord& c : k.code) {
                // Takes the highest level not above want, whatever the order of the records: with
                // baseline and V3 both present, a V3 process gets V3 and one held to the baseline
                // gets the baseline.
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
            // The container and the code object each describe the kernel. They must agree on kind,
            // name and arguments, because setArg lays the bytes out by the container's
            // declarations while the compiled entry expects its own.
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

// Arguments are packed without padding: sizes 4, 8 and 4 get offsets 0, 4 and 12 in 16 bytes. A
// value may therefore be unaligned, which is why setArg copies it with memcpy.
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
    // A rejected call leaves the earlier value, and whether the argument counts as set, unchanged.
    if (size != def_->args[index].size) {
        return GK_INVALID_ARG_SIZE;
    }
    std::memcpy(argBytes_.data() + argOffsets_[index], value, size);
    argSet_[index] = true;
    return GK_SUCCESS;
}

GkStatus Kernel::bindThreadSpace(GkThreadSpace* threadSpace)
{
    if (!threadSpace) {
        return GK_NULL_POINTER;
    }
    if (!device_.owns(threadSpace)) {
        return GK_INVALID_THREAD_SPACE;
    }
    // Only the pointer is kept. Task::addKernel checks the ownership again and reads the width and
    // height at that time.
    threadSpace_ = threadSpace;
    return GK_SUCCESS;
}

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
