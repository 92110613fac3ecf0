// Relative names and small texts in UTF-16, as the Windows layer spells them:
// one copy of each rule for every unit that names files.
#pragma once
#include <string>
#include <string_view>

bool SameName(std::wstring_view a, std::wstring_view b);  // ignoring case, as the file system does
bool StartsWith(std::wstring_view text, std::wstring_view prefix);
bool IsHex(std::wstring_view text);  // lower-case hex digits, at least one

// Relative names use '\' only.
std::wstring Backslashes(std::wstring name);
// Up to and including the last '\'; empty for a name in the directory itself.
std::wstring FolderOf(const std::wstring& name);
std::wstring LeafOf(const std::wstring& name);

// `value` as `digits` lower-case hex digits; a number in decimal digits.
std::wstring Hex(unsigned long long value, int digits);
std::wstring Digits(unsigned long long number);
