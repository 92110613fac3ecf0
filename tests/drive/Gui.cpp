/*
 * Starts a program and works its windows from outside, as a user would: finds them by process id
 * and child classes, reads text, icons and tree labels, and sends mouse and keyboard input.
 * Messages that need an answer go out with a time limit, so a hung window cannot block the caller
 * for good. Structures and strings that Windows does not carry across processes are placed in
 * memory allocated in the target. Waiting is built on Poll. A window that is not as expected ends
 * in StepFailure, with what was wanted and what was seen. Keys go to the foreground window and
 * pictures come from the screen, so what covers a window matters.
 */
#include "tests/drive/Gui.h"

#include <commctrl.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "win/Owners.h"

namespace {

// Send names this limit as "5 s" in its error text, so the two must change together.
constexpr UINT kMessageTimeoutMs = 5000;

// A top-down 32-bit DIB section selected into its own memory DC.
class PixelBuffer {
public:
    PixelBuffer(int width, int height) : width_(width), height_(height) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(info.bmiHeader);
        info.bmiHeader.biWidth = width;
        // The negative height puts the top row first, so the pixel at (x, y) is at index y * width
        // + x.
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        dc_.reset(CreateCompatibleDC(nullptr));
        bitmap_.reset(CreateDIBSection(dc_.get(), &info, DIB_RGB_COLORS, &bits_, nullptr, 0));
        // When this throws, the destructor does not run, but the members already built still
        // release what they own.
        if (!dc_ || !bitmap_)
            throw std::runtime_error("cannot make a bitmap of " + std::to_string(width) + "x" + std::to_string(height));
        old_ = SelectObject(dc_.get(), bitmap_.get());
    }
    // The bitmap has to leave the DC first: GDI does not delete a bitmap that is still selected,
    // and bitmap_ is destroyed before dc_.
    ~PixelBuffer() { SelectObject(dc_.get(), old_); }
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    HDC Dc() const { return dc_.get(); }
    int Width() const { return width_; }
    int Height() const { return height_; }
    const DWORD* Pixels() const {
        // GDI may batch drawing calls. Without the flush the bits could be read before the drawing
        // has reached them.
        GdiFlush();
        return static_cast<const DWORD*>(bits_);
    }
    // 0x00RRGGBB, top row first.
    std::vector<std::uint32_t> Rgb() const {
        const DWORD* px = Pixels();
        std::vector<std::uint32_t> out(static_cast<size_t>(width_) * height_);
        // The top byte carries no colour and may differ between equal pixels, so it is cleared.
        for (size_t i = 0; i < out.size(); ++i) out[i] = px[i] & 0xFFFFFF;
        return out;
    }

    // Takes only the corner from r. The size copied is the buffer's own, so the buffer has to be
    // made with the size of r.
    void CaptureScreen(const RECT& r) {
        HDC screen = GetDC(nullptr);
        BitBlt(dc_.get(), 0, 0, width_, height_, screen, r.left, r.top, SRCCOPY);
        ReleaseDC(nullptr, screen);
    }

private:
    int width_, height_;
    unique_memdc dc_;
    unique_hbitmap bitmap_;
    void* bits_ = nullptr;
    HGDIOBJ old_ = nullptr;
};

// Memory of the other process, for messages that carry pointers (tree items, paths).
class RemoteMemory {
public:
    // Borrows the process handle, which must stay open until the destructor has freed the block.
    RemoteMemory(HANDLE process, SIZE_T size) : process_(process) {
        p_ = VirtualAllocEx(process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (!p_) throw std::runtime_error("VirtualAllocEx failed: " + std::to_string(GetLastError()));
    }
    // MEM_RELEASE demands a size of 0 and frees the whole block.
    ~RemoteMemory() { VirtualFreeEx(process_, p_, 0, MEM_RELEASE); }
    RemoteMemory(const RemoteMemory&) = delete;
    RemoteMemory& operator=(const RemoteMemory&) = delete;

    char* Get() const { return static_cast<char*>(p_); }
    void Write(SIZE_T offset, const void* data, SIZE_T size) const {
        if (!WriteProcessMemory(process_, Get() + offset, data, size, nullptr))
            throw std::runtime_error("WriteProcessMemory failed");
    }
    void Read(SIZE_T offset, void* data, SIZE_T size) const {
        if (!ReadProcessMemory(process_, Get() + offset, data, size, nullptr))
            throw std::runtime_error("ReadProcessMemory failed");
    }

private:
    HANDLE process_;
    void* p_ = nullptr;
};

// The return value of SendMessageTimeoutW only tells whether an answer came. The answer itself is
// in result, so an answer of 0 is not a failure.
LRESULT Send(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(hwnd, msg, wp, lp, SMTO_ABORTIFHUNG, kMessageTimeoutMs, &result))
        throw StepFailure("an answer to message " + std::to_string(msg), "none within 5 s (window hung or gone)");
    return static_cast<LRESULT>(result);
}

