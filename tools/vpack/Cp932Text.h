// CP932 text on the host, where iconv is the converter: decoded for file
// names and the terminal, checked for bytes the installer could not read.
#pragma once
#include <cstddef>
#include <stdexcept>
#include <string>

// Throws std::runtime_error on bytes that are not CP932.
std::string Cp932ToUtf8(const std::string& text);

// 0-based offset of the first byte that does not start a valid CP932
// character, or npos when the whole text converts.
std::size_t FirstInvalidCp932(const std::string& text);

// CP932 text for a UTF-8 terminal; bytes that do not convert become \xNN.
std::string Cp932ForDisplay(const std::string& text);

// UTF-8 text (a script saved with a byte-order mark, the mark removed) as
// CP932 bytes. Throws Utf8ToCp932Error at the first character CP932 cannot
// hold or the first byte that is not UTF-8.
struct Utf8ToCp932Error : std::runtime_error {
    explicit Utf8ToCp932Error(std::size_t at) : std::runtime_error("not convertible to CP932"), offset(at) {}
    std::size_t offset;  // of the character's first byte in the UTF-8 text
};
std::string Utf8ToCp932(const std::string& utf8);

// "NN": a byte in two upper-case hexadecimal digits.
std::string HexDigits(unsigned char b);
