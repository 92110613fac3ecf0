/*
 * Decides whether a name may be written as an output file and reports the first fault found.
 * CheckOutputName tests the start of the whole name, splits it into parts, then goes over them
 * twice, for characters and then for shape, and finally compares the last part with the
 * working-file prefix.
 */
#include "core/OutputName.h"

#include <cstring>

#include "core/TextRules.h"

namespace {

// Changes only a to z, whatever the locale; callers use the result for comparing and report the
// text as written.
std::string UpperAscii(std::string text) {
    for (char& c : text) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return text;
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string ReservedDeviceName(std::string_view part) {
    // Without a dot, find gives npos and the whole part is taken. "con .txt" yields "con"; "COM10"
    // is too long to match.
    std::string base(part.substr(0, part.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    const std::string upper = UpperAscii(base);
    const bool reserved = upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
                          (upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) &&
                           upper[3] >= '1' && upper[3] <= '9');
    return reserved ? base : std::string();
}

OutputNameProblem CheckOutputName(std::string_view name) {
    using enum OutputNameFault;
    if (name.empty()) return {Empty, {}};
    if (name[0] == '\\' || name[0] == '/') return {Absolute, {}};
    if (name.size() >= 2 && name[1] == ':' && IsAsciiLetter(name[0])) return {Drive, {}};
    const TStrings parts = SplitPath(name);
    for (const auto& part : parts) {
        for (std::size_t i = 0; i < part.size(); ++i) {
            if (ByteClassAt(part, i) != ByteClass::Single) continue;
            const auto b = static_cast<unsigned char>(part[i]);
            // Has to precede strchr, which would find a zero byte at the list's terminator.
            if (b < 0x20) return {ControlCharacter, std::string(1, part[i])};
            if (std::strchr("<>:\"/|?*", b)) return {ForbiddenCharacter, std::string(1, part[i])};
        }
    }
    for (const auto& part : parts) {
        // The order matters: back() needs a non-empty part, and "." and ".." would otherwise be
        // reported as a trailing dot.
        if (part.empty()) return {EmptyFolderName, {}};
        if (part == "..") return {ParentFolder, {}};
        if (part == ".") return {CurrentFolder, {}};
        if (part.back() == '.' || part.back() == ' ') return {TrailingDotOrBlank, {}};
        std::string device = ReservedDeviceName(part);
        if (!device.empty()) return {DeviceName, std::move(device)};
    }
    // Only a file can meet the installer's own: it makes no folders.
    std::string prefix = parts.back().substr(0, std::strlen(kWorkingFilePrefix));
    // "~VP~1.tmp" is refused with "~VP~" as the detail.
    if (UpperAscii(prefix) == UpperAscii(kWorkingFilePrefix)) return {WorkingFilePrefix, std::move(prefix)};
    return {};
}