std::string Describe(HWND hwnd) { return Narrow(ClassName(hwnd)) + " " + Quote(WindowText(hwnd)); }

// The whole sequence goes in one call, so no other input can land between its events. A short
// count means that some were not inserted.
void SendInputs(std::vector<INPUT>& inputs) {
    if (inputs.empty()) return;
    if (SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)) != inputs.size())
        throw std::runtime_error("SendInput failed: " + std::to_string(GetLastError()));
}

INPUT KeyInput(WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    switch (vk) {
        case VK_HOME:
        case VK_END:
        case VK_LEFT:
        case VK_RIGHT:
        case VK_UP:
        case VK_DOWN:
        case VK_DELETE:
        case VK_INSERT:
        case VK_PRIOR:
        case VK_NEXT:
            // These keys share scan codes with the numeric keypad, and the flag tells them apart.
            in.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
            break;
        default:
            break;
    }
    if (up) in.ki.dwFlags |= KEYEVENTF_KEYUP;
    return in;
}

// Names are matched in lower case only: "a" gives 0x41, while "A" throws.
WORD KeyCode(const std::string& name) {
    static const struct {
        const char* name;
        WORD vk;
    } names[] = {
        {"tab", VK_TAB},   {"enter", VK_RETURN}, {"esc", VK_ESCAPE},     {"space", VK_SPACE},
        {"home", VK_HOME}, {"end", VK_END},      {"left", VK_LEFT},      {"right", VK_RIGHT},
        {"up", VK_UP},     {"down", VK_DOWN},    {"backspace", VK_BACK}, {"delete", VK_DELETE},
        {"alt", VK_MENU},  {"ctrl", VK_CONTROL}, {"shift", VK_SHIFT},    {"f4", VK_F4},
    };
    for (const auto& n : names)
        if (name == n.name) return n.vk;
    // The virtual-key codes of letters and digits equal their upper-case ASCII codes, so toupper
    // is the whole conversion.
    if (name.size() == 1 && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9')))
        return static_cast<WORD>(toupper(static_cast<unsigned char>(name[0])));
    throw std::runtime_error("unknown key '" + name + "'");
}

// Windows may refuse or delay the change of foreground window, and keys sent meanwhile would go to
// another window. Hence the wait, and the failure after 3 s.
void BringToFront(HWND window) {
    HWND root = GetAncestor(window, GA_ROOT);
    if (GetForegroundWindow() == root) return;
    SetForegroundWindow(root);
    if (!Poll([&] { return GetForegroundWindow() == root; }, 3000))
        throw StepFailure("the window " + Describe(root) + " in front, to take keys",
                          "the foreground window is " + Describe(GetForegroundWindow()));
}

// Enumeration callbacks are stdcall on i686: plain functions, not lambdas.
BOOL CALLBACK CollectChild(HWND child, LPARAM lp) {
    reinterpret_cast<std::vector<HWND>*>(lp)->push_back(child);
    return TRUE;
}

// Travels through the LPARAM of EnumWindows: the process and filter go in, the matching windows
// come out.
struct WindowSearch {
    DWORD pid;
    bool (*wanted)(HWND);
    std::vector<HWND> found;
};

BOOL CALLBACK CollectProcessWindow(HWND hwnd, LPARAM lp) {
    auto* search = reinterpret_cast<WindowSearch*>(lp);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == search->pid && IsWindowVisible(hwnd) && search->wanted(hwnd)) search->found.push_back(hwnd);
    return TRUE;
}

// The application window has no size: it is there for the task bar only.
bool ShowsSomething(HWND hwnd) {
    RECT r{};
    GetWindowRect(hwnd, &r);
    return r.right > r.left && r.bottom > r.top;
}

// Follows the task bar's own rule: WS_EX_APPWINDOW forces a button, otherwise the window must have
// no owner and not be a tool window. CollectProcessWindow has checked visibility before.
bool HasTaskbarButton(HWND hwnd) {
    const LONG_PTR exStyle = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
    if (exStyle & WS_EX_APPWINDOW) return true;
    return !GetWindow(hwnd, GW_OWNER) && !(exStyle & WS_EX_TOOLWINDOW);
}

}  // namespace

