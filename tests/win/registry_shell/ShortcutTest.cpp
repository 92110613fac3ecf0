#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "util/Errors.h"
#include "util/Owners.h"
#include "util/Tznfile.h"

namespace {

const std::string kUnchanged = "unchanged";

// The shell's answer as tests set it; every question is recorded.
std::vector<int> g_asked;
std::string g_fixedFolder;

bool RecordingShell(int csidl, std::string& path) {
    g_asked.push_back(csidl);
    return TznFile().GetSpecialFolderPath(csidl, path);
}
bool NoShellFolder(int csidl, std::string&) {
    g_asked.push_back(csidl);
    return false;
}
bool FixedFolder(int csidl, std::string& path) {
    g_asked.push_back(csidl);
    path = g_fixedFolder;
    return true;
}

// Scratch layout, made once for the suite:
//   <user Programs>\<scratch>\Both\game.lnk        and the same under all-users
//   <all-users Programs>\<scratch>\CommonOnly\game.lnk
//   <user Programs>\<scratch>\ソフト\game.lnk        a link path with 0x5C trail bytes
//   C:\<scratch>ソフト\表示\game.exe                 the target of every link
//   C:\<scratch>\ソ\game.lnk, C:\<scratch>\plain\game.lnk, C:\<scratch>\note.txt
class ShortcutTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scratch = ScratchName("vpShortcutTest");
        user = ShellFolder(CSIDL_PROGRAMS);
        common = ShellFolder(CSIDL_COMMON_PROGRAMS);
        target = "C:\\" + scratch + "ソフト\\表示\\game.exe";
        loose = "C:\\" + scratch;
        MakeDirectories("C:\\" + scratch + "ソフト\\表示");
        WriteBytes(target, "MZ");
        for (const std::string& dir : {user + "\\" + scratch + "\\Both", common + "\\" + scratch + "\\Both",
                                       common + "\\" + scratch + "\\CommonOnly", user + "\\" + scratch + "\\ソフト"}) {
            MakeDirectories(dir);
            made = MakeShortcut(dir + "\\game.lnk", target) && made;
        }
        for (const std::string& dir : {loose + "\\ソ", loose + "\\plain"}) {
            MakeDirectories(dir);
            WriteBytes(dir + "\\game.lnk", "not looked into");
        }
        WriteBytes(loose + "\\note.txt", "just text, no shortcut");
    }
    static void TearDownTestSuite() {
        RemoveTree(user + "\\" + scratch);
        RemoveTree(common + "\\" + scratch);
        RemoveTree("C:\\" + scratch + "ソフト");
        RemoveTree(loose);
    }
    void SetUp() override {
        ASSERT_EQ(GetACP(), 932u);
        ASSERT_FALSE(user.empty());
        ASSERT_FALSE(common.empty());
        ASSERT_NE(user, common);
        ASSERT_TRUE(made) << "shortcuts could not be written";
        g_asked.clear();
    }

    static inline std::string scratch, user, common, target, loose;
    static inline bool made = true;
};

TEST_F(ShortcutTest, UserFolderIsAskedFirstAndAlone) {
    const std::string relative = scratch + "\\Both\\game.lnk";
    std::string linkPath = kUnchanged;
    EXPECT_TRUE(TznFile(RecordingShell).FindProgramMenuLink(relative, linkPath));
    EXPECT_EQ(linkPath, user + "\\" + relative);
    EXPECT_EQ(g_asked, std::vector<int>{CSIDL_PROGRAMS});

    std::string fromShell = kUnchanged;  // the production query gives the same
    EXPECT_TRUE(TznFile().FindProgramMenuLink(relative, fromShell));
    EXPECT_EQ(fromShell, linkPath);
}

