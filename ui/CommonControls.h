// The common controls, loaded and their classes registered: what the
// application does first, and what the bench's yardstick with the controls
// does in the same way. Header only, so that the yardstick links nothing else.
#pragma once
#include <windows.h>
#include <commctrl.h>

namespace ui {

// Loaded, not imported: an import (and what it pulls in, such as the theme
// library) would be loaded before WinMain restricts the DLL search to the
// system directory. The module stays for the life of the process.
inline void LoadCommonControls() {
    const HMODULE commonControls = LoadLibraryW(L"comctl32.dll");
    if (!commonControls) return;
    using InitFunction = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
    const auto init = reinterpret_cast<InitFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(commonControls, "InitCommonControlsEx")));
    if (!init) return;
    INITCOMMONCONTROLSEX classes{sizeof(classes), ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
    init(&classes);
}

}  // namespace ui
