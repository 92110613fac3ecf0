#include "ui/Ui.h"

#include <commctrl.h>

namespace ui {

Application& Application::Get() {
    static Application application;
    return application;
}

void Application::Initialize() {
    INITCOMMONCONTROLSEX init{sizeof(init), ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
    InitCommonControlsEx(&init);
}

bool Application::Dispatch(MSG& msg) {
    // Tab, Alt+letter access keys and Enter on a focused button, as in a dialog.
    const HWND root = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
    if (root && Form::FromHandle(root) && IsDialogMessageA(root, &msg)) return true;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
    return true;
}

int Application::Run(Form& mainForm) {
    mainForm_ = &mainForm;
    if (!mainForm.Handle()) mainForm.CreateHandle();
    mainForm.Show();
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) Dispatch(msg);
    mainForm_ = nullptr;
    return 0;
}

bool Application::ProcessMessages() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) return false;
        Dispatch(msg);
    }
    return true;
}

}  // namespace ui
