// The Windows runtime's code objects as files: a file of an earlier run is
// reused and one in the way is replaced or passed over, with no temporary file
// left (nor one that a killed process left); nothing can put another DLL in
// place of a checked file before it is loaded; a kernel folder that is not the
// user's own is not used. Two small
// DLLs (marked_a.dll, marked_b.dll) stand for code objects.
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "code_object.h"

namespace {

std::wstring programFolder() {
    wchar_t path[MAX_PATH];
    DWORD chars = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring self(path, chars);
    return self.substr(0, self.find_last_of(L'\\'));
}

std::vector<uint8_t> readFile(const std::wstring& path) {
    std::vector<uint8_t> bytes;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    LARGE_INTEGER size{};
    GetFileSizeEx(file, &size);
    bytes.resize(size_t(size.QuadPart));
    DWORD got = 0;
    if (!ReadFile(file, bytes.data(), DWORD(bytes.size()), &got, nullptr) || got != bytes.size()) bytes.clear();
    CloseHandle(file);
    return bytes;
}

bool writeFile(const std::wstring& path, const std::vector<uint8_t>& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr) && written == bytes.size();
    return CloseHandle(file) && ok;
}

std::set<std::wstring> filesIn(const std::wstring& folder) {
    std::set<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.insert(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

std::wstring lower(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return wchar_t(towlower(c)); });
    return text;
}

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

const std::vector<uint8_t>& objectA() {
    static const std::vector<uint8_t> bytes = readFile(programFolder() + L"\\marked_a.dll");
    return bytes;
}

const std::vector<uint8_t>& objectB() {
    static const std::vector<uint8_t> bytes = readFile(programFolder() + L"\\marked_b.dll");
    return bytes;
}

void* openA() { return gkrt::openCodeObject(objectA().data(), uint32_t(objectA().size())); }

std::wstring nameOfA(unsigned slot) { return gkrt::codeObjectFileName(objectA().data(), uint32_t(objectA().size()), slot); }

std::string markOf(void* module) {
    auto* mark = static_cast<const char*>(gkrt::codeObjectSymbol(module, "mark"));
    return mark ? mark : "";
}

std::wstring modulePath(void* module) {
    wchar_t path[MAX_PATH];
    DWORD chars = GetModuleFileNameW(static_cast<HMODULE>(module), path, MAX_PATH);
    return lower(std::wstring(path, chars));
}

// A new folder standing for the user's temporary folder (TMP) for the scope.
class TemporaryBase {
public:
    explicit TemporaryBase(const std::wstring& existing = L"") {
        wchar_t old[MAX_PATH + 1];
        DWORD chars = GetEnvironmentVariableW(L"TMP", old, MAX_PATH + 1);
        if (chars > 0 && chars <= MAX_PATH) old_ = std::wstring(old, chars);
        if (existing.empty()) {
            static unsigned count = 0;
            wchar_t temp[MAX_PATH + 1];
            DWORD length = GetTempPathW(MAX_PATH + 1, temp);
            path = std::wstring(temp, length) + L"kernel_files-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                   std::to_wstring(++count);
            EXPECT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
        } else {
            path = existing;
        }
        SetEnvironmentVariableW(L"TMP", path.c_str());
    }
    ~TemporaryBase() { SetEnvironmentVariableW(L"TMP", old_.empty() ? nullptr : old_.c_str()); }
    std::wstring kernels(const wchar_t* suffix = L"") const { return path + L"\\gk-kernels" + suffix; }

    std::wstring path;

private:
    std::wstring old_;
};

enum class InTheWay { Nothing, EarlierRun, OtherBytes, OtherBytesInUse };

struct InTheWayCase {
    const char* name;
    InTheWay prior;
    unsigned slot;  // the name the object is loaded from
};

TEST(KernelFiles, AFileInTheWayIsReplacedOrPassedOverAndNoTemporaryFileStays) {
    const InTheWayCase cases[] = {
        {"no file yet", InTheWay::Nothing, 0},
        {"the file of an earlier run", InTheWay::EarlierRun, 0},
        {"a file with other bytes", InTheWay::OtherBytes, 0},
        {"a file with other bytes, in use", InTheWay::OtherBytesInUse, 1},
    };
    for (const InTheWayCase& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryBase base;
        const std::wstring first = base.kernels() + L"\\" + nameOfA(0);
        HANDLE inUse = INVALID_HANDLE_VALUE;
        if (c.prior != InTheWay::Nothing) {
            ASSERT_TRUE(CreateDirectoryW(base.kernels().c_str(), nullptr));
            std::vector<uint8_t> bytes = objectA();
            if (c.prior != InTheWay::EarlierRun) bytes[bytes.size() / 2] ^= 0xff;
            ASSERT_TRUE(writeFile(first, bytes));
        }
        if (c.prior == InTheWay::OtherBytesInUse)  // as a loaded DLL is: read, never written or renamed
            inUse = CreateFileW(first.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);

        void* module = openA();
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(markOf(module), "a");
        const std::wstring loaded = base.kernels() + L"\\" + nameOfA(c.slot);
        EXPECT_EQ(narrow(modulePath(module)), narrow(lower(loaded)));
        EXPECT_EQ(readFile(loaded), objectA());
        std::set<std::wstring> expected = {nameOfA(0), nameOfA(c.slot)};
        EXPECT_EQ(filesIn(base.kernels()), expected);
        if (inUse != INVALID_HANDLE_VALUE) CloseHandle(inUse);
    }
}

