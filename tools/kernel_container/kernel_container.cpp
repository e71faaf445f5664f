// Build-time generator of a kernel container (layout: gk/gk_container_format.h).
//
//   gk_kernel_container --names LIST --manifest MANIFEST --out-bin FILE --out-c FILE --symbol NAME
//
// LIST holds the kernel names in container order, one a line ('#' starts a
// comment). MANIFEST holds one line per code object: "<name> <isa> <path>". A
// name without code objects gets a body without an entry. The argument
// declarations are read from the baseline code object's GkKernelInfo (the
// object is loaded, never run). FILE.c defines NAME (the container bytes) and
// NAMESize (its size) for a static library.
#include "gk/gk_container_format.h"
#include "gk/gk_kernel_abi.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fmt = gk::container;

// One compiled version of a kernel. The bytes are the whole file and go into the container
// unchanged; the path is kept because the baseline object is also loaded from disk to read its
// declarations.
struct CodeObject {
    uint32_t isa = 0;
    std::string path;
    std::vector<uint8_t> bytes;
};

// One container entry. The kind and the arguments are filled from the baseline code object, so a
// name without code keeps GK_KERNEL_KIND_NONE and an empty argument list. The code objects stay in
// manifest order.
struct Kernel {
    std::string name;
    uint32_t kind = GK_KERNEL_KIND_NONE;
    std::vector<GkArgDecl> args;
    std::vector<CodeObject> code;
};

[[noreturn]] void fail(const std::string& message)
{
    throw std::runtime_error(message);
}

std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        return {};
    }
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::vector<std::string> readNames(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        fail("cannot read the name list " + path);
    }
    std::vector<std::string> names;
    std::set<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
        // The comment is cut off before trimming, so a name followed by blanks and a comment still
        // yields the bare name, and a line holding just a comment becomes empty and is skipped.
        size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.resize(hash);
        }
        line = trim(line);
        if (line.empty()) {
            continue;
        }
        // The container stores the name's length in a single byte.
        if (line.size() > 255) {
            fail("kernel name longer than 255 bytes: " + line);
        }
        // Names must be unique because run maps each name to one position; a second entry would
        // take over the first one's code objects.
        if (!seen.insert(line).second) {
            fail("kernel listed twice: " + line);
        }
        names.push_back(line);
    }
    // The kernel count is written as a 16-bit field, which sets the upper limit.
    if (names.empty() || names.size() > 0xFFFF) {
        fail("the name list must hold 1 to 65535 names");
    }
    return names;
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail("cannot read " + path);
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The code object's declarations, read by loading it (a shared object on
// Linux, a DLL in the Windows build, where this tool runs under Wine). The
// object stays loaded until the tool ends.
const GkKernelInfo* loadKernelInfo(const std::string& path)
{
#ifdef _WIN32
    HMODULE handle = LoadLibraryA(path.c_str());
    if (!handle) {
        fail("cannot load " + path + ": error " + std::to_string(GetLastError()));
    }
    return reinterpret_cast<const GkKernelInfo*>(GetProcAddress(handle, GK_KERNEL_INFO_SYMBOL));
#else
    // RTLD_LAZY leaves function references unresolved until they are called, which suits an object
    // that is loaded just for its data. RTLD_LOCAL keeps the info symbol, which has the same name
    // in each code object, out of the global scope.
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        fail("cannot load " + path + ": " + dlerror());
    }
    return static_cast<const GkKernelInfo*>(dlsym(handle, GK_KERNEL_INFO_SYMBOL));
#endif
}

