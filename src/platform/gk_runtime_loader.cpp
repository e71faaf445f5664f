#include "platform/gk_runtime_loader.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/logger.h"

using platform::WideString;

namespace {

// Starts empty and is written only when findRuntimeInDriverStore succeeds, so a failed search
// leaves the previous path in place. It has no lock.
char16_t gRuntimePath[kGkRuntimePathChars] = {};

bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// A folder is used only when it is absolute: a drive letter, colon and
// separator ("C:\x"), or a share ("\\server\share"); either slash separates.
// An empty, relative (".", "..\x", "\x") or drive-relative ("C:x") one would be
// resolved against the current drive or folder; the "\\?\" and "\\.\" forms,
// which bypass the path rules or name devices, are not taken either. The Linux
// build (whose registry only tests fill) also takes its own absolute "/x".
bool isAbsoluteFolder(const WideString& folder) {
#ifndef _WIN32
    if (folder.size() >= 2 && folder[0] == u'/' && folder[1] != u'/') return true;
#endif
    const auto letter = char16_t(folder.empty() ? 0 : folder[0] | 0x20);
    if (folder.size() >= 3 && letter >= u'a' && letter <= u'z' && folder[1] == u':') return isSeparator(folder[2]);
    if (folder.size() < 5 || !isSeparator(folder[0]) || !isSeparator(folder[1])) return false;
    const size_t server = 2;
    size_t end = server;
    while (end < folder.size() && !isSeparator(folder[end])) ++end;
    const WideString name = folder.substr(server, end - server);
    if (name.empty() || name == u"?" || name == u"." || end + 1 >= folder.size()) return false;
    return !isSeparator(folder[end + 1]);  // a share name follows
}

// A folder read from a registry string value (REG_SZ or REG_EXPAND_SZ) into a
// buffer of kGkRuntimePathChars characters: the text runs to its first NUL, or
// to the end of the data when it has none; a REG_EXPAND_SZ has its environment
// variables expanded (the result bounded by the same buffer). Other types,
// values of byteLimit bytes or more or beyond the buffer, and folders that are
// not absolute (passed over with a trace message) count as not found.
bool readFolderValue(platform::RegistryKey key, const WideString& name, uint32_t byteLimit, WideString& folder) {
    platform::OsServices& os = platform::services();
    char16_t buffer[kGkRuntimePathChars] = {};
    uint32_t size = 0;
    uint32_t type = 0;
    int32_t result = os.queryValue(key, name, buffer, sizeof buffer, size, type);
    if (result != platform::REG_RESULT_SUCCESS || size >= byteLimit || size > sizeof buffer) return false;
    if (type != platform::REG_TYPE_SZ && type != platform::REG_TYPE_EXPAND_SZ) return false;
    const char16_t* first = buffer;
    const char16_t* end = first + size / sizeof(char16_t);  // an odd last byte is no character
    WideString text(first, std::find(first, end, u'\0'));
    if (type == platform::REG_TYPE_EXPAND_SZ) {
        WideString expanded;
        if (!os.expandEnvironmentStrings(text, kGkRuntimePathChars, expanded)) return false;
        text = expanded;
    }
    if (!isAbsoluteFolder(text)) {
        Logger::instance().print(LOG_TRACE, platform::toUtf8(name) + " \"" + platform::toUtf8(text) +
                                                "\" is not an absolute path: passed over");
        return false;
    }
    folder = text;
    return true;
}

// folder + separator + name, when it fits the path buffer with its terminator.
bool joinPath(const WideString& folder, const WideString& separator, const WideString& name, WideString& path) {
    // The 1 is for the terminator. With a one-character separator and the 16 characters of
    // vdrv11gkrt64.dll, a folder of 242 characters just fits: 242 + 1 + 16 + 1 = 260. When it does
    // not fit, path is left unchanged.
    if (folder.size() + separator.size() + name.size() + 1 > kGkRuntimePathChars) return false;
    path = folder + separator + name;
    return true;
}

bool containsToken(const WideString& id, const WideString& token) { return id.find(token) != WideString::npos; }

// Changes A to Z only, independent of locale; digits and the underscore of the vendor token stay
// as they are.
WideString lowerAscii(WideString text) {
    for (char16_t& c : text)
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    return text;
}

}  // namespace

const char16_t* gkRuntimePath() { return gRuntimePath; }

// For the characters A, NUL, B, NUL the result is two strings, A and B. The caller leaves out the
// list's closing NUL, which would otherwise add an empty string at the end.
std::vector<WideString> splitMultiString(const char16_t* first, const char16_t* last) {
    std::vector<WideString> out;
    WideString current;
    for (const char16_t* p = first; p < last; ++p) {
        if (*p == 0) {
            out.push_back(current);
            current.clear();
        } else {
            current += *p;
        }
    }
    return out;
}

