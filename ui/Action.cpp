#include <algorithm>

#include "ui/Trampoline.h"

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
    DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON;
    if (!action_.Enabled()) style |= WS_DISABLED;
    AdoptHandle(CreateWindowExA(0, "BUTTON", action_.Caption().c_str(), style, b.left, b.top, b.width, b.height,
                                Parent().Handle(), reinterpret_cast<HMENU>(static_cast<INT_PTR>(Id())),
                                GetModuleHandleA(nullptr), nullptr));
    SendMessageA(Handle(), WM_SETFONT, reinterpret_cast<WPARAM>(Parent().Font()), FALSE);
}

void Button::Notify(WORD code) {
    if (code == BN_CLICKED) action_.Execute();
}

void Button::ActionChanged() {
    const HWND window = Handle();
    if (!window) return;
    if (detail::WindowText(window) != action_.Caption()) SetWindowTextA(window, action_.Caption().c_str());
    EnableWindow(window, action_.Enabled());
}

}  // namespace ui
