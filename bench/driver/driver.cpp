// vpbench: measures a GUI program from outside, the way a user meets it.
//   vpbench startup EXE            start EXE, time until its main window is
//                                  shown (visible, then answering messages),
//                                  close it
//   vpbench apply EXE [MS [ARG]]   start EXE (with ARG), wait for Start, press
//                                  it, time until the message box (at most MS
//                                  milliseconds, 600 s by default), press OK,
//                                  close the window
//   vpbench mklink REL TARGET      make the shortcut <Programs>\REL pointing
//                                  at TARGET
//   vpbench write SRC DST PIECE [FLUSH]
//                                  write SRC (mapped, as a resource is) to a new
//                                  DST in writes of PIECE bytes, flushing every
//                                  FLUSH bytes (0: only at the end) and at the
//                                  end; the time of the write and its flushes
// Results are printed as name=value lines (texts in UTF-8); any failure is one
// line on stderr and a non-zero exit code. Every wait has a timeout.
#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/Owners.h"

namespace {

constexpr DWORD kShowTimeoutMs = 120000;  // a 256 MiB image takes a while to map under Wine
constexpr DWORD kEnableTimeoutMs = 10000;
constexpr DWORD kExitTimeoutMs = 30000;

struct Failure {
    std::string what;
};

[[noreturn]] void Fail(const std::string& what) { throw Failure{what}; }

double NowMs() {
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) * 1000.0 / frequency;
}

std::string ToUtf8(const std::string& ansi) {
    if (ansi.empty()) return {};
    const int wideLength = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
    MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), wide.data(), wideLength);
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, utf8.data(), length, nullptr, nullptr);
    return utf8;
}

// One line per result; line breaks of a text would split it.
void Print(const char* name, const std::string& value) {
    std::string flat = value;
    for (char& c : flat)
        if (c == '\n' || c == '\r') c = ' ';
    std::printf("%s=%s\n", name, flat.c_str());
    std::fflush(stdout);
}

void PrintMs(const char* name, double ms) { Print(name, std::to_string(ms)); }

std::string WindowText(HWND window) {
    char buffer[1024] = {};
    GetWindowTextA(window, buffer, sizeof buffer);
    return buffer;
}

std::string ClassName(HWND window) {
    char buffer[256] = {};
    GetClassNameA(window, buffer, sizeof buffer);
    return buffer;
}

struct Child {
    unique_handle process;
    DWORD id = 0;
};