// Wine derives a folder's access list from its Unix mode and always names the
// system account; on Windows the list is the runtime's own: the user alone.
TEST(KernelFiles, ANewFolderIsOpenToTheUserAlone) {
    TemporaryBase base;
    ASSERT_NE(openA(), nullptr);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(base.kernels().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &descriptor),
              DWORD(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    char user[256];
    DWORD bytes = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &bytes));
    CloseHandle(token);
    char system[SECURITY_MAX_SID_SIZE];
    DWORD systemBytes = sizeof system;
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemBytes));
    bool userAllowed = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        SCOPED_TRACE(i);
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &ace));
        ASSERT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        bool isUser = EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
        userAllowed = userAllowed || isUser;
        EXPECT_TRUE(isUser || (underWine() && EqualSid(sid, system))) << "access for another account";
    }
    EXPECT_TRUE(userAllowed);
    LocalFree(descriptor);
}

// Between the check of a file and its load, the test's hook plays a second
// process of the same user that tries to put another DLL at the file's path:
// over the file itself, or by renaming a folder on its way (levelsUp above the
// file: the kernel folder, the temporary folder, the temporary folder's
// parent) and putting a new one with the other DLL in its place.
struct Attack {
    const char* name;
    int levelsUp;  // 0: the file itself
};
Attack gAttack{};
std::wstring gOtherDll;
int gAttempts = 0;
bool gAttackSucceeded = false;
std::wstring gRenamed;  // the folder the attack renamed away, to be put back

std::wstring parentOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }

