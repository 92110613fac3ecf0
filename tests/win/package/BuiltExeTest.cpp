// An installer built by `vpack build` from the stub, as Windows sees it: the
// loader's own search (FindResourceW) finds every resource of a package with
// more than ten output entries, one of them empty, which only works when the
// entries are sorted as it searches (a payload that compresses is found as
// ZBIN and inflates to the file's bytes); the version API reads the caption as
// the description; and the exe starts and shows its window.
// The stub on its own starts as an installer whose background is missing.
//   vp_built_exe_test [gtest flags] PACKAGE_DIR EXE STUB
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "win/Owners.h"
#include "core/Zbin.h"

namespace {

std::wstring g_packageDir;
std::wstring g_exe;
std::wstring g_stub;

// The package's caption (script.txt's "*Caption" value).
const wchar_t kCaption[] = L"テスト 修正プログラム（多数）";

std::string ReadHostFile(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string ResourceBytes(HMODULE module, const wchar_t* type, const wchar_t* name) {
    HRSRC info = FindResourceW(module, name, type);
    if (!info) return "(not found)";
    const auto* bytes = static_cast<const char*>(LockResource(LoadResource(module, info)));
    return bytes ? std::string(bytes, SizeofResource(module, info)) : std::string("(not loaded)");
}

// A payload as the installer reads it: stored as BIN, or compressed as ZBIN.
std::string PayloadBytes(HMODULE module, const wchar_t* name) {
    if (FindResourceW(module, name, L"BIN")) return ResourceBytes(module, L"BIN", name);
    if (!FindResourceW(module, name, L"ZBIN")) return "(not found)";
    const std::string packed = ResourceBytes(module, L"ZBIN", name);
    std::string bytes;
    const zbin::Error error = zbin::Inflate(std::as_bytes(std::span(packed.data(), packed.size())),
                                            [&](std::span<const std::byte> piece) {
                                                bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                                            });
    return error == zbin::Error::kNone ? bytes : std::string("(not inflated)");
}

bool HasPayload(HMODULE module, const wchar_t* name) {
    return FindResourceW(module, name, L"BIN") || FindResourceW(module, name, L"ZBIN");
}

TEST(BuiltExe, FindResourceFindsEveryResource) {
    const unique_hmodule module(
        LoadLibraryExW(g_exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    ASSERT_TRUE(module) << "LoadLibraryExW failed: " << GetLastError();

    EXPECT_TRUE(ResourceBytes(module.get(), L"TEXT", L"RESOURCE_SCRIPT") ==
                ReadHostFile(g_packageDir + L"/script.txt"));
    EXPECT_TRUE(ResourceBytes(module.get(), L"BMP", L"RESOURCE_BACKGROUND") ==
                ReadHostFile(g_packageDir + L"/background.bmp"));
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        const std::wstring name = L"RESOURCE_FILE" + std::to_wstring(i);
        if (i == 1) {
            EXPECT_FALSE(HasPayload(module.get(), name.c_str())) << "the empty entry has no payload";
            continue;
        }
        wchar_t file[16];
        swprintf(file, 16, L"/files/f%02d.bin", i);
        const std::string expected = ReadHostFile(g_packageDir + file);
        ASSERT_FALSE(expected.empty());
        EXPECT_TRUE(PayloadBytes(module.get(), name.c_str()) == expected);
    }
    EXPECT_FALSE(HasPayload(module.get(), L"RESOURCE_FILE12"));
    // Lower case finds the same: the loader upper-cases what it is asked for.
    EXPECT_TRUE(FindResourceW(module.get(), L"resource_file10", L"bin") ||
                FindResourceW(module.get(), L"resource_file10", L"zbin"));

    // The stub's own resources beside them.
    EXPECT_TRUE(FindResourceW(module.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)));
    EXPECT_TRUE(FindResourceW(module.get(), L"MAINICON", MAKEINTRESOURCEW(14)));
    EXPECT_TRUE(FindResourceW(module.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(3)));
    EXPECT_TRUE(FindResourceW(module.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16)));
    const std::string marker = ResourceBytes(module.get(), MAKEINTRESOURCEW(10), L"VANTROPATCH_STUB");
    EXPECT_TRUE(marker == std::string("\x02\0\0\0", 4));
}

TEST(BuiltExe, VersionApiReadsTheCaptionAsDescriptionAndProduct) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(g_exe.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> data(size);
    ASSERT_TRUE(GetFileVersionInfoW(g_exe.c_str(), 0, size, data.data()));
    for (const wchar_t* key :
         {L"\\StringFileInfo\\041103A4\\FileDescription", L"\\StringFileInfo\\041103A4\\ProductName"}) {
        wchar_t* text = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueW(data.data(), key, reinterpret_cast<void**>(&text), &length));
        EXPECT_TRUE(std::wstring(text) == kCaption);
    }
    wchar_t* text = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\StringFileInfo\\041103A4\\FileVersion", reinterpret_cast<void**>(&text),
                               &length));
    EXPECT_TRUE(std::wstring(text) == L"1.3.1.19");
}