WideString selectVendorDevice(const std::vector<WideString>& ids) {
    const WideString token = kGkVendorToken;
    const WideString lowerToken = lowerAscii(token);
    WideString chosen;
    // There is no early exit, so a later match replaces an earlier one. Only the all-upper and
    // all-lower spellings match, not a mixed one.
    for (const WideString& id : ids)
        if (containsToken(id, token) || containsToken(id, lowerToken)) chosen = id;
    return chosen;
}

bool findRuntimeInDriverStore(const WideString& libraryName) {
    platform::OsServices& os = platform::services();
    const WideString adapterClass = os.formatGuid(kDisplayAdapterClass);
    if (adapterClass.empty()) return false;
    const uint32_t flags = platform::CM_IDLIST_FILTER_CLASS | platform::CM_IDLIST_FILTER_PRESENT;

    std::vector<WideString> ids;
    for (;;) {
        uint32_t chars = 0;
        if (os.getDeviceIdListSize(adapterClass, flags, chars) != platform::CM_RESULT_SUCCESS) return false;
        if (chars == 0) return false;  // not even the list's terminator: no devices
        auto* list = static_cast<char16_t*>(os.heapAllocZeroed(size_t(chars) * sizeof(char16_t)));
        if (list == nullptr) return false;
        uint32_t result = os.getDeviceIdList(adapterClass, list, chars, flags);
        if (result == platform::CM_RESULT_BUFFER_SMALL) {
            os.heapFree(list);
            continue;  // the list grew: ask for its size again
        }
        if (result != platform::CM_RESULT_SUCCESS) {
            os.heapFree(list);
            return false;
        }
        ids = splitMultiString(list, list + (chars - 1));
        os.heapFree(list);
        break;
    }

    WideString id = selectVendorDevice(ids);
    if (id.empty()) return false;
    platform::DevNode node = 0;
    if (os.locateDevNode(id, node) != platform::CM_RESULT_SUCCESS) return false;
    platform::RegistryKey key = 0;
    if (os.openDevNodeSoftwareKey(node, platform::KEY_READ_ACCESS, key) != platform::CM_RESULT_SUCCESS) return false;

    WideString folder;
    bool read = readFolderValue(key, u"DriverStorePathForKTF", kGkDriverStoreValueLimit, folder);
    os.closeKey(key);
    if (!read) return false;
    WideString path;
    if (!joinPath(folder, u"\\", libraryName, path)) return false;
    std::memset(gRuntimePath, 0, sizeof gRuntimePath);
    std::memcpy(gRuntimePath, path.data(), path.size() * sizeof(char16_t));
    return true;
}

void preloadGkRuntime() {
    platform::OsServices& os = platform::services();
    platform::OsVersion version;
    if (!os.getOsVersion(version)) return;
    uint64_t v = (uint64_t(version.major) * 10 + version.minor) * 100000 + version.build;
    if (v < 10014310) return;  // before Windows 10.0 build 14310

    uint32_t access = platform::KEY_READ_ACCESS;
    if (os.hasWow64SystemDirectory()) access |= platform::KEY_WOW64_64KEY_VIEW;
    platform::RegistryKey key =
        os.openLocalMachineKey(WideString(u"SOFTWARE\\Classes\\CLSID\\") + kGkFrameworkClassId + u"\\KTF", access);
    if (key == 0) return;
    WideString folder;
    bool read = readFolderValue(key, u"DriverStorePath", UINT32_MAX, folder);
    os.closeKey(key);
    if (!read) return;
    WideString path;
    if (!joinPath(folder, u"\\vdrv11gkrt", u"64.dll", path)) return;
    os.loadModule(path);  // keeps the runtime resident; the handle is not needed
}

int32_t loadGkRuntime(GkDevice*& device, uint32_t& version, GkRunOnHostWorkersFn* hostWorkers) {
    platform::OsServices& os = platform::services();
    platform::ModuleHandle module = nullptr;
    std::string tried;
    if (findRuntimeInDriverStore(kGkRuntimeLibraryName)) {
        module = os.loadModule(gRuntimePath);
        tried = platform::moduleFileName(gRuntimePath) + ", ";
    }
    if (module == nullptr) module = os.loadModule(kGkRuntimeLibraryName);
    if (module == nullptr) {
        tried += platform::moduleFileName(kGkRuntimeLibraryName);
        std::fprintf(stderr, "Error: Gk runtime not found: %s\n", tried.c_str());
        return -1;
    }

    auto create = reinterpret_cast<CreateGkDeviceFn>(os.findSymbol(module, kGkCreateDeviceExport));
    if (create == nullptr) return -1;
    GkDevice* created = nullptr;
    if (create(&created, &version, 0) != 0 || created == nullptr) return -1;
    device = created;
    if (hostWorkers != nullptr)
        *hostWorkers = reinterpret_cast<GkRunOnHostWorkersFn>(os.findSymbol(module, kGkHostWorkersExport));
    return 0;
}
