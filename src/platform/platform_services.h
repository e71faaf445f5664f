// The library's one door to the operating system.
//
// Everything the library would ask of Windows (OS version, the WOW64 query,
// the registry, the configuration manager's device list, module loading,
// environment, current directory, clocks, heap) goes through OsServices.
// LinuxServices is the default on Linux, WindowsServices (windows_services.h)
// in the Windows build; tests install a fake with setServices().
// No other file of the library calls an operating-system service directly.
//
// Strings that come from Windows services (registry values, device ids, module
// paths) are UTF-16 (WideString), as there, so byte sizes and limits stay those
// of the Windows calls. Everything else is UTF-8 std::string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace platform {

using WideChar = char16_t;
using WideString = std::u16string;

using RegistryKey = uint64_t;  // 0: no key
using DevNode = uint64_t;      // 0: no device node
using ModuleHandle = void*;    // null: no module

// A GUID, laid out as Windows lays it out.
struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};
};

// A file read whole by readRegularFile, or why it was not.
struct FileRead {
    enum class Result {
        Read,        // bytes holds the whole file
        Unreadable,  // missing, not to be opened, or not a regular file
        TooLarge,    // larger than asked for: size is its size, nothing read
        Short,       // the read ended before size bytes
    };
    Result result = Result::Unreadable;
    uint64_t size = 0;
    std::vector<uint8_t> bytes;
};

struct OsVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
};

// Registry access rights and value types, with their Windows values.
constexpr uint32_t KEY_READ_ACCESS = 0x20019;
constexpr uint32_t KEY_WOW64_64KEY_VIEW = 0x0100;
constexpr uint32_t REG_TYPE_SZ = 1;
constexpr uint32_t REG_TYPE_EXPAND_SZ = 2;
constexpr uint32_t REG_TYPE_BINARY = 3;
constexpr uint32_t REG_TYPE_MULTI_SZ = 7;

// Registry results (Windows error codes).
constexpr int32_t REG_RESULT_SUCCESS = 0;
constexpr int32_t REG_RESULT_NOT_FOUND = 2;
constexpr int32_t REG_RESULT_MORE_DATA = 234;

// Configuration-manager results and flags.
constexpr uint32_t CM_RESULT_SUCCESS = 0;
constexpr uint32_t CM_RESULT_NO_SUCH_DEVNODE = 13;
constexpr uint32_t CM_RESULT_BUFFER_SMALL = 26;
constexpr uint32_t CM_RESULT_NO_SUCH_REGISTRY_KEY = 46;
constexpr uint32_t CM_IDLIST_FILTER_PRESENT = 0x100;
constexpr uint32_t CM_IDLIST_FILTER_CLASS = 0x200;

class OsServices {
public:
    virtual ~OsServices() = default;

    // Windows version (RtlGetVersion); false when the query is missing or fails.
    virtual bool getOsVersion(OsVersion& version) = 0;
    // True on a 64-bit system (the WOW64 system directory exists); registry
    // reads then ask for the 64-bit view.
    virtual bool hasWow64SystemDirectory() = 0;

    // Opens a key under HKEY_LOCAL_MACHINE; 0 when it cannot be opened.
    virtual RegistryKey openLocalMachineKey(const WideString& path, uint32_t access) = 0;
    // Reads a value into buffer (capacity bytes). size receives the value's
    // stored size in bytes and type its type. Returns REG_RESULT_SUCCESS,
    // REG_RESULT_NOT_FOUND, or REG_RESULT_MORE_DATA when it does not fit (then
    // size is the stored size and the buffer holds nothing usable). The data
    // are copied as stored: a string need not end in NUL.
    virtual int32_t queryValue(RegistryKey key, const WideString& name, void* buffer, uint32_t capacity,
                               uint32_t& size, uint32_t& type) = 0;
    virtual void closeKey(RegistryKey key) = 0;

    // The GUID as braced upper-case text, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
    // (StringFromGUID2 into 80 characters); empty on failure.
    virtual WideString formatGuid(const Guid& guid) = 0;

    // Configuration manager: the present devices of a setup class (classGuid in
    // braces) as a list of NUL-terminated ids ended by one more NUL. chars
    // counts wide characters, the final NUL included.
    virtual uint32_t getDeviceIdListSize(const WideString& classGuid, uint32_t flags, uint32_t& chars) = 0;
    virtual uint32_t getDeviceIdList(const WideString& classGuid, WideChar* buffer, uint32_t chars,
                                     uint32_t flags) = 0;
    virtual uint32_t locateDevNode(const WideString& deviceId, DevNode& node) = 0;
    // Opens the device node's software (driver) key.
    virtual uint32_t openDevNodeSoftwareKey(DevNode node, uint32_t access, RegistryKey& key) = 0;

    // Loads a module by Windows name or path (see nativeModuleName); null on failure.
    // A bare name is looked for beside the program and in the system folder
    // only, never in the current folder. Modules are never unloaded.
    virtual ModuleHandle loadModule(const WideString& path) = 0;
    virtual void* findSymbol(ModuleHandle module, const char* name) = 0;

