// A fake operating system for the platform tests: environment, clock, registry,
// device list and modules as a test sets them. Everything it does not fake
// (heap, current directory, ...) is the Linux default.
#pragma once

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform_services.h"

namespace fake {

using platform::WideString;

struct RegistryValue {
    uint32_t type = platform::REG_TYPE_SZ;
    std::vector<unsigned char> data;  // as stored, terminator included when there is one
};

// A string value as the registry stores one: UTF-16, NUL-terminated.
inline RegistryValue stringValue(const WideString& text) {
    RegistryValue value;
    // One extra unit is reserved and left zero as the terminator. "ab" takes 6 bytes: 4 are copied
    // below and the last 2 stay zero.
    value.data.resize((text.size() + 1) * sizeof(char16_t), 0);
    std::memcpy(value.data.data(), text.data(), text.size() * sizeof(char16_t));
    return value;
}

// The address of an Adapter serves as its DevNode, and that of softwareKey as its registry key.
// The devices vector must not grow or shrink while code under test holds either.
struct Adapter {
    WideString id;
    bool locatable = true;
    bool hasSoftwareKey = true;
    std::map<WideString, RegistryValue> softwareKey;
};

class FakeOs : public platform::LinuxServices {
public:
    // Installs itself for its lifetime.
    FakeOs() { previous_ = platform::setServices(this); }
    // Puts back whatever was installed before, so nested fakes must be destroyed in reverse order
    // of creation.
    ~FakeOs() override { platform::setServices(previous_); }
    FakeOs(const FakeOs&) = delete;
    FakeOs& operator=(const FakeOs&) = delete;

    // Left empty, it makes getOsVersion fail.
    std::optional<platform::OsVersion> version;
    bool wow64 = true;
    // Keys under HKEY_LOCAL_MACHINE by path, each with its values.
    std::map<WideString, std::map<WideString, RegistryValue>> localMachine;
    std::vector<Adapter> devices;
    int bufferSmallAnswers = 0;  // list fetches that answer CR_BUFFER_SMALL first
    // Returned by getDeviceIdListSize, which fills in the size even when this is a failure.
    uint32_t listSizeResult = platform::CM_RESULT_SUCCESS;

    // Modules that load, by the exact Windows path asked for, each with its symbols.
    std::map<WideString, std::map<std::string, void*>> modules;
    bool passThroughModules = false;  // unknown names go to the real loader

    std::map<std::string, std::string> env;
    // Time stands still until a test changes this value.
    int64_t now = 0;

    // What the code under test asked for.
    std::vector<WideString> loadRequests;
    // Every attempt is recorded with its access flags, including those for keys that do not exist.
    std::vector<std::pair<WideString, uint32_t>> keyOpens;
    std::vector<WideString> listClasses;
    // Opens minus closes over both kinds of key, so 0 means that each opened key was closed.
    int openKeys = 0;

    bool getOsVersion(platform::OsVersion& out) override {
        if (!version) return false;
        out = *version;
        return true;
    }
    bool hasWow64SystemDirectory() override { return wow64; }

    platform::RegistryKey openLocalMachineKey(const WideString& path, uint32_t access) override {
        keyOpens.emplace_back(path, access);
        auto it = localMachine.find(path);
        if (it == localMachine.end()) return 0;
        ++openKeys;
        // The handle is the address of the key's value map. std::map does not move its elements,
        // so handles survive the adding of other keys.
        return keyFor(&it->second);
    }
    int32_t queryValue(platform::RegistryKey key, const WideString& name, void* buffer, uint32_t capacity,
                       uint32_t& size, uint32_t& type) override {
        auto* values = reinterpret_cast<std::map<WideString, RegistryValue>*>(key);
        auto it = values->find(name);
        if (it == values->end()) return platform::REG_RESULT_NOT_FOUND;
        // Size and type are set before the capacity check so that a caller with too small a buffer
        // learns what it needs: a 6-byte value and capacity 4 give MORE_DATA with size 6. A
        // missing value leaves both untouched.
        size = static_cast<uint32_t>(it->second.data.size());
        type = it->second.type;
        if (size > capacity) return platform::REG_RESULT_MORE_DATA;
        if (size != 0) std::memcpy(buffer, it->second.data.data(), size);
        return platform::REG_RESULT_SUCCESS;
    }
    void closeKey(platform::RegistryKey) override { --openKeys; }

