// The platform layer over the real Windows services, run under Wine: runtime
// discovery through the registry, the pre-load at library load with its
// version gate, the tuning file in the system folder, and the plain services.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "pipeline/rld_record_parser.h"
#include "platform/gk_runtime_loader.h"
#include "platform/windows_services.h"
#include "tuning_container.h"

namespace {

using platform::WideString;

// The two registry keys the tests write under. The probe's library reads the first at its load, in
// a process of its own. The second belongs to these tests and is opened in this process by
// OneAdapterServices in place of an adapter's software key.
const wchar_t kFrameworkKey[] = L"SOFTWARE\\Classes\\CLSID\\{9BFD0CD1-E979-45B1-A9CE-FF800EBD7E2A}\\KTF";
const wchar_t kDriverKey[] = L"SOFTWARE\\strell_quenx_tests\\driver";

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The characters are copied one for one, since wchar_t on Windows is a 16-bit unit like those of
// WideString, and then turned into UTF-8.
std::string narrow(const std::wstring& text) { return platform::toUtf8(WideString(text.begin(), text.end())); }

// The folder comes without a closing backslash, so callers put "\\" before a file name.
std::wstring programFolder() {
    wchar_t path[MAX_PATH];
    DWORD chars = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring self(path, chars);
    return self.substr(0, self.find_last_of(L'\\'));
}

// GetTempPathW ends its path with a backslash, so the name follows directly. The result of
// CreateDirectoryW is not looked at: a folder that an earlier run left is used again, with
// whatever is still in it.
std::wstring tempFolder(const std::wstring& name) {
    wchar_t temp[MAX_PATH + 1];
    DWORD chars = GetTempPathW(MAX_PATH + 1, temp);
    std::wstring folder = std::wstring(temp, chars) + name;
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

// Wine's ntdll exports wine_get_version and the one of Windows does not, so looking up the name is
// enough to tell them apart.
bool underWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A registry value under HKEY_LOCAL_MACHINE (64-bit view) or HKEY_CURRENT_USER,
// written raw and deleted again at the end of the scope.
class RegistryValue {
public:
    // The data is stored exactly as given, with no terminator added, so that a test can store
    // unterminated text or another type. The key is created if it is missing and stays afterwards;
    // the destructor deletes the value alone. Failures are reported with EXPECT because ASSERT
    // returns from the function, which a constructor does not allow.
    RegistryValue(HKEY root, const wchar_t* path, const wchar_t* name, DWORD type, const void* data, DWORD bytes)
        : name_(name) {
        EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key_,
                                  nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
    }
    // The stored size is in bytes and counts the terminator: "win10" has 5 characters and is
    // stored as 12 bytes.
    RegistryValue(HKEY root, const wchar_t* path, const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ)
        : RegistryValue(root, path, name, type, text.c_str(), DWORD((text.size() + 1) * sizeof(wchar_t))) {}
    ~RegistryValue() {
        RegDeleteValueW(key_, name_.c_str());
        RegCloseKey(key_);
    }

private:
    HKEY key_ = nullptr;
    std::wstring name_;
};

// The probe's report: "preload", "device" and "runtime" lines, and the
// runtime's files "not found" (standard error). The probe runs from
// programFolder, in workingFolder (by default this program's).
std::map<std::string, std::string> runProbe(const std::wstring& folder = programFolder(),
                                            const std::wstring& workingFolder = L"") {
    // Standard error is joined to the pipe because the "not found" line is written there and not
    // to standard output.
    std::string command = "\"" + narrow(folder) + "\\preload_probe.exe\" 2>&1";
    std::map<std::string, std::string> report;
    wchar_t start[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, start);
    // The probe inherits the current folder at the moment it is started, so the folder is changed
    // just before _popen and put back right after it, even when the start failed. The probe itself
    // is named by its full path and is found from either folder.
    if (!workingFolder.empty()) SetCurrentDirectoryW(workingFolder.c_str());
    FILE* pipe = _popen(command.c_str(), "r");
    SetCurrentDirectoryW(start);
    if (pipe == nullptr) return report;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // A key may stand anywhere in the line, as other text can come before it. For "preload:
        // none" the key is 7 characters long, so the value starts 9 after it: "none". A line
        // without a key is skipped, and a key that never came reads as an empty string in the
        // tests.
        for (const char* key : {"preload", "device", "runtime", "not found"}) {
            size_t at = text.find(std::string(key) + ": ");
            if (at != std::string::npos) report[key] = text.substr(at + std::strlen(key) + 2);
        }
    }
    // This waits for the probe to end, so when runProbe returns a caller may delete the registry
    // values and files the probe was using.
    _pclose(pipe);
    return report;
}

// What DriverStorePath holds in a case. StoreToExpand names the same folder as Store, but through
// %TEMP%, so it leads there only after expansion.
enum class Folder { None, Store, StoreToExpand, Empty, TooLong };

struct PreloadCase {
    const char* name;
    Folder folder;
    const wchar_t* windowsVersion;  // Wine's setting: "win10" is 10.0.18362, "win81" 6.3.9600; null: the prefix's own
    bool preloaded;                 // the pre-load made the store's runtime resident
};

// Windows 10 build 14310 or later, as the version query reports it.
bool passesVersionGate() {
    // The version becomes one number for the comparison: 10.0.14310 gives (10 * 10 + 0) * 100000 +
    // 14310 = 10014310, while 6.3.9600 gives 6309600 and stays below. A failed query counts as not
    // passing.
    platform::OsVersion v;
    return platform::WindowsServices().getOsVersion(v) &&
           (uint64_t(v.major) * 10 + v.minor) * 100000 + v.build >= 10014310;
}

TEST(WindowsPreload, FindsTheRuntimeThroughTheRegistryAtLibraryLoad) {
    if (!underWine()) GTEST_SKIP() << "sets the version Wine reports";
    const std::wstring store = tempFolder(L"strell_store");
    const std::wstring empty = tempFolder(L"strell_store_empty");
    ASSERT_TRUE(CopyFileW((programFolder() + L"\\vdrv11gkrt64.dll").c_str(), (store + L"\\vdrv11gkrt64.dll").c_str(),
                          FALSE));
    // Paths are compared in lower case, since Windows file names ignore case and the module's path
    // may be spelled differently.
    const std::string storeRuntime = lower(narrow(store) + "\\vdrv11gkrt64.dll");
    const std::string bareRuntime = lower(narrow(programFolder()) + "\\vdrv11gkrt64.dll");

    // The first two cases differ in the version alone, and so show the gate by itself. Where the
    // version is null, no setting is written and the expected result is worked out from what this
    // process is told.
    const PreloadCase cases[] = {
        {"store folder registered, Windows 10", Folder::Store, L"win10", true},
        {"store folder registered, before build 14310", Folder::Store, L"win81", false},
        {"store folder registered, the version Wine reports", Folder::Store, nullptr, passesVersionGate()},
        {"store folder registered as REG_EXPAND_SZ", Folder::StoreToExpand, L"win10", true},
        {"nothing registered", Folder::None, L"win10", false},
        {"folder without the runtime", Folder::Empty, L"win10", false},
        {"folder too long for the path buffer", Folder::TooLong, L"win10", false},
    };
    for (const PreloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<RegistryValue> version;
        // Held until the end of the iteration, because the probe reads the setting when it starts.
        // The pointer stays null where the case sets no version.
        if (c.windowsVersion)
            version = std::make_unique<RegistryValue>(HKEY_CURRENT_USER, L"Software\\Wine", L"Version", c.windowsVersion);
        // The last branch also serves Folder::None, whose text is then never written. The long
        // folder has 3 + 245 = 248 characters; with a backslash and the 16 of the file name it
        // comes to 265, beyond MAX_PATH (260).
        std::wstring folder = c.folder == Folder::Store           ? store
                              : c.folder == Folder::StoreToExpand ? L"%TEMP%\\strell_store"
                              : c.folder == Folder::Empty         ? empty
                                                                  : L"C:\\" + std::wstring(245, L'x');
        std::unique_ptr<RegistryValue> value;
        if (c.folder != Folder::None)
            value = std::make_unique<RegistryValue>(HKEY_LOCAL_MACHINE, kFrameworkKey, L"DriverStorePath", folder,
                                                    c.folder == Folder::StoreToExpand ? REG_EXPAND_SZ : REG_SZ);

        std::map<std::string, std::string> report = runProbe();
        value.reset();
        EXPECT_EQ(lower(report["preload"]), c.preloaded ? storeRuntime : "none");
        // The probe prints what loadGkRuntime returned. It is 0 without a pre-load too, because
        // the runtime beside the program is still found.
        EXPECT_EQ(report["device"], "0");
        // The bare-name load finds the resident module, else the one beside the program.
        EXPECT_EQ(lower(report["runtime"]), c.preloaded ? storeRuntime : bareRuntime);
    }
}

// A registered folder that is not absolute would name the current folder or
// the root of the current drive; a runtime put there is not pre-loaded, and the
// bare name then finds the one beside the program.
TEST(WindowsPreload, AFolderThatIsNotAbsoluteIsPassedOver) {
    if (!underWine()) GTEST_SKIP() << "sets the version Wine reports";
    const std::wstring working = tempFolder(L"strell_working_preload");
    struct Case {
        const char* name;
        const wchar_t* folder;
        std::wstring planted;  // where the folder leads from the working folder
    };
    // The second folder leaves the working folder and comes back to it by name, so it reaches the
    // same planted file as the first.
    const Case cases[] = {
        {"the current folder", L".", working + L"\\vdrv11gkrt64.dll"},
        {"relative", L"..\\strell_working_preload", working + L"\\vdrv11gkrt64.dll"},
        {"drive-relative", L"C:.", working + L"\\vdrv11gkrt64.dll"},
        {"empty: the root of the current drive", L"", L"C:\\vdrv11gkrt64.dll"},
    };
    // Set for the whole test so that the version gate passes, which leaves the form of the folder
    // as the reason for a missing pre-load.
    RegistryValue version(HKEY_CURRENT_USER, L"Software\\Wine", L"Version", L"win10");
    const std::string bareRuntime = lower(narrow(programFolder()) + "\\vdrv11gkrt64.dll");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A runtime that can be loaded is put exactly where the value would lead. Without it,
        // "none" could just mean that there was no file to find.
        ASSERT_TRUE(CopyFileW((programFolder() + L"\\vdrv11gkrt64.dll").c_str(), c.planted.c_str(), FALSE));
        std::map<std::string, std::string> report;
        {
            // The inner scope removes the value as soon as the probe has ended, before the checks.
            RegistryValue value(HKEY_LOCAL_MACHINE, kFrameworkKey, L"DriverStorePath", c.folder);
            report = runProbe(programFolder(), working);
        }
        // Removed before the next case, and before an EXPECT can fail, so that no runtime is left
        // in the drive's root.
        DeleteFileW(c.planted.c_str());
        EXPECT_EQ(lower(report["preload"]), "none");
        EXPECT_EQ(report["device"], "0");
        EXPECT_EQ(lower(report["runtime"]), bareRuntime);
    }
}

