// CP932 text on the host, where iconv is the converter: decoded for file
// names and the terminal, checked for bytes the installer could not read.
#pragma once
#include <cstddef>
#include <string>

// Throws std::runtime_error on bytes that are not CP932.
std::string Cp932ToUtf8(const std::string& text);

// 0-based offset of the first byte that does not start a valid CP932
// character, or npos when the whole text converts.
std::size_t FirstInvalidCp932(const std::string& text);

// CP932 text for a UTF-8 terminal; bytes that do not convert become \xNN.
std::string Cp932ForDisplay(const std::string& text);

// "NN": a byte in two upper-case hexadecimal digits.
std::string HexDigits(unsigned char b);