// Validates the baseline object's GkKernelInfo before copying from it, so that a bad object stops
// the build. Arguments are appended, so it must run once per kernel, with the list still empty.
void readDeclarations(Kernel& kernel, const CodeObject& object)
{
    const GkKernelInfo* info = loadKernelInfo(object.path);
    if (!info) {
        fail(object.path + " exports no " GK_KERNEL_INFO_SYMBOL);
    }
    // The version is checked before the other fields are trusted, since their layout and meaning
    // belong to that version.
    if (info->abiVersion != GK_KERNEL_ABI_VERSION) {
        fail(object.path + " was built for another kernel ABI version");
    }
    if (!info->name || kernel.name != info->name) {
        fail(object.path + " declares another kernel name than " + kernel.name);
    }
    if (info->kind != GK_KERNEL_KIND_THREADS && info->kind != GK_KERNEL_KIND_GROUPS) {
        fail(object.path + ": unknown kernel kind");
    }
    // A null argument array is accepted only with a count of zero, when the loop below never reads
    // it.
    if (info->argCount > GK_MAX_ARGS || (info->argCount && !info->args)) {
        fail(object.path + ": bad argument count");
    }
    kernel.kind = info->kind;
    for (uint32_t i = 0; i < info->argCount; ++i) {
        GkArgDecl d = info->args[i];
        // A scalar may have any size from 1 to GK_MAX_SCALAR_BYTES, while both surface kinds have
        // one fixed size each. Any other kind leaves ok false.
        bool ok = (d.kind == GK_ARG_KIND_SCALAR && d.size >= 1 && d.size <= GK_MAX_SCALAR_BYTES) ||
                  (d.kind == GK_ARG_KIND_SURFACE && d.size == GK_SURFACE_ARG_BYTES) ||
                  (d.kind == GK_ARG_KIND_SURFACE_ARRAY && d.size == GK_SURFACE_ARRAY_ARG_BYTES);
        if (!ok) {
            fail(object.path + ": bad declaration of argument " + std::to_string(i));
        }
        kernel.args.push_back(d);
    }
}

void putBytes(std::vector<uint8_t>& out, const void* bytes, size_t n)
{
    size_t at = out.size();
    out.resize(at + n);
    // An empty vector may hand over a null data pointer, which memcpy must not receive even for
    // zero bytes.
    if (n > 0) {
        std::memcpy(out.data() + at, bytes, n);
    }
}
void put8(std::vector<uint8_t>& out, uint32_t v)
{
    uint8_t b = uint8_t(v);
    putBytes(out, &b, 1);
}
// Writes the low byte first; put32 builds on this, so the fields are little-endian whatever
// machine runs the tool.
void put16(std::vector<uint8_t>& out, uint32_t v)
{
    put8(out, v);
    put8(out, v >> 8);
}
void put32(std::vector<uint8_t>& out, uint32_t v)
{
    put16(out, v);
    put16(out, v >> 16);
}
// Overwrites four bytes already in the buffer, in the byte order of put32. The caller must have
// reserved them, as nothing is appended here.
void patch32(std::vector<uint8_t>& out, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        out[at + i] = uint8_t(v >> (8 * i));
    }
}

// Lays out a body as header, code records, argument count, argument records and code bytes. All
// offsets are computed ahead of the data and count from the start of the body, so the writes below
// must keep to this order and to the sizes in the format constants.
std::vector<uint8_t> buildBody(const Kernel& k)
{
    std::vector<uint8_t> body;
    putBytes(body, fmt::kBodyMagic, 4);
    put16(body, fmt::kBodyVersion);
    put16(body, k.kind);
    uint32_t declOffset = fmt::kBodyHeaderBytes + fmt::kCodeRecordBytes * uint32_t(k.code.size());
    put32(body, declOffset);
    put32(body, uint32_t(k.code.size()));
    // The 4 is the argument count field. With the sizes written here (16 header bytes, 12 per code
    // record, 8 per argument), one code object of 100 bytes and two arguments give declOffset 28,
    // codeOffset 48 and a body of 148 bytes.
    uint32_t codeOffset = declOffset + 4 + fmt::kArgRecordBytes * uint32_t(k.args.size());
    for (const CodeObject& c : k.code) {
        put32(body, c.isa);
        put32(body, codeOffset);
        put32(body, uint32_t(c.bytes.size()));
        codeOffset += uint32_t(c.bytes.size());
    }
    put32(body, uint32_t(k.args.size()));
    for (const GkArgDecl& d : k.args) {
        put32(body, d.kind);
        put32(body, d.size);
    }
    for (const CodeObject& c : k.code) {
        putBytes(body, c.bytes.data(), c.bytes.size());
    }
    return body;
}