// The first call measures, the second fills. Empty text returns early because the API treats a
// length of 0 as an error.
std::wstring Widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string Narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Line breaks become visible \n and \r, which keeps a failure message on one line. Quotation marks
// inside the text stay as they are.
std::string Quote(const std::wstring& text) {
    std::string out = "\"";
    for (char c : Narrow(text)) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out + "\"";
}

// Asks by message because GetWindowTextW does not fetch the text of a control in another process.
// Where there is no window or no answer, a bracketed note is returned in place of the text.
std::wstring WindowText(HWND hwnd) {
    if (!hwnd || !IsWindow(hwnd)) return L"(no window)";
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kMessageTimeoutMs, &length))
        return L"(no answer)";
    // The extra character is for the terminator, which the size given to WM_GETTEXT includes and
    // the count it returns does not.
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                        kMessageTimeoutMs, &copied);
    // The reported length may be too large, and the text may change between the two messages, so
    // the count actually copied decides.
    text.resize(std::min<size_t>(copied, length));
    return text;
}

std::wstring ClassName(HWND hwnd) {
    wchar_t name[256] = L"";
    if (hwnd) GetClassNameW(hwnd, name, 256);
    return name;
}

// EnumChildWindows also goes down into children of children, so nested controls are included.
std::vector<HWND> Descendants(HWND parent) {
    std::vector<HWND> out;
    EnumChildWindows(parent, CollectChild, reinterpret_cast<LPARAM>(&out));
    return out;
}

HWND FirstDescendantOfClass(HWND parent, const wchar_t* className) {
    for (HWND child : Descendants(parent))
        if (_wcsicmp(ClassName(child).c_str(), className) == 0) return child;
    return nullptr;
}

// A null className accepts any class. The text must match exactly, and it is read last because
// that needs an answer from the window.
HWND VisibleDescendantWithText(HWND parent, const std::wstring& text, const wchar_t* className) {
    for (HWND child : Descendants(parent))
        if (IsWindowVisible(child) && (!className || _wcsicmp(ClassName(child).c_str(), className) == 0) &&
            WindowText(child) == text)
            return child;
    return nullptr;
}

// WM_NULL does nothing, so a reply shows just that the window's thread handles messages.
// SMTO_NORMAL waits the full time even if the system already deems the window hung.
bool Answers(HWND window, DWORD timeoutMs) {
    DWORD_PTR ignored = 0;
    return SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, timeoutMs, &ignored) != 0;
}

// The order decides: a window with both a tree and an edit box is a Browser, and a #32770 dialog
// is a Message only if it has neither.
WindowKind KindOf(HWND hwnd) {
    if (FirstDescendantOfClass(hwnd, L"SysTreeView32")) return WindowKind::Browser;
    if (FirstDescendantOfClass(hwnd, L"Edit")) return WindowKind::Main;
    if (ClassName(hwnd) == L"#32770") return WindowKind::Message;
    return WindowKind::Other;
}

// Captures the control from the screen, draws four system icons at the same size on the same
// background and returns the name with the smallest difference. Some icon is nearest to any
// picture, so "none" comes back only for an empty rectangle, and the caller must know that an icon
// is showing. The control must not be covered.
std::string ClassifyIcon(HWND iconControl) {
    RECT r;
    GetWindowRect(iconControl, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return "none";
    PixelBuffer shown(w, h);
    shown.CaptureScreen(r);
    // The top left pixel stands for the background, which relies on the icon being transparent
    // there.
    const DWORD background = shown.Pixels()[0];

    static const struct {
        const char* name;
        LPCWSTR id;
    } icons[] = {{"stop", MAKEINTRESOURCEW(32513)},
                 {"warning", MAKEINTRESOURCEW(32515)},
                 {"info", MAKEINTRESOURCEW(32516)},
                 {"question", MAKEINTRESOURCEW(32514)}};  // IDI_HAND … IDI_QUESTION
    std::string best = "none";
    unsigned long long bestScore = ~0ull;
    for (const auto& icon : icons) {
        PixelBuffer drawn(w, h);
        // A pixel is 0x00RRGGBB but a COLORREF is 0x00BBGGRR, so GetBValue reads the red. From
        // 0x00F0E0D0 this makes RGB(0xF0, 0xE0, 0xD0).
        unique_hbrush brush(CreateSolidBrush(RGB(GetBValue(background), GetGValue(background), GetRValue(background))));
        RECT all{0, 0, w, h};
        FillRect(drawn.Dc(), &all, brush.get());
        DrawIconEx(drawn.Dc(), 0, 0, LoadIconW(nullptr, icon.id), w, h, 0, nullptr, DI_NORMAL);
        unsigned long long score = 0;
        const DWORD* a = shown.Pixels();
        const DWORD* b = drawn.Pixels();
        // Adds up the distance in blue, green and red: 0x102030 against 0x112033 adds 3 + 0 + 1 =
        // 4.
        for (int i = 0; i < w * h; ++i)
            for (int shift = 0; shift < 24; shift += 8)
                score += static_cast<unsigned long long>(
                    std::abs(int((a[i] >> shift) & 0xFF) - int((b[i] >> shift) & 0xFF)));
        if (score < bestScore) {
            bestScore = score;
            best = icon.name;
        }
    }
    return best;
}

// Picks the Static with the longest text, leaving out icon controls. An empty text is not longer
// than 0, so the result is null if no text is found.
HWND MessageTextControl(HWND box) {
    HWND control = nullptr;
    std::size_t longest = 0;
    for (HWND child : Descendants(box)) {
        if (_wcsicmp(ClassName(child).c_str(), L"Static") != 0) continue;
        if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) continue;
        if (const std::size_t length = WindowText(child).size(); length > longest) {
            longest = length;
            control = child;
        }
    }
    return control;
}

