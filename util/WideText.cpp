/*
 * Converts between CP932 and UTF-16 in two calls, one to measure and one to fill, substituting
 * what has no counterpart, so callers needing exactness must compare a round trip.
 */
#include "util/WideText.h"

#include <windows.h>

namespace {
constexpr UINT kCp932 = 932;
}

std::wstring WideFromCp932(std::string_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    // The explicit length keeps a terminator out of the count; a failed measurement gives 0 and so
    // an empty result.
    std::wstring wide(static_cast<std::size_t>(MultiByteToWideChar(kCp932, 0, text.data(), size, nullptr, 0)), L'\0');
    if (!wide.empty()) MultiByteToWideChar(kCp932, 0, text.data(), size, wide.data(), static_cast<int>(wide.size()));
    return wide;
}

std::string Cp932FromWide(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    std::string bytes(
        static_cast<std::size_t>(WideCharToMultiByte(kCp932, 0, text.data(), size, nullptr, 0, nullptr, nullptr)),
        '\0');
    if (!bytes.empty())
        WideCharToMultiByte(kCp932, 0, text.data(), size, bytes.data(), static_cast<int>(bytes.size()), nullptr,
                            nullptr);
    return bytes;
}
