// The class library's internals, shared by its units only (definitions in
// ui/UiDetail.cpp): the window procedure of our own window classes and the
// few window helpers the controls and forms have in common.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// Fonts (ui/ReadableText.cpp).

// The system has a face of that name (any of its names) in that character set.
bool FaceExists(const std::wstring& face, BYTE charSet);
// The requested face when the system has it in SHIFTJIS_CHARSET, else the
// first Japanese proportional face it has; the font mapper decides when none
// is there.
std::wstring ChooseFace(const char* wanted);

// The faces a face is linked to, in the system's order: the face of each
// "file,Face[,scaling…]" entry; an entry naming no face gives none.
std::vector<std::wstring> FacesOfLinkEntries(const std::vector<std::wstring>& entries);
// The system's font links of a face (FontLink\SystemLink in the registry).
std::vector<std::wstring> SystemLinkedFaces(const std::wstring& face);
using LinkedFaces = std::function<std::vector<std::wstring>(const std::wstring& face)>;

// How many characters of text (control characters aside) the font draws
// neither itself nor through an installed face linked to its face. Zero
// where the font cannot tell (no glyph table).
int UndrawnCharacters(HFONT font, std::wstring_view text, const LinkedFaces& linkedFaces);

// Layout of a dialog the system made (a message box, the folder browser).

// A child's rectangle in its parent's client coordinates.
RECT ChildRect(HWND child);
// Grows a window by dx and dy, keeping its top-left corner.
void GrowWindow(HWND window, int dx, int dy);
// The size the control's text takes in its font, drawn with format within width.
SIZE TextExtent(HWND control, UINT format, int width);
// Grows a static text control to hold its text in its font, breaking lines
// at maxWidth or its own width, whichever is wider; never shrinks it.
// Returns the growth.
SIZE GrowStaticToText(HWND text, int maxWidth);

}  // namespace ui::detail
