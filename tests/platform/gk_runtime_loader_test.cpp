#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_os.h"
#include "platform/gk_runtime_loader.h"
#include "platform/logger.h"

namespace {

using platform::WideString;

const WideString kBareName = u"vdrv11gkrt64.dll";
const WideString kFrameworkKey = WideString(u"SOFTWARE\\Classes\\CLSID\\") + kGkFrameworkClassId + u"\\KTF";

// A runtime export that hands out a fixed device and records its arguments.
GkDevice* const kFakeDevice = reinterpret_cast<GkDevice*>(uintptr_t(0x1000));
// Shared by all the tests because the export is a plain function with no object behind it. SetUp
// puts it back to success.
GkStatus gCreateStatus = 0;
// Starts at a value other than 0, so finding 0 later proves that the loader passed it.
uint32_t gCreateOption = 99;
GkStatus fakeCreateGkDevice(GkDevice** device, uint32_t* version, uint32_t option) {
    gCreateOption = option;
    *version = 7;
    // On a refusal the caller's device pointer is left alone, which lets a test check that it is
    // still null after a failed load.
    if (gCreateStatus == 0) *device = kFakeDevice;
    return gCreateStatus;
}

// Makes an adapter that passes every discovery step by default: it can be located, has a software
// key and holds a terminated string value. Tests then spoil one property at a time.
fake::Adapter adapter(const WideString& id, const WideString& driverStore) {
    fake::Adapter d;
    d.id = id;
    d.softwareKey[u"DriverStorePathForKTF"] = fake::stringValue(driverStore);
    return d;
}

// A driver-store folder of exactly `bytes` bytes (UTF-16, terminated).
WideString folderOfBytes(uint32_t bytes) { return u"C:\\" + WideString(bytes / 2 - 4, u'd'); }

// The FakeOs member is installed when the fixture is built and removed with it, so each test
// starts with no devices, no registry and no modules.
class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override { gCreateStatus = 0; }
    // Makes a module loadable under path, exporting the fake CreateGkDevice.
    void loadableAt(const WideString& path) {
        // Adds to the symbols already registered under this path and does not replace them.
        os_.modules[path]["CreateGkDevice"] = reinterpret_cast<void*>(&fakeCreateGkDevice);
    }
    int32_t load() {
        // Cleared before every attempt, so a device from an earlier load cannot pass for the
        // result of this one.
        device_ = nullptr;
        uint32_t version = 0;
        int32_t result = loadGkRuntime(device_, version);
        // The version is checked on success only, since a load that fails before reaching the
        // export leaves it unset.
        if (result == 0) {
            EXPECT_EQ(version, 7u);
        }
        return result;
    }
    fake::FakeOs os_;
    GkDevice* device_ = nullptr;
};

// An empty device list is not an error: discovery asks for it, finds nothing, and the bare name is
// the one request made.
TEST_F(LoaderTest, NothingDiscoveredLoadsTheBareName) {
    loadableAt(kBareName);
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(device_, kFakeDevice);
    EXPECT_EQ(gCreateOption, 0u);
    EXPECT_EQ(os_.loadRequests, std::vector<WideString>{kBareName});
    ASSERT_FALSE(os_.listClasses.empty());
    EXPECT_EQ(os_.listClasses[0], u"{4D36E968-E325-11CE-BFC1-08002BE10318}");
}

// Two adapters match the vendor and one of another vendor sits between them. The last match wins,
// and because its module loads, the bare name is never requested.
TEST_F(LoaderTest, TheLaterOfTwoAdaptersSuppliesTheFolder) {
    os_.devices.push_back(adapter(u"PCI\\VEN_5A17&DEV_0001\\3&11", u"C:\\store\\first"));
    os_.devices.push_back(adapter(u"PCI\\VEN_10FF&DEV_0002\\3&12", u"C:\\store\\other_vendor"));
    os_.devices.push_back(adapter(u"PCI\\VEN_5A17&DEV_0003\\3&13", u"C:\\store\\second"));
    loadableAt(u"C:\\store\\second\\vdrv11gkrt64.dll");
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(os_.loadRequests, std::vector<WideString>{u"C:\\store\\second\\vdrv11gkrt64.dll"});
    EXPECT_EQ(WideString(gkRuntimePath()), u"C:\\store\\second\\vdrv11gkrt64.dll");
    EXPECT_EQ(os_.openKeys, 0);  // every key opened was closed
}

