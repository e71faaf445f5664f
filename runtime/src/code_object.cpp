// Code objects: loading a kernel's native code from the container's bytes.
#include "code_object.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#else
#include <dlfcn.h>
#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace gkrt {

#ifndef _WIN32
namespace {

// The dynamic loader maps segments straight from the file: a segment that
// reaches past the end of a truncated object would fault when touched, so the
// header and the program headers are checked against the object's size first.
bool plausibleElf(const uint8_t* bytes, uint32_t size)
{
    Elf64_Ehdr eh;
    if (size < sizeof eh) {
        return false;
    }
    std::memcpy(&eh, bytes, sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_type != ET_DYN || eh.e_machine != EM_X86_64 ||
        eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phoff > size ||
        uint64_t(eh.e_phnum) * sizeof(Elf64_Phdr) > size - eh.e_phoff) {
        return false;
    }
    for (uint32_t i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, bytes + eh.e_phoff + i * sizeof ph, sizeof ph);
        if ((ph.p_type == PT_LOAD || ph.p_type == PT_DYNAMIC) &&
            (ph.p_offset > size || ph.p_filesz > size - ph.p_offset || ph.p_filesz > ph.p_memsz)) {
            return false;
        }
    }
    return true;
}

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
    void* handle = writeAll(fd, bytes, size) ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!handle) {
        close(fd);
    }
    return handle;
}

// Where in-memory files are not to be had: a private temporary file with a
// unique name, removed once loaded.
void* loadFromTemporaryFile(const uint8_t* bytes, uint32_t size)
{
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/gk-kernel-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) {
        return nullptr;
    }
    void* handle = writeAll(fd, bytes, size) ? dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    close(fd);
    unlink(path.c_str());
    return handle;
}

}  // namespace

void* openCodeObject(const uint8_t* bytes, uint32_t size)
{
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

// Each code object is a file in "gk-kernels" under the user's temporary
// folder, named by a hash of its bytes, so that every run reuses the same few
// files instead of leaving new ones (a loaded DLL cannot be deleted). Between
// the check of a file's bytes and its load nothing may put another DLL at its
// path: the file is checked through a handle whose sharing denies writing,
// renaming and deleting, and loaded while that handle is open; the folder and
// every folder above it, from the volume root down, are held the same way, so
// that none of them can be renamed, or replaced by a link, and another put in
// its place. A temporary file that a process killed while writing left in the
// folder is removed by the next load. The folder must be the user's own: a
// "gk-kernels" of another user (in a temporary folder that users share) or a
// link is passed over for "gk-kernels-1", "gk-kernels-2" and so on, the first
// that is or can be made the user's own. A new folder is made private to the
// user.
namespace {

constexpr unsigned kFolderNames = 16;
constexpr unsigned kFileNameSlots = 4;
constexpr unsigned kFileNameAttempts = 16;  // unique names tried for a temporary file

// LoadLibrary checks the image itself; this only turns away what is plainly
// not a complete 64-bit PE image.
bool plausiblePe(const uint8_t* bytes, uint32_t size)
{
    if (size < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z') {
        return false;
    }
    uint32_t pe = 0;
    std::memcpy(&pe, bytes + 0x3c, 4);
    if (pe > size || size - pe < 24 || std::memcmp(bytes + pe, "PE\0\0", 4) != 0) {
        return false;
    }
    uint16_t machine = 0;
    std::memcpy(&machine, bytes + pe + 4, 2);
    return machine == IMAGE_FILE_MACHINE_AMD64;
}

// The user this process runs as (its token's user SID); null when it cannot be read.
PSID processUser()
{
    static const std::vector<uint8_t> user = [] {
        std::vector<uint8_t> sid;
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return sid;
        }
        DWORD bytes = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &bytes);
        std::vector<uint8_t> info(bytes);
        if (bytes >= sizeof(TOKEN_USER) && GetTokenInformation(token, TokenUser, info.data(), bytes, &bytes)) {
            PSID s = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
            const auto* first = static_cast<const uint8_t*>(s);
            sid.assign(first, first + GetLengthSid(s));
        }
        CloseHandle(token);
        return sid;
    }();
    return user.empty() ? nullptr : PSID(user.data());
}

// Makes a folder owned by and open to the user alone; false when it exists or cannot be made.
bool createPrivateFolder(const std::wstring& path, PSID user)
{
    std::vector<uint8_t> aclBytes(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user));
    auto* acl = reinterpret_cast<ACL*>(aclBytes.data());
    SECURITY_DESCRIPTOR descriptor;
    if (!InitializeAcl(acl, DWORD(aclBytes.size()), ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, user) ||
        !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&descriptor, user, FALSE) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    return CreateDirectoryW(path.c_str(), &attributes) != 0;
}

bool ownedBy(HANDLE object, PSID user)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    bool same = owner && EqualSid(owner, user);
    LocalFree(descriptor);
    return same;
}

