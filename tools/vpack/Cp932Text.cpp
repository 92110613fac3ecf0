#include "tools/vpack/Cp932Text.h"

#include <iconv.h>

#include <cerrno>
#include <stdexcept>

#include "util/CodePage.h"

namespace {

// One open CP932 to UTF-8 converter, closed with its scope. A fresh one per
// text: no shift state carries over from an earlier conversion.
class Cp932Decoder {
public:
    Cp932Decoder() : cd_(iconv_open("UTF-8", "CP932")) {
        if (cd_ == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv: no CP932 converter");
    }
    Cp932Decoder(const Cp932Decoder&) = delete;
    Cp932Decoder& operator=(const Cp932Decoder&) = delete;
    ~Cp932Decoder() { iconv_close(cd_); }

    // Appends to utf8 what converts, up to the first byte that does not start
    // a valid character; returns that byte's offset, or npos.
    std::size_t Decode(const std::string& text, std::string& utf8) {
        char* in = const_cast<char*>(text.data());  // iconv's signature; it only reads
        std::size_t inLeft = text.size();
        while (inLeft > 0) {
            char buffer[256];
            char* out = buffer;
            std::size_t outLeft = sizeof buffer;
            const bool stopped = iconv(cd_, &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1);
            const int error = errno;
            utf8.append(buffer, static_cast<std::size_t>(out - buffer));
            if (stopped && error != E2BIG) return static_cast<std::size_t>(in - text.data());
        }
        return std::string::npos;
    }

private:
    iconv_t cd_;
};

}  // namespace

std::string Cp932ToUtf8(const std::string& text) {
    std::string utf8;
    if (Cp932Decoder().Decode(text, utf8) != std::string::npos) throw std::runtime_error("not valid CP932: " + text);
    return utf8;
}

std::size_t FirstInvalidCp932(const std::string& text) {
    std::string ignored;
    return Cp932Decoder().Decode(text, ignored);
}

std::string Cp932ForDisplay(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t width = Cp932CodePage().IsLeadByte(b) ? 2 : 1;
        const std::string one = text.substr(i, width);
        std::string utf8;
        if (b >= 0x20 && b < 0x7F) {
            out += text[i];
        } else if (b >= 0x80 && Cp932Decoder().Decode(one, utf8) == std::string::npos) {
            out += utf8;
        } else {
            out += "\\x" + HexDigits(b);
            i += 1;
            continue;
        }
        i += width;
    }
    return out;
}

std::string Utf8ToCp932(const std::string& utf8) {
    const iconv_t cd = iconv_open("CP932", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv: no CP932 converter");
    std::string cp932;
    char* in = const_cast<char*>(utf8.data());  // iconv's signature; it only reads
    std::size_t inLeft = utf8.size();
    while (inLeft > 0) {
        char buffer[256];
        char* out = buffer;
        std::size_t outLeft = sizeof buffer;
        const bool stopped = iconv(cd, &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1);
        const int error = errno;
        cp932.append(buffer, static_cast<std::size_t>(out - buffer));
        if (stopped && error != E2BIG) {
            iconv_close(cd);
            throw Utf8ToCp932Error(static_cast<std::size_t>(in - utf8.data()));
        }
    }
    iconv_close(cd);
    return cp932;
}

std::string HexDigits(unsigned char b) {
    const char* digits = "0123456789ABCDEF";
    return {digits[b >> 4], digits[b & 15]};
}
