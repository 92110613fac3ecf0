// UTF-8 <-> UTF-16 on Windows, by the system (code page CP_UTF8): vpack's texts
// are UTF-8 on both systems; Windows takes and gives UTF-16.
#pragma once
#include <string>
#include <string_view>

// Bytes that are no UTF-8 become U+FFFD.
std::wstring WideFromUtf8(std::string_view utf8);
// A lone surrogate becomes U+FFFD.
std::string Utf8FromWide(std::wstring_view wide);
