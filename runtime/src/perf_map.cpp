// The profiler's symbol map (GKRT_PERF_MAP).
#include "perf_map.h"

#ifdef _WIN32

namespace gkrt {

// perf and its map file are Linux's.
bool notePerfMapSymbols(void*, const uint8_t*, size_t) { return true; }

}  // namespace gkrt

#else

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace gkrt {

namespace {

bool wanted()
{
    static const bool on = [] {
        const char* env = std::getenv("GKRT_PERF_MAP");
        return env && *env && *env != '0';
    }();
    return on;
}

// Section header i of the image into out, when it lies inside it (copied: the
// image need not be aligned for the header's fields).
bool section(const uint8_t* elf, size_t size, const Elf64_Ehdr& eh, size_t i, Elf64_Shdr& out)
{
    const uint64_t at = eh.e_shoff + uint64_t(i) * eh.e_shentsize;
    if (eh.e_shentsize < sizeof(Elf64_Shdr) || i >= eh.e_shnum || at > size || size - at < sizeof(Elf64_Shdr)) {
        return false;
    }
    std::memcpy(&out, elf + at, sizeof out);
    return true;
}

bool inside(size_t size, uint64_t offset, uint64_t bytes) { return offset <= size && bytes <= size - offset; }

// Copies whole pages of a loaded object word by word. Under AddressSanitizer
// the image holds red zones between the object's globals, which this copy
// reads as the bytes they are: it is kept out of the sanitizer's checks, and
// the volatile reads keep the compiler from turning it into a checked memcpy.
__attribute__((no_sanitize("address")))
void copyPages(void* to, const void* from, size_t length)
{
    auto* d = static_cast<uint64_t*>(to);
    const volatile uint64_t* s = static_cast<const volatile uint64_t*>(from);
    for (size_t i = 0; i < length / sizeof(uint64_t); ++i) {
        d[i] = s[i];
    }
}

// perf reads the map only for code in anonymous memory, not for code of a
// file it cannot open (an in-memory file): the object's executable segments
// are moved, in place, into anonymous pages of the same contents. perf learns
// of the new pages when they become executable. False when the code can no
// longer run.
bool moveCodeToAnonymousPages(const uint8_t* elf, size_t size, const Elf64_Ehdr& eh, uintptr_t base)
{
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    for (size_t i = 0; i < eh.e_phnum; ++i) {
        const uint64_t at = eh.e_phoff + uint64_t(i) * eh.e_phentsize;
        if (eh.e_phentsize < sizeof(Elf64_Phdr) || !inside(size, at, sizeof(Elf64_Phdr))) {
            return true;
        }
        Elf64_Phdr ph;
        std::memcpy(&ph, elf + at, sizeof ph);
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X) || ph.p_memsz == 0) {
            continue;
        }
        const uintptr_t begin = (base + ph.p_vaddr) & ~(page - 1);
        const uintptr_t end = (base + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
        // The copy is made elsewhere and moved over the code in one step; a
        // failure before the move leaves the code as it was.
        const size_t length = end - begin;
        void* copy = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (copy == MAP_FAILED) {
            return true;
        }
        copyPages(copy, reinterpret_cast<const void*>(begin), length);
        void* target = reinterpret_cast<void*>(begin);
        if (mremap(copy, length, length, MREMAP_MAYMOVE | MREMAP_FIXED, target) == MAP_FAILED) {
            munmap(copy, length);
            return true;
        }
        if (mprotect(target, length, PROT_READ | PROT_EXEC) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool notePerfMapSymbols(void* handle, const uint8_t* elf, size_t size)
{
    if (!wanted() || !handle || size < sizeof(Elf64_Ehdr)) {
        return true;
    }
    Elf64_Ehdr eh;
    std::memcpy(&eh, elf, sizeof eh);
    link_map* lm = nullptr;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || !lm) {
        return true;
    }
    if (!moveCodeToAnonymousPages(elf, size, eh, lm->l_addr)) {
        return false;
    }
    std::string lines;
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr symtab, strtab;
        if (!section(elf, size, eh, i, symtab) || symtab.sh_type != SHT_SYMTAB ||
            symtab.sh_entsize != sizeof(Elf64_Sym) || !inside(size, symtab.sh_offset, symtab.sh_size)) {
            continue;
        }
        if (!section(elf, size, eh, symtab.sh_link, strtab) || !inside(size, strtab.sh_offset, strtab.sh_size)) {
            continue;
        }
        const char* names = reinterpret_cast<const char*>(elf + strtab.sh_offset);
        for (uint64_t s = 0; s < symtab.sh_size / sizeof(Elf64_Sym); ++s) {
            Elf64_Sym sym;
            std::memcpy(&sym, elf + symtab.sh_offset + s * sizeof(Elf64_Sym), sizeof sym);
            if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_size == 0 ||
                sym.st_name >= strtab.sh_size ||
                !std::memchr(names + sym.st_name, 0, strtab.sh_size - sym.st_name)) {
                continue;
            }
            char line[320];
            std::snprintf(line, sizeof line, "%lx %lx gk:%.256s\n", static_cast<unsigned long>(lm->l_addr + sym.st_value),
                          static_cast<unsigned long>(sym.st_size), names + sym.st_name);
            lines += line;
        }
    }
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/perf-%d.map", int(getpid()));
    // Appended, never through a link, nor to a file another user put in its place.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return true;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return true;
    }
    size_t written = 0;
    while (written < lines.size()) {
        ssize_t n = write(fd, lines.data() + written, lines.size() - written);
        if (n <= 0) {
            break;
        }
        written += size_t(n);
    }
    close(fd);
    return true;
}

}  // namespace gkrt

#endif
