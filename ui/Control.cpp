/*
 * Creates a control's child window inside its form's window, which must exist by then, and lets go
 * of it in one of two ways.
 */
#include "ui/Ui.h"
#include "core/Errors.h"

namespace ui {

Control::~Control() = default;

void Control::Create(const CreateArgs& args) {
    const HWND window =
        CreateWindowExW(args.exStyle, args.className.c_str(), args.text.c_str(), WS_CHILD | args.style, bounds_.left,
                        bounds_.top, bounds_.width, bounds_.height, parent_.Handle(),
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id_)), GetModuleHandleW(nullptr), args.self);
    if (!window) throw ESystemError(GetLastError());
    handle_.reset(window);
    if (args.formFont) SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(parent_.Font()), FALSE);
}

// For a window that goes down with its parent: ownership is given up without destroying it again.
void Control::ForgetHandle() { handle_.release(); }

void Control::DestroyHandle() { handle_.reset(); }

}  // namespace ui
