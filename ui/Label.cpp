/*
 * Shows a piece of a form's text and turns a left press and release over it into OnClick.
 * CreateHandle passes the object along with the window, so that WindowProc's trampoline can lead
 * messages to HandleMessage. Paint asks the virtual TextFont and TextColor, and WM_SETCURSOR asks
 * Cursor, so a derived label changes its look without touching the message handling.
 */
#include "ui/UiDetail.h"
#include "win/WideText.h"

namespace ui {

namespace {
constexpr char labelClass[] = "vpLabel";
}

void Label::CreateHandle() {
    detail::RegisterClassOnce(labelClass, WindowProc, nullptr, nullptr);
    // SS_NOPREFIX: the dialog manager reads it; a label has no access key.
    Create({.className = WideFromCp932(labelClass),
            .text = WideFromCp932(caption_),
            .style = WS_VISIBLE | SS_NOPREFIX,
            .formFont = false,
            .self = this});
}

HFONT Label::TextFont() const { return Parent().Font(); }
COLORREF Label::TextColor() const { return GetSysColor(COLOR_WINDOWTEXT); }
HCURSOR Label::Cursor() const { return detail::SystemCursor(IDC_ARROW); }

LRESULT CALLBACK Label::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return detail::Trampoline<Label>(window, message, wParam, lParam);
}

LRESULT Label::HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_PAINT: {
            const PaintScope paint(window);
            Paint(paint.dc());
            return 0;
        }
        // The caller supplies the DC in wParam, so there is no BeginPaint here.
        case WM_PRINTCLIENT:
            Paint(reinterpret_cast<HDC>(wParam));
            return 0;
        case WM_ERASEBKGND:
            return 1;  // WM_PAINT draws the form's background beneath the text
        case WM_GETFONT:
            return reinterpret_cast<LRESULT>(TextFont());
        case WM_SETFONT:
            return 0;  // the form's font or the label's own
        case WM_GETDLGCODE:
            return DLGC_STATIC;
        case WM_SETCURSOR:
            if (LOWORD(lParam) == HTCLIENT) {
                SetCursor(Cursor());
                return TRUE;
            }
            break;
        case WM_LBUTTONDOWN:
            pressed_ = true;
            // With the capture, the release arrives here even when the pointer has left the label.
            SetCapture(window);
            return 0;
        case WM_LBUTTONUP: {
            // Read before ReleaseCapture, which sends WM_CAPTURECHANGED at once and so clears
            // pressed_.
            const bool wasPressed = pressed_;
            pressed_ = false;
            if (GetCapture() == window) ReleaseCapture();
            RECT client;
            GetClientRect(window, &client);
            // While captured, the pointer can be left of or above the label: 0xFFFB must be read
            // as -5, not 65531.
            const POINT at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
            if (wasPressed && PtInRect(&client, at) && OnClick) OnClick(this);
            return 0;
        }
        case WM_CAPTURECHANGED:
            pressed_ = false;
            return 0;
        default:
            break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void Label::Paint(HDC dc) {
    const Bounds& b = GetBounds();
    // The bounds are in form coordinates while the DC starts at the label's corner; passing that
    // corner as the origin lines the form's picture up.
    Parent().PaintBackground(dc, POINT{b.left, b.top}, RECT{b.left, b.top, b.left + b.width, b.top + b.height});
    RECT client{0, 0, b.width, b.height};
    const int savedDc = SaveDC(dc);
    const auto restoreDc = scope_exit([dc, savedDc] { RestoreDC(dc, savedDc); });
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, TextColor());
    SelectObject(dc, TextFont());
    const std::wstring caption = WideFromCp932(caption_);
    DrawTextW(dc, caption.c_str(), static_cast<int>(caption.size()), &client, DT_LEFT | DT_NOPREFIX | DT_EXPANDTABS);
}

}  // namespace ui
