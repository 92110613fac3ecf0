#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "ui/UiDetail.h"
#include "core/TextRules.h"
#include "win/WideText.h"

namespace ui {
namespace {

BoxSink& CurrentSink() {
    static BoxSink sink;
    return sink;
}

// The box's text (its longest static text; the icon is a static without one)
// and its buttons, left to right.
struct BoxParts {
    HWND text = nullptr;
    std::vector<HWND> buttons;
};

BoxParts PartsOf(HWND box) {
    BoxParts parts;
    int longest = 0;
    for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        wchar_t kind[16] = {};
        GetClassNameW(child, kind, 16);
        if (_wcsicmp(kind, L"Button") == 0) parts.buttons.push_back(child);
        if (_wcsicmp(kind, L"Static") != 0 || (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) continue;
        if (const int length = GetWindowTextLengthW(child); length > longest) {
            longest = length;
            parts.text = child;
        }
    }
    std::sort(parts.buttons.begin(), parts.buttons.end(),
              [](HWND a, HWND b) { return detail::ChildRect(a).left < detail::ChildRect(b).left; });
    return parts;
}

// The box laid out again for the fonts its parts took: the text grown to
// hold it (wider up to three quarters of the screen, then taller), the
// buttons wide enough for their captions, below the text, in a row centred
// or right-aligned as the system placed it; the box grows with them.
void LayOutBox(HWND box, const BoxParts& parts) {
    RECT client{}, frame{};
    GetClientRect(box, &client);
    GetWindowRect(box, &frame);
    SIZE growth{0, 0};
    if (parts.text) {
        const RECT text = detail::ChildRect(parts.text);
        const int around = (frame.right - frame.left) - (text.right - text.left);
        growth = detail::GrowStaticToText(parts.text, GetSystemMetrics(SM_CXSCREEN) * 3 / 4 - around);
    }
    int width = client.right + growth.cx;
    if (!parts.buttons.empty()) {
        const RECT first = detail::ChildRect(parts.buttons.front());
        const RECT last = detail::ChildRect(parts.buttons.back());
        const int gap = parts.buttons.size() > 1 ? detail::ChildRect(parts.buttons[1]).left - first.right : 0;
        const int rightMargin = client.right - last.right;
        const bool centred = std::abs(first.left - rightMargin) <= 2;
        const int height = first.bottom - first.top;
        int buttonWidth = first.right - first.left;
        // A caption keeps half the button's height free on either side.
        for (HWND button : parts.buttons)
            buttonWidth = std::max<int>(buttonWidth, detail::TextExtent(button, DT_SINGLELINE, 0).cx + height);
        const int count = static_cast<int>(parts.buttons.size());
        const int row = count * buttonWidth + (count - 1) * gap;
        width = std::max(width, row + 2 * rightMargin);
        int left = centred ? (width - row) / 2 : width - rightMargin - row;
        for (HWND button : parts.buttons) {
            SetWindowPos(button, nullptr, left, detail::ChildRect(button).top + growth.cy, buttonWidth, height,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            left += buttonWidth + gap;
        }
    }
    detail::GrowWindow(box, width - client.right, growth.cy);
}

// Where the system's font cannot draw the box's text or a button's caption,
// that part takes a font that can, and the box is laid out for it.
void MakeBoxReadable(HWND box) {
    const BoxParts parts = PartsOf(box);
    bool changed = parts.text && GiveReadableFont(parts.text, detail::WindowText(parts.text));
    for (HWND button : parts.buttons) changed |= GiveReadableFont(button, detail::WindowText(button));
    if (changed) LayOutBox(box, parts);
}

// The box is centred on the screen, not on its owner: a CBT hook moves it as
// it is activated. One UI thread shows every box.
HHOOK centringHook = nullptr;

LRESULT CALLBACK CentreOnScreen(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE) {
        const HWND box = reinterpret_cast<HWND>(wParam);
        // The buttons of a retry box in the package's language, whatever the system's.
        if (GetDlgItem(box, IDRETRY)) {
            SetDlgItemTextW(box, IDRETRY, WideFromCp932("再試行").c_str());
            SetDlgItemTextW(box, IDCANCEL, WideFromCp932("キャンセル").c_str());
        }
        if (GetDlgItem(box, IDYES)) {
            SetDlgItemTextW(box, IDYES, WideFromCp932("はい").c_str());
            SetDlgItemTextW(box, IDNO, WideFromCp932("いいえ").c_str());
        }
        MakeBoxReadable(box);
        RECT r;
        if (GetWindowRect(box, &r)) {
            const int w = r.right - r.left;
            const int h = r.bottom - r.top;
            SetWindowPos(box, nullptr, (GetSystemMetrics(SM_CXSCREEN) - w) / 2, (GetSystemMetrics(SM_CYSCREEN) - h) / 2,
                         0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        const HHOOK hook = std::exchange(centringHook, nullptr);
        UnhookWindowsHookEx(hook);
        return 0;
    }
    return CallNextHookEx(centringHook, code, wParam, lParam);
}

int SystemBox(const BoxRequest& request) {
    centringHook = SetWindowsHookExW(WH_CBT, CentreOnScreen, nullptr, GetCurrentThreadId());
    const auto unhook = scope_exit([] {
        if (centringHook) UnhookWindowsHookEx(std::exchange(centringHook, nullptr));
    });
    return MessageBoxW(request.owner, WideFromCp932(request.text).c_str(), WideFromCp932(request.caption).c_str(),
                       request.style);
}

// The box is modal to the application's windows: owned by the main form once
// it has a window (before that there is none to disable).
HWND BoxOwner() {
    const Form* main = Application::Get().MainForm();
    HWND active = GetActiveWindow();
    if (active) return active;
    return main ? main->Handle() : nullptr;
}

}  // namespace

BoxSink SetBoxSink(BoxSink sink) { return std::exchange(CurrentSink(), std::move(sink)); }

int ShowBox(const BoxRequest& request) {
    const BoxSink& sink = CurrentSink();
    return sink ? sink(request) : SystemBox(request);
}

void ShowMessage(const std::string& text) {
    ShowBox({BoxKind::Message, BoxOwner(), Application::Get().Title(), text, MB_OK});
}

bool AskRetry(const std::string& text) {
    return ShowBox({BoxKind::Message, BoxOwner(), Application::Get().Title(), text, MB_RETRYCANCEL}) == IDRETRY;
}

bool AskYesNo(const std::string& text) {
    return ShowBox({BoxKind::Message, BoxOwner(), Application::Get().Title(), text, MB_YESNO}) == IDYES;
}

std::string ExceptionBoxText(std::string_view message) {
    std::string text(message);
    if (text.empty()) return text;
    // The last character's first byte decides: a double-byte character's lead
    // byte always sorts after ".".
    std::size_t last = text.size() - 1;
    if (last > 0 && ByteClassAt(text, last) == ByteClass::Trail) --last;
    if (static_cast<unsigned char>(text[last]) > static_cast<unsigned char>('.')) text += '.';
    return text;
}

void Application::ShowException(std::string_view message) noexcept {
    try {
        ShowBox({BoxKind::Exception, BoxOwner(), title_, ExceptionBoxText(message), MB_OK | MB_ICONSTOP});
    } catch (...) {
        // Nothing is left to report with: the box itself failed.
    }
}

void Application::HandleException() noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        ShowException(e.what());
    } catch (...) {
        ShowException("Unknown exception");
    }
}

}  // namespace ui
