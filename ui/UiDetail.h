// The class library's internals, shared by its units only (definitions in
// ui/UiDetail.cpp): the window procedure of our own window classes and the
// few window helpers the controls and forms have in common.
#pragma once
#include <string>

#include "ui/Ui.h"

namespace ui::detail {

// Finds the object stored at WM_NCCREATE and forwards to it. Every exception
// stops here and goes to the exception box: none may unwind through Windows'
// frames (the i686 MinGW unwinder cannot cross them).
template <typename T>
LRESULT Trampoline(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    T* self = nullptr;
    if (message == WM_NCCREATE) {
        self = static_cast<T*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    } else {
        self = reinterpret_cast<T*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    }
    if (!self) return DefWindowProcW(window, message, wParam, lParam);
    if (message == WM_NCDESTROY) SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    try {
        return self->HandleMessage(window, message, wParam, lParam);
    } catch (...) {
        Application::Get().HandleException();
        return 0;
    }
}

// Registers a window class (an ASCII name) once per process.
void RegisterClassOnce(const char* name, WNDPROC proc, HBRUSH background, HCURSOR cursor);

// The window's text, as the window has it.
std::wstring WindowText(HWND window);

// A system cursor (IDC_ARROW, IDC_HAND, ...) by its number.
HCURSOR SystemCursor(LPCSTR id);

}  // namespace ui::detail
