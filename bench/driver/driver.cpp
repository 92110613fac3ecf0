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
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/drive/Gui.h"
#include "tests/drive/Shell.h"
#include "util/Owners.h"

namespace {

constexpr DWORD kShowTimeoutMs = 120000;  // a 256 MiB image takes a while to map under Wine
constexpr DWORD kEnableTimeoutMs = 10000;
constexpr DWORD kExitTimeoutMs = 30000;
// Every wait polls this often: the sleeping driver takes no processor time
// away from the program it measures.
constexpr DWORD kPollMs = 1;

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

// One line per result; line breaks of a text would split it.
void Print(const char* name, const std::string& value) {
    std::string flat = value;
    for (char& c : flat)
        if (c == '\n' || c == '\r') c = ' ';
    std::printf("%s=%s\n", name, flat.c_str());
    std::fflush(stdout);
}

void PrintMs(const char* name, double ms) { Print(name, std::to_string(ms)); }

bool IsDialog(HWND window) { return ClassName(window) == L"#32770"; }

HWND WaitForWindow(const Installer& app, DWORD timeoutMs, const char* waitingFor, bool (*wanted)(HWND)) {
    HWND found = nullptr;
    Poll(
        [&] {
            for (HWND window : app.TopWindows())
                if (wanted(window)) {
                    found = window;
                    return true;
                }
            return app.Exited();
        },
        timeoutMs, kPollMs);
    if (found) return found;
    DWORD code = 0;
    if (app.Exited(&code))
        Fail(std::string("the program exited with code ") + std::to_string(code) + " while waiting for " + waitingFor);
    Fail(std::string("timed out waiting for ") + waitingFor);
}

void AnswerDialog(HWND dialog) {
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    if (!Poll([&] { return !IsWindow(dialog) || !IsWindowVisible(dialog); }, kExitTimeoutMs, kPollMs))
        Fail("timed out waiting for the message box to close");
}

// Closes the main window as the title bar's close button does and waits for
// the program to end.
void CloseAndWait(Installer& app, HWND main) {
    PostMessageW(main, WM_CLOSE, 0, 0);
    DWORD code = 0;
    if (!Poll([&] { return app.Exited(&code); }, kExitTimeoutMs, kPollMs)) {
        app.Terminate();
        Fail("the program did not end after its window was closed");
    }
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
Shown WaitShown(const Installer& app, double started) {
    Shown shown;
    const HWND first = WaitForWindow(app, kShowTimeoutMs, "the main window", IsMainOrDialog);
    if (IsDialog(first)) {
        shown.dialog = first;
        return shown;
    }
    shown.main = first;
    PrintMs("visible_ms", NowMs() - started);
    if (!Answers(shown.main, kShowTimeoutMs)) Fail("the main window does not answer messages");
    PrintMs("idle_ms", NowMs() - started);
    return shown;
}

[[noreturn]] void ReportEarlyDialog(HWND dialog) {
    const std::string text = Narrow(MessageText(dialog));
    Print("message", text);
    AnswerDialog(dialog);
    Fail("a message box came before the main window: " + text);
}

// A failure ends the program as the driver unwinds (Installer's destructor):
// left running, it would hold the caller's output pipe open.
void CheckStarted(const Installer& app) {
    if (!app.Started()) Fail(app.StartError());
}

int Startup(const std::wstring& exe) {
    const double started = NowMs();
    Installer app(exe, L"", kShowTimeoutMs);
    CheckStarted(app);
    const Shown shown = WaitShown(app, started);
    if (shown.dialog) ReportEarlyDialog(shown.dialog);
    CloseAndWait(app, shown.main);
    return 0;
}

int Apply(const std::wstring& exe, DWORD applyTimeoutMs, const std::wstring& argument) {
    const double started = NowMs();
    Installer app(exe, argument, kShowTimeoutMs);
    CheckStarted(app);
    const Shown shown = WaitShown(app, started);
    if (shown.dialog) ReportEarlyDialog(shown.dialog);
    const HWND start = VisibleDescendantWithText(shown.main, L"修正開始(&S)", L"Button");
    if (!start) Fail("no Start button in the main window");
    if (!Poll([&] { return IsWindowEnabled(start) != FALSE; }, kEnableTimeoutMs, kPollMs)) Fail("Start stays disabled");
    Print("ready", "1");

    const double pressed = NowMs();
    PressButton(start);
    const HWND box = WaitForWindow(app, applyTimeoutMs, "the message box after Start", IsDialog);
    PrintMs("apply_ms", NowMs() - pressed);
    Print("message", Narrow(MessageText(box)));
    AnswerDialog(box);
    CloseAndWait(app, shown.main);
    return 0;
}

// The shortcut through which the installer finds its target.
int MakeLink(const std::wstring& relative, const std::wstring& target) {
    if (FAILED(CoInitialize(nullptr))) Fail("CoInitialize failed");
    const std::wstring link = ProgramsFolder(false) + L"\\" + relative;
    try {
        MakeShortcut(link, target);
    } catch (const std::exception& e) {
        CoUninitialize();
        Fail(e.what());
    }
    CoUninitialize();
    Print("link", Narrow(link));
    return 0;
}

// The installer's write path alone, for measuring the piece size.
int WritePieces(const std::wstring& source, const std::wstring& target, std::size_t piece, std::size_t flushEvery) {
    if (piece == 0) Fail("a piece of 0 bytes");
    unique_hfile in(CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!in) Fail("cannot open " + Narrow(source));
    LARGE_INTEGER size{};
    GetFileSizeEx(in.get(), &size);
    const auto total = static_cast<std::size_t>(size.QuadPart);
    unique_handle mapping(total ? CreateFileMappingW(in.get(), nullptr, PAGE_READONLY, 0, 0, nullptr) : nullptr);
    const auto* bytes =
        static_cast<const char*>(mapping ? MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0) : nullptr);
    if (total && !bytes) Fail("cannot map " + Narrow(source));
    // Paged in first, as the installer's resources are by the time it writes.
    volatile char sink = 0;
    for (std::size_t i = 0; i < total; i += 4096) sink = static_cast<char>(sink + bytes[i]);
    DeleteFileW(target.c_str());
    const double started = NowMs();
    unique_hfile out(
        CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) Fail("cannot create " + Narrow(target));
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

int main() {
    // The arguments as given, whatever the system's code page can hold.
    int argc = 0;
    LPWSTR* const argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 2) return Usage();
    const std::wstring command = argv[1];
    try {
        if (command == L"startup" && argc == 3) return Startup(argv[2]);
        if (command == L"apply" && argc >= 3 && argc <= 5)
            return Apply(argv[2], argc >= 4 ? std::wcstoul(argv[3], nullptr, 10) : 600000, argc == 5 ? argv[4] : L"");
        if (command == L"mklink" && argc == 4) return MakeLink(argv[2], argv[3]);
        if (command == L"write" && (argc == 5 || argc == 6))
            return WritePieces(argv[2], argv[3], std::wcstoull(argv[4], nullptr, 10),
                               argc == 6 ? std::wcstoull(argv[5], nullptr, 10) : 0);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "vpbench: %s\n", failure.what.c_str());
        return 3;
    }
    return Usage();
}
