#include "platform/windows_services.h"

#include <windows.h>
#include <cfgmgr32.h>
#include <malloc.h>
#include <objbase.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

namespace platform {

namespace {

// Borrows the text's storage, so the pointer lasts only as long as `text`; the cast relies on
// wchar_t being 16 bits wide on Windows.
const wchar_t* wide(const WideString& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

HKEY toHandle(RegistryKey key) { return reinterpret_cast<HKEY>(static_cast<uintptr_t>(key)); }

RegistryKey fromHandle(HKEY key) { return static_cast<RegistryKey>(reinterpret_cast<uintptr_t>(key)); }

using RtlGetVersionFn = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);

}  // namespace

bool WindowsServices::getOsVersion(OsVersion& version) {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return false;
    // Asked through ntdll because GetVersionEx reports an older version to programs whose manifest
    // does not declare support for the running one.
    auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (rtlGetVersion == nullptr) return false;
    RTL_OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;  // 276
    if (rtlGetVersion(&info) != 0) return false;
    version.major = info.dwMajorVersion;
    version.minor = info.dwMinorVersion;
    version.build = info.dwBuildNumber;
    return true;
}

bool WindowsServices::hasWow64SystemDirectory() {
    char folder[260];
    // Returns 0 on 32-bit Windows, which has no such directory; a buffer that is too short would
    // still give a nonzero length.
    return GetSystemWow64DirectoryA(folder, sizeof folder) != 0;
}

RegistryKey WindowsServices::openLocalMachineKey(const WideString& path, uint32_t access) {
    HKEY key = nullptr;
    // The Windows error code is dropped here; 0 stands for any failure, and closeKey() ignores it.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(path), 0, access, &key) != ERROR_SUCCESS) return 0;
    return fromHandle(key);
}

int32_t WindowsServices::queryValue(RegistryKey key, const WideString& name, void* buffer, uint32_t capacity,
                                    uint32_t& size, uint32_t& type) {
    DWORD bytes = capacity;
    DWORD valueType = 0;
    LONG result =
        RegQueryValueExW(toHandle(key), wide(name), nullptr, &valueType, static_cast<BYTE*>(buffer), &bytes);
    // Written whatever the result: on ERROR_MORE_DATA the size is the number of bytes needed, so a
    // caller can retry with a larger buffer. Registry strings may lack a terminating null.
    size = bytes;
    type = valueType;
    return result;
}

void WindowsServices::closeKey(RegistryKey key) {
    if (key != 0) RegCloseKey(toHandle(key));
}

WideString WindowsServices::formatGuid(const Guid& guid) {
    static_assert(sizeof(Guid) == sizeof(GUID));
    GUID value;
    std::memcpy(&value, &guid, sizeof value);
    wchar_t text[80];
    int chars = StringFromGUID2(value, text, 80);
    if (chars <= 0) return WideString();
    // The count includes the terminating null, which the returned string leaves out: 39 becomes 38
    // characters.
    return WideString(reinterpret_cast<const WideChar*>(text), size_t(chars - 1));
}

uint32_t WindowsServices::getDeviceIdListSize(const WideString& classGuid, uint32_t flags, uint32_t& chars) {
    ULONG length = 0;
    CONFIGRET result = CM_Get_Device_ID_List_SizeW(&length, wide(classGuid), flags);
    chars = length;
    return result;
}

uint32_t WindowsServices::getDeviceIdList(const WideString& classGuid, WideChar* buffer, uint32_t chars,
                                          uint32_t flags) {
    return CM_Get_Device_ID_ListW(wide(classGuid), reinterpret_cast<wchar_t*>(buffer), chars, flags);
}

uint32_t WindowsServices::locateDevNode(const WideString& deviceId, DevNode& node) {
    DEVINST instance = 0;
    // The API takes a non-const pointer, hence the cast. The NORMAL flag finds only devices
    // currently configured in the device tree.
    CONFIGRET result = CM_Locate_DevNodeW(&instance, const_cast<wchar_t*>(wide(deviceId)), CM_LOCATE_DEVNODE_NORMAL);
    node = instance;
    return result;
}

uint32_t WindowsServices::openDevNodeSoftwareKey(DevNode node, uint32_t access, RegistryKey& key) {
    HKEY handle = nullptr;
    CONFIGRET result = CM_Open_DevNode_Key(static_cast<DEVINST>(node), access, 0, RegDisposition_OpenExisting,
                                           &handle, CM_REGISTRY_SOFTWARE);
    key = result == CR_SUCCESS ? fromHandle(handle) : 0;
    return result;
}

// A bare name is looked for beside the program and in the system folder only,
// never in the current folder (where anyone may have put a file of that name);
// a path is loaded as it is.
ModuleHandle WindowsServices::loadModule(const WideString& path) {
    if (path.empty()) return nullptr;
    const bool bareName = path.find_first_of(u"\\/:") == WideString::npos;
    const DWORD flags = bareName ? LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32 : 0;
    return reinterpret_cast<ModuleHandle>(LoadLibraryExW(wide(path), nullptr, flags));
}

void* WindowsServices::findSymbol(ModuleHandle module, const char* name) {
    if (module == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void* WindowsServices::heapAllocZeroed(size_t bytes) {
    // A request for 0 bytes becomes 1 byte.
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes ? bytes : 1);
}

void WindowsServices::heapFree(void* block) {
    if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}

void* WindowsServices::alignedAlloc(size_t alignment, size_t bytes) {
    // _aligned_malloc rejects a size of zero, so an empty request takes one alignment unit: 0
    // bytes at alignment 64 allocates 64.
    return _aligned_malloc(bytes ? bytes : alignment, alignment);
}

void WindowsServices::alignedFree(void* block) { _aligned_free(block); }

std::optional<std::string> WindowsServices::getEnv(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool WindowsServices::expandEnvironmentStrings(const WideString& text, size_t capacity, WideString& expanded) {
    std::vector<wchar_t> buffer(capacity > 0 ? capacity : 1, L'\0');
    DWORD chars = ExpandEnvironmentStringsW(wide(text), buffer.data(), DWORD(buffer.size()));
    if (chars == 0 || chars > buffer.size()) return false;  // failed, or would not fit
    expanded.assign(reinterpret_cast<const WideChar*>(buffer.data()), wcsnlen(buffer.data(), buffer.size()));
    return true;
}

std::string WindowsServices::currentDirectory() {
    // This first call returns the length with the terminating null, the second one without it. A
    // `got` of `chars` or more means the directory changed to a longer one in between, and the
    // buffer is not used.
    DWORD chars = GetCurrentDirectoryW(0, nullptr);
    if (chars == 0) return std::string();
    std::vector<wchar_t> buffer(chars);
    DWORD got = GetCurrentDirectoryW(chars, buffer.data());
    if (got == 0 || got >= chars) return std::string();
    return toUtf8(WideString(reinterpret_cast<const WideChar*>(buffer.data()), got));
}

bool WindowsServices::setCurrentDirectory(const std::string& path) {
    // The converted temporary lives until the end of the full expression, so its pointer stays
    // valid during the call.
    return SetCurrentDirectoryW(wide(fromUtf8(path))) != 0;
}

int64_t WindowsServices::monotonicNanoseconds() {
    LARGE_INTEGER frequency{};
    LARGE_INTEGER counter{};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    const int64_t f = frequency.QuadPart;
    const int64_t c = counter.QuadPart;
    // Whole seconds and remainder are scaled apart, since c * 1000000000 would overflow after
    // about 15 minutes at 10 MHz. With f = 10000000 and c = 25000003: 2 * 1000000000 + 5000003 *
    // 1000000000 / 10000000 = 2500000300.
    return c / f * 1000000000 + c % f * 1000000000 / f;
}

std::tm WindowsServices::localTime() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // The Windows runtime takes the result first and the time second, the reverse of the C11
    // function.
    localtime_s(&local, &now);
    return local;
}

std::string WindowsServices::systemDirectory() { return "C:\\Windows\\System32\\"; }

std::string WindowsServices::dumpDirectory() {
    CreateDirectoryW(L"C:\\temp", nullptr);  // exists already, or made now; a failure shows when it is entered
    return "C:\\temp\\";
}

// Only a file on a disk is read: a pipe, console or other device is not (a
// folder does not open without backup semantics).
FileRead WindowsServices::readRegularFile(const std::string& path, uint64_t maxBytes) {
    FileRead file;
    HANDLE handle = CreateFileW(wide(fromUtf8(path)), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return file;
    BY_HANDLE_FILE_INFORMATION info{};
    LARGE_INTEGER size{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !GetFileSizeEx(handle, &size)) {
        CloseHandle(handle);
        return file;
    }
    file.size = uint64_t(size.QuadPart);
    if (file.size > maxBytes) {
        file.result = FileRead::Result::TooLarge;
        CloseHandle(handle);
        return file;
    }
    file.bytes.resize(size_t(file.size));
    size_t got = 0;
    while (got < file.bytes.size()) {
        const DWORD ask = DWORD(std::min<size_t>(file.bytes.size() - got, size_t(1) << 30));
        DWORD n = 0;
        if (!ReadFile(handle, file.bytes.data() + got, ask, &n, nullptr) || n == 0) break;
        got += n;
    }
    CloseHandle(handle);
    file.result = got == file.bytes.size() ? FileRead::Result::Read : FileRead::Result::Short;
    return file;
}

}  // namespace platform
