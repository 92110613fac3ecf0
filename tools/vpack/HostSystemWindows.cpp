#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <utility>

#include "tools/vpack/HostSystem.h"
#include "tools/vpack/Utf16.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBufferSize = 1u << 20;

// How many files an interrupt must not leave behind. The console's control
// handler runs on a thread of its own.
std::atomic<int> g_pendingCount{0};
std::atomic<bool> g_interrupted{false};

BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (g_pendingCount == 0) return FALSE;  // nothing to clean up: end as usual
    g_interrupted = true;
    // Ctrl-C, Ctrl-Break: handled; the build stops at its next write and
    // cleans up. The console closing (or logoff, shutdown) ends the process
    // when this returns: wait for the clean-up, within the 5 s Windows allows.
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    for (int i = 0; i < 40 && g_pendingCount > 0; ++i) Sleep(100);
    return FALSE;
}

std::string SystemMessage(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message(text ? text : L"", length);
    LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.'))
        message.pop_back();
    if (message.empty()) return "system error " + std::to_string(error);
    return Utf8FromWide(message);
}

// One argument as the C runtime's command-line parser reads it back.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

bool IsModifier(WORD key) { return key == VK_SHIFT || key == VK_CONTROL || key == VK_MENU; }

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using unique_handle = std::unique_ptr<void, HandleCloser>;

// A file or folder opened for its attributes alone; null when it cannot be.
unique_handle OpenForAttributes(const fs::path& path, DWORD flags) {
    const HANDLE handle =
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
    return unique_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// Where a handle's file or folder is, as the system names it, without the
// "\\?\" prefix; empty when the system does not say.
std::wstring FinalPathOf(HANDLE handle) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(length + 1);
    }
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
    if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
    return path;
}

bool SameWideText(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

}  // namespace

namespace host {

fs::path ExecutableFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) return fs::path(path.substr(0, length)).parent_path();
        path.resize(path.size() * 2);
    }
}

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

std::unique_ptr<std::filebuf> CreateOutputFile(const fs::path& file) {
    const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd == -1) {
        CloseHandle(handle);
        return nullptr;
    }
    // Owns the descriptor (and so the handle) from here on.
    return std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out | std::ios::binary, kBufferSize);
}

std::optional<std::string> MoveIntoPlace(const fs::path& from, const fs::path& to) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return std::nullopt;
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED)
        return "cannot replace it: it is in use or read-only (is the installer running?)";
    return "cannot replace it (" + SystemMessage(error) + ")";
}

bool RemoveOnInterrupt(const fs::path&) {
    // Once registered the handler stays while the process lives: after it
    // has reported an interrupt, the process must end only after the clean-up.
    static const bool registered = SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    (void)registered;
    ++g_pendingCount;
    return true;
}

void ForgetOnInterrupt(const fs::path&) { --g_pendingCount; }

bool Interrupted() { return g_interrupted; }

std::optional<fs::path> LinkTarget(const fs::path& path) {
    // As the installer's writer judges a name: a name-surrogate reparse point
    // is a link, and so is a name whose file, followed, is not the entry of
    // that name in its folder (a Unix link under Wine carries no tag).
    const unique_handle itself = OpenForAttributes(path, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!itself) return std::nullopt;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool tagged = GetFileInformationByHandleEx(itself.get(), FileAttributeTagInfo, &tag, sizeof tag) &&
                        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                        IsReparseTagNameSurrogate(tag.ReparseTag);
    const unique_handle followed = OpenForAttributes(path, 0);
    const std::wstring target = followed ? FinalPathOf(followed.get()) : std::wstring();
    if (target.empty()) return std::nullopt;
    if (!tagged) {
        std::error_code ec;
        const unique_handle folder = OpenForAttributes(fs::absolute(path, ec).parent_path(), 0);
        std::wstring entry = folder ? FinalPathOf(folder.get()) : std::wstring();
        if (entry.empty()) return std::nullopt;
        if (entry.back() != L'\\') entry += L'\\';
        if (SameWideText(entry + path.filename().native(), target)) return std::nullopt;
    }
    return fs::path(target);
}

std::optional<fs::path> FindProgram(const std::string& name) {
    const wchar_t* path = _wgetenv(L"PATH");
    if (!path) return std::nullopt;
    const std::wstring dirs = path;
    const std::wstring file = WideFromUtf8(name) + L".exe";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(L';', start);
        if (end == std::wstring::npos) end = dirs.size();
        const fs::path dir = dirs.substr(start, end - start);
        std::error_code ec;
        if (!dir.empty() && fs::is_regular_file(dir / file, ec)) return dir / file;
        start = end + 1;
    }
    return std::nullopt;
}

