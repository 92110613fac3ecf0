/*
 * Finds Start menu shortcuts and resolves them to their targets through TznFile, against real
 * files, the real shell and real COM objects. A lookup asks a shell query function for the user's
 * Programs folder, then the all-users one, with registry values as the fallback when the shell
 * gives no answer; ResolveShortcut then turns the link path into a target path. Tests steer the
 * lookup by passing their own query function, which notes its questions in g_asked, and provoke
 * rarer failures by hooking imported functions. ShortcutTest shares one tree across its suite,
 * while FallbackTest builds its own for each test and changes the registry values.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/Errors.h"
#include "win/Owners.h"
#include "core/TextRules.h"
#include "util/Tznfile.h"
#include "win/WideText.h"

namespace {

// Written into outputs beforehand: a refused call must leave it in place, which an empty text
// could not show.
const std::wstring kUnchanged = L"unchanged";

// The shell's answer as tests set it; every question is recorded.
std::vector<int> g_asked;
// The answer FixedFolder gives. The fixtures do not reset it, so a test sets it before each lookup
// that uses FixedFolder.
std::wstring g_fixedFolder;

// Notes the question first and then passes it to a TznFile built without a query function, so the
// answer is the real one and refused questions are recorded too.
bool RecordingShell(int csidl, std::wstring& path) {
    g_asked.push_back(csidl);
    return TznFile().GetSpecialFolderPath(csidl, path);
}
// Refuses every folder and leaves the path alone, which drives the lookup to the registry values.
bool NoShellFolder(int csidl, std::wstring&) {
    g_asked.push_back(csidl);
    return false;
}
// Gives the same folder whatever is asked, and reports success even when that folder is an empty
// text.
bool FixedFolder(int csidl, std::wstring& path) {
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
// Writes a shortcut in a process of its own under the locale given, as a
// game's installer running under that locale would (Wine writes a shortcut's
// path in the writer's ANSI code page; Windows pays no heed to LANG).
bool MakeShortcutUnder(const std::wstring& locale, const std::wstring& linkPath, const std::wstring& target) {
    // Built in the form CreateProcessW expects: entries each ended by a zero, and one more zero
    // after the last. That final zero is the terminator std::wstring keeps behind its data.
    std::wstring environment;
    const auto strings = GetEnvironmentStringsW();
    // Entries lie one behind the other, so the length plus one leads to the next; an empty entry
    // marks the end.
    for (const wchar_t* entry = strings; *entry; entry += wcslen(entry) + 1) {
        const std::wstring text = entry;
        // Inherited locale settings are dropped so that the two added below are the only ones. The
        // '=' is part of the first comparison: LANGUAGE=ja is kept, because its fifth letter is U.
        if (_wcsnicmp(entry, L"LANG=", 5) == 0 || _wcsnicmp(entry, L"LC_", 3) == 0) continue;
        environment += text + L'\0';
    }
    FreeEnvironmentStringsW(strings);
    environment += L"LANG=" + locale + L'\0' + L"LC_ALL=" + locale + L'\0';
    // Each path is quoted, since a Programs path may hold spaces. The text is a modifiable string
    // because CreateProcessW may write into its command line.
    std::wstring command =
        L"\"" + ModuleFolder() + L"vp_write_shortcut.exe\" \"" + linkPath + L"\" \"" + target + L"\"";
    // A process start is now and then lost under Wine: one more try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The second attempt follows a timeout or a non-zero exit code; a process that cannot be
        // created at all ends the function at once.
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        // The flag tells Windows that the block is UTF-16; without it the block would be read as
        // ANSI text.
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                            environment.data(), nullptr, &startup, &process))
            return false;
        // Both handles get owners before anything else happens, so they are closed on success, on
        // failure and before a second attempt.
        unique_handle thread(process.hThread), child(process.hProcess);
        DWORD code = 1;
        // The exit code is read only after the wait has succeeded, within 60 seconds; a timeout
        // therefore counts as a failure.
        if (WaitForSingleObject(child.get(), 60000) == WAIT_OBJECT_0 && GetExitCodeProcess(child.get(), &code) &&
            code == 0)
            return true;
        // Ends a writer that is still running, so that it does not compete with the next one for
        // the same link file. For a process that has already exited the call has no effect.
        TerminateProcess(child.get(), 1);
    }
    return false;
}

// The tree and its paths are static because writing shortcuts is done once for all tests. Tests
// that add entries put them below the same roots, where the suite's teardown removes them.
class ShortcutTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Comes first, since all the paths below are built from it.
        scratch = ScratchName(L"vpShortcutTest");
        user = ShellFolder(CSIDL_PROGRAMS);
        common = ShellFolder(CSIDL_COMMON_PROGRAMS);
        // No backslash follows the scratch name here, so this is a folder beside the loose one and
        // needs its own removal. In CP932 both ソ and 表 end in the byte 0x5C, the code of a
        // backslash.
        target = L"C:\\" + scratch + L"ソフト\\表示\\game.exe";
        loose = L"C:\\" + scratch;
        MakeDirectories(L"C:\\" + scratch + L"ソフト\\表示");
        WriteBytes(target, "MZ");
        for (const std::wstring& dir :
             {user + L"\\" + scratch + L"\\Both", common + L"\\" + scratch + L"\\Both",
              common + L"\\" + scratch + L"\\CommonOnly", user + L"\\" + scratch + L"\\ソフト"}) {
            MakeDirectories(dir);
            // The call stands before && so that a shortcut is still attempted after an earlier one
            // failed; one failure keeps the flag false to the end.
            made = MakeShortcut(dir + L"\\game.lnk", target) && made;
        }
        // Plain bytes are enough here: the tests that use these files look them up but do not
        // resolve them.
        for (const std::wstring& dir : {loose + L"\\ソ", loose + L"\\plain"}) {
            MakeDirectories(dir);
            WriteBytes(dir + L"\\game.lnk", "not looked into");
        }
        WriteBytes(loose + L"\\note.txt", "just text, no shortcut");
        // Outside CP932, and a Japanese path longer than 260 bytes in CP932.
        foreignTarget = L"C:\\" + scratch + L"Noël\\jeu.exe";
        MakeDirectories(L"C:\\" + scratch + L"Noël");
        WriteBytes(foreignTarget, "MZ");
        MakeDirectories(loose + L"\\Zoë");
        made = MakeShortcut(loose + L"\\Zoë\\game.lnk", foreignTarget) && made;
        // 150 characters take 300 bytes in CP932 but 150 UTF-16 units, so the path breaks a
        // 260-byte limit while the wide path stays within MAX_PATH.
        longFolder = loose + L"\\" + std::wstring(150, L'表');
        MakeDirectories(longFolder);
        made = MakeShortcut(longFolder + L"\\game.lnk", target) && made;
    }
    // The two folders whose names continue the scratch name lie outside the loose one, so removing
    // that one would not take them along.
    static void TearDownTestSuite() {
        RemoveTree(user + L"\\" + scratch);
        RemoveTree(common + L"\\" + scratch);
        RemoveTree(L"C:\\" + scratch + L"ソフト");
        RemoveTree(loose);
        RemoveTree(L"C:\\" + scratch + L"Noël");
    }
    // Turns problems of the suite's setup into a failure of each test. The two Programs folders
    // must differ, or a result could not show which of them held the entry.
    void SetUp() override {
        ASSERT_FALSE(user.empty());
        ASSERT_FALSE(common.empty());
        ASSERT_NE(user, common);
        ASSERT_TRUE(made) << "shortcuts could not be written";
        g_asked.clear();
    }

    static inline std::wstring scratch, user, common, target, loose, foreignTarget, longFolder;
    // Starts as true because the setup joins each result to it with &&.
    static inline bool made = true;
};

// The user's folder is asked first and alone; the all-users folder only when
// the user's lacks the entry. The lookup's file test is a search: an entry
// with wildcards counts as found when its first match is a file, and the
// pattern is the path handed on.
TEST_F(ShortcutTest, FoundInTheFirstFolderThatHoldsIt) {
    struct Case {
        const char* what;
        std::wstring relative;
        // Refers to the suite's static path, which outlives the table.
        const std::wstring& folder;
        std::vector<int> asked;
    };
    const Case cases[] = {
        {"in both folders", scratch + L"\\Both\\game.lnk", user, {CSIDL_PROGRAMS}},
        {"in the all-users folder only",
         scratch + L"\\CommonOnly\\game.lnk",
         common,
         {CSIDL_PROGRAMS, CSIDL_COMMON_PROGRAMS}},
        {"a wildcard entry, by its first match", scratch + L"\\Both\\*.lnk", user, {CSIDL_PROGRAMS}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each case, because the recorded questions are compared as a whole, order
        // included.
        g_asked.clear();
        std::wstring linkPath = kUnchanged;
        // The relative path goes in as CP932 text, while the link path comes back as UTF-16.
        EXPECT_TRUE(TznFile(RecordingShell).FindProgramMenuLink(Cp932FromWide(c.relative), linkPath));
        EXPECT_EQ(linkPath, c.folder + L"\\" + c.relative);
        EXPECT_EQ(g_asked, c.asked);

        std::wstring fromShell = kUnchanged;  // the production query gives the same
        EXPECT_TRUE(TznFile().FindProgramMenuLink(Cp932FromWide(c.relative), fromShell));
        EXPECT_EQ(fromShell, linkPath);
    }
}

TEST_F(ShortcutTest, NeitherFolderHoldsIt) {
    std::wstring linkPath = kUnchanged;
    EXPECT_FALSE(
        TznFile(RecordingShell).FindProgramMenuLink(Cp932FromWide(scratch + L"\\Missing\\game.lnk"), linkPath));
    EXPECT_EQ(linkPath, kUnchanged);
    // Checked before the second lookup, which adds its own questions to the same list.
    EXPECT_EQ(g_asked, (std::vector<int>{CSIDL_PROGRAMS, CSIDL_COMMON_PROGRAMS}));
    // A folder of that name is no shortcut file.
    EXPECT_FALSE(TznFile(RecordingShell).FindProgramMenuLink(Cp932FromWide(scratch + L"\\Both"), linkPath));
    EXPECT_EQ(linkPath, kUnchanged);
}

// The entry named does not exist, yet the lookup succeeds with the user's folder itself: a leading
// backslash means that the rest of the text is not appended. The all-users folder is not asked.
TEST_F(ShortcutTest, LeadingBackslashGivesTheFolderAlone) {
    std::wstring linkPath = kUnchanged;
    EXPECT_TRUE(
        TznFile(RecordingShell).FindProgramMenuLink(Cp932FromWide(L"\\" + scratch + L"\\Missing\\game.lnk"), linkPath));
    EXPECT_EQ(linkPath, user);
    EXPECT_EQ(g_asked, std::vector<int>{CSIDL_PROGRAMS});
}

// An empty text is an error rather than a miss: it raises ERangeError, and the output keeps what
// it held.
TEST_F(ShortcutTest, EmptyRelativePathRaisesTheRangeError) {
    std::wstring linkPath = kUnchanged;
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
        std::wstring folder;
        std::wstring linkPath;
    };
    // A second backslash must be left out only after a real one. ソ ends in 0x5C as CP932 bytes but
    // is the single unit U+30BD in UTF-16, so the separator still has to be added.
    const Case cases[] = {
        {"folder without backslash", loose + L"\\plain", loose + L"\\plain\\game.lnk"},
        {"folder ending in backslash gets no second", loose + L"\\plain\\", loose + L"\\plain\\game.lnk"},
        {"final 0x5C is a trail byte: still joined", loose + L"\\ソ", loose + L"\\ソ\\game.lnk"},
        {"a folder outside CP932 (a profile named Zoe with a diaeresis)", loose + L"\\Zoë", loose + L"\\Zoë\\game.lnk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        g_fixedFolder = c.folder;
        std::wstring linkPath = kUnchanged;
        EXPECT_TRUE(TznFile(FixedFolder).FindProgramMenuLink("game.lnk", linkPath));
        EXPECT_EQ(linkPath, c.linkPath);
    }
}

TEST_F(ShortcutTest, EmptyFolderBecomesOneBackslash) {
    wchar_t previous[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, previous);
    // The joined path starts with one backslash and names no drive, so Windows looks for it on the
    // current drive. The scratch files are on C:, which therefore has to be current during the
    // lookup.
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\"));
    g_fixedFolder.clear();
    std::wstring linkPath = kUnchanged;
    const bool found =
        TznFile(FixedFolder).FindProgramMenuLink(Cp932FromWide(scratch + L"\\plain\\game.lnk"), linkPath);
    // The result waits in found until the old directory is back, so the checks run with the
    // process as it was.
    SetCurrentDirectoryW(previous);
    EXPECT_TRUE(found);
    EXPECT_EQ(linkPath, L"\\" + scratch + L"\\plain\\game.lnk");
}

TEST_F(ShortcutTest, ResolveGivesTheTargetOrRefuses) {
    struct Case {
        const char* label;
        std::wstring linkPath;
        bool result;
        std::wstring target;
    };
    // A refused path must leave the buffer as it was; the two long or foreign paths show that
    // nothing passes through CP932 on the way.
    const Case cases[] = {
        {"user shortcut", user + L"\\" + scratch + L"\\Both\\game.lnk", true, target},
        {"link path with 0x5C trail bytes", user + L"\\" + scratch + L"\\ソフト\\game.lnk", true, target},
        {"link and target outside CP932", loose + L"\\Zoë\\game.lnk", true, foreignTarget},
        {"Japanese link path of more than 260 bytes in CP932", longFolder + L"\\game.lnk", true, target},
        {"folder", user + L"\\" + scratch + L"\\Both", false, kUnchanged},
        {"file that is no shortcut", loose + L"\\note.txt", false, kUnchanged},
        {"missing file", loose + L"\\missing.lnk", false, kUnchanged},
        {"empty path", L"", false, kUnchanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        wchar_t buffer[MAX_PATH] = {};
        wcscpy(buffer, kUnchanged.c_str());
        WIN32_FIND_DATAW findData{};
        EXPECT_EQ(TznFile().ResolveShortcut(c.linkPath.c_str(), buffer, &findData), c.result);
        EXPECT_EQ(std::wstring(buffer), c.target);
        // COM was left as found: not initialised.
        const HRESULT init = CoInitialize(nullptr);
        // CoInitialize answers S_OK only for the first entry on a thread. S_FALSE here would mean
        // that ResolveShortcut had left an entry of its own behind.
        EXPECT_EQ(init, S_OK);
        // S_FALSE is a success code too and has to be balanced, so the test is SUCCEEDED and not a
        // comparison with S_OK.
        if (SUCCEEDED(init)) CoUninitialize();
    }
}

// The path GetPath alone gives for a shortcut.
std::wstring StoredPath(const std::wstring& linkPath) {
    // Declared before the interface pointers, so that they are released first and the apartment is
    // left last.
    ComApartment apartment;
    ComPtr<IShellLinkW> link;
    ComPtr<IPersistFile> file;
    // Zeroed, so that a failure in one of the steps below gives an empty text.
    wchar_t path[MAX_PATH] = {};
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void())) &&
        SUCCEEDED(link.QueryTo(IID_IPersistFile, file)) && SUCCEEDED(file->Load(linkPath.c_str(), STGM_READ)))
        link->GetPath(path, MAX_PATH, nullptr, SLGP_UNCPRIORITY);
    return path;
}

// A game's own installer wrote its shortcut under whatever locale it ran in;
// the installer may run under another. Whatever the writer's code page could
// not hold, the lookup still finds the real directory.
TEST_F(ShortcutTest, WrittenUnderOneLocaleFoundUnderAnother) {
    // Lies in the suite's tree below the user's Programs folder, so the suite's teardown removes
    // it.
    const std::wstring folder = user + L"\\" + scratch + L"\\Locales";
    MakeDirectories(folder);
    struct Case {
        const wchar_t* writer;
        const std::wstring& target;
    };
    const Case cases[] = {
        {L"ja_JP.UTF-8", target},        {L"ja_JP.UTF-8", foreignTarget}, {L"en_US.UTF-8", target},
        {L"en_US.UTF-8", foreignTarget}, {L"zh_CN.UTF-8", target},        {L"zh_CN.UTF-8", foreignTarget},
    };
    int n = 0;
    // Collected over all cases, as one writer that loses a character is enough; the check at the
    // end applies under Wine only.
    bool storedPathLost = false;  // under Wine: the table meets what it is for
    for (const Case& c : cases) {
        // A name of its own for each case, game1.lnk to game6.lnk, so that no case can read the
        // shortcut of an earlier one.
        const std::wstring name = L"game" + std::to_wstring(++n) + L".lnk";
        SCOPED_TRACE(Cp932FromWide(std::wstring(c.writer) + L" wrote a shortcut to " + c.target));
        ASSERT_TRUE(MakeShortcutUnder(c.writer, folder + L"\\" + name, c.target));
        // Once a difference has been seen, the short circuit skips the further StoredPath calls.
        storedPathLost = storedPathLost || StoredPath(folder + L"\\" + name) != c.target;
        // As start-up looks: the shortcut under the Programs folder, its target,
        // the target's directory.
        TznFile lookup;
        std::wstring linkPath;
        ASSERT_TRUE(lookup.FindProgramMenuLink(Cp932FromWide(scratch + L"\\Locales\\" + name), linkPath));
        wchar_t found[MAX_PATH] = {};
        WIN32_FIND_DATAW findData{};
        ASSERT_TRUE(lookup.ResolveShortcut(linkPath.c_str(), found, &findData));
        // Directories are compared, both with a closing backslash: for a target ending in
        // Noël\jeu.exe the expected text ends in Noël\.
        EXPECT_EQ(IncludeTrailingPathDelimiter(ExtractFilePath(std::wstring_view(found))),
                  c.target.substr(0, c.target.rfind(L'\\') + 1));
    }
    if (RunningUnderWine()) {
        EXPECT_TRUE(storedPathLost) << "no writer's code page lost a character";
    }
}

// Builds a path of exactly `length` UTF-16 units naming `dir\name`, padded with
// L".\" steps (and one "x\..\" for odd padding) that the file system folds away.
std::wstring PaddedPath(const std::wstring& dir, const std::wstring& name, std::size_t length) {
    std::wstring pad;
    // The units left after the folder, one backslash and the name. The length asked for must cover
    // those, and an odd remainder must be at least 5, because the arithmetic is unsigned.
    std::size_t room = length - dir.size() - 1 - name.size();
    if (room % 2 == 1) {
        pad = L"x\\..\\";
        room -= pad.size();
    }
    while (room > 0) {
        pad += L".\\";
        room -= 2;
    }
    return dir + L"\\" + pad + name;
}

TEST_F(ShortcutTest, LinkPathLongerThan259UnitsIsRefused) {
    const std::wstring dir = user + L"\\" + scratch + L"\\Both";
    struct Case {
        std::size_t length;
        bool result;
    };
    // 259 units and the terminator fill a buffer of MAX_PATH, 260, exactly; one unit more no
    // longer fits. The same file is named each time, so only the length can change the result.
    for (const Case c : {Case{259, true}, Case{260, false}, Case{400, false}}) {
        SCOPED_TRACE(c.length);
        const std::wstring path = PaddedPath(dir, L"game.lnk", c.length);
        // Checks the helper itself, since a padding error would move the case off the limit.
        ASSERT_EQ(path.size(), c.length);
        wchar_t buffer[MAX_PATH] = L"unchanged";
        WIN32_FIND_DATAW findData{};
        EXPECT_EQ(TznFile().ResolveShortcut(path.c_str(), buffer, &findData), c.result);
        EXPECT_EQ(std::wstring(buffer), c.result ? target : kUnchanged);
    }
}

TEST_F(ShortcutTest, ApartmentOfTheCallerIsKept) {
    const std::wstring linkPath = user + L"\\" + scratch + L"\\Both\\game.lnk";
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
        // S_OK is required here: it shows that the thread starts without an apartment, on which
        // the counting below relies.
        ASSERT_EQ(CoInitializeEx(nullptr, c.model), S_OK);
        wchar_t buffer[MAX_PATH] = {};
        WIN32_FIND_DATAW findData{};
        // The result is not looked at; this test is about the COM state afterwards.
        TznFile().ResolveShortcut(linkPath.c_str(), buffer, &findData);
        // Still in the caller's apartment: a further entry only counts up.
        EXPECT_EQ(CoInitializeEx(nullptr, c.model), S_FALSE);
        // Two calls for two entries: the one just made, which answered S_FALSE, and the one at the
        // top of the loop.
        CoUninitialize();
        CoUninitialize();
        // S_OK shows that the count was back at zero, so ResolveShortcut added no entry that it
        // did not take back.
        EXPECT_EQ(CoInitialize(nullptr), S_OK) << "the apartment was left unbalanced";
        CoUninitialize();
    }
}

using CreateInstanceFn = HRESULT(WINAPI*)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);
using GetPathFn = HRESULT(STDMETHODCALLTYPE*)(IShellLinkW*, LPWSTR, int, WIN32_FIND_DATAW*, DWORD);
CreateInstanceFn g_realCreate = nullptr;
// Null means that the method table is unpatched; ShellLinkWithFailingGetPath tests this, and the
// test sets it back after restoring the method.
void** g_getPathSlot = nullptr;
void* g_realGetPath = nullptr;

HRESULT WINAPI NoShellLinkClass(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID* object) {
    *object = nullptr;
    // The answer COM gives for a class that is not registered, with the output set to null as COM
    // requires on failure.
    return REGDB_E_CLASSNOTREG;
}

// Stores bytes and fails: what a shell may do when it cannot tell the path.
HRESULT STDMETHODCALLTYPE FailingGetPath(IShellLinkW*, LPWSTR file, int size, WIN32_FIND_DATAW*, DWORD) {
    // lstrcpynW cuts the text to the buffer and terminates it, so the caller receives a valid but
    // wrong string along with the error.
    if (file && size > 0) lstrcpynW(file, L"garbage", size);
    return E_FAIL;
}

// A method table normally lies in read-only memory, so the page is made writable for the one store
// and then given its old protection back. The table is shared by the objects of the class, so a
// swap lasts until it is undone.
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
    // Patches once. With a second object the slot would already hold FailingGetPath, and saving
    // that as the real method would make the restore useless.
    if (hr == S_OK && !g_getPathSlot) {
        // An object starts with the pointer to its method table; entries 0 to 2 are
        // QueryInterface, AddRef and Release, so 3 is GetPath.
        g_getPathSlot = &(*static_cast<void***>(*object))[3];
        g_realGetPath = *g_getPathSlot;
        SwapSlot(g_getPathSlot, reinterpret_cast<void*>(&FailingGetPath));
    }
    return hr;
}

TEST_F(ShortcutTest, LinkObjectThatCannotBeCreated) {
    ImportHook hook("ole32.dll", "CoCreateInstance", reinterpret_cast<void*>(&NoShellLinkClass));
    ASSERT_TRUE(hook.Installed());
    wchar_t buffer[MAX_PATH] = L"unchanged";
    WIN32_FIND_DATAW findData{};
    EXPECT_FALSE(TznFile().ResolveShortcut((user + L"\\" + scratch + L"\\Both\\game.lnk").c_str(), buffer, &findData));
    EXPECT_STREQ(buffer, L"unchanged");
    // The failure comes after COM has been entered, so this checks that the early way out also
    // leaves it.
    const HRESULT init = CoInitialize(nullptr);
    EXPECT_EQ(init, S_OK) << "COM was left initialised";
    if (SUCCEEDED(init)) CoUninitialize();
}

// GetPath failing after the load leaves no stale bytes: the item list's
// target where it names an existing file, else an empty text.
TEST_F(ShortcutTest, GetPathFailingAfterTheLoad) {
    const std::wstring goneTarget = loose + L"\\gone\\game.exe";
    // The target exists while its shortcut is written and is removed afterwards. This happens
    // before the hook goes in, so the shortcut is written with the real link object.
    MakeDirectories(loose + L"\\gone");
    WriteBytes(goneTarget, "MZ");
    ASSERT_TRUE(MakeShortcut(loose + L"\\gone.lnk", goneTarget));
    RemoveTree(loose + L"\\gone");
    struct Case {
        const char* label;
        std::wstring linkPath;
        std::wstring target;
    };
    const Case cases[] = {
        {"target exists", user + L"\\" + scratch + L"\\Both\\game.lnk", target},
        {"target gone", loose + L"\\gone.lnk", L""},
    };
    ImportHook hook("ole32.dll", "CoCreateInstance", reinterpret_cast<void*>(&ShellLinkWithFailingGetPath));
    ASSERT_TRUE(hook.Installed());
    // Must be set before the first ResolveShortcut, because the replacement creates the object
    // through this pointer.
    g_realCreate = reinterpret_cast<CreateInstanceFn>(hook.Original());
    // Results are only gathered while the method is replaced; they are checked once the table is
    // whole again.
    std::vector<std::wstring> found;
    std::vector<bool> resolved;
    for (const Case& c : cases) {
        wchar_t buffer[MAX_PATH] = L"unchanged";
        WIN32_FIND_DATAW findData{};
        resolved.push_back(TznFile().ResolveShortcut(c.linkPath.c_str(), buffer, &findData));
        found.push_back(buffer);
    }
    // If this fails, nothing was patched, so there is nothing to restore.
    ASSERT_NE(g_getPathSlot, nullptr);
    SwapSlot(g_getPathSlot, g_realGetPath);
    // Back to null, so that a repeated run of this test in the same process patches again.
    g_getPathSlot = nullptr;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].label);
        EXPECT_TRUE(resolved[i]);
        EXPECT_EQ(found[i], cases[i].target);
    }
}

TEST_F(ShortcutTest, SpecialFolderPaths) {
    std::wstring path = kUnchanged;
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
    // A null object is refused with false and not dereferenced.
    EXPECT_FALSE(TznFile().LoadPersistFile(nullptr, L"C:\\x.lnk", STGM_READ));
    ComPtr<IMalloc> allocator;  // a COM object without IPersistFile
    ASSERT_EQ(SHGetMalloc(allocator.put()), S_OK);
    // The query for IPersistFile fails on the allocator, so the path is not used; no such file has
    // to exist.
    EXPECT_FALSE(TznFile().LoadPersistFile(allocator.get(), L"C:\\x.lnk", STGM_READ));
}

// Shortcut files written by real Windows, resolved with and without a file at
// their target: Wine misreads some of their item lists, which must never win
// over the path the shortcut states.
TEST(ShortcutFixtures, ResolveToTheirTargets) {
    const std::wstring folder = ModuleFolder() + L"lnk\\";
    if (GetFileAttributesW((folder + L"format-example.lnk").c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "no shortcut fixtures copied next to the test";
    struct Case {
        const wchar_t* file;
        const wchar_t* windowsTarget;  // nullptr: not pinned down
        const wchar_t* wineTarget;
        const wchar_t* planted;  // made for the second pass ('\\' at the end: a folder); nullptr: none
    };
    const Case cases[] = {
        {L"format-example.lnk", L"C:\\test\\a.txt", L"C:\\test\\a.txt", L"C:\\test\\a.txt"},
        {L"appdata-folder.lnk", L"C:\\Users\\Jonathan\\AppData\\Roaming\\.minecraft",
         L"C:\\Users\\Jonathan\\AppData\\Roaming\\.minecraft", L"C:\\Users\\Jonathan\\AppData\\Roaming\\.minecraft\\"},
        {L"program-files-x86-exe.lnk", L"C:\\Program Files (x86)\\HDZB_USBKEY_NEW1G\\HDZB_USBKEY_NEW1G.exe",
         L"C:\\Program Files (x86)\\HDZB_USBKEY_NEW1G\\HDZB_USBKEY_NEW1G.exe",
         L"C:\\Program Files (x86)\\HDZB_USBKEY_NEW1G\\HDZB_USBKEY_NEW1G.exe"},
        // Wine drops the common path suffix.
        {L"common-path-suffix.lnk", L"C:\\Users\\Asus-PC\\Downloads", L"C:\\Users\\",
         L"C:\\Users\\Asus-PC\\Downloads\\"},
        // No local path: Wine reports none, and no stale bytes may remain.
        {L"network-share.lnk", nullptr, L"", nullptr},
    };
    const bool wine = RunningUnderWine();
    // The pass without targets has to come first, as planted files stay until the end. Both passes
    // expect the same text, so a target's existence must not change the answer.
    for (const bool planted : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(Cp932FromWide(std::wstring(c.file) + (planted ? L", target planted" : L"")));
            const std::wstring plant = c.planted ? c.planted : L"";
            if (planted && !plant.empty()) {
                // A closing backslash asks for a folder, whose name is passed on without it;
                // otherwise the parent folder is made and a file written, as with C:\test and its
                // a.txt.
                if (plant.back() == L'\\') {
                    MakeDirectories(plant.substr(0, plant.size() - 1));
                } else {
                    MakeDirectories(plant.substr(0, plant.rfind(L'\\')));
                    WriteBytes(plant, "planted");
                }
            }
            // Where the expected text is empty, a buffer still holding this word makes the check
            // fail.
            wchar_t buffer[MAX_PATH] = L"stale";
            WIN32_FIND_DATAW findData{};
            EXPECT_TRUE(TznFile().ResolveShortcut((folder + c.file).c_str(), buffer, &findData));
            const wchar_t* expected = wine ? c.wineTarget : c.windowsTarget;
            // Without an expected text only the success of the call is checked.
            if (expected) {
                EXPECT_STREQ(buffer, expected);
            }
        }
    }
    // Names the topmost folder belonging to the planted paths, so that C:\Users and C:\Program
    // Files (x86) themselves stay.
    for (const wchar_t* made :
         {L"C:\\test", L"C:\\Users\\Jonathan", L"C:\\Program Files (x86)\\HDZB_USBKEY_NEW1G", L"C:\\Users\\Asus-PC"})
        RemoveTree(made);
}

// Sets the stage for lookups with NoShellFolder, where the folders come from two registry values.
// Each test points a value at Stage1 or Stage2, so the path found tells which of the two was used.
class FallbackTest : public ::testing::Test {
protected:
    static constexpr const wchar_t* kExplorer = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer";

    void SetUp() override {
        wchar_t profile[MAX_PATH] = {};
        ASSERT_GT(GetEnvironmentVariableW(L"USERPROFILE", profile, MAX_PATH), 0u);
        profile_ = profile;
        for (const wchar_t* stage : {L"Stage1", L"Stage2"}) {
            MakeDirectories(profile_ + L"\\" + scratch_ + L"\\" + stage + L"\\Maker");
            // The lookup checks that a file is there and does not read it, so the content is free.
            WriteBytes(profile_ + L"\\" + scratch_ + L"\\" + stage + L"\\Maker\\game.lnk", "any bytes");
        }
        g_asked.clear();
    }
    void TearDown() override {
        RemoveTree(profile_ + L"\\" + scratch_);
        // Set by one test only; removing a variable that does not exist does no harm to the
        // others.
        SetEnvironmentVariableW(L"VP_TEST_LONG_FOLDER", nullptr);
    }

    const std::wstring scratch_ = ScratchName(L"vpFallbackTest");
    std::wstring profile_;
    // The value read first, in place of the user's folder; userShellFolders_ below is read second,
    // after the question for the all-users folder was refused too.
    SavedRegistryValue shellFolders_{HKEY_CURRENT_USER, std::wstring(kExplorer) + L"\\Shell Folders", L"Programs"};
    SavedRegistryValue userShellFolders_{HKEY_CURRENT_USER, std::wstring(kExplorer) + L"\\User Shell Folders",
                                         L"Programs"};
};

TEST_F(FallbackTest, UserFolderFromTheRegistryIsExpanded) {
    shellFolders_.SetString(L"%USERPROFILE%\\" + scratch_ + L"\\Stage1");
    std::wstring linkPath = kUnchanged;
    EXPECT_TRUE(TznFile(NoShellFolder).FindProgramMenuLink("Maker\\game.lnk", linkPath));
    EXPECT_EQ(linkPath, profile_ + L"\\" + scratch_ + L"\\Stage1\\Maker\\game.lnk");
    // One question only: the first registry folder held the entry, so the lookup ended before
    // asking for the all-users folder.
    EXPECT_EQ(g_asked, std::vector<int>{CSIDL_PROGRAMS});
}

TEST_F(FallbackTest, ExpansionLongerThanTheFirstBufferIsUsedWhole) {
    // 303 units, more than MAX_PATH. The leading backslash in the lookup below returns the folder
    // alone, so this folder does not have to exist.
    const std::wstring longFolder = L"C:\\" + std::wstring(300, 'x');
    SetEnvironmentVariableW(L"VP_TEST_LONG_FOLDER", longFolder.c_str());
    shellFolders_.SetString(L"%VP_TEST_LONG_FOLDER%\\tail");
    std::wstring linkPath = kUnchanged;
    EXPECT_TRUE(TznFile(NoShellFolder).FindProgramMenuLink("\\Maker\\game.lnk", linkPath));
    EXPECT_EQ(linkPath, longFolder + L"\\tail");
}

TEST_F(FallbackTest, SecondStageReadsTheUserShellFoldersValue) {
    // An absent first value reads as an empty folder: the test there fails.
    shellFolders_.Delete();
    userShellFolders_.SetString(L"%USERPROFILE%\\" + scratch_ + L"\\Stage2", REG_EXPAND_SZ);
    std::wstring linkPath = kUnchanged;
    EXPECT_TRUE(TznFile(NoShellFolder).FindProgramMenuLink("Maker\\game.lnk", linkPath));
    EXPECT_EQ(linkPath, profile_ + L"\\" + scratch_ + L"\\Stage2\\Maker\\game.lnk");
    // Both shell questions were asked, and refused, before the second value was used.
    EXPECT_EQ(g_asked, (std::vector<int>{CSIDL_PROGRAMS, CSIDL_COMMON_PROGRAMS}));
}

// Zero is how ExpandEnvironmentStringsW reports failure.
DWORD WINAPI FailingExpansion(LPCWSTR, LPWSTR, DWORD) { return 0; }

TEST_F(FallbackTest, FailedExpansionKeepsTheTextRead) {
    ImportHook hook("kernel32.dll", "ExpandEnvironmentStringsW", reinterpret_cast<void*>(&FailingExpansion));
    ASSERT_TRUE(hook.Installed());
    std::wstring text = L"%USERPROFILE%";
    EXPECT_FALSE(TznFile().ExpandEnvironment(text));
    EXPECT_EQ(text, L"%USERPROFILE%");
    // The lookup does not look at the flag: the folder read is used as it is.
    const std::wstring folder = profile_ + L"\\" + scratch_ + L"\\Stage1";
    shellFolders_.SetString(folder);
    std::wstring linkPath = kUnchanged;
    EXPECT_TRUE(TznFile(NoShellFolder).FindProgramMenuLink("Maker\\game.lnk", linkPath));
    EXPECT_EQ(linkPath, folder + L"\\Maker\\game.lnk");
}

TEST_F(FallbackTest, RegistryValueOfNoStringTypeReachesTheCaller) {
    // Makes the value a REG_DWORD. The exception raised by the registry read must pass through the
    // lookup, which neither turns it into a miss nor goes on to the second value.
    shellFolders_.SetDword(5);
    std::wstring linkPath = kUnchanged;
    try {
        TznFile(NoShellFolder).FindProgramMenuLink("Maker\\game.lnk", linkPath);
        ADD_FAILURE() << "no exception";
    } catch (const ERegistryException& e) {
        EXPECT_STREQ(e.what(), "'Programs' のデータ型が不正です");
    }
    EXPECT_EQ(linkPath, kUnchanged);
}

TEST(ExpandEnvironment, ReplacesKnownReferencesOnly) {
    SetEnvironmentVariableW(L"VP_TEST_VAR", L"値\\x");
    // 259 characters and the terminator make 260 and fill the first buffer; the value below needs
    // 261 and so a second, larger one.
    SetEnvironmentVariableW(L"VP_TEST_259", std::wstring(259, 'a').c_str());
    SetEnvironmentVariableW(L"VP_TEST_260", std::wstring(260, 'b').c_str());
    SetEnvironmentVariableW(L"VP_TEST_LONG", std::wstring(1000, 'c').c_str());
    struct Case {
        const char* label;
        std::wstring text;
        std::wstring expanded;
    };
    const Case cases[] = {
        {"plain", L"plain text", L"plain text"},
        {"empty", L"", L""},
        {"known reference", L"%VP_TEST_VAR%\\y", L"値\\x\\y"},
        {"unknown reference left as is", L"%VP_TEST_UNKNOWN%\\y", L"%VP_TEST_UNKNOWN%\\y"},
        {"lone percent", L"100%", L"100%"},
        {"fills the first buffer exactly", L"%VP_TEST_259%", std::wstring(259, 'a')},
        {"one byte over the first buffer", L"%VP_TEST_260%", std::wstring(260, 'b')},
        {"long expansion", L"%VP_TEST_LONG%!", std::wstring(1000, 'c') + L"!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::wstring text = c.text;
        // True is expected even where nothing is replaced: an unknown reference or a lone percent
        // sign is no failure.
        EXPECT_TRUE(TznFile().ExpandEnvironment(text));
        EXPECT_EQ(text, c.expanded);
    }
    // Variables belong to the whole process, so they are removed to keep later tests from seeing
    // them.
    for (const wchar_t* name : {L"VP_TEST_VAR", L"VP_TEST_259", L"VP_TEST_260", L"VP_TEST_LONG"})
        SetEnvironmentVariableW(name, nullptr);
}

}  // namespace
