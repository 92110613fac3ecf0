// vpbench: measures a GUI program from outside, the way a user meets it.
//   vpbench startup EXE            start EXE, time until its main window is
//                                  shown (visible, then answering messages),
//                                  close it; prints when it started, on the
//                                  counter of a timed build's marks
//   vpbench apply EXE [MS [ARG]]   start EXE (with ARG), wait for Start, press
//                                  it, time until the message box (at most MS
//                                  milliseconds, 600 s by default), press OK,
//                                  close the window; prints when it pressed,
//                                  on the counter of a timed build's marks
//   vpbench mklink REL TARGET      make the shortcut <Programs>\REL pointing
//                                  at TARGET
//   vpbench split DIR PAYLOAD... [--over] [--zbin] [--touch] [--view]
//                                  run the installer's own writer in this
//                                  process: each PAYLOAD file (mapped, as a
//                                  resource is, and read from its file, as
//                                  the installer reads its checked exe; with
//                                  --view through the mapping only) into DIR
//                                  under its own name,
//                                  into a folder without them (any there are
//                                  deleted first) or, with --over, over files
//                                  of the same names (written first where
//                                  missing); --zbin compresses each payload
//                                  first, as vpack build would; --touch reads
//                                  every page of them first (what the page
//                                  faults of a mapping cost). Prints the
//                                  run's time and each phase's time and count
//                                  (writer/WriteTiming.h), and what the run's
//                                  own thread spent outside every phase; the
//                                  backups are deleted after the run returns,
//                                  on the tidying thread, as the installer
//                                  does while its message shows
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
#include "writer/AllOrNothingWrite.h"
#include "win/Owners.h"
#include "writer/WriteTiming.h"
#include "core/ZbinWriter.h"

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

// A wait that found nothing: whether the program ended, or the time ran out.
[[noreturn]] void FailWaiting(const Installer& app, const char* waitingFor) {
    DWORD code = 0;
    if (app.Exited(&code))
        Fail(std::string("the program exited with code ") + std::to_string(code) + " while waiting for " + waitingFor);
    Fail(std::string("timed out waiting for ") + waitingFor);
}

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
    FailWaiting(app, waitingFor);
}

// The program's visible dialog (a message box), asked of the system by its
// class: one question a poll while there is none. Enumerating every top-level
// window each millisecond, as WaitForWindow does, kept Wine's server busy
// enough to slow the run being timed by about 20 ms of 300.
HWND VisibleDialogOf(const Installer& app) {
    const DWORD pid = GetProcessId(app.Process());
    for (HWND window = FindWindowExW(nullptr, nullptr, L"#32770", nullptr); window;
         window = FindWindowExW(nullptr, window, L"#32770", nullptr)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == pid && IsWindowVisible(window)) return window;
    }
    return nullptr;
}