int RunProgram(const fs::path& program, const std::vector<std::string>& args) {
    std::wstring line;
    AppendQuoted(line, program.native());
    for (const auto& a : args) AppendQuoted(line, WideFromUtf8(a));
    // Its messages go to our error output: our standard output is the summary
    // line. Without an inheritable copy of that handle, the child's own.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    HANDLE err = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &err, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = err;
        startup.hStdError = err;
    }
    std::cout.flush();
    std::cerr.flush();
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, err != nullptr, 0, nullptr,
                                        nullptr, &startup, &process);
    if (err) CloseHandle(err);
    if (!started) return -1;
    CloseHandle(process.hThread);
    DWORD status = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.hProcess, &status))
        status = static_cast<DWORD>(-1);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}

void PauseIfOwnConsole() {
    DWORD processes[2];
    if (GetConsoleProcessList(processes, 2) != 1) return;
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (in == nullptr || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return;
    std::cout.flush();
    std::cerr.flush();
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD outMode = 0;
    if (GetConsoleMode(out, &outMode)) {
        static const wchar_t kPrompt[] = L"何かキーを押すと閉じます。 / Press any key to close.\n";
        DWORD written = 0;
        WriteConsoleW(out, kPrompt, static_cast<DWORD>(std::size(kPrompt) - 1), &written, nullptr);
    }
    for (;;) {
        INPUT_RECORD record;
        DWORD read = 0;
        if (!ReadConsoleInputW(in, &record, 1, &read) || read == 0) return;
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
            !IsModifier(record.Event.KeyEvent.wVirtualKeyCode))
            return;
    }
}

// One worker thread, asleep on a condition until a job or the end comes (the
// win32 thread model of the release compilers has no std::thread).
struct Beside::Thread {
    HANDLE thread = nullptr;
    CRITICAL_SECTION lock;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
    std::function<void()> job;  // set: handed over, not yet ended
    std::exception_ptr failure;
    bool ending = false;

    Thread() { InitializeCriticalSection(&lock); }
    ~Thread() { DeleteCriticalSection(&lock); }

    static DWORD WINAPI Run(void* self) {
        auto& t = *static_cast<Thread*>(self);
        EnterCriticalSection(&t.lock);
        for (;;) {
            while (!t.job && !t.ending) SleepConditionVariableCS(&t.changed, &t.lock, INFINITE);
            if (!t.job) break;
            LeaveCriticalSection(&t.lock);
            std::exception_ptr failure;
            try {
                t.job();
            } catch (...) {
                failure = std::current_exception();
            }
            EnterCriticalSection(&t.lock);
            t.failure = failure;
            t.job = nullptr;
            WakeAllConditionVariable(&t.changed);
        }
        LeaveCriticalSection(&t.lock);
        return 0;
    }
};

Beside::Beside() : thread_(std::make_unique<Thread>()) {
    thread_->thread = CreateThread(nullptr, 0, &Thread::Run, thread_.get(), 0, nullptr);
    if (!thread_->thread) thread_.reset();
}

Beside::~Beside() {
    if (!thread_) return;
    EnterCriticalSection(&thread_->lock);
    thread_->ending = true;
    WakeAllConditionVariable(&thread_->changed);
    LeaveCriticalSection(&thread_->lock);
    WaitForSingleObject(thread_->thread, INFINITE);  // after the job in hand, if any
    CloseHandle(thread_->thread);
}

void Beside::Start(std::function<void()> job) {
    if (!thread_) {
        try {
            job();
        } catch (...) {
            failure_ = std::current_exception();
        }
        return;
    }
    EnterCriticalSection(&thread_->lock);
    thread_->job = std::move(job);
    WakeAllConditionVariable(&thread_->changed);
    LeaveCriticalSection(&thread_->lock);
}

void Beside::Wait() {
    std::exception_ptr failure;
    if (thread_) {
        EnterCriticalSection(&thread_->lock);
        while (thread_->job) SleepConditionVariableCS(&thread_->changed, &thread_->lock, INFINITE);
        failure = std::exchange(thread_->failure, nullptr);
        LeaveCriticalSection(&thread_->lock);
    } else {
        failure = std::exchange(failure_, nullptr);
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace host