std::wstring MessageText(HWND box) {
    const HWND control = MessageTextControl(box);
    return control ? WindowText(control) : L"";
}

MessageBoxView ReadMessageBox(HWND box) {
    MessageBoxView view;
    view.hwnd = box;
    view.caption = WindowText(box);
    view.text = MessageText(box);
    view.icon = "none";
    for (HWND child : Descendants(box)) {
        if (_wcsicmp(ClassName(child).c_str(), L"Static") != 0) continue;
        if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) continue;
        // A hidden or empty icon control must not reach ClassifyIcon, which would still name the
        // nearest icon.
        if (IsWindowVisible(child) && Send(child, STM_GETICON, 0, 0) != 0) view.icon = ClassifyIcon(child);
    }
    return view;
}

// Checks before it looks at the clock, so check runs at least once even with a timeout of 0, and
// once more after the last sleep. The wait can therefore pass the deadline by one interval and the
// time of a check.
bool Poll(const std::function<bool()>& check, DWORD timeoutMs, DWORD intervalMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        if (check()) return true;
        if (GetTickCount64() >= deadline) return false;
        Sleep(intervalMs);
    }
}

// Does not throw when the start fails: pi_ is cleared and startError_ holds the reason.
Installer::Installer(const std::wstring& exe, const std::wstring& args, DWORD timeoutMs) : timeoutMs_(timeoutMs) {
    // The quotes keep a path with spaces together as the first argument. CreateProcessW may write
    // to this buffer, so it cannot be a constant.
    std::wstring commandLine = L"\"" + exe + L"\"" + (args.empty() ? L"" : L" " + args);
    // Keeps the last separator: C:\a\b.exe gives C:\a\. With no separator, npos + 1 wraps to 0,
    // dir is empty and the current directory is inherited.
    std::wstring dir = exe.substr(0, exe.find_last_of(L"\\/") + 1);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    // Wine now and then fails a process start with ERROR_INTERNAL_ERROR (about one
    // start in sixty under load); a second try starts it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                           dir.empty() ? nullptr : dir.c_str(), &si, &pi_))
            return;
        const DWORD error = GetLastError();
        pi_ = {};
        startError_ = "cannot start " + Narrow(exe) + ": error " + std::to_string(error);
        if (error != ERROR_INTERNAL_ERROR) return;
        Sleep(500);
    }
}

// Ends the program if it still runs, so a failed test leaves no process behind, then closes both
// handles.
Installer::~Installer() {
    if (!Started()) return;
    Terminate();
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
}

// A wait of 0 only asks for the state. The code is written just when the process has ended.
bool Installer::Exited(DWORD* code) const {
    if (WaitForSingleObject(pi_.hProcess, 0) != WAIT_OBJECT_0) return false;
    if (code) GetExitCodeProcess(pi_.hProcess, code);
    return true;
}

void Installer::Terminate() {
    if (!Exited()) {
        TerminateProcess(pi_.hProcess, 255);
        // TerminateProcess returns before the process is gone, so its end is awaited for up to 5
        // s.
        WaitForSingleObject(pi_.hProcess, 5000);
    }
}

