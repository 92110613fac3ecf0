#include "script/PatchScript.h"

#include <cstring>

#include "script/Ttinycnf.h"

std::string PayloadResourceName(std::size_t index) { return "RESOURCE_FILE" + std::to_string(index); }

std::vector<PayloadSlot> PayloadSlots(const TStrings& outFiles) {
    std::vector<PayloadSlot> slots;
    for (std::size_t i = 0; i < outFiles.size(); ++i) {
        if (!outFiles[i].empty()) slots.push_back({i, outFiles[i]});
    }
    return slots;
}

namespace {

std::optional<std::string> Scalar(const TTinyCnf& cnf, const char* key) {
    std::string value;
    if (!cnf.GetString(key, value)) return std::nullopt;
    return value;
}

std::optional<TStrings> List(const TTinyCnf& cnf, const char* key) {
    TStrings entries;
    if (!cnf.GetStrings(key, entries)) return std::nullopt;
    return entries;
}

}  // namespace

PatchScript ReadPatchScript(const TTinyCnf& cnf) {
    PatchScript script;
    script.caption = Scalar(cnf, script_keys::kCaption);
    script.gameTitle = Scalar(cnf, script_keys::kGameTitle);
    if (const auto patchType = Scalar(cnf, script_keys::kPatchType)) script.patchType = StrToIntDef(*patchType, 1);
    script.checkTargets = List(cnf, script_keys::kCheckTargets);
    script.linkPaths = List(cnf, script_keys::kLinkPaths);
    script.outFiles = List(cnf, script_keys::kOutFiles);
    return script;
}

PatchScript ReadPatchScript(std::string_view scriptBytes) { return ReadPatchScript(TTinyCnf(SplitLines(scriptBytes))); }

namespace {

std::string UpperAscii(std::string text) {
    for (char& c : text) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return text;
}

// The part of a name before its first dot when that is a device name; empty otherwise.
std::string ReservedDeviceName(const std::string& part) {
    std::string base = part.substr(0, part.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    const std::string upper = UpperAscii(base);
    const bool reserved = upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
                          (upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) &&
                           upper[3] >= '1' && upper[3] <= '9');
    return reserved ? base : std::string();
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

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
            if (b < 0x20) return {ControlCharacter, std::string(1, part[i])};
            if (std::strchr("<>:\"/|?*", b)) return {ForbiddenCharacter, std::string(1, part[i])};
        }
    }
    for (const auto& part : parts) {
        if (part.empty()) return {EmptyFolderName, {}};
        if (part == "..") return {ParentFolder, {}};
        if (part == ".") return {CurrentFolder, {}};
        if (part.back() == '.' || part.back() == ' ') return {TrailingDotOrBlank, {}};
        std::string device = ReservedDeviceName(part);
        if (!device.empty()) return {DeviceName, std::move(device)};
    }
    // Only a file can meet the installer's own: it makes no folders.
    std::string prefix = parts.back().substr(0, std::strlen(kWorkingFilePrefix));
    if (UpperAscii(prefix) == UpperAscii(kWorkingFilePrefix)) return {WorkingFilePrefix, std::move(prefix)};
    return {};
}
