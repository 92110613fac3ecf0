#include "tools/vpack/Cp932System.h"
#include "tools/vpack/Utf16.h"
#include "win/WideText.h"

namespace cp932_system {

bool DecodeCharacter(std::string_view bytes, std::string& utf8) {
    if (bytes.size() == 1) {
        // Code page 932 gives these bytes characters of its own; CP932 as
        // iconv reads it, and as the script check judges it, has none there.
        const auto b = static_cast<unsigned char>(bytes[0]);
        if (b == 0x80 || b == 0xA0 || b >= 0xFD) return false;
    }
    const std::optional<std::wstring> wide = WideFromCp932Exactly(bytes);
    if (!wide || wide->empty()) return false;
    utf8 += Utf8FromWide(*wide);
    return true;
}

bool EncodeCharacter(std::string_view utf8Character, std::string& cp932) {
    const std::wstring wide = WideFromUtf8(utf8Character);
    if (wide.empty()) return false;
    // Code page 932 gives the look-alike of a character it lacks ("ä" as
    // "a"); only bytes that read back as the character hold it.
    const std::string bytes = Cp932FromWide(wide);
    std::string back;
    if (bytes.empty() || bytes.size() > 2 || !DecodeCharacter(bytes, back) || back != utf8Character) return false;
    cp932 += bytes;
    return true;
}

}  // namespace cp932_system