TEST_F(LoaderTest, LowerCaseVendorTokenIsAccepted) {
    os_.devices.push_back(adapter(u"pci\\ven_5a17&dev_0001\\3&11", u"C:\\lower"));
    EXPECT_TRUE(findRuntimeInDriverStore(kBareName));
    EXPECT_EQ(WideString(gkRuntimePath()), u"C:\\lower\\vdrv11gkrt64.dll");
}

fake::RegistryValue ofType(uint32_t type, fake::RegistryValue value) {
    value.type = type;
    return value;
}

// The value's data without its terminator, and with one stray byte more.
fake::RegistryValue unterminated(const WideString& text, bool oddByte = false) {
    fake::RegistryValue value = fake::stringValue(text);
    value.data.resize(value.data.size() - 2);
    if (oddByte) value.data.push_back('y');
    return value;
}

TEST_F(LoaderTest, DriverStoreValuesOfEachType) {
    struct Case {
        const char* what;
        fake::RegistryValue value;
        const char16_t* folder;  // the folder found; null: not found
    };
    os_.env["STORE"] = "C:\\Store";
    os_.env["LONG"] = std::string(300, 'l');
    fake::RegistryValue oddSize = fake::stringValue(u"C:\\x");
    oddSize.data.push_back(0);
    const WideString longest = folderOfBytes(238);
    const Case cases[] = {
        {"238 bytes", fake::stringValue(longest), longest.c_str()},
        {"240 bytes", fake::stringValue(folderOfBytes(240)), nullptr},
        {"600 bytes (beyond the buffer)", fake::stringValue(folderOfBytes(600)), nullptr},
        {"not terminated", unterminated(u"C:\\x"), u"C:\\x"},
        {"not terminated, odd byte count", unterminated(u"C:\\x", true), u"C:\\x"},
        {"terminated, odd byte count", oddSize, u"C:\\x"},
        {"REG_EXPAND_SZ", ofType(platform::REG_TYPE_EXPAND_SZ, fake::stringValue(u"%STORE%\\media")),
         u"C:\\Store\\media"},
        {"REG_EXPAND_SZ, not terminated", ofType(platform::REG_TYPE_EXPAND_SZ, unterminated(u"%STORE%")),
         u"C:\\Store"},
        {"REG_EXPAND_SZ of an unset variable",
         ofType(platform::REG_TYPE_EXPAND_SZ, fake::stringValue(u"C:\\%NOT_SET%\\media")), u"C:\\%NOT_SET%\\media"},
        {"REG_EXPAND_SZ beyond the buffer once expanded",
         ofType(platform::REG_TYPE_EXPAND_SZ, fake::stringValue(u"C:\\%LONG%")), nullptr},
        {"REG_MULTI_SZ", ofType(platform::REG_TYPE_MULTI_SZ, fake::stringValue(u"C:\\x")), nullptr},
        {"REG_BINARY", ofType(platform::REG_TYPE_BINARY, fake::stringValue(u"C:\\x")), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        os_.devices.clear();
        fake::Adapter d = adapter(u"PCI\\VEN_5A17&DEV_0001", u"");
        d.softwareKey[u"DriverStorePathForKTF"] = c.value;
        os_.devices.push_back(d);
        EXPECT_EQ(findRuntimeInDriverStore(kBareName), c.folder != nullptr);
        if (c.folder) {
            EXPECT_EQ(WideString(gkRuntimePath()), WideString(c.folder) + u"\\vdrv11gkrt64.dll");
        }
        EXPECT_EQ(os_.openKeys, 0);
    }
    // Not found: the loader goes straight to the bare name.
    os_.loadRequests.clear();
    loadableAt(kBareName);
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(os_.loadRequests, std::vector<WideString>{kBareName});
}

// Both registry folders are used only when absolute; any other is passed over
// (with a trace message) for the bare name, never joined with the name and loaded.
TEST_F(LoaderTest, OnlyAbsoluteFoldersAreUsed) {
    struct Case {
        fake::RegistryValue value;
        WideString folder;  // as read, expanded
        bool used;
    };
    const auto plain = [](const char16_t* folder, bool used) { return Case{fake::stringValue(folder), folder, used}; };
    os_.env["DOT"] = ".";
    fake::RegistryValue noData = fake::stringValue(u"");
    noData.data.clear();
    const Case cases[] = {
        {noData, u"", false},
        plain(u"", false),
        plain(u".", false),
        plain(u"..\\x", false),
        plain(u"x\\y", false),
        plain(u"C:x", false),  // drive-relative
        plain(u"C:", false),
        plain(u"\\x", false),  // the root of the current drive
        plain(u"\\\\server", false),
        plain(u"\\\\server\\", false),
        plain(u"\\\\\\x", false),
        plain(u"\\\\?\\C:\\x", false),
        plain(u"\\\\.\\C:\\x", false),
        plain(u"//?/C:/x", false),
        {ofType(platform::REG_TYPE_EXPAND_SZ, fake::stringValue(u"%DOT%")), u".", false},
        plain(u"C:\\x", true),
        plain(u"c:/x", true),
        plain(u"C:\\", true),
        plain(u"\\\\server\\share\\x", true),
        plain(u"\\\\server\\share", true),
        plain(u"//server/share/x", true),
        plain(u"/x", true),  // the Linux build's own absolute form
    };
    os_.version = platform::OsVersion{10, 0, 19045};
    Logger& logger = Logger::instance();
    const int32_t savedLevel = logger.level;
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::toUtf8(c.folder) + (c.value.data.empty() ? " (no data)" : ""));
        os_.devices = {adapter(u"PCI\\VEN_5A17&DEV_0001", u"")};
        os_.devices[0].softwareKey[u"DriverStorePathForKTF"] = c.value;
        os_.localMachine[kFrameworkKey][u"DriverStorePath"] = c.value;
        os_.modules.clear();
        loadableAt(kBareName);
        os_.loadRequests.clear();

        logger.level = LOG_TRACE;
        ::testing::internal::CaptureStdout();
        preloadGkRuntime();
        const bool found = findRuntimeInDriverStore(kBareName);
        const std::string trace = ::testing::internal::GetCapturedStdout();
        logger.level = savedLevel;
        EXPECT_EQ(found, c.used);
        if (c.used) {
            EXPECT_EQ(os_.loadRequests, std::vector<WideString>{c.folder + u"\\vdrv11gkrt64.dll"});
            EXPECT_EQ(WideString(gkRuntimePath()), c.folder + u"\\vdrv11gkrt64.dll");
            EXPECT_EQ(trace, "");
        } else {
            EXPECT_TRUE(os_.loadRequests.empty());
            const std::string shown = platform::toUtf8(c.folder);
            EXPECT_EQ(trace, "DriverStorePath \"" + shown + "\" is not an absolute path: passed over\n"
                             "DriverStorePathForKTF \"" + shown + "\" is not an absolute path: passed over\n");
            os_.loadRequests.clear();
            EXPECT_EQ(load(), 0);
            EXPECT_EQ(os_.loadRequests, std::vector<WideString>{kBareName});
        }
        EXPECT_EQ(os_.openKeys, 0);
    }
}

