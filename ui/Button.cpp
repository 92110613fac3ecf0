#include <algorithm>

#include "ui/UiDetail.h"
#include "win/WideText.h"

namespace ui {

Button::Button(Form& parent, Bounds bounds, int id, Action& action) : Control(parent, bounds, id), action_(action) {
    action_.clients_.push_back(this);
}

Button::~Button() {
    auto& clients = action_.clients_;
    clients.erase(std::remove(clients.begin(), clients.end(), this), clients.end());
}

void Button::CreateHandle() {
    // BS_NOTIFY: the button reports its focus, so that it can be the default
    // button while it has it (below).
    DWORD style = WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | BS_NOTIFY;
    if (!action_.Enabled()) style |= WS_DISABLED;
    Create({.className = L"BUTTON", .text = WideFromCp932(action_.Caption()), .style = style});
}

void Button::Notify(WORD code) {
    switch (code) {
        case BN_CLICKED:
        // With BS_NOTIFY the second press of a double click reports this
        // instead of a click; without it, it would have been a click.
        case BN_DBLCLK:
            action_.Execute();
            break;
        // The dialog manager presses the focused button on Enter only when it
        // has the default style; a dialog gives it that style while it has the
        // focus, and so does this form. Neither button is default otherwise.
        case BN_SETFOCUS:
            SendMessageW(Handle(), BM_SETSTYLE, BS_DEFPUSHBUTTON | BS_NOTIFY, TRUE);
            break;
        case BN_KILLFOCUS:
            SendMessageW(Handle(), BM_SETSTYLE, BS_PUSHBUTTON | BS_NOTIFY, TRUE);
            break;
        default:
            break;
    }
}

void Button::ActionChanged() {
    const HWND window = Handle();
    if (!window) return;
    const std::wstring caption = WideFromCp932(action_.Caption());
    if (detail::WindowText(window) != caption) SetWindowTextW(window, caption.c_str());
    EnableWindow(window, action_.Enabled());
}

}  // namespace ui