// The bare-name load looks beside the program and in the system folder, never
// in the current folder: a runtime put in the host's working folder is not
// loaded. The probe and the library are copied to a folder without a runtime.
TEST(WindowsRuntimeLoad, ARuntimeInTheWorkingFolderIsNotLoaded) {
    const std::wstring program = tempFolder(L"strell_program");
    const std::wstring working = tempFolder(L"strell_working");
    for (const wchar_t* file : {L"preload_probe.exe", L"strell_quenx.dll"})
        ASSERT_TRUE(CopyFileW((programFolder() + L"\\" + file).c_str(), (program + L"\\" + file).c_str(), FALSE));
    ASSERT_TRUE(CopyFileW((programFolder() + L"\\vdrv11gkrt64.dll").c_str(),
                          (working + L"\\vdrv11gkrt64.dll").c_str(), FALSE));
    std::map<std::string, std::string> report = runProbe(program, working);
    // The three lines belong together: no runtime is resident, the load returned -1, and the
    // reported name shows that it failed at finding the runtime itself.
    EXPECT_EQ(report["runtime"], "none");
    EXPECT_EQ(report["device"], "-1");
    EXPECT_EQ(report["not found"], "vdrv11gkrt64.dll");
}

// Wine lists no display adapters, so the configuration manager is stood in for
// here; the driver's software key and its value are the real registry's.
class OneAdapterServices : public platform::WindowsServices {
public:
    const WideString id = u"PCI\\VEN_5A17&DEV_0001\\0";
    // The list's size is in characters: the id, its terminator and one more null that closes the
    // list. For this id of 23 characters that is 25.
    uint32_t getDeviceIdListSize(const WideString&, uint32_t, uint32_t& chars) override {
        chars = uint32_t(id.size() + 2);
        return platform::CM_RESULT_SUCCESS;
    }
    uint32_t getDeviceIdList(const WideString&, platform::WideChar* buffer, uint32_t chars, uint32_t) override {
        // Checked before anything is written, so a buffer that is too small is left untouched.
        if (chars < id.size() + 2) return platform::CM_RESULT_BUFFER_SMALL;
        std::copy(id.begin(), id.end(), buffer);
        buffer[id.size()] = buffer[id.size() + 1] = 0;
        return platform::CM_RESULT_SUCCESS;
    }
    uint32_t locateDevNode(const WideString& deviceId, platform::DevNode& node) override {
        // Node 1 stands for the one adapter. Any other id gets node 0 and an error.
        node = deviceId == id ? 1 : 0;
        return node ? platform::CM_RESULT_SUCCESS : platform::CM_RESULT_NO_SUCH_DEVNODE;
    }
    uint32_t openDevNodeSoftwareKey(platform::DevNode, uint32_t access, platform::RegistryKey& key) override {
        // The key exists once a RegistryValue has created it; before that the open fails and is
        // reported as a missing key.
        key = openLocalMachineKey(WideString(kDriverKey, kDriverKey + wcslen(kDriverKey)), access);
        return key ? platform::CM_RESULT_SUCCESS : platform::CM_RESULT_NO_SUCH_REGISTRY_KEY;
    }
};