struct WindowSearch {
    DWORD process;
    bool found;
    std::wstring titles;  // of the process's visible windows
};

BOOL CALLBACK FindCaptionedWindow(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<WindowSearch*>(param);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t title[256] = {};
    GetWindowTextW(window, title, 256);
    if (process != search->process || !IsWindowVisible(window)) return TRUE;
    search->titles += L"[" + std::wstring(title) + L"]";
    // The form, or the message box start-up shows over it (no game shortcut here).
    if (std::wstring(title) == kCaption || std::wstring(title) == L"vantroPatch") {
        search->found = true;
        return FALSE;
    }
    return TRUE;
}

TEST(BuiltExe, StartsAndShowsItsWindow) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::wstring commandLine = L"\"" + g_exe + L"\"";
    ASSERT_TRUE(CreateProcessW(g_exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &process))
        << GetLastError();
    WindowSearch search{process.dwProcessId, false, {}};
    for (int i = 0; i < 300 && !search.found; ++i) {
        search.titles.clear();
        EnumWindows(FindCaptionedWindow, reinterpret_cast<LPARAM>(&search));
        if (!search.found && WaitForSingleObject(process.hProcess, 100) == WAIT_OBJECT_0) break;
    }
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    TerminateProcess(process.hProcess, 0);
    WaitForSingleObject(process.hProcess, 5000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_TRUE(search.found) << "no window of the installer; exit code " << exitCode
                              << "; windows: " << search.titles.size();
    if (!search.found) fwprintf(stderr, L"windows: %ls\n", search.titles.c_str());
}

// A process started for a test, ended with it.
class Started {
public:
    explicit Started(const std::wstring& exe) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        std::wstring commandLine = L"\"" + exe + L"\"";
        ok_ = CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                             &info_);
    }
    ~Started() {
        if (!ok_) return;
        TerminateProcess(info_.hProcess, 0);
        WaitForSingleObject(info_.hProcess, 5000);
        CloseHandle(info_.hThread);
        CloseHandle(info_.hProcess);
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    bool ok() const { return ok_; }
    DWORD id() const { return info_.dwProcessId; }

private:
    PROCESS_INFORMATION info_{};
    bool ok_ = false;
};

struct Found {
    DWORD process;
    std::wstring title;  // wanted
    HWND window = nullptr;
};

BOOL CALLBACK FindByTitle(HWND window, LPARAM param) {
    auto* found = reinterpret_cast<Found*>(param);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t title[256] = {};
    GetWindowTextW(window, title, 256);
    if (process == found->process && IsWindowVisible(window) && found->title == title) {
        found->window = window;
        return FALSE;
    }
    return TRUE;
}

// The process's visible top-level window of that title, waited for up to 30 s.
HWND WaitForWindow(DWORD process, const std::wstring& title) {
    Found found{process, title};
    for (int i = 0; i < 300 && !found.window; ++i) {
        EnumWindows(FindByTitle, reinterpret_cast<LPARAM>(&found));
        if (!found.window) Sleep(100);
    }
    return found.window;
}

BOOL CALLBACK AppendText(HWND child, LPARAM param) {
    wchar_t text[512] = {};
    GetWindowTextW(child, text, 512);
    *reinterpret_cast<std::wstring*>(param) += text;
    return TRUE;
}

TEST(Stub, AloneShowsTheMissingBackgroundThenTheBareForm) {
    const Started stub(g_stub);
    ASSERT_TRUE(stub.ok()) << GetLastError();
    // The exception box (the application's title) over nothing yet.
    const HWND box = WaitForWindow(stub.id(), L"vantroPatch");
    ASSERT_TRUE(box) << "no exception box";
    std::wstring text;
    EnumChildWindows(box, AppendText, reinterpret_cast<LPARAM>(&text));
    EXPECT_NE(text.find(L"RESOURCE_BACKGROUND リソースが見つかりません"), std::wstring::npos);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    // Then the form with no script: its default caption.
    EXPECT_TRUE(WaitForWindow(stub.id(), L"FormMain")) << "no form after the box";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc != 4) {
        fprintf(stderr, "usage: vp_built_exe_test PACKAGE_DIR EXE STUB\n");
        return 2;
    }
    g_packageDir = argv[1];
    g_exe = argv[2];
    g_stub = argv[3];
    return RUN_ALL_TESTS();
}
