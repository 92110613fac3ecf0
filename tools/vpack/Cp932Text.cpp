#include "tools/vpack/Cp932Text.h"

#include <stdexcept>

#include "tools/vpack/Cp932System.h"
#include "core/CodePage.h"

namespace {

// The bytes of the CP932 character at i: two for a lead byte, one otherwise
// (a lead byte at the end stands alone, and converts to nothing).
std::string_view CharacterAt(std::string_view text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    return text.substr(i, Cp932CodePage().IsLeadByte(b) ? 2 : 1);
}

// Appends what converts, up to the first byte that does not start a valid
// character; returns that byte's offset, or npos.
std::size_t Decode(std::string_view text, std::string& utf8) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {  // CP932 and UTF-8 agree on ASCII
            utf8 += text[i++];
            continue;
        }
        const std::string_view character = CharacterAt(text, i);
        if (!cp932_system::DecodeCharacter(character, utf8)) return i;
        i += character.size();
    }
    return std::string::npos;
}

// The length of the UTF-8 sequence at i, or 0 when the bytes there are no
// UTF-8 (a stray or missing continuation, an over-long form, a surrogate,
// beyond U+10FFFF).
std::size_t Utf8SequenceAt(std::string_view text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) return 1;
    std::size_t length;
    char32_t min;
    char32_t c;
    if ((b & 0xE0) == 0xC0) {
        length = 2, min = 0x80, c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3, min = 0x800, c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, c = b & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        c = c << 6 | (next & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::string Cp932ToUtf8(const std::string& text) {
    std::string utf8;
    if (Decode(text, utf8) != std::string::npos) throw std::runtime_error("not valid CP932: " + text);
    return utf8;
}

std::size_t FirstInvalidCp932(const std::string& text) {
    std::string ignored;
    return Decode(text, ignored);
}

std::string Cp932ForDisplay(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::string_view character = CharacterAt(text, i);
        if (b >= 0x20 && b < 0x7F) {
            out += text[i];
        } else if (b < 0x80 || !cp932_system::DecodeCharacter(character, out)) {
            out += "\\x" + HexDigits(b);
            i += 1;
            continue;
        }
        i += character.size();
    }
    return out;
}

std::string HexDigits(unsigned char b) {
    const char* digits = "0123456789ABCDEF";
    return {digits[b >> 4], digits[b & 15]};
}

Cp932FromUtf8 Utf8ToCp932(std::string_view utf8) {
    Cp932FromUtf8 result;
    if (utf8.substr(0, 3) == "\xEF\xBB\xBF") utf8.remove_prefix(3);
    int line = 1;
    int column = 1;
    bool afterCr = false;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const char c = utf8[i];
        if (static_cast<unsigned char>(c) < 0x80) {
            result.cp932 += c;
            ++i;
            if (c == '\n' && afterCr) {
                afterCr = false;  // the LF of a CR LF: the CR ended the line
            } else if (c == '\r' || c == '\n') {
                ++line, column = 1;
                afterCr = c == '\r';
            } else {
                ++column;
                afterCr = false;
            }
            continue;
        }
        afterCr = false;
        const std::size_t length = Utf8SequenceAt(utf8, i);
        const std::string_view character = utf8.substr(i, length);
        if (length == 0 || !cp932_system::EncodeCharacter(character, result.cp932)) {
            result.cp932.clear();
            result.line = line;
            result.column = column;
            result.character = std::string(character);
            return result;
        }
        i += length;
        ++column;
    }
    return result;
}

std::filesystem::path PathFromUtf8(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}