struct DriverStoreCase {
    const char* name;
    std::wstring value;
    DWORD type;
    DWORD bytes;            // the value's stored size
    const wchar_t* folder;  // the folder found; null: not found
};

// Installs services for the scope.
class ServicesInstalled {
public:
    // setServices hands back the services in place until now, and the destructor installs them
    // again. The new ones are not owned, so they must be declared before this object and outlive
    // it.
    explicit ServicesInstalled(platform::OsServices& os) : previous_(platform::setServices(&os)) {}
    ~ServicesInstalled() { platform::setServices(previous_); }

private:
    platform::OsServices* previous_;
};

TEST(WindowsDriverStore, ReadsTheDriverValueThroughTheRegistry) {
    _putenv_s("STRELL_STORE", "C:\\store");
    _putenv_s("STRELL_LONG", std::string(300, 'l').c_str());
    // 3 + 115 characters and the terminator are 119, or 238 bytes. One more character makes 240,
    // which the next case expects to be refused.
    const std::wstring longest = L"C:\\" + std::wstring(115, L'd');  // 238 bytes with the terminator
    // Marks a case whose size is computed from its text. Zero cannot serve as the mark, because it
    // is a real size in the case of an empty value.
    const DWORD terminated = DWORD(-1);
    const DriverStoreCase cases[] = {
        {"238 bytes with the terminator", longest, REG_SZ, terminated, longest.c_str()},
        {"240 bytes with the terminator", longest + L"d", REG_SZ, terminated, nullptr},
        {"an empty value", L"", REG_SZ, 0, nullptr},
        {"just the terminator", L"", REG_SZ, terminated, nullptr},
        {".", L".", REG_SZ, terminated, nullptr},
        {"..\\x", L"..\\x", REG_SZ, terminated, nullptr},
        {"C:x", L"C:x", REG_SZ, terminated, nullptr},
        {"\\x", L"\\x", REG_SZ, terminated, nullptr},
        {"\\\\?\\C:\\x", L"\\\\?\\C:\\x", REG_SZ, terminated, nullptr},
        {"C:/media", L"C:/media", REG_SZ, terminated, L"C:/media"},
        {"\\\\server\\share\\x", L"\\\\server\\share\\x", REG_SZ, terminated, L"\\\\server\\share\\x"},
        {"not terminated", L"C:\\media", REG_SZ, 16, L"C:\\media"},
        {"REG_EXPAND_SZ", L"%STRELL_STORE%\\media", REG_EXPAND_SZ, terminated, L"C:\\store\\media"},
        {"REG_EXPAND_SZ beyond the buffer once expanded", L"C:\\%STRELL_LONG%", REG_EXPAND_SZ, terminated, nullptr},
        {"REG_BINARY", L"C:\\media", REG_BINARY, terminated, nullptr},
    };
    OneAdapterServices os;
    ServicesInstalled installed(os);
    for (const DriverStoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD bytes = c.bytes == terminated ? DWORD((c.value.size() + 1) * sizeof(wchar_t)) : c.bytes;
        RegistryValue value(HKEY_LOCAL_MACHINE, kDriverKey, L"DriverStorePathForKTF", c.type, c.value.c_str(), bytes);
        // The path is looked at below just where a folder was expected and found, so this stops
        // the test on a mismatch.
        ASSERT_EQ(findRuntimeInDriverStore(u"vdrv11gkrt64.dll"), c.folder != nullptr);
        if (c.folder) {
            std::wstring expected = std::wstring(c.folder) + L"\\vdrv11gkrt64.dll";
            EXPECT_EQ(narrow(std::wstring(reinterpret_cast<const wchar_t*>(gkRuntimePath()))), narrow(expected));
        }
    }
    // An empty value removes the variable from the environment.
    _putenv_s("STRELL_STORE", "");
    _putenv_s("STRELL_LONG", "");
}