// The value is well formed but no module is registered at that path, so the folder is tried first
// and the bare name second.
TEST_F(LoaderTest, AFolderLoadThatFailsFallsBackToTheBareName) {
    os_.devices.push_back(adapter(u"PCI\\VEN_5A17&DEV_0001", u"C:\\gone"));
    loadableAt(kBareName);
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(os_.loadRequests, (std::vector<WideString>{u"C:\\gone\\vdrv11gkrt64.dll", kBareName}));
}

TEST_F(LoaderTest, DeviceListThatGrowsIsFetchedAgain) {
    os_.devices.push_back(adapter(u"PCI\\VEN_5A17&DEV_0001", u"C:\\grown"));
    // Two refusals mean three rounds, and each round asks for the size again before fetching.
    // Reusing the old size would not help with a list that has grown.
    os_.bufferSmallAnswers = 2;
    EXPECT_TRUE(findRuntimeInDriverStore(kBareName));
    EXPECT_EQ(os_.listClasses.size(), 3u);
}

TEST_F(LoaderTest, DiscoveryFailuresAreSilent) {
    struct Case {
        const char* what;
        void (*arrange)(fake::FakeOs&);
    };
    const Case cases[] = {
        {"list size fails", [](fake::FakeOs& os) { os.listSizeResult = 0x1F; }},
        {"no vendor device",
         [](fake::FakeOs& os) { os.devices[0].id = u"PCI\\VEN_10FF&DEV_0001"; }},
        {"device not locatable", [](fake::FakeOs& os) { os.devices[0].locatable = false; }},
        {"no software key", [](fake::FakeOs& os) { os.devices[0].hasSoftwareKey = false; }},
        {"no value", [](fake::FakeOs& os) { os.devices[0].softwareKey.clear(); }},
    };
    // Each case breaks a different step, from the list size down to the value, and the answer is
    // plain false whichever step failed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both the device and the list result are renewed, so one case's damage does not carry
        // over into the next.
        os_.devices = {adapter(u"PCI\\VEN_5A17&DEV_0001", u"C:\\x")};
        os_.listSizeResult = platform::CM_RESULT_SUCCESS;
        c.arrange(os_);
        EXPECT_FALSE(findRuntimeInDriverStore(kBareName));
    }
}