TEST_F(ShortcutTest, AllUsersFolderWhenTheUserFolderLacksIt) {
    const std::string relative = scratch + "\\CommonOnly\\game.lnk";
    std::string linkPath = kUnchanged;
    EXPECT_TRUE(TznFile(RecordingShell).FindProgramMenuLink(relative, linkPath));
    EXPECT_EQ(linkPath, common + "\\" + relative);
    EXPECT_EQ(g_asked, (std::vector<int>{CSIDL_PROGRAMS, CSIDL_COMMON_PROGRAMS}));
}

TEST_F(ShortcutTest, NeitherFolderHoldsIt) {
    std::string linkPath = kUnchanged;
    EXPECT_FALSE(TznFile(RecordingShell).FindProgramMenuLink(scratch + "\\Missing\\game.lnk", linkPath));
    EXPECT_EQ(linkPath, kUnchanged);
    EXPECT_EQ(g_asked, (std::vector<int>{CSIDL_PROGRAMS, CSIDL_COMMON_PROGRAMS}));
    // A folder of that name is no shortcut file.
    EXPECT_FALSE(TznFile(RecordingShell).FindProgramMenuLink(scratch + "\\Both", linkPath));
    EXPECT_EQ(linkPath, kUnchanged);
}

TEST_F(ShortcutTest, LeadingBackslashGivesTheFolderAlone) {
    std::string linkPath = kUnchanged;
    EXPECT_TRUE(TznFile(RecordingShell).FindProgramMenuLink("\\" + scratch + "\\Missing\\game.lnk", linkPath));
    EXPECT_EQ(linkPath, user);
    EXPECT_EQ(g_asked, std::vector<int>{CSIDL_PROGRAMS});
}

TEST_F(ShortcutTest, EmptyRelativePathRaisesTheRangeError) {
    std::string linkPath = kUnchanged;
    try {
        TznFile(RecordingShell).FindProgramMenuLink("", linkPath);
        ADD_FAILURE() << "no exception";
    } catch (const ERangeError& e) {
        EXPECT_STREQ(e.what(), "範囲チェックエラー");
    }
    EXPECT_EQ(linkPath, kUnchanged);
}