// Works in two passes: the name table is written first with zeroed fields, because the body
// offsets depend on its full length, and each entry is patched once its body's place is known. For
// a single kernel named abc the fields start at byte 12 and the body at byte 33.
std::vector<uint8_t> buildContainer(const std::vector<Kernel>& kernels)
{
    std::vector<uint8_t> out;
    putBytes(out, fmt::kMagic, 4);
    put8(out, fmt::kMajorVersion);
    put8(out, fmt::kMinorVersion);
    put16(out, uint32_t(kernels.size()));
    std::vector<size_t> fieldAt;
    for (const Kernel& k : kernels) {
        put8(out, uint32_t(k.name.size()));
        putBytes(out, k.name.data(), k.name.size());
        fieldAt.push_back(out.size());
        put32(out, 0);  // body offset, patched below
        put32(out, 0);  // body size
        put32(out, 0);  // declaration offset
        put16(out, 0);
        put16(out, 0);
        put8(out, 0);
    }
    put16(out, 0);  // file-scope variables
    put16(out, 0);  // functions
    for (size_t i = 0; i < kernels.size(); ++i) {
        std::vector<uint8_t> body = buildBody(kernels[i]);
        // The sum is taken in 64 bits so that it cannot wrap before the comparison. Passing this
        // check also means that the 32-bit offsets inside the body did not overflow.
        uint64_t end = uint64_t(out.size()) + body.size();
        if (end > 0xFFFFFFFFu) {
            fail("the container exceeds 4 GiB");
        }
        uint32_t bodyOffset = uint32_t(out.size());
        // This offset counts from the start of the container, while the one stored inside the body
        // counts from the body's start. Both must point at the argument count, so a layout change
        // in buildBody has to be repeated here.
        uint32_t declOffset = bodyOffset + fmt::kBodyHeaderBytes +
                              fmt::kCodeRecordBytes * uint32_t(kernels[i].code.size());
        patch32(out, fieldAt[i], bodyOffset);
        patch32(out, fieldAt[i] + 4, uint32_t(body.size()));
        patch32(out, fieldAt[i] + 8, declOffset);
        putBytes(out, body.data(), body.size());
    }
    return out;
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed open leaves the stream in a failed state too, so this one test covers opening,
    // writing and flushing.
    if (!out.flush()) {
        fail("cannot write " + path);
    }
}

// Escapes a path for two readers, the C compiler and then the assembler. Each quote or backslash
// gets three backslashes in front: C:\a becomes C:\\\\a in the source, C:\\a after the compiler
// and C:\a after the assembler.
std::string assemblerString(const std::string& path)
{
    std::string s;
    for (char c : path) {
        if (c == '"' || c == '\\') {
            s += "\\\\\\";
        }
        s += c;
    }
    return s;
}

