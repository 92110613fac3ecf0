#include <utility>

#include "ui/Ui.h"
#include "util/TextRules.h"
#include "util/WideText.h"

namespace ui {
namespace {

BoxSink& CurrentSink() {
    static BoxSink sink;
    return sink;
}

// The box is centred on the screen, not on its owner: a CBT hook moves it as
// it is activated. One UI thread shows every box.
HHOOK centringHook = nullptr;

LRESULT CALLBACK CentreOnScreen(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE) {
        const HWND box = reinterpret_cast<HWND>(wParam);
        RECT r;
        if (GetWindowRect(box, &r)) {
            const int w = r.right - r.left;
            const int h = r.bottom - r.top;
            SetWindowPos(box, nullptr, (GetSystemMetrics(SM_CXSCREEN) - w) / 2, (GetSystemMetrics(SM_CYSCREEN) - h) / 2,
                         0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        // The buttons of a retry box in the package's language, whatever the system's.
        if (GetDlgItem(box, IDRETRY)) {
            SetDlgItemTextW(box, IDRETRY, WideFromCp932("再試行").c_str());
            SetDlgItemTextW(box, IDCANCEL, WideFromCp932("キャンセル").c_str());
        }
        if (GetDlgItem(box, IDYES)) {
            SetDlgItemTextW(box, IDYES, WideFromCp932("はい").c_str());
            SetDlgItemTextW(box, IDNO, WideFromCp932("いいえ").c_str());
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