Child Launch(const std::string& exe, const std::string& argument = {}) {
    std::string commandLine = "\"" + exe + "\"" + (argument.empty() ? "" : " " + argument);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessA(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        Fail("cannot start " + exe + " (error " + std::to_string(GetLastError()) + ")");
    CloseHandle(info.hThread);
    return Child{unique_handle(info.hProcess), info.dwProcessId};
}

std::vector<HWND> VisibleTopLevelWindows(DWORD processId) {
    struct Search {
        DWORD processId;
        std::vector<HWND> found;
    } search{processId, {}};
    EnumWindows(
        [](HWND window, LPARAM context) CALLBACK -> BOOL {
            auto& s = *reinterpret_cast<Search*>(context);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner == s.processId && IsWindowVisible(window)) s.found.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

bool IsDialog(HWND window) { return ClassName(window) == "#32770"; }

void CheckRunning(const Child& child, const char* waitingFor) {
    if (WaitForSingleObject(child.process.get(), 0) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(child.process.get(), &code);
        Fail(std::string("the program exited with code ") + std::to_string(code) + " while waiting for " + waitingFor);
    }
}

// Polls every millisecond: the sleeping driver takes no processor time away
// from the program it measures.
template <typename Found>
HWND WaitForWindow(const Child& child, DWORD timeoutMs, const char* waitingFor, Found found) {
    const double deadline = NowMs() + timeoutMs;
    for (;;) {
        for (HWND window : VisibleTopLevelWindows(child.id))
            if (found(window)) return window;
        CheckRunning(child, waitingFor);
        if (NowMs() > deadline) Fail(std::string("timed out waiting for ") + waitingFor);
        Sleep(1);
    }
}

// The message-box text is the longest static text of the box (the icon is a
// static control without text).
std::string DialogText(HWND dialog) {
    std::string text;
    EnumChildWindows(
        dialog,
        [](HWND control, LPARAM context) CALLBACK -> BOOL {
            auto& best = *reinterpret_cast<std::string*>(context);
            if (ClassName(control) == "Static") {
                const std::string t = WindowText(control);
                if (t.size() > best.size()) best = t;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&text));
    return text;
}

HWND FindButton(HWND parent, const std::string& caption) {
    struct Search {
        std::string caption;
        HWND found = nullptr;
    } search{caption};
    EnumChildWindows(
        parent,
        [](HWND control, LPARAM context) CALLBACK -> BOOL {
            auto& s = *reinterpret_cast<Search*>(context);
            if (ClassName(control) == "Button" && WindowText(control) == s.caption) {
                s.found = control;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

void AnswerDialog(HWND dialog) {
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    const double deadline = NowMs() + kExitTimeoutMs;
    while (IsWindow(dialog) && IsWindowVisible(dialog)) {
        if (NowMs() > deadline) Fail("timed out waiting for the message box to close");
        Sleep(1);
    }
}

// Closes the main window as the title bar's close button does and waits for
// the program to end.
void CloseAndWait(const Child& child, HWND main) {
    PostMessageA(main, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(child.process.get(), kExitTimeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(child.process.get(), 1);
        Fail("the program did not end after its window was closed");
    }
    DWORD code = 0;
    GetExitCodeProcess(child.process.get(), &code);
    Print("exit_code", std::to_string(code));
}

struct Shown {
    HWND main = nullptr;
    HWND dialog = nullptr;  // a message box that came before the main window
};

// The window a user meets, not the installer's zero-size application window
// (its task-bar entry).
bool IsMainOrDialog(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    return IsDialog(window) || (client.right > 0 && client.bottom > 0);
}

// Visible, then idle: a sent message is answered only once the program's
// thread is back in its message loop, after showing and painting.
Shown WaitShown(const Child& child, double started) {
    Shown shown;
    const HWND first = WaitForWindow(child, kShowTimeoutMs, "the main window", IsMainOrDialog);
    if (IsDialog(first)) {
        shown.dialog = first;
        return shown;
    }
    shown.main = first;
    PrintMs("visible_ms", NowMs() - started);
    DWORD_PTR ignored = 0;
    if (!SendMessageTimeoutA(shown.main, WM_NULL, 0, 0, SMTO_NORMAL, kShowTimeoutMs, &ignored))
        Fail("the main window does not answer messages");
    PrintMs("idle_ms", NowMs() - started);
    return shown;
}

void ReportEarlyDialog(const Child& child, HWND dialog) {
    Print("message", ToUtf8(DialogText(dialog)));
    AnswerDialog(dialog);
    Fail("a message box came before the main window: " + ToUtf8(DialogText(dialog)));
    (void)child;
}

int Startup(const std::string& exe) {
    const double started = NowMs();
    const Child child = Launch(exe);
    const Shown shown = WaitShown(child, started);
    if (shown.dialog) ReportEarlyDialog(child, shown.dialog);
    CloseAndWait(child, shown.main);
    return 0;
}

int ApplyTo(const Child& child, double started, DWORD applyTimeoutMs);

int Apply(const std::string& exe, DWORD applyTimeoutMs, const std::string& argument) {
    const double started = NowMs();
    const Child child = Launch(exe, argument);
    // A failure must not leave the program running (it would hold the
    // caller's output pipe open).
    try {
        return ApplyTo(child, started, applyTimeoutMs);
    } catch (const Failure&) {
        TerminateProcess(child.process.get(), 1);
        throw;
    }
}

int ApplyTo(const Child& child, double started, DWORD applyTimeoutMs) {
    const Shown shown = WaitShown(child, started);
    if (shown.dialog) ReportEarlyDialog(child, shown.dialog);
    const HWND start = FindButton(shown.main, "修正開始(&S)");
    if (!start) Fail("no Start button in the main window");
    const double enableDeadline = NowMs() + kEnableTimeoutMs;
    while (!IsWindowEnabled(start)) {
        if (NowMs() > enableDeadline) Fail("Start stays disabled");
        Sleep(1);
    }
    Print("ready", "1");

    const double pressed = NowMs();
    PostMessageA(start, BM_CLICK, 0, 0);
    const HWND box = WaitForWindow(child, applyTimeoutMs, "the message box after Start", IsDialog);
    PrintMs("apply_ms", NowMs() - pressed);
    Print("message", ToUtf8(DialogText(box)));
    AnswerDialog(box);
    CloseAndWait(child, shown.main);
    return 0;
}

// The shortcut through which the installer finds its target; folders on the
// way are made as needed.
int MakeLink(const std::string& relative, const std::string& target) {
    char programs[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_PROGRAMS | CSIDL_FLAG_CREATE, nullptr, 0, programs)))
        Fail("no Programs folder");
    const std::string link = std::string(programs) + "\\" + relative;
    const std::string folder = link.substr(0, link.find_last_of('\\'));
    const int made = SHCreateDirectoryExA(nullptr, folder.c_str(), nullptr);
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS && made != ERROR_FILE_EXISTS)
        Fail("cannot make " + folder);

    if (FAILED(CoInitialize(nullptr))) Fail("CoInitialize failed");
    HRESULT hr = S_OK;
    {
        ComPtr<IShellLinkA> shellLink;
        hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA, shellLink.put_void());
        ComPtr<IPersistFile> file;
        if (SUCCEEDED(hr)) hr = shellLink->SetPath(target.c_str());
        if (SUCCEEDED(hr)) hr = shellLink.QueryTo(IID_IPersistFile, file);
        if (SUCCEEDED(hr)) {
            std::wstring wide(MAX_PATH, L'\0');
            wide.resize(
                static_cast<std::size_t>(MultiByteToWideChar(CP_ACP, 0, link.c_str(), -1, wide.data(), MAX_PATH)));
            hr = file->Save(wide.c_str(), TRUE);
        }
    }
    CoUninitialize();
    if (FAILED(hr)) Fail("cannot write the shortcut " + link);
    Print("link", ToUtf8(link));
    return 0;
}

// The installer's write path alone, for measuring the piece size.
int WritePieces(const std::string& source, const std::string& target, std::size_t piece, std::size_t flushEvery) {
    if (piece == 0) Fail("a piece of 0 bytes");
    unique_hfile in(CreateFileA(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!in) Fail("cannot open " + source);
    LARGE_INTEGER size{};
    GetFileSizeEx(in.get(), &size);
    const auto total = static_cast<std::size_t>(size.QuadPart);
    unique_handle mapping(total ? CreateFileMappingA(in.get(), nullptr, PAGE_READONLY, 0, 0, nullptr) : nullptr);
    const auto* bytes =
        static_cast<const char*>(mapping ? MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0) : nullptr);
    if (total && !bytes) Fail("cannot map " + source);
    // Paged in first, as the installer's resources are by the time it writes.
    volatile char sink = 0;
    for (std::size_t i = 0; i < total; i += 4096) sink = static_cast<char>(sink + bytes[i]);
    DeleteFileA(target.c_str());
    const double started = NowMs();
    unique_hfile out(
        CreateFileA(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) Fail("cannot create " + target);
    std::size_t unflushed = 0;
    for (std::size_t offset = 0; offset < total;) {
        const std::size_t n = std::min(piece, total - offset);
        DWORD written = 0;
        if (!WriteFile(out.get(), bytes + offset, static_cast<DWORD>(n), &written, nullptr) || written != n)
            Fail("write failed");
        offset += n;
        unflushed += n;
        if (flushEvery && unflushed >= flushEvery && offset < total) {
            FlushFileBuffers(out.get());
            unflushed = 0;
        }
    }
    FlushFileBuffers(out.get());
    out.reset();
    PrintMs("write_ms", NowMs() - started);
    if (bytes) UnmapViewOfFile(bytes);
    return 0;
}

int Usage() {
    std::fputs("usage: vpbench startup EXE | apply EXE [MS [ARG]] | mklink REL TARGET | write SRC DST PIECE [FLUSH]\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    try {
        if (command == "startup" && argc == 3) return Startup(argv[2]);
        if (command == "apply" && argc >= 3 && argc <= 5)
            return Apply(argv[2], argc >= 4 ? std::strtoul(argv[3], nullptr, 10) : 600000, argc == 5 ? argv[4] : "");
        if (command == "mklink" && argc == 4) return MakeLink(argv[2], argv[3]);
        if (command == "write" && (argc == 5 || argc == 6))
            return WritePieces(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10),
                               argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 0);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "vpbench: %s\n", failure.what.c_str());
        return 3;
    }
    return Usage();
}
