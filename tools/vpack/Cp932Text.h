// CP932 text on the host: decoded for file names and the terminal, checked
// for bytes the installer could not read, and a UTF-8 script converted. The
// converter is the system's (tools/vpack/Cp932System.h); vpack's own texts,
// its output and its paths as text, are UTF-8 on Linux and Windows alike.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// Throws std::runtime_error on bytes that are not CP932.
std::string Cp932ToUtf8(const std::string& text);

// 0-based offset of the first byte that does not start a valid CP932
// character, or npos when the whole text converts.
std::size_t FirstInvalidCp932(const std::string& text);

// CP932 text for a UTF-8 terminal; bytes that do not convert become \xNN.
std::string Cp932ForDisplay(const std::string& text);

// "NN": a byte in two upper-case hexadecimal digits.
std::string HexDigits(unsigned char b);

struct Cp932FromUtf8 {
    std::string cp932;  // the whole text, when every character converts
    // Where the first character CP932 cannot hold stands, or the first bytes
    // that are no UTF-8: line by the installer's line rules (CR LF, CR, LF),
    // column in characters, both from 1; 0 when everything converts.
    int line = 0;
    int column = 0;
    std::string character;  // that character in UTF-8; empty for bytes that are no UTF-8
    explicit operator bool() const { return line == 0; }
};

// A script saved as UTF-8 as the CP932 bytes the installer reads; a leading
// byte-order mark is dropped. A character is converted only to bytes that
// read back as that very character: U+301C (WAVE DASH) and U+00E4 ("ä") have
// only look-alikes in CP932 and are refused, whatever the system.
Cp932FromUtf8 Utf8ToCp932(std::string_view utf8);

// A path from UTF-8 text (vpack's arguments and CP932 names after
// conversion): on Windows the wide path of those characters.
std::filesystem::path PathFromUtf8(std::string_view utf8);
// A path as UTF-8 text in its generic form ('/' between the parts).
std::string Utf8FromPath(const std::filesystem::path& path);
