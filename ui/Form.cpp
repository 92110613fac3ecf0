/*
 * Runs a top-level window and the controls on it, from creation to destruction. CreateHandle makes
 * the window, which registers itself in LiveForms during WM_NCCREATE, and then the controls'
 * windows; from there HandleMessage passes notifications, colour requests, painting and focus on
 * to controls and handlers. A close goes through RequestClose, which waits while HoldClose is on.
 * WM_NCDESTROY undoes the registration and drops the handles, so the Form object can outlive its
 * window.
 */
#include <cstring>
#include <utility>

#include "ui/UiDetail.h"
#include "core/Errors.h"
#include "win/WideText.h"

namespace ui {
namespace {

// Forms whose window exists at the moment. Application::Dispatch looks here, through FromHandle,
// to decide whether a message gets dialog key handling.
std::vector<Form*>& LiveForms() {
    static std::vector<Form*> forms;
    return forms;
}

constexpr DWORD formStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;

}  // namespace

Form::Form(FormOptions options) : options_(options), caption_("FormMain") {
    fontSpec_.lfHeight = options_.fontHeight;
    fontSpec_.lfWeight = FW_NORMAL;
    fontSpec_.lfCharSet = SHIFTJIS_CHARSET;
    fontSpec_.lfOutPrecision = OUT_DEFAULT_PRECIS;
    fontSpec_.lfClipPrecision = CLIP_DEFAULT_PRECIS;
    fontSpec_.lfQuality = DEFAULT_QUALITY;
    fontSpec_.lfPitchAndFamily = DEFAULT_PITCH | FF_DONTCARE;
    // copy writes no terminating zero, so at most 31 of the 32 characters are filled and the last
    // must already be zero.
    detail::ChooseFace(options_.fontFace).copy(fontSpec_.lfFaceName, LF_FACESIZE - 1);
    font_.reset(CreateFontIndirectW(&fontSpec_));
}

Form::~Form() {
    // Normally gone already (BeforeDestruction); a form that never reached its
    // owner's deleter must not leave a window pointing at freed memory.
    if (HWND window = Handle()) {
        // The user data goes first, so that messages sent during DestroyWindow no longer lead to
        // this object; the clean-up of WM_NCDESTROY is therefore done here by hand.
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        std::erase(LiveForms(), this);
        DestroyWindow(window);
        for (auto& control : controls_) control->ForgetHandle();
        handle_.release();
    }
}

void Form::SetCaption(std::string caption) {
    caption_ = std::move(caption);
    if (Handle()) SetWindowTextW(Handle(), WideFromCp932(caption_).c_str());
}

void Form::DoCreate() {
    try {
        if (OnCreate) OnCreate(this);
    } catch (...) {
        Application::Get().HandleException();
    }
}

LRESULT CALLBACK Form::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return detail::Trampoline<Form>(window, message, wParam, lParam);
}

void Form::CreateHandle() {
    if (Handle()) return;
    detail::RegisterClassOnce(options_.className, WindowProc, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1),
                              detail::SystemCursor(IDC_ARROW));
    // The size wanted is that of the client area. The call moves the left and top edges below
    // zero: 400 x 300 might become {-3, -25, 403, 303}, hence a window of 406 x 328.
    RECT frame{0, 0, options_.clientWidth, options_.clientHeight};
    AdjustWindowRectEx(&frame, formStyle, FALSE, 0);
    // handle_ is set by WM_NCCREATE while this call is still running, so the result only serves
    // the error check and the font message.
    const HWND window =
        CreateWindowExW(0, WideFromCp932(options_.className).c_str(), WideFromCp932(caption_).c_str(), formStyle,
                        CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top,
                        Application::Get().Handle(), nullptr, GetModuleHandleW(nullptr), this);
    if (!window) throw ESystemError(GetLastError());
    SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), FALSE);
    // Creation order is the tab order.
    for (auto& control : controls_) control->CreateHandle();
}

