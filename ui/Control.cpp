#include <set>

#include "ui/Trampoline.h"
#include "util/Errors.h"

namespace ui {

namespace detail {

void RegisterClassOnce(const char* name, WNDPROC proc, HBRUSH background, HCURSOR cursor) {
    static std::set<std::string> registered;
    if (registered.count(name)) return;
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.hCursor = cursor;
    wc.hbrBackground = background;
    wc.lpszClassName = name;
    // The program's icon when the module has one.
    wc.hIcon = LoadIconA(wc.hInstance, "MAINICON");
    if (!RegisterClassExA(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;
    registered.insert(name);
}

std::string WindowText(HWND window) {
    std::string text(static_cast<std::size_t>(GetWindowTextLengthA(window)) + 1, '\0');
    text.resize(static_cast<std::size_t>(GetWindowTextA(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

}  // namespace detail

Control::~Control() = default;

void Control::AdoptHandle(HWND handle) {
    if (!handle) throw EError("CreateWindowEx failed", GetLastError());
    handle_.reset(handle);
}

void Control::ForgetHandle() { handle_.release(); }

void Control::DestroyHandle() { handle_.reset(); }

}  // namespace ui
