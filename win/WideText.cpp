/*
 * Converts between CP932 and UTF-16 by calling the system twice, once to measure and once to fill.
 * Lengths are passed explicitly, so the input needs no terminator and none is counted in the
 * result.
 */
#include "win/WideText.h"

#include <windows.h>

namespace {
constexpr UINT kCp932 = 932;
}

std::wstring WideFromCp932(std::string_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    // A failed measurement returns 0, which ends as an empty string.
    std::wstring wide(static_cast<std::size_t>(MultiByteToWideChar(kCp932, 0, text.data(), size, nullptr, 0)), L'\0');
    if (!wide.empty()) MultiByteToWideChar(kCp932, 0, text.data(), size, wide.data(), static_cast<int>(wide.size()));
    return wide;
}

std::optional<std::wstring> WideFromCp932Exactly(std::string_view text) {
    // The system call rejects a length of 0, so without this an empty text would be reported as
    // broken.
    if (text.empty()) return std::wstring();
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(kCp932, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (length <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(kCp932, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
    return wide;
}

std::string Cp932FromWide(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    // The null arguments leave the replacement for inexpressible characters to the system, and the
    // caller is not told that one was used.
    std::string bytes(
        static_cast<std::size_t>(WideCharToMultiByte(kCp932, 0, text.data(), size, nullptr, 0, nullptr, nullptr)),
        '\0');
    if (!bytes.empty())
        WideCharToMultiByte(kCp932, 0, text.data(), size, bytes.data(), static_cast<int>(bytes.size()), nullptr,
                            nullptr);
    return bytes;
}
