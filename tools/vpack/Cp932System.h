// The system's CP932 converter, one character at a time: iconv on Linux
// (Cp932SystemIconv.cpp), code page 932 through the installer's own seam on
// Windows (Cp932SystemWindows.cpp). Both read CP932 as iconv does and hold a
// character only when reading its bytes back gives it again, so vpack gives
// the same answers on both systems.
#pragma once
#include <string>
#include <string_view>

namespace cp932_system {

// Appends the UTF-8 form of one CP932 character (a single byte, or a lead and
// a trail byte); false, appending nothing, when the bytes are no character.
bool DecodeCharacter(std::string_view bytes, std::string& utf8);

// The CP932 bytes that hold exactly the one character given in UTF-8: false
// when CP932 has none, or only a look-alike ("ä" as "a", U+301C as U+FF5E).
bool EncodeCharacter(std::string_view utf8Character, std::string& cp932);

}  // namespace cp932_system
