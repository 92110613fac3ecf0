// The start-up yardstick: a program that only shows one window with the
// installer's frame (fixed single border, minimise and close, client area
// 600x300, centred) and waits to be closed. Whatever the installer takes on
// top of this is its own start-up cost.
//   bare.exe          the window alone
//   bare.exe button   plus a Start button that only shows the success box:
//                     the fixed cost of a press and a message box, which the
//                     installer's apply time includes
#include <windows.h>

#include <cstring>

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
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = "BareWindow";
    if (!RegisterClassA(&windowClass)) return 1;

    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    RECT frame{0, 0, 600, 300};
    AdjustWindowRect(&frame, style, FALSE);
    const int width = frame.right - frame.left, height = frame.bottom - frame.top;
    const int left = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    const int top = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    HWND window =
        CreateWindowA("BareWindow", "bare", style, left, top, width, height, nullptr, nullptr, instance, nullptr);
    if (!window) return 1;
    if (std::strcmp(commandLine, "button") == 0)
        g_start = CreateWindowA("Button", "修正開始(&S)", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 488, 240, 107, 25, window,
                                nullptr, instance, nullptr);
    ShowWindow(window, show);
    UpdateWindow(window);

    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return 0;
}