TEST_F(LoaderTest, NoRuntimeAnywhere) {
    EXPECT_EQ(load(), -1);
    EXPECT_EQ(device_, nullptr);
}

TEST_F(LoaderTest, ARuntimeWithoutTheExportOrThatRefusesIsNotLoaded) {
    // The module loads, but the lookup of CreateGkDevice finds nothing, so having the file alone
    // is not enough.
    os_.modules[kBareName]["SomethingElse"] = reinterpret_cast<void*>(&fakeCreateGkDevice);
    EXPECT_EQ(load(), -1);
    loadableAt(kBareName);
    // The export now exists and is called, but refuses. The loader returns its own -1 and does not
    // pass on the -3.
    gCreateStatus = -3;
    EXPECT_EQ(load(), -1);
    EXPECT_EQ(device_, nullptr);
}

TEST_F(LoaderTest, PreloadNeedsWindows10Build14310) {
    const WideString folder = u"C:\\Windows\\System32\\DriverStore\\FileRepository\\media.inf_amd64";
    os_.localMachine[kFrameworkKey][u"DriverStorePath"] = fake::stringValue(folder);
    struct Case {
        platform::OsVersion version;
        bool wow64;
        bool loads;
        uint32_t access;
    };
    // The version is compared from the major number down: 6.3 fails in spite of its high build
    // number, and 11.0 passes with build 0. The build decides only at 10.0, where 14309 fails and
    // 14310 passes. The two access values differ in the bit 0x100, which is set when the WOW64
    // directory exists.
    const Case cases[] = {
        {{10, 0, 14309}, true, false, 0},
        {{10, 0, 14310}, true, true, 0x20119},
        {{10, 0, 14310}, false, true, 0x20019},
        {{6, 3, 99999}, true, false, 0},
        {{11, 0, 0}, true, true, 0x20119},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version.build);
        os_.version = c.version;
        os_.wow64 = c.wow64;
        os_.keyOpens.clear();
        os_.loadRequests.clear();
        preloadGkRuntime();
        if (c.loads) {
            ASSERT_EQ(os_.keyOpens.size(), 1u);
            EXPECT_EQ(os_.keyOpens[0].first, kFrameworkKey);
            EXPECT_EQ(os_.keyOpens[0].second, c.access);
            EXPECT_EQ(os_.loadRequests, std::vector<WideString>{folder + u"\\vdrv11gkrt64.dll"});
        } else {
            // On an older system the registry is not touched at all, so the version check has to
            // come before the key is opened.
            EXPECT_TRUE(os_.keyOpens.empty());
            EXPECT_TRUE(os_.loadRequests.empty());
        }
        EXPECT_EQ(os_.openKeys, 0);
    }
}

TEST_F(LoaderTest, PreloadSkipsAFolderThatLeavesNoRoomForTheName) {
    os_.version = platform::OsVersion{10, 0, 19045};
    os_.localMachine[kFrameworkKey][u"DriverStorePath"] = fake::stringValue(u"C:\\" + WideString(247, u'f'));
    preloadGkRuntime();
    EXPECT_TRUE(os_.loadRequests.empty());
    os_.localMachine[kFrameworkKey][u"DriverStorePath"] = fake::stringValue(u"C:\\" + WideString(239, u'f'));
    preloadGkRuntime();
    EXPECT_EQ(os_.loadRequests.size(), 1u);  // 242 + 17 + terminator = 260 fits
}

