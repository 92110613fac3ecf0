// Text rules shared by every part of the installer. Script text is
// std::string holding CP932 bytes (core/CodePage.h); positions in comments
// count from 1 where the system's own rules do. The path rules also have a
// UTF-16 form for paths that come from the system.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using TStrings = std::vector<std::string>;

enum class ByteClass { Single, Lead, Trail };

// Class of the byte at 0-based index i, judged from the start of the text:
// a byte is a trail byte when an odd run of lead-byte values stands directly
// before it.
ByteClass ByteClassAt(std::string_view text, std::size_t i);

// Removes bytes <= 0x20 from both ends.
std::string Trim(std::string_view text);

// True when the last character is a single-byte backslash.
bool EndsWithPathDelimiter(std::string_view path);
// Appends one backslash unless the last character is a single-byte backslash.
std::string IncludeTrailingPathDelimiter(std::string_view path);
// The text up to and including the last single-byte '\' or ':'; empty when none.
std::string ExtractFilePath(std::string_view path);
// The parts of a path between single-byte backslashes, empty ones included
// ("a\\b\" gives "a", "", "b", ""): a 0x5C trail byte belongs to its character.
TStrings SplitPath(std::string_view path);

// The same path rules over UTF-16: every '\' is a delimiter.
bool EndsWithPathDelimiter(std::wstring_view path);
std::wstring IncludeTrailingPathDelimiter(std::wstring_view path);
std::wstring ExtractFilePath(std::wstring_view path);

// Reads an integer as the patch type is read: blanks, optional sign, decimal;
// or blanks and a '$', 'x', 'X', "0x", "0X" prefix and hex digits fitting 32 bits.
// Anything else gives defaultValue.
std::int32_t StrToIntDef(std::string_view text, std::int32_t defaultValue);

// Splits script bytes into lines: CR LF, lone CR and lone LF each end a line;
// a break at the end opens no new line; a NUL ends the text.
TStrings SplitLines(std::string_view text);

// Bounds-tested read of the 1-based position; raises ERangeError outside 1..length.
char CharAt(std::string_view text, std::size_t position);
