#include "ui/Ui.h"

#include <commctrl.h>

namespace ui {

Application& Application::Get() {
    static Application application;
    return application;
}

void Application::Initialize() {
    // Loaded, not imported: an import (and what it pulls in, such as the theme
    // library) would be loaded before WinMain restricts the DLL search to the
    // system directory. The module stays for the life of the process.
    const HMODULE commonControls = LoadLibraryA("comctl32.dll");
    if (!commonControls) return;
    using InitFunction = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
    const auto init = reinterpret_cast<InitFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(commonControls, "InitCommonControlsEx")));
    if (!init) return;
    INITCOMMONCONTROLSEX classes{sizeof(classes), ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
    init(&classes);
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