TEST(WindowsTuningFile, IsReadFromTheSystemFolder) {
    const std::string path = "C:\\Windows\\System32\\strell_quen3.tuvo";
    // Checked first, so that the file is not written to a place the parser does not read.
    ASSERT_EQ(StrellRldRecordParser::tuningFilePath(), path);
    const std::vector<uint8_t> blob = container({entry(256, 2 * 65536)});
    // The stream is a temporary object and is closed at the end of this statement, so the file is
    // complete before the parser opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));
    StrellRldRecordParser parser;
    parser.parseTuvoFile(nullptr);
    EXPECT_EQ(parser.interpolateTuning(1.0f), 0);
    // The entry was stored as 2 * 65536 = 131072 and reads back divided by 65536, as 2.0.
    EXPECT_EQ(parser.current().value(148), 2.0f);
    // The system folder is shared, so a file left here would be found by later parsers and runs.
    DeleteFileA(path.c_str());
}

// Only a file on a disk is read whole: a folder or a device is unreadable,
// and a file past the limit is not read.
TEST(WindowsServices, ReadRegularFileReadsOnlyADiskFile) {
    platform::WindowsServices os;
    const std::string folder = narrow(tempFolder(L"strell_regular_file"));
    const std::string file = folder + "\\four.bin";
    std::ofstream(file, std::ios::binary).write("abcd", 4);
    using Result = platform::FileRead::Result;
    // The limit is inclusive: 4 bytes pass a limit of 4. With a limit of 3 the size is still
    // reported, but no bytes are returned.
    const platform::FileRead read = os.readRegularFile(file, 4);
    EXPECT_EQ(read.result, Result::Read);
    EXPECT_EQ(std::string(read.bytes.begin(), read.bytes.end()), "abcd");
    const platform::FileRead large = os.readRegularFile(file, 3);
    EXPECT_EQ(large.result, Result::TooLarge);
    EXPECT_EQ(large.size, 4u);
    EXPECT_TRUE(large.bytes.empty());
    EXPECT_EQ(os.readRegularFile(folder, 100).result, Result::Unreadable);
    // NUL is a device name, so it opens without being a file on a disk.
    EXPECT_EQ(os.readRegularFile("NUL", 100).result, Result::Unreadable);
    EXPECT_EQ(os.readRegularFile(folder + "\\missing.bin", 100).result, Result::Unreadable);
    // The file goes first because RemoveDirectoryA removes an empty folder only.
    DeleteFileA(file.c_str());
    RemoveDirectoryA(folder.c_str());
}

