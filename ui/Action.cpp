#include <algorithm>

#include "ui/Trampoline.h"
#include "util/WideText.h"

namespace ui {

void Action::SetCaption(std::string caption) {
    if (caption == caption_) return;
    caption_ = std::move(caption);
    Changed();
}

void Action::SetEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    Changed();
}

bool Action::Execute() {
    if (!enabled_) return false;
    if (OnExecute) OnExecute(this);
    return true;
}

void Action::Changed() {
    for (Button* client : clients_) client->ActionChanged();
}

Action* ActionList::Add(std::string caption, bool enabled) {
    actions_.push_back(std::make_unique<Action>(std::move(caption), enabled));
    return actions_.back().get();
}

Button::Button(Form& parent, Bounds bounds, int id, Action& action) : Control(parent, bounds, id), action_(action) {
    action_.clients_.push_back(this);
}

Button::~Button() {
    auto& clients = action_.clients_;
    clients.erase(std::remove(clients.begin(), clients.end(), this), clients.end());
}

void Button::CreateHandle() {
    const Bounds& b = GetBounds();
    // BS_NOTIFY: the button reports its focus, so that it can be the default
    // button while it has it (below).
    DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | BS_NOTIFY;
    if (!action_.Enabled()) style |= WS_DISABLED;
    AdoptHandle(CreateWindowExW(0, L"BUTTON", WideFromCp932(action_.Caption()).c_str(), style, b.left, b.top, b.width,
                                b.height, Parent().Handle(), reinterpret_cast<HMENU>(static_cast<INT_PTR>(Id())),
                                GetModuleHandleW(nullptr), nullptr));
    SendMessageW(Handle(), WM_SETFONT, reinterpret_cast<WPARAM>(Parent().Font()), FALSE);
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