// Waits for that dialog; whether the program ended meanwhile is asked once
// in a while.
HWND WaitForDialog(const Installer& app, DWORD timeoutMs, const char* waitingFor) {
    HWND found = nullptr;
    unsigned polls = 0;
    Poll([&] { return (found = VisibleDialogOf(app)) != nullptr || (++polls % 16 == 0 && app.Exited()); }, timeoutMs,
         kPollMs);
    if (found) return found;
    FailWaiting(app, waitingFor);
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
    // On the performance counter all processes share: the program's own marks
    // of its steps (win/StepTiming.h) count from here.
    PrintMs("started_ms", started);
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
    const HWND box = WaitForDialog(app, applyTimeoutMs, "the message box after Start");
    PrintMs("apply_ms", NowMs() - pressed);
    // On the counter of a timed build's marks (win/StepTiming.h).
    PrintMs("pressed_ms", pressed);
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

// A payload file, mapped as the installer's resources are: its pages come
// in while the writer reads them.
struct MappedPayload {
    std::wstring name;
    unique_hfile file;
    unique_handle mapping;
    unique_view view;
    std::size_t size = 0;
    std::vector<std::byte> compressed;  // with --zbin: the ZBIN resource

    std::span<const std::byte> Bytes() const {
        if (!compressed.empty()) return compressed;
        return {static_cast<const std::byte*>(view.get()), size};
    }
};

MappedPayload MapPayload(const std::wstring& path) {
    MappedPayload payload;
    payload.name = path.substr(path.find_last_of(L"\\/") + 1);
    payload.file.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    LARGE_INTEGER size{};
    if (!payload.file || !GetFileSizeEx(payload.file.get(), &size)) Fail("cannot open " + Narrow(path));
    payload.size = static_cast<std::size_t>(size.QuadPart);
    if (payload.size == 0) return payload;  // a file of no bytes cannot be mapped
    payload.mapping.reset(CreateFileMappingW(payload.file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (payload.mapping) payload.view.reset(MapViewOfFile(payload.mapping.get(), FILE_MAP_READ, 0, 0, 0));
    if (!payload.view) Fail("cannot map " + Narrow(path));
    return payload;
}

// The payload as vpack build compresses it, whatever that saves.
void Compress(MappedPayload& payload) {
    const std::span<const std::byte> bytes = payload.Bytes();
    std::vector<std::byte> stream(zbin::kHeaderBytes);
    const zbin::Packed packed = zbin::Pack(
        bytes.size(),
        [&](std::uint64_t offset, std::span<std::byte> out) {
            const std::size_t n = std::min<std::size_t>(out.size(), bytes.size() - offset);
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
            return n;
        },
        {zbin::kDefaultLevel, true},
        [&](std::span<const std::byte> piece) { stream.insert(stream.end(), piece.begin(), piece.end()); });
    std::copy(packed.header.begin(), packed.header.end(), stream.begin());
    payload.compressed = std::move(stream);
}

std::string Describe(const WriteOutcome& outcome) {
    return "the writer failed: step " + std::to_string(static_cast<int>(outcome.step)) + ", file \"" +
           Narrow(outcome.file) + "\", system error " + std::to_string(outcome.systemError);
}

// The installer's writer in this process, its phases timed: what a run
// costs without the window and the process around it.
int SplitWrite(const std::wstring& directory, const std::vector<std::wstring>& paths, bool over, bool compress,
               bool touch, bool view) {
    std::vector<MappedPayload> payloads;
    for (const std::wstring& path : paths) {
        payloads.push_back(MapPayload(path));
        if (compress) Compress(payloads.back());
    }
    if (touch) {
        volatile std::byte sink{};
        for (const MappedPayload& payload : payloads)
            for (std::size_t i = 0; i < payload.Bytes().size(); i += 4096) sink = sink ^ payload.Bytes()[i];
    }
    std::vector<FileToWrite> files;
    for (const MappedPayload& payload : payloads)
        files.push_back({payload.name, payload.Bytes(), compress ? PayloadEncoding::Zbin : PayloadEncoding::Raw,
                         compress || view ? SourceFile{} : SourceFile{payload.file.get(), 0}});
    const std::wstring folder = directory + L"\\";
    bool missing = false;
    for (const MappedPayload& payload : payloads) {
        const std::wstring target = folder + payload.name;
        if (!over) DeleteFileW(target.c_str());
        missing = missing || GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES;
    }
    if (over && missing) {
        const WriteOutcome first = WriteAllOrNothing(directory, files);
        if (!first.Succeeded()) Fail(Describe(first));
    }

    DWORD pinError = ERROR_SUCCESS;
    PinnedDirectory pin = PinnedDirectory::Open(directory, pinError);
    if (!pin) Fail("cannot hold the directory: error " + std::to_string(pinError));
    ResetWriteTiming();
    // As the installer runs it: the tidying after the commit point on its own
    // thread once the run has returned (while the installer's message shows).
    DeferredTidy tidy;
    const double started = NowMs();
    const WriteOutcome outcome = WriteAllOrNothing(pin, files, {}, &tidy);
    const double total = NowMs() - started;
    tidy.Wait();
    if (!outcome.Succeeded()) Fail(Describe(outcome));
    PrintMs("total_ms", total);
    double phases = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(WritePhase::Count); ++i) {
        const auto which = static_cast<WritePhase>(i);
        const WritePhaseTotal phase = WriteTimingOf(which);
        PrintMs((std::string(kWritePhaseNames[i]) + "_ms").c_str(), phase.ms);
        Print((std::string(kWritePhaseNames[i]) + "_count").c_str(), std::to_string(phase.count));
        if (!RunsBeside(which) && which != WritePhase::BackupDeletion) phases += phase.ms;
    }
    // On the run's own thread outside every phase: the lock, the staged
    // files' creation and ids, waiting for the next piece, the bookkeeping.
    PrintMs("other_ms", total - phases);
    return 0;
}

int Usage() {
    std::fputs(
        "usage: vpbench startup EXE | apply EXE [MS [ARG]] | mklink REL TARGET | split DIR PAYLOAD... [--over] "
        "[--zbin] [--touch] [--view]\n",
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
        if (command == L"split" && argc >= 4) {
            std::vector<std::wstring> payloads;
            bool over = false, compress = false, touch = false, view = false;
            for (int i = 3; i < argc; ++i) {
                const std::wstring argument = argv[i];
                if (argument == L"--over")
                    over = true;
                else if (argument == L"--zbin")
                    compress = true;
                else if (argument == L"--touch")
                    touch = true;
                else if (argument == L"--view")
                    view = true;
                else
                    payloads.push_back(argument);
            }
            if (!payloads.empty()) return SplitWrite(argv[2], payloads, over, compress, touch, view);
        }
    } catch (const Failure& failure) {
        std::fprintf(stderr, "vpbench: %s\n", failure.what.c_str());
        return 3;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vpbench: %s\n", e.what());
        return 3;
    }
    return Usage();
}
