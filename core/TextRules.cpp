/*
 * Works on script bytes in the active code page, where a two-byte character may end in 0x5C, the
 * same value as a backslash. The suffix test classifies one byte by looking back from it, while
 * the functions that scan a whole path walk forward and step over each pair. The UTF-16 overloads
 * need neither and compare code units directly. Number, line and character reading work on plain
 * bytes, and no function here keeps state between calls.
 */
#include "core/TextRules.h"

#include "core/CodePage.h"
#include "core/Errors.h"

// The caller must keep i below text.size(), as the index is not tested.
ByteClass ByteClassAt(std::string_view text, std::size_t i) {
    const CodePage& cp = ActiveCodePage();
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    if (byte(i) == 0) return ByteClass::Single;
    // Lead values directly before i pair off from the left, so only the parity of their run
    // matters. In CP932, 83 5C has a run of 1 and makes 5C a trail byte; 83 83 5C has a run of 2,
    // a complete character, and leaves 5C single.
    std::size_t run = 0;
    while (run < i && cp.IsLeadByte(byte(i - run - 1))) ++run;
    if (run % 2 == 1) return ByteClass::Trail;
    return cp.IsLeadByte(byte(i)) ? ByteClass::Lead : ByteClass::Single;
}

std::string Trim(std::string_view text) {
    // The casts to unsigned char matter where char is signed: bytes from 0x80 up would compare as
    // negative and be trimmed as blanks.
    std::size_t first = 0, last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) <= 0x20) ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= 0x20) --last;
    return std::string(text.substr(first, last - first));
}

bool EndsWithPathDelimiter(std::string_view path) {
    return !path.empty() && path.back() == '\\' && ByteClassAt(path, path.size() - 1) == ByteClass::Single;
}

std::string IncludeTrailingPathDelimiter(std::string_view path) {
    std::string result(path);
    if (!EndsWithPathDelimiter(path)) result += '\\';
    return result;
}

std::string ExtractFilePath(std::string_view path) {
    // One forward walk keeps the byte classes linear in the length.
    std::size_t end = 0;
    const CodePage& cp = ActiveCodePage();
    for (std::size_t i = 0; i < path.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(path[i]);
        // A lead byte that ends the text has no partner and is handled as an ordinary byte.
        if (b != 0 && cp.IsLeadByte(b) && i + 1 < path.size()) {
            ++i;  // the trail byte is never a separator
            continue;
        }
        if (b == '\\' || b == ':') end = i + 1;
    }
    return std::string(path.substr(0, end));
}

TStrings SplitPath(std::string_view path) {
    // Starting with one empty part means an empty path gives one empty string, not an empty list.
    TStrings parts(1);
    const CodePage& cp = ActiveCodePage();
    for (std::size_t i = 0; i < path.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(path[i]);
        if (b != 0 && cp.IsLeadByte(b) && i + 1 < path.size()) {
            parts.back() += path.substr(i, 2);
            ++i;
        } else if (b == '\\') {
            parts.emplace_back();
        } else {
            parts.back() += path[i];
        }
    }
    return parts;
}

bool EndsWithPathDelimiter(std::wstring_view path) { return !path.empty() && path.back() == L'\\'; }

std::wstring IncludeTrailingPathDelimiter(std::wstring_view path) {
    std::wstring result(path);
    if (!EndsWithPathDelimiter(path)) result += L'\\';
    return result;
}

std::wstring ExtractFilePath(std::wstring_view path) {
    const std::size_t last = path.find_last_of(L"\\:");
    return std::wstring(last == std::wstring_view::npos ? std::wstring_view() : path.substr(0, last + 1));
}

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// A sign is accepted only before decimal digits, so "-$10" gives the default, as do trailing
// blanks.
std::int32_t StrToIntDef(std::string_view text, std::int32_t defaultValue) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    std::string_view rest = text.substr(i);
    std::size_t prefix = 0;
    if (!rest.empty() && (rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X'))
        prefix = 1;
    else if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X'))
        prefix = 2;
    if (prefix) {
        std::string_view digits = rest.substr(prefix);
        if (digits.empty()) return defaultValue;
        std::uint64_t value = 0;
        for (char c : digits) {
            const int d = HexDigit(c);
            if (d < 0) return defaultValue;
            value = value * 16 + static_cast<unsigned>(d);
            // Testing after each digit keeps value within 32 bits, so the next multiplication
            // cannot overflow however long the text is.
            if (value > 0xFFFFFFFFull) return defaultValue;
        }
        // The 32 bits are reinterpreted as signed: "$FFFFFFFF" gives -1.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }
    bool negative = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        negative = rest[0] == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty()) return defaultValue;
    std::int64_t value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return defaultValue;
        value = value * 10 + (c - '0');
        // The limit is one above the largest positive value so that "-2147483648" passes; without
        // a sign, the same digits are refused after the loop.
        if (value > 2147483648ll) return defaultValue;
    }
    if (negative) value = -value;
    if (value > 2147483647ll) return defaultValue;
    return static_cast<std::int32_t>(value);
}

TStrings SplitLines(std::string_view text) {
    const std::size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    TStrings lines;
    std::size_t start = 0, i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.emplace_back(text.substr(start, i - start));
            // CR LF is consumed as one break, so "a\r\n\nb" gives "a", "", "b".
            i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

char CharAt(std::string_view text, std::size_t position) {
    // Position 0 must be refused before the subtraction, which would wrap around in the unsigned
    // type.
    if (position < 1 || position > text.size()) throw ERangeError();
    return text[position - 1];
}