    // Process heap: a zero-filled block, null on failure.
    virtual void* heapAllocZeroed(size_t bytes) = 0;
    virtual void heapFree(void* block) = 0;
    // Aligned allocation (alignment a power of two); null on failure.
    virtual void* alignedAlloc(size_t alignment, size_t bytes) = 0;
    virtual void alignedFree(void* block) = 0;

    // An environment variable; nullopt when it is unset (an empty value is set).
    virtual std::optional<std::string> getEnv(const std::string& name) = 0;
    // text with each "%NAME%" of a set environment variable replaced by its
    // value, as ExpandEnvironmentStringsW does (any other '%' stays), when the
    // result fits in capacity wide characters with its terminator; false otherwise.
    virtual bool expandEnvironmentStrings(const WideString& text, size_t capacity, WideString& expanded) = 0;
    virtual std::string currentDirectory() = 0;
    virtual bool setCurrentDirectory(const std::string& path) = 0;

    // Monotonic high-resolution clock in nanoseconds.
    virtual int64_t monotonicNanoseconds() = 0;
    // Local wall-clock time.
    virtual std::tm localTime() = 0;

    // The directory standing for "C:\Windows\System32\" (where the tuning
    // file is looked for) and the one standing for "C:\temp\" (the dump
    // directory); on Windows those two themselves. Both end in a separator.
    // dumpDirectory() creates its directory when it is missing and can be made.
    virtual std::string systemDirectory() = 0;
    virtual std::string dumpDirectory() = 0;

    // Reads the file at path whole when it is a regular file of at most
    // maxBytes. It never waits for another process: the file is opened
    // without blocking and its type checked through the open handle, so a
    // FIFO, socket, device or directory is Unreadable.
    virtual FileRead readRegularFile(const std::string& path, uint64_t maxBytes) = 0;
};

#ifndef _WIN32
// The default on Linux. It has no registry and no configuration manager (opens
// fail, the device list is empty) and no Windows version to report.
class LinuxServices : public OsServices {
public:
    bool getOsVersion(OsVersion& version) override;
    bool hasWow64SystemDirectory() override;
    RegistryKey openLocalMachineKey(const WideString& path, uint32_t access) override;
    int32_t queryValue(RegistryKey key, const WideString& name, void* buffer, uint32_t capacity, uint32_t& size,
                       uint32_t& type) override;
    void closeKey(RegistryKey key) override;
    WideString formatGuid(const Guid& guid) override;
    uint32_t getDeviceIdListSize(const WideString& classGuid, uint32_t flags, uint32_t& chars) override;
    uint32_t getDeviceIdList(const WideString& classGuid, WideChar* buffer, uint32_t chars,
                             uint32_t flags) override;
    uint32_t locateDevNode(const WideString& deviceId, DevNode& node) override;
    uint32_t openDevNodeSoftwareKey(DevNode node, uint32_t access, RegistryKey& key) override;
    ModuleHandle loadModule(const WideString& path) override;
    void* findSymbol(ModuleHandle module, const char* name) override;
    void* heapAllocZeroed(size_t bytes) override;
    void heapFree(void* block) override;
    void* alignedAlloc(size_t alignment, size_t bytes) override;
    void alignedFree(void* block) override;
    std::optional<std::string> getEnv(const std::string& name) override;
    bool expandEnvironmentStrings(const WideString& text, size_t capacity, WideString& expanded) override;
    std::string currentDirectory() override;
    bool setCurrentDirectory(const std::string& path) override;
    int64_t monotonicNanoseconds() override;
    std::tm localTime() override;
    std::string systemDirectory() override;
    std::string dumpDirectory() override;
    FileRead readRegularFile(const std::string& path, uint64_t maxBytes) override;
};
#endif

// The services in use (the system's default unless a fake is installed).
OsServices& services();
// Installs services (null restores the default) and returns the previous ones
// (null when the default was in use). For tests; not thread-safe.
OsServices* setServices(OsServices* replacement);

// The one place where Windows module names become Linux ones: backslashes
// become '/', and a final component "name.dll" becomes "libname.so", so
// "vdrv11gkrt64.dll" loads "libvdrv11gkrt64.so".
std::string nativeModuleName(const WideString& windowsPath);
// A module's file as the system's loader looks for it: the Windows name or
// path itself on Windows, its nativeModuleName on Linux (for messages).
std::string moduleFileName(const WideString& windowsPath);

std::string toUtf8(const WideString& text);
WideString fromUtf8(const std::string& text);

// Shorthands for the services other code uses most.
inline std::optional<std::string> getEnv(const std::string& name) { return services().getEnv(name); }
inline std::string currentDirectory() { return services().currentDirectory(); }
inline bool setCurrentDirectory(const std::string& path) { return services().setCurrentDirectory(path); }
inline int64_t nowNanoseconds() { return services().monotonicNanoseconds(); }
inline std::tm localTime() { return services().localTime(); }
inline std::string systemDirectory() { return services().systemDirectory(); }
inline std::string dumpDirectory() { return services().dumpDirectory(); }

}  // namespace platform
