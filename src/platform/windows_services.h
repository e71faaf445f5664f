// The services of the Windows build: the real Win32 calls behind OsServices.
#pragma once

#include "platform/platform_services.h"

namespace platform {

class WindowsServices : public OsServices {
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

}  // namespace platform
