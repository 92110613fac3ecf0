// The start-up yardstick: a program that only shows one window with the
// installer's frame (fixed single border, minimise and close, client area
// 600x300, centred) and waits to be closed. Whatever the installer takes on
// top of this is its own start-up cost.
//   bare.exe          the window alone
//   bare.exe button   plus a Start button that only shows the success box:
//                     the fixed cost of a press and a message box, which the
//                     installer's apply time includes
// Built with VP_BARE_CONTROLS (bareControls.exe, which carries the installer's
// manifest) it first loads the common controls as the installer does.
#include <windows.h>

#include <cstring>

#include "tests/e2e/fixture/InstallerFrame.h"
#include "ui/CommonControls.h"
#include "win/StepTiming.h"

namespace {

HWND g_start = nullptr;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && reinterpret_cast<HWND>(lParam) == g_start && HIWORD(wParam) == BN_CLICKED) {
        MessageBoxA(window, "修正処理が正常に終了しました", "vantroPatch", MB_OK);
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int show) {
    StepMark("load");
#ifdef VP_BARE_CONTROLS
    ui::LoadCommonControls();
    StepMark("controls");
#endif
    HWND window = CreateInstallerFrame(instance, "BareWindow", WindowProc, "bare");
    if (!window) return 1;
    if (std::strcmp(commandLine, "button") == 0) {
        const int* place = kStartButtonPlace;
        g_start = CreateWindowA("Button", kStartCaption, WS_CHILD | WS_VISIBLE | WS_TABSTOP, place[0], place[1],
                                place[2], place[3], window, nullptr, instance, nullptr);
    }
    StepMark("windows");
    ShowWindow(window, show);
    UpdateWindow(window);
    StepMark("shown");

    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    SaveStepMarks();
    return 0;
}
