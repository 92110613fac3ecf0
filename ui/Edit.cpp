#include <cstring>

#include "ui/UiDetail.h"
#include "win/WideText.h"

namespace ui {

void Edit::SetText(std::wstring text) {
    // A window text ends at its first zero; so does ours, or the window and
    // the object would disagree and report a change twice.
    text.resize(std::wcslen(text.c_str()));
    if (text == text_) return;
    text_ = std::move(text);
    // The EN_CHANGE this causes finds the same text and stays silent.
    if (Handle()) SetWindowTextW(Handle(), text_.c_str());
    if (OnChange) OnChange(this);
}

void Edit::CreateHandle() {
    // A Unicode window: typed characters reach the text whole, whatever the
    // system's code page.
    Create({.className = L"EDIT",
            .text = text_,
            .style = WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL,
            .exStyle = WS_EX_CLIENTEDGE});
}

void Edit::Notify(WORD code) {
    if (code != EN_CHANGE) return;
    std::wstring now = detail::WindowText(Handle());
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
