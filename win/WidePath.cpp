/*
 * Compares, splits and formats names as plain strings, without touching the disk. The folder and
 * leaf functions look for '\' only, so names with '/' must go through Backslashes first.
 */
#include "win/WidePath.h"

#include <windows.h>

#include <algorithm>

bool SameName(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool StartsWith(std::wstring_view text, std::wstring_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool IsHex(std::wstring_view text) {
    return !text.empty() && text.find_first_not_of(L"0123456789abcdef") == std::wstring_view::npos;
}

std::wstring Backslashes(std::wstring name) {
    std::replace(name.begin(), name.end(), L'/', L'\\');
    return name;
}

std::wstring FolderOf(const std::wstring& name) {
    const std::size_t last = name.find_last_of(L'\\');
    return last == std::wstring::npos ? std::wstring() : name.substr(0, last + 1);
}

// Folder and leaf always join back to the name: `a\b.txt` gives `a\` and `b.txt`.
std::wstring LeafOf(const std::wstring& name) { return name.substr(FolderOf(name).size()); }

// Fills from the right, padding with zeros; higher digits that do not fit are dropped, so 0x1234
// in 2 digits is "34".
std::wstring Hex(unsigned long long value, int digits) {
    std::wstring text(static_cast<std::size_t>(digits), L'0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        text[static_cast<std::size_t>(i)] = L"0123456789abcdef"[value & 15];
    return text;
}

// Not std::to_wstring: through the C library's wide printf it breaks the
// i686 link-time optimisation (an internal compiler error in GCC 12).
std::wstring Digits(unsigned long long number) {
    const std::string digits = std::to_string(number);
    return std::wstring(digits.begin(), digits.end());
}