void Form::Show() {
    const HWND window = Handle();
    if (!window) return;
    if (!shown_) {
        // Only the first showing centres the window; later ones leave it where the user put it. On
        // a screen 1920 wide, a window of 406 starts at (1920 - 406) / 2 = 757.
        shown_ = true;
        RECT r;
        GetWindowRect(window, &r);
        const int w = r.right - r.left;
        const int h = r.bottom - r.top;
        SetWindowPos(window, nullptr, (GetSystemMetrics(SM_CXSCREEN) - w) / 2, (GetSystemMetrics(SM_CYSCREEN) - h) / 2,
                     0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
}

void Form::Close() {
    if (HWND window = Handle()) DestroyWindow(window);
}

void Form::RequestClose() {
    if (holdClose_)
        closeRequested_ = true;
    else
        Close();
}

// Releasing the hold carries out a close requested meanwhile, however many requests came; the
// exchange clears the request so that it is not served twice.
void Form::HoldClose(bool hold) {
    holdClose_ = hold;
    if (!hold && std::exchange(closeRequested_, false)) Close();
}

// OnDestroy runs while the window and its controls still exist, and once at most: the flag is set
// before the call, so a nested call returns at once.
void Form::BeforeDestruction() {
    if (destroyed_) return;
    destroyed_ = true;
    try {
        if (OnDestroy) OnDestroy(this);
    } catch (...) {
        Application::Get().HandleException();
    }
    Close();
}

Form* Form::FromHandle(HWND window) {
    for (Form* form : LiveForms())
        if (form->Handle() == window) return form;
    return nullptr;
}

Control* Form::FindControl(HWND window) const {
    for (const auto& control : controls_)
        if (control->Handle() == window) return control.get();
    return nullptr;
}

// Lets a child window paint the form's background behind itself. With origin {20, 10} the form's
// point (20, 10) lands on the DC's (0, 0); area stays in the form's coordinates.
void Form::PaintBackground(HDC dc, POINT origin, const RECT& area) {
    POINT oldOrigin;
    OffsetViewportOrgEx(dc, -origin.x, -origin.y, &oldOrigin);
    const auto restoreOrigin = scope_exit([dc, oldOrigin] { SetViewportOrgEx(dc, oldOrigin.x, oldOrigin.y, nullptr); });
    PaintClient(dc, area);
}

void Form::PaintClient(HDC dc, const RECT& area) {
    FillRect(dc, &area, GetSysColorBrush(COLOR_BTNFACE));
    // Undoes the clipping and whatever OnPaint selects or sets in the DC.
    const int savedDc = SaveDC(dc);
    const auto restoreDc = scope_exit([dc, savedDc] { RestoreDC(dc, savedDc); });
    IntersectClipRect(dc, area.left, area.top, area.right, area.bottom);
    if (OnPaint) OnPaint(this, dc);
}

LRESULT Form::HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_NCCREATE:
            handle_.reset(window);
            LiveForms().push_back(this);
            break;
        case WM_COMMAND:
            // Controls report here; IDOK/IDCANCEL from the dialog manager (Enter,
            // Escape with no button focused) come without a control and do nothing.
            if (lParam) {
                if (Control* control = FindControl(reinterpret_cast<HWND>(lParam))) control->Notify(HIWORD(wParam));
            }
            return 0;
        case DM_GETDEFID: {
            // The dialog manager asks this on Enter when the focused button does
            // not carry the default style (keyboard navigation may take it
            // away): the focused push button is the default, as in a dialog;
            // with the focus elsewhere there is none.
            const HWND focus = GetFocus();
            if (Control* control = focus && IsChild(window, focus) ? FindControl(focus) : nullptr)
                if (dynamic_cast<Button*>(control)) return MAKELRESULT(control->Id(), DC_HASDEFID);
            return 0;
        }
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLORBTN:
            // A control that returns no brush gets the system's default colours below.
            if (Control* control = FindControl(reinterpret_cast<HWND>(lParam))) {
                if (HBRUSH brush = control->ControlColor(reinterpret_cast<HDC>(wParam)))
                    return reinterpret_cast<LRESULT>(brush);
            }
            break;
        case WM_PAINT: {
            const PaintScope paint(window);
            PaintClient(paint.dc(), paint.area());
            return 0;
        }
        case WM_PRINTCLIENT: {
            RECT client;
            GetClientRect(window, &client);
            PaintClient(reinterpret_cast<HDC>(wParam), client);
            return 0;
        }
        case WM_GETFONT:
            return reinterpret_cast<LRESULT>(font_.get());
        case WM_ACTIVATE:
            // A plain window gives the focus to itself; a form gives it back to
            // the control that had it, or to the first tab stop.
            if (LOWORD(wParam) == WA_INACTIVE) {
                const HWND focus = GetFocus();
                if (focus && IsChild(window, focus)) lastFocus_ = focus;
            } else {
                HWND target = lastFocus_;
                if (!target || !IsWindow(target) || !IsWindowEnabled(target))
                    target = GetNextDlgTabItem(window, nullptr, FALSE);
                if (target) SetFocus(target);
            }
            return 0;
        // The system uses the low four bits of wParam itself, so they are masked off: 0xF022 still
        // counts as SC_MINIMIZE, 0xF020.
        case WM_SYSCOMMAND:
            // An owned window would minimise on its own, without a task-bar
            // entry; the application window minimises instead and takes its
            // owned windows with it (and brings them back on restore).
            if ((wParam & 0xFFF0) == SC_MINIMIZE && GetWindow(window, GW_OWNER) == Application::Get().Handle()) {
                ShowWindow(GetWindow(window, GW_OWNER), SW_MINIMIZE);
                return 0;
            }
            break;
        case WM_QUERYENDSESSION:
            if (Application::Get().ShutdownBlocked()) return FALSE;
            break;
        case WM_CLOSE:
            // Returning 0 keeps DefWindowProcW from destroying the window, which would override a
            // held close.
            RequestClose();
            return 0;
        case WM_DESTROY:
            // Ends the loop in Application::Run; other forms can go without ending the program.
            if (Application::Get().MainForm() == this) PostQuitMessage(0);
            return 0;
        case WM_NCDESTROY:
            // The window's last message. Its children are gone and the system is finishing this
            // one, so the handles are released, not destroyed.
            std::erase(LiveForms(), this);
            for (auto& control : controls_) control->ForgetHandle();
            handle_.release();
            lastFocus_ = nullptr;
            break;
        default:
            break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace ui