void attack(const std::wstring& path) {
    ++gAttempts;
    if (gAttack.levelsUp == 0) {
        gAttackSucceeded = MoveFileExW(gOtherDll.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
        return;
    }
    std::vector<std::wstring> folders;  // the folder renamed, then each one below it down to the file's
    for (std::wstring folder = parentOf(path); int(folders.size()) < gAttack.levelsUp; folder = parentOf(folder))
        folders.insert(folders.begin(), folder);
    if (!MoveFileExW(folders[0].c_str(), (folders[0] + L"-gone").c_str(), 0)) return;
    gRenamed = folders[0];
    bool planted = true;
    for (const std::wstring& folder : folders) planted = planted && CreateDirectoryW(folder.c_str(), nullptr);
    gAttackSucceeded = planted && CopyFileW(gOtherDll.c_str(), path.c_str(), TRUE);
}

TEST(KernelFiles, NothingTakesTheCheckedFilesPlaceBeforeItIsLoaded) {
    const Attack attacks[] = {
        {"another DLL renamed over the file", 0},
        {"the kernel folder renamed away and another put in its place", 1},
        {"the temporary folder renamed away and another put in its place", 2},
        {"the temporary folder's parent renamed away and another put in its place", 3},
    };
    for (const Attack& a : attacks) {
        SCOPED_TRACE(a.name);
        TemporaryBase base;
        ASSERT_TRUE(CreateDirectoryW(base.kernels().c_str(), nullptr));
        ASSERT_TRUE(writeFile(base.kernels() + L"\\" + nameOfA(0), objectA()));  // an earlier run's
        gOtherDll = a.levelsUp == 0 ? base.path + L"\\other.dll" : programFolder() + L"\\marked_b.dll";
        if (a.levelsUp == 0) {
            ASSERT_TRUE(writeFile(gOtherDll, objectB()));
        }
        gAttack = a;
        gAttempts = 0;
        gAttackSucceeded = false;
        gRenamed.clear();
        gkrt::beforeCodeObjectLoad = attack;
        void* module = openA();
        gkrt::beforeCodeObjectLoad = nullptr;
        if (!gRenamed.empty()) {  // the attack got as far as a rename: undone for the next cases
            MoveFileExW(gRenamed.c_str(), (gRenamed + L"-planted").c_str(), 0);
            MoveFileExW((gRenamed + L"-gone").c_str(), gRenamed.c_str(), 0);
        }
        EXPECT_EQ(gAttempts, 1);
        EXPECT_FALSE(gAttackSucceeded);
        EXPECT_TRUE(gRenamed.empty()) << "renamed " << narrow(gRenamed);
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(markOf(module), "a");
    }
}

// A temporary file that a process killed while writing left in the kernel
// folder (part-written or whole) is removed by the next load, whether that load
// writes a file or finds one; other files stay.
TEST(KernelFiles, ATemporaryFileLeftBehindIsRemovedByTheNextLoad) {
    for (bool earlierRun : {false, true}) {
        SCOPED_TRACE(earlierRun ? "the object's file in place" : "no file yet");
        TemporaryBase base;
        ASSERT_TRUE(CreateDirectoryW(base.kernels().c_str(), nullptr));
        if (earlierRun) {
            ASSERT_TRUE(writeFile(base.kernels() + L"\\" + nameOfA(0), objectA()));
        }
        ASSERT_TRUE(writeFile(base.kernels() + L"\\gk1A2B.tmp", objectA()));
        ASSERT_TRUE(writeFile(base.kernels() + L"\\gk3f0-7.tmp", std::vector<uint8_t>(objectA().begin(),
                                                                                        objectA().begin() + 100)));
        ASSERT_TRUE(writeFile(base.kernels() + L"\\notes.tmp", {1}));
        void* module = openA();
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(markOf(module), "a");
        EXPECT_EQ(filesIn(base.kernels()), (std::set<std::wstring>{nameOfA(0), L"notes.tmp"}));
    }
}

// A live writer holds its temporary file so that no other process's clean-up
// can remove it: such a file stays, and the load writes and loads its own.
std::vector<DWORD> gCleanUpErrors;

void cleanUp(const std::wstring& temporary) {
    HANDLE file = CreateFileW(temporary.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    gCleanUpErrors.push_back(file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

TEST(KernelFiles, ALiveWritersTemporaryFileStays) {
    TemporaryBase base;
    ASSERT_TRUE(CreateDirectoryW(base.kernels().c_str(), nullptr));
    const std::wstring live = base.kernels() + L"\\gk99-0.tmp";
    HANDLE writer = CreateFileW(live.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    gCleanUpErrors.clear();
    gkrt::afterTemporaryFileCreated = cleanUp;
    void* module = openA();
    gkrt::afterTemporaryFileCreated = nullptr;
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(markOf(module), "a");
    EXPECT_EQ(gCleanUpErrors, std::vector<DWORD>{ERROR_SHARING_VIOLATION});  // its own file was held too
    EXPECT_EQ(filesIn(base.kernels()), (std::set<std::wstring>{nameOfA(0), L"gk99-0.tmp"}));
    CloseHandle(writer);
}

// The test's fixture makes GKRT_TEST_FOREIGN_TEMP a folder whose "gk-kernels"
// belongs to another user (as root: chown).
bool ownedByAnotherUser(const std::wstring& folder) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    HANDLE token = nullptr;
    char user[256];
    DWORD bytes = 0;
    bool other = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
                 GetTokenInformation(token, TokenUser, user, sizeof user, &bytes) &&
                 !EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
    if (token) CloseHandle(token);
    LocalFree(descriptor);
    return other;
}

TEST(KernelFiles, AKernelFolderThatIsNotTheUsersOwnIsPassedOver) {
    {
        SCOPED_TRACE("a file named gk-kernels");
        TemporaryBase base;
        ASSERT_TRUE(writeFile(base.kernels(), {1, 2, 3}));
        void* module = openA();
        EXPECT_NE(module, nullptr);
        if (module) {
            EXPECT_EQ(narrow(modulePath(module)), narrow(lower(base.kernels(L"-1") + L"\\" + nameOfA(0))));
        }
    }
    const char* foreign = std::getenv("GKRT_TEST_FOREIGN_TEMP");
    if (!foreign) GTEST_SKIP() << "GKRT_TEST_FOREIGN_TEMP names no folder of another user";
    TemporaryBase base(std::wstring(foreign, foreign + strlen(foreign)));
    if (!ownedByAnotherUser(base.kernels())) GTEST_SKIP() << "its gk-kernels could not be given to another user";
    SCOPED_TRACE("a folder of another user");
    void* module = openA();
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(narrow(modulePath(module)), narrow(lower(base.kernels(L"-1") + L"\\" + nameOfA(0))));
    EXPECT_TRUE(filesIn(base.kernels()).empty());
}

}  // namespace