    uint32_t getDeviceIdListSize(const WideString& classGuid, uint32_t, uint32_t& chars) override {
        listClasses.push_back(classGuid);
        // Counted in UTF-16 units, terminators included, not in bytes.
        chars = static_cast<uint32_t>(list().size());
        return listSizeResult;
    }
    uint32_t getDeviceIdList(const WideString&, char16_t* buffer, uint32_t chars, uint32_t) override {
        // Uses up one scripted answer per fetch: with 2, the first two fetches fail and the third
        // gets the list. This exercises a caller's retry loop.
        if (bufferSmallAnswers > 0) {
            --bufferSmallAnswers;
            return platform::CM_RESULT_BUFFER_SMALL;
        }
        WideString all = list();
        if (all.size() > chars) return platform::CM_RESULT_BUFFER_SMALL;
        std::memcpy(buffer, all.data(), all.size() * sizeof(char16_t));
        return platform::CM_RESULT_SUCCESS;
    }
    uint32_t locateDevNode(const WideString& id, platform::DevNode& node) override {
        // The loop variable must be a reference, because the address of the stored element leaves
        // this method as the node.
        for (Adapter& d : devices) {
            if (d.id == id && d.locatable) {
                node = reinterpret_cast<platform::DevNode>(&d);
                return platform::CM_RESULT_SUCCESS;
            }
        }
        return platform::CM_RESULT_NO_SUCH_DEVNODE;
    }
    uint32_t openDevNodeSoftwareKey(platform::DevNode node, uint32_t, platform::RegistryKey& key) override {
        Adapter* d = reinterpret_cast<Adapter*>(node);
        if (!d->hasSoftwareKey) return platform::CM_RESULT_NO_SUCH_REGISTRY_KEY;
        ++openKeys;
        key = keyFor(&d->softwareKey);
        return platform::CM_RESULT_SUCCESS;
    }

    platform::ModuleHandle loadModule(const WideString& path) override {
        loadRequests.push_back(path);
        auto it = modules.find(path);
        // The symbol map's address is the module handle, which findSymbol later recognises.
        if (it != modules.end()) return &it->second;
        if (passThroughModules) {
            platform::ModuleHandle real = LinuxServices::loadModule(path);
            if (real) realModules_.push_back(real);
            return real;
        }
        return nullptr;
    }
    void* findSymbol(platform::ModuleHandle module, const char* name) override {
        for (auto& [path, symbols] : modules) {
            if (module == &symbols) {
                auto it = symbols.find(name);
                // A symbol missing from a faked module is null; the real loader is asked only
                // about handles that belong to no faked module.
                return it == symbols.end() ? nullptr : it->second;
            }
        }
        return LinuxServices::findSymbol(module, name);
    }

    std::optional<std::string> getEnv(const std::string& name) override {
        // Looks only at env, so variables of the real process cannot influence a test.
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    }
    int64_t monotonicNanoseconds() override { return now; }

private:
    static platform::RegistryKey keyFor(std::map<WideString, RegistryValue>* values) {
        return reinterpret_cast<platform::RegistryKey>(values);
    }
    // Builds the list as each id followed by a zero, then one more zero. Ids "A" and "B" take 5
    // units; with no devices the list is a single zero.
    WideString list() const {
        WideString all;
        for (const Adapter& d : devices) {
            all += d.id;
            all += char16_t(0);
        }
        all += char16_t(0);
        return all;
    }

    platform::OsServices* previous_ = nullptr;
    std::vector<platform::ModuleHandle> realModules_;
};

}  // namespace fake
