#include "ui/UiDetail.h"

#include <utility>

#include "ui/CommonControls.h"
#include "win/StepTiming.h"
#include "win/WideText.h"

namespace ui {

Application& Application::Get() {
    static Application application;
    return application;
}

void Application::Initialize() { LoadCommonControls(); }

namespace {
// Posted to itself: activation moves on to the main form once the system has
// finished activating the application window.
constexpr UINT kActivateMainForm = WM_APP + 1;
}  // namespace

void Application::SetTitle(std::string title) {
    title_ = std::move(title);
    if (handle_) SetWindowTextW(handle_.get(), WideFromCp932(title_).c_str());
}

HWND Application::Handle() {
    if (handle_) return handle_.get();
    detail::RegisterClassOnce("vpApplication", WindowProc, nullptr, detail::SystemCursor(IDC_ARROW));
    // A popup without a sizing border keeps the zero size it is given.
    handle_.reset(CreateWindowExW(0, L"vpApplication", WideFromCp932(title_).c_str(),
                                  WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU | WS_MINIMIZEBOX,
                                  GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 0, 0, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr));
    return handle_.get();
}

LRESULT CALLBACK Application::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Application& self = Get();
    switch (message) {
        case WM_CLOSE:
            // The task bar's Close closes the program as the form's would.
            if (self.mainForm_) self.mainForm_->RequestClose();
            return 0;
        case WM_ACTIVATE:
            if (LOWORD(wParam) != WA_INACTIVE && !HIWORD(wParam)) PostMessageW(window, kActivateMainForm, 0, 0);
            return 0;
        case WM_SIZE:
            // Windows hides the windows an owner owns while it is minimised and
            // shows them again on restore; Wine does so only for popups. Doing
            // it here gives both the same behaviour.
            if (wParam == SIZE_MINIMIZED) {
                for (HWND owned = GetWindow(GetDesktopWindow(), GW_CHILD); owned; owned = GetWindow(owned, GW_HWNDNEXT))
                    if (GetWindow(owned, GW_OWNER) == window && IsWindowVisible(owned))
                        self.hiddenOwned_.push_back(owned);
                for (HWND owned : self.hiddenOwned_) ShowWindow(owned, SW_HIDE);
            } else if (wParam == SIZE_RESTORED) {
                for (HWND owned : std::exchange(self.hiddenOwned_, {}))
                    if (IsWindow(owned)) ShowWindow(owned, SW_SHOWNA);
            }
            return 0;
        case WM_QUERYENDSESSION:
            if (self.ShutdownBlocked()) return FALSE;
            return DefWindowProcW(window, message, wParam, lParam);
        case kActivateMainForm:
            // To the form, or to the box or browser it shows at the moment.
            if (self.mainForm_ && self.mainForm_->Handle() && !IsIconic(window)) {
                const HWND target = GetLastActivePopup(self.mainForm_->Handle());
                if (IsWindowVisible(target) && IsWindowEnabled(target)) SetActiveWindow(target);
            }
            return 0;
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

bool Application::Dispatch(MSG& msg) {
    // Tab, Alt+letter access keys and Enter on a focused button, as in a dialog.
    const HWND root = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
    if (root && Form::FromHandle(root) && IsDialogMessageW(root, &msg)) return true;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    return true;
}

int Application::Run(Form& mainForm) {
    mainForm_ = &mainForm;
    if (!mainForm.Handle()) mainForm.CreateHandle();
    // Visible for its task-bar entry; with no size nothing of it shows.
    ShowWindow(Handle(), SW_SHOWNA);
    mainForm.Show();
    StepMark("shown");
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) Dispatch(msg);
    mainForm_ = nullptr;
    return 0;
}

bool Application::ProcessMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) return false;
        Dispatch(msg);
    }
    return true;
}

namespace {

// Keys and clicks of the user, which a form at work ignores. Alt+F4 is kept:
// it becomes a close request, which the form defers.
bool IsIgnoredInput(const MSG& msg) {
    if (msg.message >= WM_KEYFIRST && msg.message <= WM_KEYLAST)
        return !(msg.message == WM_SYSKEYDOWN && msg.wParam == VK_F4);
    return msg.message >= WM_MOUSEFIRST && msg.message <= WM_MOUSELAST;
}

}  // namespace

void Application::ProcessMessagesIgnoringInput() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            return;
        }
        if (IsIgnoredInput(msg)) continue;
        if (msg.message == WM_SYSKEYDOWN) {
            // Past the dialog manager, straight to the system's close command.
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            continue;
        }
        Dispatch(msg);
    }
}

ShutdownBlock::ShutdownBlock(HWND form, const std::string& reason) {
    ++Application::Get().shutdownBlocks_;
    const std::wstring text = WideFromCp932(reason);
    for (HWND window : {Application::Get().Handle(), form})
        if (window && ShutdownBlockReasonCreate(window, text.c_str())) windows_.push_back(window);
}

ShutdownBlock::~ShutdownBlock() {
    for (HWND window : windows_)
        if (IsWindow(window)) ShutdownBlockReasonDestroy(window);
    --Application::Get().shutdownBlocks_;
}

}  // namespace ui