// The folder of code-object files, held open while its files are checked and
// loaded: the handle reads the folder (so that sharing applies to it) and
// shares neither renaming nor deleting.
class KernelFolder {
public:
    KernelFolder() = default;
    KernelFolder(const KernelFolder&) = delete;
    KernelFolder& operator=(const KernelFolder&) = delete;
    ~KernelFolder() { release(); }

    // Makes the folder when it is missing, then holds it if it is a plain
    // folder (not a link) of the user's own.
    bool hold(const std::wstring& path, PSID user)
    {
        release();
        createPrivateFolder(path, user);
        handle_ = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        BY_HANDLE_FILE_INFORMATION info;
        if (handle_ == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle_, &info) ||
            !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
            !ownedBy(handle_, user)) {
            release();
            return false;
        }
        path_ = path;
        return true;
    }
    const std::wstring& path() const { return path_; }

private:
    void release()
    {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
        handle_ = INVALID_HANDLE_VALUE;
        path_.clear();
    }
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::wstring path_;
};

// The length of the volume root that begins an absolute path, "X:\" or
// "\\server\share\"; 0 for any other form.
size_t volumeRootLength(const std::wstring& path)
{
    const wchar_t letter = wchar_t(path.empty() ? 0 : path[0] | 0x20);
    if (path.size() >= 3 && letter >= L'a' && letter <= L'z' && path[1] == L':' && path[2] == L'\\') {
        return 3;
    }
    if (path.size() < 5 || path.compare(0, 2, L"\\\\") != 0) {
        return 0;
    }
    const size_t share = path.find(L'\\', 2);  // the separator after the server
    if (share == std::wstring::npos || share == 2 || path.compare(2, share - 2, L"?") == 0 ||
        path.compare(2, share - 2, L".") == 0) {
        return 0;
    }
    const size_t end = path.find(L'\\', share + 1);
    return end == std::wstring::npos || end == share + 1 ? 0 : end + 1;
}

// Every folder from the volume root down to a folder, held open while files
// below it are checked and loaded: the handles traverse the folders (so that
// sharing applies to them) and share neither renaming nor deleting, so no
// folder on the way can be renamed and another put at its name.
class FolderChain {
public:
    FolderChain() = default;
    FolderChain(const FolderChain&) = delete;
    FolderChain& operator=(const FolderChain&) = delete;
    ~FolderChain()
    {
        for (HANDLE handle : handles_) {
            CloseHandle(handle);
        }
    }

    // folder: an absolute path that ends in a backslash.
    bool hold(const std::wstring& folder)
    {
        const size_t root = volumeRootLength(folder);
        if (root == 0 || folder.back() != L'\\') {
            return false;
        }
        // The root, then each folder below it, named without its final backslash.
        std::vector<std::wstring> paths = {folder.substr(0, root)};
        for (size_t end = folder.find(L'\\', root); end != std::wstring::npos; end = folder.find(L'\\', end + 1)) {
            if (folder[end - 1] != L'\\') {
                paths.push_back(folder.substr(0, end));
            }
        }
        for (const std::wstring& path : paths) {
            HANDLE handle = CreateFileW(path.c_str(), FILE_TRAVERSE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if (handle == INVALID_HANDLE_VALUE) {
                return false;
            }
            handles_.push_back(handle);
        }
        return true;
    }

private:
    std::vector<HANDLE> handles_;
};

// Holds the folders from the volume root down to the user's temporary folder,
// then the first kernel folder in it that is or can be made the user's own.
bool holdKernelFolder(FolderChain& parents, KernelFolder& folder)
{
    PSID user = processUser();
    wchar_t temp[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (!user || length == 0 || length > MAX_PATH || !parents.hold(std::wstring(temp, length))) {
        return false;
    }
    const std::wstring base = std::wstring(temp, length) + L"gk-kernels";
    for (unsigned n = 0; n < kFolderNames; ++n) {
        if (folder.hold(n == 0 ? base : base + L"-" + std::to_wstring(n), user)) {
            return true;
        }
    }
    return false;
}

// Whether a file's name is one of a temporary file's: "gk*.tmp".
bool temporaryFileName(const std::wstring& name)
{
    return name.size() >= 6 && _wcsnicmp(name.c_str(), L"gk", 2) == 0 &&
           _wcsicmp(name.c_str() + name.size() - 4, L".tmp") == 0;
}

// Removes the temporary files of the folder that processes killed while
// writing left behind. A live writer's file shares nothing, so it cannot be
// opened for deleting and stays.
void removeLeftTemporaryFiles(const std::wstring& folder)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\gk*.tmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        // The pattern also matches short names: the name itself is checked.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !temporaryFileName(found.cFileName)) {
            continue;
        }
        HANDLE file = CreateFileW((folder + L"\\" + found.cFileName).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// A code object in a uniquely named file ("gk<process>-<n>.tmp") of the folder
// until it is renamed into place. The file is held from its creation to its
// rename through a handle that shares nothing, so that no other process takes
// it for one left behind; it is removed with this object when it was not
// renamed.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile()
    {
        if (file_ != INVALID_HANDLE_VALUE) {
            FILE_DISPOSITION_INFO remove{TRUE};
            SetFileInformationByHandle(file_, FileDispositionInfo, &remove, sizeof remove);
            CloseHandle(file_);
        }
    }

    bool written() const { return file_ != INVALID_HANDLE_VALUE; }

    bool write(const std::wstring& folder, const uint8_t* bytes, uint32_t size)
    {
        static std::atomic<unsigned> count{0};
        for (unsigned attempt = 0; attempt < kFileNameAttempts && file_ == INVALID_HANDLE_VALUE; ++attempt) {
            wchar_t name[32];
            std::swprintf(name, 32, L"\\gk%lx-%x.tmp", GetCurrentProcessId(), count.fetch_add(1));
            file_ = CreateFileW((folder + name).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file_ == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
                return false;
            }
#ifdef GKRT_TEST_HOOKS
            if (file_ != INVALID_HANDLE_VALUE && afterTemporaryFileCreated) {
                afterTemporaryFileCreated(folder + name);
            }
#endif
        }
        DWORD written = 0;
        return file_ != INVALID_HANDLE_VALUE && WriteFile(file_, bytes, size, &written, nullptr) && written == size;
    }

    // Renames the file to path, over a file that is there; afterwards it is no
    // longer this object's.
    bool moveTo(const std::wstring& path)
    {
        std::vector<uint8_t> buffer(sizeof(FILE_RENAME_INFO) + path.size() * sizeof(wchar_t));
        auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        rename->ReplaceIfExists = TRUE;
        rename->FileNameLength = DWORD(path.size() * sizeof(wchar_t));
        std::memcpy(rename->FileName, path.c_str(), rename->FileNameLength);
        if (!SetFileInformationByHandle(file_, FileRenameInfo, rename, DWORD(buffer.size()))) {
            return false;
        }
        CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
        return true;
    }

private:
    HANDLE file_ = INVALID_HANDLE_VALUE;
};

bool fileHolds(HANDLE file, const uint8_t* bytes, uint32_t size)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
        info.nFileSizeHigh != 0 || info.nFileSizeLow != size) {
        return false;
    }
    std::vector<uint8_t> content(size);
    DWORD got = 0;
    return ReadFile(file, content.data(), size, &got, nullptr) && got == size &&
           std::memcmp(content.data(), bytes, size) == 0;
}

