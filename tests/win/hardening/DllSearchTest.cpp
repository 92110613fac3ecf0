// The DLL-search restriction as the installer's WinMain makes it (main() of
// this exe does the same first): a DLL planted next to the exe is not loaded
// by name, while COM and shortcut resolution still work.
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>

#include "tests/win/form/FormHarness.h"
#include "tests/win/hardening/HardeningArgs.h"
#include "win/Owners.h"
#include "util/Tznfile.h"

namespace {

std::string ExeDirectory() {
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    const std::string exe(path, n);
    return exe.substr(0, exe.find_last_of('\\') + 1);
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A copy of the trap DLL under a name of its own, removed with its marker.
class PlantedDll {
public:
    PlantedDll(const std::string& dir, const std::string& name) : path_(dir + name) {
        if (!CopyFileA(gArgs.trapDll.c_str(), path_.c_str(), FALSE))
            throw std::runtime_error("cannot plant " + path_ + " from " + gArgs.trapDll);
    }
    ~PlantedDll() {
        DeleteFileA(path_.c_str());
        DeleteFileA(Marker().c_str());
    }
    PlantedDll(const PlantedDll&) = delete;
    PlantedDll& operator=(const PlantedDll&) = delete;
    const std::string& Path() const { return path_; }
    std::string Marker() const { return path_ + ".loaded"; }

private:
    std::string path_;
};

class ComApartment {
public:
    ComApartment() { CoInitialize(nullptr); }
    ~ComApartment() { CoUninitialize(); }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
};

TEST(DllSearch, WinMainRestrictsTheSearchToTheSystemDirectory) {
    EXPECT_EQ(gArgs.restriction, DllSearchRestriction::SystemDirectoryOnly);
}

TEST(DllSearch, ADllPlantedNextToTheExeIsNotLoadedByName) {
    const std::string name = "vp_planted_" + std::to_string(GetCurrentProcessId()) + ".dll";
    PlantedDll planted(ExeDirectory(), name);

    EXPECT_EQ(LoadLibraryA(name.c_str()), nullptr);
    EXPECT_FALSE(Exists(planted.Marker()));

    // The trap itself is live: by its full path it loads and leaves its marker.
    unique_hmodule byPath(LoadLibraryA(planted.Path().c_str()));
    ASSERT_TRUE(byPath);
    EXPECT_TRUE(Exists(planted.Marker()));
}

TEST(DllSearch, ADllPlantedInTheCurrentDirectoryIsNotLoadedByName) {
    harness::ScratchDir dir;
    const std::string name = "vp_current_" + std::to_string(GetCurrentProcessId()) + ".dll";
    PlantedDll planted(dir.Path() + "\\", name);
    char previous[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryA(dir.Path().c_str()));
    const HMODULE loaded = LoadLibraryA(name.c_str());
    SetCurrentDirectoryA(previous);
    EXPECT_EQ(loaded, nullptr);
    if (loaded) FreeLibrary(loaded);
    EXPECT_FALSE(Exists(planted.Marker()));
}

TEST(DllSearch, SystemDllsStillLoadByName) {
    unique_hmodule version(LoadLibraryA("version.dll"));
    EXPECT_TRUE(version);
}

TEST(DllSearch, WithoutSetDefaultDllDirectoriesTheCurrentDirectoryIsStillRemoved) {
    // This exe exports no SetDefaultDllDirectories: it stands for an older kernel32.
    EXPECT_EQ(RestrictDllSearchToSystem(GetModuleHandleA(nullptr)), DllSearchRestriction::CurrentDirectoryRemoved);
    char dllDirectory[MAX_PATH] = "unchanged";
    EXPECT_EQ(GetDllDirectoryA(MAX_PATH, dllDirectory), 0u);
    EXPECT_STREQ(dllDirectory, "");
}

TEST(DllSearch, ShellLinkObjectIsCreatedAfterTheRestriction) {
    ComApartment com;
    ComPtr<IShellLinkW> link;
    EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void()), S_OK);
    EXPECT_TRUE(link);
}

TEST(DllSearch, ShortcutsStillResolveAfterTheRestriction) {
    harness::ScratchDir dir;
    dir.Write("game.exe", "stand-in");
    const std::string target = dir.File("game.exe");
    const std::string linkPath = dir.File("game.lnk");
    {
        ComApartment com;
        ComPtr<IShellLinkW> link;
        ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void()),
                  S_OK);
        ASSERT_EQ(link->SetPath(WideFromCp932(target).c_str()), S_OK);
        ComPtr<IPersistFile> file;
        ASSERT_TRUE(SUCCEEDED(link->QueryInterface(IID_IPersistFile, file.put_void())));
        ASSERT_EQ(file->Save(WideFromCp932(linkPath).c_str(), TRUE), S_OK);
    }
    wchar_t resolved[MAX_PATH] = L"untouched";
    WIN32_FIND_DATAW findData{};
    EXPECT_TRUE(TznFile().ResolveShortcut(WideFromCp932(linkPath).c_str(), resolved, &findData));
    EXPECT_EQ(std::wstring(resolved), WideFromCp932(target));
}

// A shortcut to a path longer than the buffer of 260 UTF-16 units: whatever
// the shell reports, the buffer must hold a terminated text (start-up reads
// it as one).
TEST(ShortcutTarget, LongerThanTheBufferStillEndsInsideIt) {
    harness::ScratchDir dir;
    const std::string target = "C:\\" + std::string(290, 'x') + "\\game.exe";
    const std::string linkPath = dir.File("long.lnk");
    {
        ComApartment com;
        ComPtr<IShellLinkW> link;
        ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void()),
                  S_OK);
        const std::wstring wideTarget(target.begin(), target.end());
        ASSERT_TRUE(SUCCEEDED(link->SetPath(wideTarget.c_str())));  // S_FALSE: no such file
        ComPtr<IPersistFile> file;
        ASSERT_TRUE(SUCCEEDED(link->QueryInterface(IID_IPersistFile, file.put_void())));
        const std::wstring wideLink(linkPath.begin(), linkPath.end());
        ASSERT_EQ(file->Save(wideLink.c_str(), TRUE), S_OK);
    }
    wchar_t buffer[MAX_PATH + 16];
    std::wmemset(buffer, L'Z', MAX_PATH + 16);
    WIN32_FIND_DATAW findData{};
    if (TznFile().ResolveShortcut(WideFromCp932(linkPath).c_str(), buffer, &findData)) {
        EXPECT_NE(std::wmemchr(buffer, L'\0', MAX_PATH), nullptr) << "no terminator within MAX_PATH units";
    }
    // Nothing is written past the caller's 260 units.
    EXPECT_EQ(std::wstring(buffer + MAX_PATH, 16), std::wstring(16, L'Z'));
}

}  // namespace