TEST(WindowsServices, CallTheSystem) {
    platform::WindowsServices os;
    platform::OsVersion version;
    EXPECT_TRUE(os.getOsVersion(version));
    EXPECT_GE(version.major, 6u);
    EXPECT_TRUE(os.hasWow64SystemDirectory());
    EXPECT_EQ(os.formatGuid(kDisplayAdapterClass), u"{4D36E968-E325-11CE-BFC1-08002BE10318}");

    _putenv_s("STRELL_WINDOWS_TEST", "set");
    EXPECT_EQ(os.getEnv("STRELL_WINDOWS_TEST"), "set");
    _putenv_s("STRELL_WINDOWS_TEST", "");
    // A variable that is not set must come back as no value, which differs from an empty string.
    EXPECT_EQ(os.getEnv("STRELL_WINDOWS_TEST"), std::nullopt);

    const int64_t before = os.monotonicNanoseconds();
    Sleep(20);
    // The bound is 10 ms for a sleep of 20, which leaves room for coarse timers while still
    // catching a wrong unit.
    EXPECT_GE(os.monotonicNanoseconds() - before, 10000000);

    // The current folder belongs to the whole process, so it is put back for the tests that
    // follow.
    const std::string start = os.currentDirectory();
    const std::string folder = narrow(tempFolder(L"strell_cwd"));
    ASSERT_TRUE(os.setCurrentDirectory(folder));
    EXPECT_EQ(lower(os.currentDirectory()), lower(folder));
    ASSERT_TRUE(os.setCurrentDirectory(start));

    // Both folders end with a backslash, unlike those of programFolder and tempFolder, so a file
    // name can follow directly.
    EXPECT_EQ(os.systemDirectory(), "C:\\Windows\\System32\\");
    EXPECT_EQ(os.dumpDirectory(), "C:\\temp\\");
    // The dump folder must exist once dumpDirectory has returned its name.
    EXPECT_NE(GetFileAttributesA("C:\\temp"), INVALID_FILE_ATTRIBUTES);

    auto* block = static_cast<unsigned char*>(os.heapAllocZeroed(4096));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(std::all_of(block, block + 4096, [](unsigned char b) { return b == 0; }));
    // Memory from heapAllocZeroed goes back through heapFree of the same services, not through
    // free or delete.
    os.heapFree(block);
}

}  // namespace