TEST_F(ShortcutTest, OneBackslashJoinsFolderAndRelativePath) {
    struct Case {
        const char* label;
        std::string folder;
        std::string linkPath;
    };
    const Case cases[] = {
        {"folder without backslash", loose + "\\plain", loose + "\\plain\\game.lnk"},
        {"folder ending in backslash gets no second", loose + "\\plain\\", loose + "\\plain\\game.lnk"},
        {"final 0x5C is a trail byte: still joined", loose + "\\ソ", loose + "\\ソ\\game.lnk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        g_fixedFolder = c.folder;
        std::string linkPath = kUnchanged;
        EXPECT_TRUE(TznFile(FixedFolder).FindProgramMenuLink("game.lnk", linkPath));
        EXPECT_EQ(linkPath, c.linkPath);
    }
}

TEST_F(ShortcutTest, EmptyFolderBecomesOneBackslash) {
    char previous[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\"));
    g_fixedFolder.clear();
    std::string linkPath = kUnchanged;
    const bool found = TznFile(FixedFolder).FindProgramMenuLink(scratch + "\\plain\\game.lnk", linkPath);
    SetCurrentDirectoryA(previous);
    EXPECT_TRUE(found);
    EXPECT_EQ(linkPath, "\\" + scratch + "\\plain\\game.lnk");
}

TEST_F(ShortcutTest, ResolveGivesTheTargetOrRefuses) {
    struct Case {
        const char* label;
        std::string linkPath;
        bool result;
        std::string target;
    };
    const Case cases[] = {
        {"user shortcut", user + "\\" + scratch + "\\Both\\game.lnk", true, target},
        {"link path with 0x5C trail bytes", user + "\\" + scratch + "\\ソフト\\game.lnk", true, target},
        {"folder", user + "\\" + scratch + "\\Both", false, kUnchanged},
        {"file that is no shortcut", loose + "\\note.txt", false, kUnchanged},
        {"missing file", loose + "\\missing.lnk", false, kUnchanged},
        {"empty path", "", false, kUnchanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        char buffer[MAX_PATH] = {};
        std::strcpy(buffer, kUnchanged.c_str());
        WIN32_FIND_DATAA findData{};
        EXPECT_EQ(TznFile().ResolveShortcut(c.linkPath.c_str(), buffer, &findData), c.result);
        EXPECT_EQ(std::string(buffer), c.target);
        // COM was left as found: not initialised.
        const HRESULT init = CoInitialize(nullptr);
        EXPECT_EQ(init, S_OK);
        if (SUCCEEDED(init)) CoUninitialize();
    }
}

// Builds a path of exactly `length` bytes naming `dir\name`, padded with
// ".\" steps (and one "x\..\" for odd padding) that the file system folds away.
std::string PaddedPath(const std::string& dir, const std::string& name, std::size_t length) {
    std::string pad;
    std::size_t room = length - dir.size() - 1 - name.size();
    if (room % 2 == 1) {
        pad = "x\\..\\";
        room -= pad.size();
    }
    while (room > 0) {
        pad += ".\\";
        room -= 2;
    }
    return dir + "\\" + pad + name;
}

TEST_F(ShortcutTest, LinkPathLongerThan259BytesIsRefused) {
    const std::string dir = user + "\\" + scratch + "\\Both";
    struct Case {
        std::size_t length;
        bool result;
    };
    for (const Case c : {Case{259, true}, Case{260, false}, Case{400, false}}) {
        SCOPED_TRACE(c.length);
        const std::string path = PaddedPath(dir, "game.lnk", c.length);
        ASSERT_EQ(path.size(), c.length);
        char buffer[MAX_PATH] = "unchanged";
        WIN32_FIND_DATAA findData{};
        EXPECT_EQ(TznFile().ResolveShortcut(path.c_str(), buffer, &findData), c.result);
        EXPECT_EQ(std::string(buffer), c.result ? target : kUnchanged);
    }
}

TEST_F(ShortcutTest, ApartmentOfTheCallerIsKept) {
    const std::string linkPath = user + "\\" + scratch + "\\Both\\game.lnk";
    struct Case {
        const char* label;
        DWORD model;
    };
    const Case cases[] = {
        {"single-threaded apartment already", COINIT_APARTMENTTHREADED},
        {"multi-threaded apartment already", COINIT_MULTITHREADED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(CoInitializeEx(nullptr, c.model), S_OK);
        char buffer[MAX_PATH] = {};
        WIN32_FIND_DATAA findData{};
        TznFile().ResolveShortcut(linkPath.c_str(), buffer, &findData);
        // Still in the caller's apartment: a further entry only counts up.
        EXPECT_EQ(CoInitializeEx(nullptr, c.model), S_FALSE);
        CoUninitialize();
        CoUninitialize();
        EXPECT_EQ(CoInitialize(nullptr), S_OK) << "the apartment was left unbalanced";
        CoUninitialize();
    }
}

using CreateInstanceFn = HRESULT(WINAPI*)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);
using GetPathFn = HRESULT(STDMETHODCALLTYPE*)(IShellLinkA*, LPSTR, int, WIN32_FIND_DATAA*, DWORD);
CreateInstanceFn g_realCreate = nullptr;
void** g_getPathSlot = nullptr;
void* g_realGetPath = nullptr;

HRESULT WINAPI NoShellLinkClass(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID* object) {
    *object = nullptr;
    return REGDB_E_CLASSNOTREG;
}

// Stores bytes and fails: what a shell may do when it cannot tell the path.
HRESULT STDMETHODCALLTYPE FailingGetPath(IShellLinkA*, LPSTR file, int size, WIN32_FIND_DATAA*, DWORD) {
    if (file && size > 0) lstrcpynA(file, "garbage", size);
    return E_FAIL;
}

void SwapSlot(void** slot, void* value) {
    DWORD protection = 0;
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection);
    *slot = value;
    VirtualProtect(slot, sizeof *slot, protection, &protection);
}

// The real link object, with GetPath (the first method after IUnknown's
// three) replaced in its method table.
HRESULT WINAPI ShellLinkWithFailingGetPath(REFCLSID cls, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* object) {
    const HRESULT hr = g_realCreate(cls, outer, context, iid, object);
    if (hr == S_OK && !g_getPathSlot) {
        g_getPathSlot = &(*static_cast<void***>(*object))[3];
        g_realGetPath = *g_getPathSlot;
        SwapSlot(g_getPathSlot, reinterpret_cast<void*>(&FailingGetPath));
    }
    return hr;
}

TEST_F(ShortcutTest, LinkObjectThatCannotBeCreated) {
    ImportHook hook("ole32.dll", "CoCreateInstance", reinterpret_cast<void*>(&NoShellLinkClass));
    ASSERT_TRUE(hook.Installed());
    char buffer[MAX_PATH] = "unchanged";
    WIN32_FIND_DATAA findData{};
    EXPECT_FALSE(TznFile().ResolveShortcut((user + "\\" + scratch + "\\Both\\game.lnk").c_str(), buffer, &findData));
    EXPECT_STREQ(buffer, "unchanged");
    const HRESULT init = CoInitialize(nullptr);
    EXPECT_EQ(init, S_OK) << "COM was left initialised";
    if (SUCCEEDED(init)) CoUninitialize();
}

TEST_F(ShortcutTest, GetPathFailingAfterTheLoadLeavesAnEmptyTarget) {
    ImportHook hook("ole32.dll", "CoCreateInstance", reinterpret_cast<void*>(&ShellLinkWithFailingGetPath));
    ASSERT_TRUE(hook.Installed());
    g_realCreate = reinterpret_cast<CreateInstanceFn>(hook.Original());
    char buffer[MAX_PATH] = "unchanged";
    WIN32_FIND_DATAA findData{};
    const bool resolved =
        TznFile().ResolveShortcut((user + "\\" + scratch + "\\Both\\game.lnk").c_str(), buffer, &findData);
    ASSERT_NE(g_getPathSlot, nullptr);
    SwapSlot(g_getPathSlot, g_realGetPath);
    g_getPathSlot = nullptr;
    EXPECT_TRUE(resolved);
    EXPECT_STREQ(buffer, "");
}

TEST_F(ShortcutTest, SpecialFolderPaths) {
    std::string path = kUnchanged;
    EXPECT_TRUE(TznFile().GetSpecialFolderPath(CSIDL_PROGRAMS, path));
    EXPECT_EQ(path, user);
    EXPECT_TRUE(TznFile().GetSpecialFolderPath(CSIDL_COMMON_PROGRAMS, path));
    EXPECT_EQ(path, common);
    // No file-system path, and no such folder at all.
    for (int csidl : {CSIDL_DRIVES, 0x7F}) {
        SCOPED_TRACE(csidl);
        path = kUnchanged;
        EXPECT_FALSE(TznFile().GetSpecialFolderPath(csidl, path));
        EXPECT_EQ(path, kUnchanged);
    }
}

TEST_F(ShortcutTest, LoadPersistFileNeedsTheInterface) {
    EXPECT_FALSE(TznFile().LoadPersistFile(nullptr, L"C:\\x.lnk", STGM_READ));
    ComPtr<IMalloc> allocator;  // a COM object without IPersistFile
    ASSERT_EQ(SHGetMalloc(allocator.put()), S_OK);
    EXPECT_FALSE(TznFile().LoadPersistFile(allocator.get(), L"C:\\x.lnk", STGM_READ));
}

// Shortcut files written by real Windows.
TEST(ShortcutFixtures, ResolveToTheirTargets) {
    const std::string folder = ModuleFolder() + "lnk\\";
    if (GetFileAttributesA((folder + "format-example.lnk").c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "no shortcut fixtures copied next to the test";
    struct Case {
        const char* file;
        const char* windowsTarget;  // nullptr: not pinned down
        const char* wineTarget;
    };
    const Case cases[] = {
        {"format-example.lnk", "C:\\test\\a.txt", "C:\\test\\a.txt"},
        {"appdata-folder.lnk", "C:\\Users\\Jonathan\\AppData\\Roaming\\.minecraft",
         "C:\\Users\\Jonathan\\AppData\\Roaming\\.minecraft"},
        {"program-files-x86-exe.lnk", "C:\\Program Files (x86)\\HDZB_USBKEY_NEW1G\\HDZB_USBKEY_NEW1G.exe",
         "C:\\Program Files (x86)\\HDZB_USBKEY_NEW1G\\HDZB_USBKEY_NEW1G.exe"},
        // Wine drops the common path suffix.
        {"common-path-suffix.lnk", "C:\\Users\\Asus-PC\\Downloads", "C:\\Users\\"},
        // No local path: Wine reports none, and no stale bytes may remain.
        {"network-share.lnk", nullptr, ""},
    };
    const bool wine = RunningUnderWine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        char buffer[MAX_PATH] = "stale";
        WIN32_FIND_DATAA findData{};
        EXPECT_TRUE(TznFile().ResolveShortcut((folder + c.file).c_str(), buffer, &findData));
        const char* expected = wine ? c.wineTarget : c.windowsTarget;
        if (expected) {
            EXPECT_STREQ(buffer, expected);
        }
    }
}

class FallbackTest : public ::testing::Test {
protected:
    static constexpr const char* kExplorer = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer";

    void SetUp() override {
        char profile[MAX_PATH] = {};
        ASSERT_GT(GetEnvironmentVariableA("USERPROFILE", profile, MAX_PATH), 0u);
        profile_ = profile;
        for (const char* stage : {"Stage1", "Stage2"}) {
            MakeDirectories(profile_ + "\\" + scratch_ + "\\" + stage + "\\Maker");
            WriteBytes(profile_ + "\\" + scratch_ + "\\" + stage + "\\Maker\\game.lnk", "any bytes");
        }
        g_asked.clear();
    }
    void TearDown() override {
        RemoveTree(profile_ + "\\" + scratch_);
        SetEnvironmentVariableA("VP_TEST_LONG_FOLDER", nullptr);
    }

    const std::string scratch_ = ScratchName("vpFallbackTest");
    std::string profile_;
    SavedRegistryValue shellFolders_{HKEY_CURRENT_USER, std::string(kExplorer) + "\\Shell Folders", "Programs"};
    SavedRegistryValue userShellFolders_{HKEY_CURRENT_USER, std::string(kExplorer) + "\\User Shell Folders",
                                         "Programs"};
};

TEST_F(FallbackTest, UserFolderFromTheRegistryIsExpanded) {
    shellFolders_.SetString("%USERPROFILE%\\" + scratch_ + "\\Stage1");
    std::string linkPath = kUnchanged;
    EXPECT_TRUE(TznFile(NoShellFolder).FindProgramMenuLink("Maker\\game.lnk", linkPath));
    EXPECT_EQ(linkPath, profile_ + "\\" + scratch_ + "\\Stage1\\Maker\\game.lnk");
    EXPECT_EQ(g_asked, std::vector<int>{CSIDL_PROGRAMS});
}

TEST_F(FallbackTest, ExpansionLongerThanTheFirstBufferIsUsedWhole) {
    const std::string longFolder = "C:\\" + std::string(300, 'x');
    SetEnvironmentVariableA("VP_TEST_LONG_FOLDER", longFolder.c_str());
    shellFolders_.SetString("%VP_TEST_LONG_FOLDER%\\tail");
    std::string linkPath = kUnchanged;
    EXPECT_TRUE(TznFile(NoShellFolder).FindProgramMenuLink("\\Maker\\game.lnk", linkPath));
    EXPECT_EQ(linkPath, longFolder + "\\tail");
}

TEST_F(FallbackTest, SecondStageReadsTheUserShellFoldersValue) {
    // An absent first value reads as an empty folder: the test there fails.
    shellFolders_.Delete();
    userShellFolders_.SetString("%USERPROFILE%\\" + scratch_ + "\\Stage2", REG_EXPAND_SZ);
    std::string linkPath = kUnchanged;
    EXPECT_TRUE(TznFile(NoShellFolder).FindProgramMenuLink("Maker\\game.lnk", linkPath));
    EXPECT_EQ(linkPath, profile_ + "\\" + scratch_ + "\\Stage2\\Maker\\game.lnk");
    EXPECT_EQ(g_asked, (std::vector<int>{CSIDL_PROGRAMS, CSIDL_COMMON_PROGRAMS}));
}

DWORD WINAPI FailingExpansion(LPCSTR, LPSTR, DWORD) { return 0; }

TEST_F(FallbackTest, FailedExpansionKeepsTheTextRead) {
    ImportHook hook("kernel32.dll", "ExpandEnvironmentStringsA", reinterpret_cast<void*>(&FailingExpansion));
    ASSERT_TRUE(hook.Installed());
    std::string text = "%USERPROFILE%";
    EXPECT_FALSE(TznFile().ExpandEnvironment(text));
    EXPECT_EQ(text, "%USERPROFILE%");
    // The lookup does not look at the flag: the folder read is used as it is.
    const std::string folder = profile_ + "\\" + scratch_ + "\\Stage1";
    shellFolders_.SetString(folder);
    std::string linkPath = kUnchanged;
    EXPECT_TRUE(TznFile(NoShellFolder).FindProgramMenuLink("Maker\\game.lnk", linkPath));
    EXPECT_EQ(linkPath, folder + "\\Maker\\game.lnk");
}

TEST_F(FallbackTest, RegistryValueOfNoStringTypeReachesTheCaller) {
    shellFolders_.SetDword(5);
    std::string linkPath = kUnchanged;
    try {
        TznFile(NoShellFolder).FindProgramMenuLink("Maker\\game.lnk", linkPath);
        ADD_FAILURE() << "no exception";
    } catch (const ERegistryException& e) {
        EXPECT_STREQ(e.what(), "'Programs' のデータ型が不正です");
    }
    EXPECT_EQ(linkPath, kUnchanged);
}

TEST(ExpandEnvironment, ReplacesKnownReferencesOnly) {
    SetEnvironmentVariableA("VP_TEST_VAR", "値\\x");
    SetEnvironmentVariableA("VP_TEST_259", std::string(259, 'a').c_str());
    SetEnvironmentVariableA("VP_TEST_260", std::string(260, 'b').c_str());
    SetEnvironmentVariableA("VP_TEST_LONG", std::string(1000, 'c').c_str());
    struct Case {
        const char* label;
        std::string text;
        std::string expanded;
    };
    const Case cases[] = {
        {"plain", "plain text", "plain text"},
        {"empty", "", ""},
        {"known reference", "%VP_TEST_VAR%\\y", "値\\x\\y"},
        {"unknown reference left as is", "%VP_TEST_UNKNOWN%\\y", "%VP_TEST_UNKNOWN%\\y"},
        {"lone percent", "100%", "100%"},
        {"fills the first buffer exactly", "%VP_TEST_259%", std::string(259, 'a')},
        {"one byte over the first buffer", "%VP_TEST_260%", std::string(260, 'b')},
        {"long expansion", "%VP_TEST_LONG%!", std::string(1000, 'c') + "!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string text = c.text;
        EXPECT_TRUE(TznFile().ExpandEnvironment(text));
        EXPECT_EQ(text, c.expanded);
    }
    for (const char* name : {"VP_TEST_VAR", "VP_TEST_259", "VP_TEST_260", "VP_TEST_LONG"})
        SetEnvironmentVariableA(name, nullptr);
}

}  // namespace