// Matches the id of the started process only, so windows of processes it starts itself are not
// listed.
std::vector<HWND> Installer::TopWindows() const {
    WindowSearch search{pi_.dwProcessId, ShowsSomething, {}};
    EnumWindows(CollectProcessWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Size is not checked here, so the application window that TopWindows leaves out can be listed.
std::vector<HWND> Installer::TaskbarWindows() const {
    WindowSearch search{pi_.dwProcessId, HasTaskbarButton, {}};
    EnumWindows(CollectProcessWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND Installer::Find(WindowKind kind) const {
    for (HWND hwnd : TopWindows())
        if (KindOf(hwnd) == kind) return hwnd;
    return nullptr;
}

// Returns the first window of this kind. The wait also stops when the process ends, so an early
// exit is reported at once with its code and not after the full timeout.
HWND Installer::WaitFor(WindowKind kind, const std::string& what) const {
    HWND found = nullptr;
    DWORD code = 0;
    Poll([&] { return (found = Find(kind)) != nullptr || Exited(); }, timeoutMs_);
    if (found) return found;
    std::string seen;
    for (HWND hwnd : TopWindows()) seen += (seen.empty() ? "" : ", ") + Describe(hwnd);
    if (Exited(&code)) throw StepFailure(what, "the installer had ended, exit code " + std::to_string(code));
    throw StepFailure(what + " within " + std::to_string(timeoutMs_ / 1000) + " s",
                      "none; windows open: " + (seen.empty() ? std::string("none") : seen));
}

// A hidden window counts as closed, even if it still exists.
void Installer::WaitGone(HWND hwnd, const std::string& what) const {
    if (!Poll([&] { return !IsWindow(hwnd) || !IsWindowVisible(hwnd); }, timeoutMs_))
        throw StepFailure(what + " closed within " + std::to_string(timeoutMs_ / 1000) + " s", "still open");
}

void Installer::Settle() const {
    Sleep(150);
    WaitForInputIdle(pi_.hProcess, timeoutMs_);
}

HWND Installer::Edit() const {
    HWND edit = FirstDescendantOfClass(Main(), L"Edit");
    if (!edit) throw StepFailure("an edit box in the main window", "none");
    return edit;
}

// Lists the visible push buttons in reading order, by top edge and then by left edge. Text and
// enabled state are a snapshot.
std::vector<ButtonView> Installer::Buttons() const {
    std::vector<std::pair<RECT, HWND>> found;
    for (HWND child : Descendants(Main())) {
        if (_wcsicmp(ClassName(child).c_str(), L"Button") != 0 || !IsWindowVisible(child)) continue;
        // Check boxes, radio buttons and group boxes are of class Button too. Both push types are
        // accepted because a button's type can change as it becomes the default.
        const LONG type = GetWindowLongW(child, GWL_STYLE) & BS_TYPEMASK;
        if (type != BS_PUSHBUTTON && type != BS_DEFPUSHBUTTON) continue;
        RECT r;
        GetWindowRect(child, &r);
        found.push_back({r, child});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.first.top != b.first.top ? a.first.top < b.first.top : a.first.left < b.first.left;
    });
    std::vector<ButtonView> buttons;
    for (const auto& [r, hwnd] : found) buttons.push_back({hwnd, WindowText(hwnd), IsWindowEnabled(hwnd) != FALSE});
    return buttons;
}

// Asks the thread the process started with, so focus in a window of another thread is not seen.
// Null means no focus or no answer.
HWND Installer::Focus() const {
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    if (!GetGUIThreadInfo(pi_.dwThreadId, &info)) return nullptr;
    return info.hwndFocus;
}

// Waits for the process to end by itself. On a timeout the error lists the open windows, which
// shows what it may be waiting for.
DWORD Installer::ExitCode(const std::string& what) const {
    if (WaitForSingleObject(pi_.hProcess, timeoutMs_) != WAIT_OBJECT_0) {
        std::string seen;
        for (HWND hwnd : TopWindows()) seen += (seen.empty() ? "" : ", ") + Describe(hwnd);
        throw StepFailure(what + " within " + std::to_string(timeoutMs_ / 1000) + " s",
                          "still running; windows open: " + (seen.empty() ? std::string("none") : seen));
    }
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    return code;
}

// Needs three samples in a row equal to the one before. After 5 s it returns without an error, so
// a window that keeps moving does not fail here.
void WaitUntilStill(HWND window) {
    RECT last{}, now{};
    int same = 0;
    Poll(
        [&] {
            GetWindowRect(window, &now);
            same = EqualRect(&now, &last) ? same + 1 : 0;
            last = now;
            return same >= 3;
        },
        5000);
}

// The point must show the target itself: a window that moved since its
// position was read would take the click somewhere else.
void ClickAt(HWND target, POINT screen) {
    WaitUntilStill(GetAncestor(target, GA_ROOT));
    HWND hit = WindowFromPoint(screen);
    bool onTarget = hit && (hit == target || IsChild(target, hit));
    if (!onTarget && !IsWindowEnabled(target) && GetParent(target)) {
        // A disabled control is skipped by WindowFromPoint: ask its parent.
        POINT client = screen;
        ScreenToClient(GetParent(target), &client);
        onTarget = ChildWindowFromPointEx(GetParent(target), client, CWP_SKIPINVISIBLE) == target;
    }
    if (!onTarget)
        throw StepFailure(
            "a click at (" + std::to_string(screen.x) + "," + std::to_string(screen.y) + ") on " + Describe(target),
            "that point shows " + (hit ? Describe(hit) : std::string("no window")));
    // The button events below carry no position. They act where the cursor is, so it has to be
    // moved first.
    SetCursorPos(screen.x, screen.y);
    std::vector<INPUT> inputs(2);
    inputs[0].type = inputs[1].type = INPUT_MOUSE;
    inputs[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    SendInputs(inputs);
}

// Waits before reading the rectangle, as the centre of a moving window would be out of date when
// ClickAt uses it.
void ClickCentre(HWND target) {
    WaitUntilStill(GetAncestor(target, GA_ROOT));
    RECT r;
    GetWindowRect(target, &r);
    ClickAt(target, {(r.left + r.right) / 2, (r.top + r.bottom) / 2});
}

// Asks the window itself, by WM_NCHITTEST, which point is its close button, so no button size or
// theme has to be known.
void ClickCloseButton(HWND window) {
    WaitUntilStill(window);
    RECT r;
    GetWindowRect(window, &r);
    // Searches from the top right corner in steps of 2 pixels. With top 200 and right 800, y runs
    // from 201 to 239 and x from 798 down to 702, unless the window is smaller.
    for (int y = r.top + 1; y < r.top + 40 && y < r.bottom; y += 2)
        for (int x = r.right - 2; x > r.right - 100 && x > r.left; x -= 2)
            if (Send(window, WM_NCHITTEST, 0, MAKELPARAM(x, y)) == HTCLOSE) {
                ClickAt(window, {x, y});
                return;
            }
    throw StepFailure("a close button in the title bar of " + Describe(window),
                      "no point there hit-tests as the close button");
}

// Posted, not sent: a click that opens a modal dialog would not return until that dialog closes.
void PressButton(HWND button) { PostMessageW(button, BM_CLICK, 0, 0); }

// Spaces separate chords and a plus joins the keys of one: "ctrl+a delete" is two chords. The
// window is brought to the front once, before the first. An unknown key throws before its own
// chord is sent, but earlier chords have gone out.
void PressKeys(HWND window, const std::string& keys) {
    BringToFront(window);
    size_t pos = 0;
    while (pos < keys.size()) {
        // Without a further space, find gives npos. The minimum turns it into the end of the text,
        // so pos moves past it and the loop ends.
        const size_t end = std::min(keys.find(' ', pos), keys.size());
        const std::string chord = keys.substr(pos, end - pos);
        pos = end + 1;
        if (chord.empty()) continue;
        std::vector<WORD> codes;
        size_t p = 0;
        // The equal sign lets a trailing plus yield an empty name, which KeyCode refuses: "ctrl+"
        // throws.
        while (p <= chord.size()) {
            const size_t plus = std::min(chord.find('+', p), chord.size());
            codes.push_back(KeyCode(chord.substr(p, plus - p)));
            p = plus + 1;
        }
        std::vector<INPUT> inputs;
        for (WORD vk : codes) inputs.push_back(KeyInput(vk, false));
        // Releases in reverse order: ctrl down, v down, v up, ctrl up. The modifier is thus still
        // held when the key comes up.
        for (auto it = codes.rbegin(); it != codes.rend(); ++it) inputs.push_back(KeyInput(*it, true));
        SendInputs(inputs);
        Sleep(30);
    }
}

// Replaces what the clipboard held and does not restore it. One process at a time can have the
// clipboard open, hence the retries.
void PasteText(HWND window, const std::wstring& text) {
    if (!Poll([] { return OpenClipboard(nullptr) != FALSE; }, 3000))
        throw std::runtime_error("cannot open the clipboard");
    EmptyClipboard();
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    if (memory) {
        std::memcpy(GlobalLock(memory), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
        GlobalUnlock(memory);
        if (!SetClipboardData(CF_UNICODETEXT, memory)) GlobalFree(memory);  // the clipboard owns it once set
    }
    // Closed before the throw below and before ctrl+v, as the target has to open the clipboard
    // itself to paste.
    CloseClipboard();
    if (!memory) throw std::runtime_error("out of memory for the clipboard");
    PressKeys(window, "ctrl+v");
}

// Text with a character above 0x7E is pasted as a whole. Other text is sent as Unicode key events,
// which do not depend on the keyboard layout.
void TypeText(HWND window, const std::wstring& text) {
    BringToFront(window);
    if (std::any_of(text.begin(), text.end(), [](wchar_t c) { return c > 0x7E; })) {
        PasteText(window, text);
        return;
    }
    std::vector<INPUT> inputs;
    for (wchar_t c : text) {
        INPUT in{};
        in.type = INPUT_KEYBOARD;
        in.ki.wScan = c;
        in.ki.dwFlags = KEYEVENTF_UNICODE;
        inputs.push_back(in);
        in.ki.dwFlags |= KEYEVENTF_KEYUP;
        inputs.push_back(in);
    }
    SendInputs(inputs);
}

// Copies the window's rectangle from the screen into a 24-bit BMP, so anything lying over the
// window is in the picture too.
void SaveScreenshot(HWND hwnd, const std::wstring& file) {
    RECT r;
    GetWindowRect(hwnd, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    PixelBuffer shot(w, h);
    shot.CaptureScreen(r);
    // BMP rows are padded to a multiple of 4 bytes: a width of 5 needs 15, and (15 + 3) & ~3 gives
    // 16.
    const int stride = (w * 3 + 3) & ~3;
    BITMAPFILEHEADER fh{};
    BITMAPINFOHEADER ih{};
    ih.biSize = sizeof(ih);
    ih.biWidth = w;
    ih.biHeight = h;  // bottom-up, as most viewers expect
    ih.biPlanes = 1;
    ih.biBitCount = 24;
    ih.biSizeImage = stride * h;
    fh.bfType = 0x4D42;
    fh.bfOffBits = sizeof(fh) + sizeof(ih);
    fh.bfSize = fh.bfOffBits + ih.biSizeImage;
    std::string rows(ih.biSizeImage, '\0');
    const DWORD* px = shot.Pixels();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The buffer has the top row first and the file the bottom row. With h = 10, file row
            // 0 comes from buffer row 9.
            const DWORD p = px[(h - 1 - y) * w + x];
            char* out = &rows[y * stride + x * 3];
            out[0] = char(p & 0xFF);
            out[1] = char((p >> 8) & 0xFF);
            out[2] = char((p >> 16) & 0xFF);
        }
    std::ofstream out(file.c_str(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(&fh), sizeof(fh));
    out.write(reinterpret_cast<const char*>(&ih), sizeof(ih));
    out.write(rows.data(), static_cast<std::streamsize>(rows.size()));
    // A failed open or write stays in the stream state, so one check at the end covers them all.
    if (!out) throw std::runtime_error("cannot write " + Narrow(file));
}

std::vector<std::uint32_t> CaptureClient(HWND hwnd, int* width, int* height) {
    RECT r;
    GetClientRect(hwnd, &r);
    // Treats the rectangle as two points, its corners, and turns both from client into screen
    // coordinates.
    MapWindowPoints(hwnd, nullptr, reinterpret_cast<POINT*>(&r), 2);
    *width = r.right - r.left;
    *height = r.bottom - r.top;
    return CaptureScreen(r);
}

std::vector<std::uint32_t> CaptureScreen(const RECT& screen) {
    PixelBuffer shot(screen.right - screen.left, screen.bottom - screen.top);
    shot.CaptureScreen(screen);
    return shot.Rgb();
}

// Draws text into memory in the same pixel layout that CaptureScreen returns, so the two can be
// compared value by value.
std::vector<std::uint32_t> DrawTextPicture(HFONT font, const std::wstring& text, UINT format, SIZE size,
                                           COLORREF textColour, COLORREF background) {
    PixelBuffer picture(size.cx, size.cy);
    RECT all{0, 0, size.cx, size.cy};
    const unique_hbrush brush(CreateSolidBrush(background));
    FillRect(picture.Dc(), &all, brush.get());
    const HGDIOBJ old = SelectObject(picture.Dc(), font);
    SetTextColor(picture.Dc(), textColour);
    SetBkMode(picture.Dc(), TRANSPARENT);
    DrawTextW(picture.Dc(), text.c_str(), static_cast<int>(text.size()), &all, format);
    // The font belongs to the caller, who could not delete it while it is selected here.
    SelectObject(picture.Dc(), old);
    return picture.Rgb();
}

// Takes the first Static with any text. Empty ones are skipped, and null means there is none.
HWND BrowserPromptControl(HWND browser) {
    for (HWND child : Descendants(browser))
        if (_wcsicmp(ClassName(child).c_str(), L"Static") == 0 && !WindowText(child).empty()) return child;
    return nullptr;
}

std::wstring BrowserPrompt(HWND browser) {
    const HWND control = BrowserPromptControl(browser);
    return control ? WindowText(control) : L"";
}

namespace {

HWND BrowserTree(HWND browser) {
    HWND tree = FirstDescendantOfClass(browser, L"SysTreeView32");
    if (!tree) throw StepFailure("a folder tree in the browser", "none");
    return tree;
}

// The label of a tree item of another process, through memory of that process.
class TreeLabels {
public:
    // One remote block holds a TVITEMW followed by the text buffer. The structure contains
    // pointers, so both processes must have the same pointer size.
    TreeLabels(HANDLE process, HWND tree) : tree_(tree), remote_(process, sizeof(TVITEMW) + kChars * sizeof(wchar_t)) {}

    std::wstring operator()(HTREEITEM item) const {
        TVITEMW tv{};
        tv.mask = TVIF_TEXT;
        tv.hItem = item;
        // An address in the other process: the tree writes there, and it must not be dereferenced
        // here.
        tv.pszText = reinterpret_cast<wchar_t*>(remote_.Get() + sizeof(TVITEMW));
        tv.cchTextMax = kChars;
        remote_.Write(0, &tv, sizeof(tv));
        // Clears the buffer, so an item that yields no text reads as empty and not as the previous
        // label.
        wchar_t nothing = 0;
        remote_.Write(sizeof(TVITEMW), &nothing, sizeof(nothing));
        Send(tree_, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(remote_.Get()));
        wchar_t text[kChars] = L"";
        remote_.Read(sizeof(TVITEMW), text, sizeof(text));
        // Ends the text in any case, so a label has at most 259 characters.
        text[kChars - 1] = 0;
        return text;
    }

private:
    static constexpr int kChars = 260;
    HWND tree_;
    RemoteMemory remote_;
};

}  // namespace

// Returns the label of the selected item. If chain is given, it receives the path from the root
// down. With nothing selected, chain is left as it was.
std::wstring BrowserSelection(HANDLE process, HWND browser, std::wstring* chain) {
    HWND tree = BrowserTree(browser);
    const TreeLabels label(process, tree);
    auto selected = reinterpret_cast<HTREEITEM>(Send(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
    if (!selected) return L"(nothing selected)";
    if (chain) {
        chain->clear();
        // Climbs from the selected item and puts each parent in front: "C", then "B > C", then "A
        // > B > C".
        for (HTREEITEM item = selected; item; item = reinterpret_cast<HTREEITEM>(Send(
                                                  tree, TVM_GETNEXTITEM, TVGN_PARENT, reinterpret_cast<LPARAM>(item))))
            *chain = label(item) + (chain->empty() ? L"" : L" > ") + *chain;
    }
    return label(selected);
}

// Walks down from the first item shown in the tree, so items scrolled off above it are not found.
// The first match with a rectangle wins, and textArea and selected are written only then.
bool BrowserFolder(HANDLE process, HWND browser, const std::wstring& label, RECT* textArea, bool* selected) {
    HWND tree = BrowserTree(browser);
    const TreeLabels labelOf(process, tree);
    RemoteMemory rect(process, sizeof(RECT));
    const auto caret = reinterpret_cast<HTREEITEM>(Send(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
    for (auto item = reinterpret_cast<HTREEITEM>(Send(tree, TVM_GETNEXTITEM, TVGN_FIRSTVISIBLE, 0)); item;
         item = reinterpret_cast<HTREEITEM>(
             Send(tree, TVM_GETNEXTITEM, TVGN_NEXTVISIBLE, reinterpret_cast<LPARAM>(item)))) {
        if (labelOf(item) != label) continue;
        // TVM_GETITEMRECT takes the item in the rectangle it fills.
        rect.Write(0, &item, sizeof(item));
        // TRUE asks for the rectangle of the text alone, in client coordinates of the tree. An
        // item without one is passed over.
        if (!Send(tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(rect.Get()))) continue;
        rect.Read(0, textArea, sizeof(RECT));
        *selected = item == caret;
        return true;
    }
    return false;
}

// TRUE tells the browser that it gets a path string and not an item id list. Send waits for the
// answer, and the string is freed only after that.
void BrowserSelectPath(HANDLE process, HWND browser, const std::wstring& path) {
    RemoteMemory remote(process, (path.size() + 1) * sizeof(wchar_t));
    remote.Write(0, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
    Send(browser, BFFM_SETSELECTIONW, TRUE, reinterpret_cast<LPARAM>(remote.Get()));
}
