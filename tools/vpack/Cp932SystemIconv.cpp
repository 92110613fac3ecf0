#include <iconv.h>

#include <stdexcept>

#include "tools/vpack/Cp932System.h"

namespace {

// One open converter for the life of the thread: opening one costs far more
// than converting a character. Reset before each use, so no shift state
// carries over from an earlier conversion.
class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
        if (cd_ == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv: no CP932 converter");
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter() { iconv_close(cd_); }

    // The whole of in converted, or false.
    bool Convert(std::string_view in, std::string& out) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char* inPtr = const_cast<char*>(in.data());  // iconv's signature; it only reads
        std::size_t inLeft = in.size();
        char buffer[16];
        char* outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        if (iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0) return false;
        out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
        return true;
    }

private:
    iconv_t cd_;
};

Converter& Decoder() {
    thread_local Converter decoder("UTF-8", "CP932");
    return decoder;
}

Converter& Encoder() {
    thread_local Converter encoder("CP932", "UTF-8");
    return encoder;
}

}  // namespace

namespace cp932_system {

bool DecodeCharacter(std::string_view bytes, std::string& utf8) { return Decoder().Convert(bytes, utf8); }

bool EncodeCharacter(std::string_view utf8Character, std::string& cp932) {
    std::string bytes;
    std::string back;
    // iconv also gives the look-alike of a character CP932 lacks (U+301C as
    // 0x8160, which reads back as U+FF5E); code page 932 refuses those.
    if (!Encoder().Convert(utf8Character, bytes) || !Decoder().Convert(bytes, back) || back != utf8Character)
        return false;
    cp932 += bytes;
    return true;
}

}  // namespace cp932_system
