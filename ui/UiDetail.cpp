#include "ui/UiDetail.h"

#include <algorithm>
#include <vector>

#include "win/WideText.h"

namespace ui::detail {

void RegisterClassOnce(const char* name, WNDPROC proc, HBRUSH background, HCURSOR cursor) {
    // A handful of classes: a list, which spares the exe the library's tree.
    static std::vector<std::string> registered;
    if (std::find(registered.begin(), registered.end(), name) != registered.end()) return;
    const std::wstring wideName = WideFromCp932(name);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = cursor;
    wc.hbrBackground = background;
    wc.lpszClassName = wideName.c_str();
    // The program's icon when the module has one.
    wc.hIcon = LoadIconW(wc.hInstance, L"MAINICON");
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;
    registered.push_back(name);
}

std::wstring WindowText(HWND window) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

// The IDC_ values are numbers in a pointer, whatever their character type.
HCURSOR SystemCursor(LPCSTR id) { return LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(id)); }

}  // namespace ui::detail
