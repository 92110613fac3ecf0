// Driving another process's windows from outside, as a user would: start it,
// find its top-level windows, read their controls, click, type, take
// screenshots. Texts are UTF-16 (the W calls convert whatever the other side
// keeps). Shared by the end-to-end driver and the benchmark driver.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

// A step that did not hold: what was expected and what was there.
class StepFailure : public std::runtime_error {
public:
    StepFailure(const std::string& expected, const std::string& actual)
        : std::runtime_error("expected: " + expected + "\nactual:   " + actual), expected_(expected), actual_(actual) {}
    const std::string& Expected() const { return expected_; }
    const std::string& Actual() const { return actual_; }

private:
    std::string expected_, actual_;
};

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& text);
// A text for a report line: quoted, line breaks shown as \n.
std::string Quote(const std::wstring& text);

std::wstring WindowText(HWND hwnd);
std::wstring ClassName(HWND hwnd);
std::vector<HWND> Descendants(HWND parent);
HWND FirstDescendantOfClass(HWND parent, const wchar_t* className);
// The first visible descendant showing text (of className, when given).
HWND VisibleDescendantWithText(HWND parent, const std::wstring& text, const wchar_t* className = nullptr);

// True when the window's thread took a sent message within timeoutMs: it is
// back in its message loop (or pumps messages while it works).
bool Answers(HWND window, DWORD timeoutMs);

enum class WindowKind { Main, Message, Browser, Other };
WindowKind KindOf(HWND hwnd);

struct MessageBoxView {
    HWND hwnd = nullptr;
    std::wstring caption, text;
    std::string icon;  // none, stop, warning, info, question
};
MessageBoxView ReadMessageBox(HWND box);
// A message box's text: its longest static text (the icon is a static without one).
std::wstring MessageText(HWND box);
HWND MessageTextControl(HWND box);

// Which standard icon an icon control shows, told by its pixels: icon handles
// belong to their process and cannot be compared from here.
std::string ClassifyIcon(HWND iconControl);

struct ButtonView {
    HWND hwnd = nullptr;
    std::wstring caption;
    bool enabled = false;
};

// The installer process and its windows.
class Installer {
public:
    // Starts the exe; on failure Started() is false and StartError() says why.
    Installer(const std::wstring& exe, const std::wstring& args, DWORD timeoutMs);
    bool Started() const { return pi_.hProcess != nullptr; }
    const std::string& StartError() const { return startError_; }
    ~Installer();
    Installer(const Installer&) = delete;
    Installer& operator=(const Installer&) = delete;

    DWORD TimeoutMs() const { return timeoutMs_; }
    HANDLE Process() const { return pi_.hProcess; }
    bool Exited(DWORD* code = nullptr) const;
    void Terminate();

    // The visible top-level windows that show something, topmost first.
    std::vector<HWND> TopWindows() const;
    // The windows that get a task-bar button by the rule Windows applies:
    // visible, and either unowned and no tool window, or marked as an app window.
    std::vector<HWND> TaskbarWindows() const;
    HWND Find(WindowKind kind) const;
    // Polls until found; StepFailure naming what was waited for on timeout or exit.
    HWND WaitFor(WindowKind kind, const std::string& what) const;
    void WaitGone(HWND hwnd, const std::string& what) const;
    // Lets the installer take in what was sent to it.
    void Settle() const;

    HWND Main() const { return WaitFor(WindowKind::Main, "the main window"); }
    HWND Edit() const;
    // The push buttons of the main window, top to bottom: Start, then the second one.
    std::vector<ButtonView> Buttons() const;
    HWND Focus() const;

    DWORD ExitCode(const std::string& what) const;

private:
    PROCESS_INFORMATION pi_{};
    DWORD timeoutMs_;
    std::string startError_;
};

// Polls check() until it gives true or the time is up. A measuring caller
// polls every millisecond: sleeping, it takes no processor time from the program.
bool Poll(const std::function<bool()>& check, DWORD timeoutMs, DWORD intervalMs = 50);

// Waits until a window has stopped moving (a new window may still be placed).
void WaitUntilStill(HWND window);

// Input, as the user's mouse and keyboard (SendInput).
void ClickAt(HWND target, POINT screen);
void ClickCentre(HWND target);
void ClickCloseButton(HWND window);
// A button's click as a posted BM_CLICK: no mouse, and the caller goes on at
// once, whatever the click sets going.
void PressButton(HWND button);
void PressKeys(HWND window, const std::string& keys);  // "alt+s tab shift+end"
// Types text key by key. Text beyond ASCII is pasted instead (Ctrl+V): Wine
// hands a typed double-byte character to an ANSI edit box as two broken halves.
void TypeText(HWND window, const std::wstring& text);
void PasteText(HWND window, const std::wstring& text);

// Screen pixels of a window, as a 24-bit BMP file.
void SaveScreenshot(HWND hwnd, const std::wstring& file);
// Screen pixels of a window's client area, 0x00RRGGBB, top row first.
std::vector<std::uint32_t> CaptureClient(HWND hwnd, int* width, int* height);
// Screen pixels of a rectangle of the screen, the same way.
std::vector<std::uint32_t> CaptureScreen(const RECT& screen);
// A text drawn with DrawTextW in the rectangle (0, 0) size, on the background.
std::vector<std::uint32_t> DrawTextPicture(HFONT font, const std::wstring& text, UINT format, SIZE size,
                                           COLORREF textColour, COLORREF background);

// The folder browser's parts.
std::wstring BrowserPrompt(HWND browser);
HWND BrowserPromptControl(HWND browser);
// The selected tree item's label; chain gets every label from the root down.
std::wstring BrowserSelection(HANDLE process, HWND browser, std::wstring* chain = nullptr);
void BrowserSelectPath(HANDLE process, HWND browser, const std::wstring& path);
// A folder of the browser's tree that is shown now, by its label: its text's
// rectangle in the tree's client area and whether it is the selected one.
bool BrowserFolder(HANDLE process, HWND browser, const std::wstring& label, RECT* textArea, bool* selected);