std::string programSource(const std::string& symbol, const std::string& binPath, size_t size)
{
    std::ostringstream c;
    // The assembler pulls the bytes in through .incbin, so the binary must still be at binPath,
    // with the size given here, when the generated source is compiled. The .type and .size
    // directives are ELF ones and stay out of the Windows branch. Each branch ends by leaving the
    // data section, so that the compiler's own output does not land in it.
    c << "/* Generated by gk_kernel_container: the kernel container " << binPath << ". */\n"
      << "#include <stdint.h>\n\n"
      << "#if defined(_WIN32)\n"
      << "__asm__(\".section .rdata,\\\"dr\\\"\\n\"\n"
      << "        \".balign 64\\n\"\n"
      << "        \".globl " << symbol << "\\n\"\n"
      << "        \"" << symbol << ":\\n\"\n"
      << "        \".incbin \\\"" << assemblerString(binPath) << "\\\"\\n\"\n"
      << "        \".text\\n\");\n"
      << "#else\n"
      << "__asm__(\".section .rodata\\n\"\n"
      << "        \".balign 64\\n\"\n"
      << "        \".globl " << symbol << "\\n\"\n"
      << "        \".type " << symbol << ", @object\\n\"\n"
      << "        \".size " << symbol << ", " << size << "\\n\"\n"
      << "        \"" << symbol << ":\\n\"\n"
      << "        \".incbin \\\"" << assemblerString(binPath) << "\\\"\\n\"\n"
      << "        \".previous\\n\");\n"
      << "#endif\n\n"
      << "extern const uint32_t " << symbol << "Size;\n"
      << "const uint32_t " << symbol << "Size = " << size << "u;\n";
    return c.str();
}

int run(int argc, char** argv)
{
    std::map<std::string, std::string> opt;
    // Arguments are taken in pairs of key and value. A last key without a value is not stored, and
    // the check below reports it if it is a required one.
    for (int i = 1; i + 1 < argc; i += 2) {
        opt[argv[i]] = argv[i + 1];
    }
    for (const char* key : {"--names", "--manifest", "--out-bin", "--out-c", "--symbol"}) {
        if (!opt.count(key)) {
            fail(std::string("missing ") + key);
        }
    }
    std::vector<std::string> names = readNames(opt["--names"]);
    std::map<std::string, size_t> position;
    std::vector<Kernel> kernels(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        kernels[i].name = names[i];
        position[names[i]] = i;
    }

    std::ifstream manifest(opt["--manifest"]);
    if (!manifest) {
        fail("cannot read the manifest " + opt["--manifest"]);
    }
    std::string line;
    while (std::getline(manifest, line)) {
        line = trim(line);
        if (line.empty()) {
            continue;
        }
        std::istringstream fields(line);
        std::string name;
        CodeObject object;
        fields >> name >> object.isa;
        // The path is the rest of the line, so it may contain spaces; only those at its ends are
        // trimmed.
        std::getline(fields, object.path);
        object.path = trim(object.path);
        if (!position.count(name)) {
            fail("code object for a kernel not in the list: " + name);
        }
        if (object.isa != fmt::kIsaBaseline && object.isa != fmt::kIsaV3) {
            fail("unknown instruction-set level in: " + line);
        }
        object.bytes = readFile(object.path);
        Kernel& k = kernels[position[name]];
        k.code.push_back(std::move(object));
        if (k.code.size() > fmt::kMaxCodeObjects) {
            fail("too many code objects for " + name);
        }
    }
    for (Kernel& k : kernels) {
        if (k.code.empty()) {
            continue;
        }
        const CodeObject* baseline = nullptr;
        for (const CodeObject& c : k.code) {
            // If several objects are marked baseline, the last one in the manifest supplies the
            // declarations. They are stored once per kernel and so have to hold for its other code
            // objects as well.
            if (c.isa == fmt::kIsaBaseline) {
                baseline = &c;
            }
        }
        if (!baseline) {
            fail(k.name + " has no baseline code object");
        }
        readDeclarations(k, *baseline);
    }

    // Both outputs are written after all input has been checked, so a bad list, manifest or code
    // object leaves earlier output files untouched.
    std::vector<uint8_t> bytes = buildContainer(kernels);
    writeFile(opt["--out-bin"], std::string(bytes.begin(), bytes.end()));
    writeFile(opt["--out-c"], programSource(opt["--symbol"], opt["--out-bin"], bytes.size()));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "gk_kernel_container: " << e.what() << "\n";
        // The nonzero exit status lets the build stop at this step.
        return 1;
    }
}
