#include <cstring>

#include "ui/Trampoline.h"

namespace ui {

void Edit::SetText(std::string text) {
    // A window text ends at its first zero byte; so does ours, or the window
    // and the object would disagree and report a change twice.
    text.resize(std::strlen(text.c_str()));
    if (text == text_) return;
    text_ = std::move(text);
    // The EN_CHANGE this causes finds the same bytes and stays silent.
    if (Handle()) SetWindowTextA(Handle(), text_.c_str());
    if (OnChange) OnChange(this);
}

void Edit::CreateHandle() {
    const Bounds& b = GetBounds();
    AdoptHandle(CreateWindowExA(WS_EX_CLIENTEDGE, "EDIT", text_.c_str(),
                                WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, b.left, b.top, b.width, b.height,
                                Parent().Handle(), reinterpret_cast<HMENU>(static_cast<INT_PTR>(Id())),
                                GetModuleHandleA(nullptr), nullptr));
    SendMessageA(Handle(), WM_SETFONT, reinterpret_cast<WPARAM>(Parent().Font()), FALSE);
}

void Edit::Notify(WORD code) {
    if (code != EN_CHANGE) return;
    std::string now = detail::WindowText(Handle());
    if (now == text_) return;
    text_ = std::move(now);
    if (OnChange) OnChange(this);
}

HBRUSH Edit::ControlColor(HDC dc) {
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    SetBkColor(dc, GetSysColor(COLOR_INFOBK));
    return GetSysColorBrush(COLOR_INFOBK);
}

}  // namespace ui