// Loads the file at path if it holds the code object, checked and loaded
// through one handle that keeps it in place. held: whether it held the object.
void* loadIfHolds(const std::wstring& path, const uint8_t* bytes, uint32_t size, bool& held)
{
    held = false;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    void* module = nullptr;
    held = fileHolds(file, bytes, size);
    if (held) {
#ifdef GKRT_TEST_HOOKS
        if (beforeCodeObjectLoad) {
            beforeCodeObjectLoad(path);
        }
#endif
        module = reinterpret_cast<void*>(LoadLibraryW(path.c_str()));
    }
    CloseHandle(file);
    return module;
}

}  // namespace

#ifdef GKRT_TEST_HOOKS
void (*beforeCodeObjectLoad)(const std::wstring& path) = nullptr;
void (*afterTemporaryFileCreated)(const std::wstring& path) = nullptr;
#endif

std::wstring codeObjectFileName(const uint8_t* bytes, uint32_t size, unsigned slot)
{
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (uint32_t i = 0; i < size; ++i) {
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    }
    std::wstring name;
    for (int shift = 60; shift >= 0; shift -= 4) {
        name += L"0123456789abcdef"[(hash >> shift) & 15];
    }
    name += L"-" + std::to_wstring(size);
    if (slot > 0) {
        name += L"-" + std::to_wstring(slot);
    }
    return name + L".dll";
}

void* openCodeObject(const uint8_t* bytes, uint32_t size)
{
    if (!plausiblePe(bytes, size)) {
        return nullptr;
    }
    FolderChain parents;
    KernelFolder folder;
    if (!holdKernelFolder(parents, folder)) {
        return nullptr;
    }
    removeLeftTemporaryFiles(folder.path());
    TemporaryFile temporary;
    for (unsigned slot = 0; slot < kFileNameSlots; ++slot) {
        const std::wstring path = folder.path() + L"\\" + codeObjectFileName(bytes, size, slot);
        bool held = false;
        void* module = loadIfHolds(path, bytes, size, held);
        if (held) {
            return module;
        }
        // Missing, or another file has the name: a copy is renamed over it. A
        // file that cannot be replaced (in use, or not the user's) keeps the
        // name, and the next one is tried. Another process may have put the
        // object there meanwhile, so the name is checked again either way.
        if (!temporary.written() && !temporary.write(folder.path(), bytes, size)) {
            return nullptr;
        }
        temporary.moveTo(path);
        module = loadIfHolds(path, bytes, size, held);
        if (held) {
            return module;
        }
    }
    return nullptr;
}

const void* codeObjectSymbol(void* handle, const char* name)
{
    return reinterpret_cast<const void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

#endif

}  // namespace gkrt