TEST_F(LoaderTest, PreloadReadsTheFolderOfEitherStringType) {
    os_.version = platform::OsVersion{10, 0, 19045};
    os_.env["STORE"] = "C:\\Store";
    struct Case {
        const char* what;
        fake::RegistryValue value;
        const char16_t* loads;  // null: nothing
    };
    const Case cases[] = {
        {"not terminated", unterminated(u"C:\\media"), u"C:\\media\\vdrv11gkrt64.dll"},
        {"not terminated, filling the buffer", unterminated(u"C:\\" + WideString(257, u'f')), nullptr},
        {"REG_EXPAND_SZ", ofType(platform::REG_TYPE_EXPAND_SZ, fake::stringValue(u"%STORE%")),
         u"C:\\Store\\vdrv11gkrt64.dll"},
        {"REG_BINARY", ofType(platform::REG_TYPE_BINARY, fake::stringValue(u"C:\\media")), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        os_.localMachine[kFrameworkKey][u"DriverStorePath"] = c.value;
        os_.loadRequests.clear();
        preloadGkRuntime();
        EXPECT_EQ(os_.loadRequests, c.loads ? std::vector<WideString>{c.loads} : std::vector<WideString>{});
        EXPECT_EQ(os_.openKeys, 0);
    }
}

// The lengths are given explicitly because a plain literal would end at its first NUL. Two NULs in
// a row produce an empty part and do not end the list, and an empty range gives no parts.
TEST(SplitMultiString, SplitsOnEveryNul) {
    struct Case {
        WideString list;
        std::vector<WideString> parts;
    };
    const Case cases[] = {
        {WideString(u"a\0bc\0", 5), {u"a", u"bc"}},
        {WideString(u"a\0\0b\0", 5), {u"a", u"", u"b"}},
        {WideString(u"a\0tail", 6), {u"a"}},  // after the last NUL: dropped
        {WideString(), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(splitMultiString(c.list.data(), c.list.data() + c.list.size()), c.parts);
}

// The vendor token may stand anywhere in the id, and the whole id is returned. No match gives an
// empty string, the same as an empty list.
TEST(SelectVendorDevice, TakesTheLastMatch) {
    EXPECT_EQ(selectVendorDevice({}), u"");
    EXPECT_EQ(selectVendorDevice({u"PCI\\VEN_10FF"}), u"");
    EXPECT_EQ(selectVendorDevice({u"x VEN_5A17 1", u"y", u"z ven_5a17 2", u"w"}), u"z ven_5a17 2");
    EXPECT_EQ(selectVendorDevice({u"Ven_5a17"}), u"");  // mixed case is neither form
}

// Backslashes become slashes, the .dll ending is replaced by .so in either case, and lib is put
// before the file name, not before the path. A name that already has the native form comes back
// unchanged.
TEST(NativeModuleName, MapsWindowsModuleNamesInOnePlace) {
    EXPECT_EQ(platform::nativeModuleName(u"vdrv11gkrt64.dll"), "libvdrv11gkrt64.so");
    EXPECT_EQ(platform::nativeModuleName(u"C:\\store\\dir\\vdrv11gkrt64.dll"), "C:/store/dir/libvdrv11gkrt64.so");
    EXPECT_EQ(platform::nativeModuleName(u"/opt/x/Rt.DLL"), "/opt/x/libRt.so");
    EXPECT_EQ(platform::nativeModuleName(u"/opt/x/librt.so"), "/opt/x/librt.so");
    // Each accented letter is one UTF-16 unit but two UTF-8 bytes, so the four characters become
    // six bytes. The next line checks the way back.
    EXPECT_EQ(platform::toUtf8(u"d\u00e9j\u00e0"), "d\xc3\xa9j\xc3\xa0");
    EXPECT_EQ(platform::fromUtf8("d\xc3\xa9j\xc3\xa0"), u"d\u00e9j\u00e0");
}

// No FakeOs exists in this test, so the free function at the end runs on the default services, not
// on a fake one.
TEST(LinuxServices, HasNoRegistryAndNoDevices) {
    platform::LinuxServices defaults;
    platform::OsVersion version;
    EXPECT_FALSE(defaults.getOsVersion(version));
    EXPECT_EQ(defaults.openLocalMachineKey(kFrameworkKey, platform::KEY_READ_ACCESS), 0u);
    EXPECT_EQ(defaults.loadModule(u""), nullptr);
    EXPECT_EQ(defaults.loadModule(u"no_such_module_anywhere.dll"), nullptr);
    // With the Linux default installed, discovery finds nothing.
    EXPECT_FALSE(findRuntimeInDriverStore(kBareName));
}

}  // namespace
