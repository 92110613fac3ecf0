// The patch script as the installer reads it, and how a package's resources
// are named: the one place the installer (app/) and the package tool
// (tools/vpack) take the keys, the output list and the pairing rule from.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/TextRules.h"

class TTinyCnf;

namespace script_keys {
inline constexpr char kCaption[] = "*Caption";
inline constexpr char kGameTitle[] = "*GameTitle";
inline constexpr char kPatchType[] = "*PatchType";
inline constexpr char kCheckTargets[] = "%CheckTargetFilename";
inline constexpr char kLinkPaths[] = "%LinkPath";
inline constexpr char kOutFiles[] = "%OutFiles";
inline constexpr char kListEnd[] = "%%";
// Every key the installer asks for, and the list end.
inline constexpr const char* kAll[] = {kCaption,   kGameTitle, kPatchType, kCheckTargets,
                                       kLinkPaths, kOutFiles,  kListEnd};
}  // namespace script_keys

// The package's resources, as the installer asks for them.
namespace package_resources {
inline constexpr char kScriptName[] = "RESOURCE_SCRIPT";
inline constexpr char kScriptType[] = "TEXT";
inline constexpr char kBackgroundName[] = "RESOURCE_BACKGROUND";
inline constexpr char kBackgroundType[] = "BMP";
inline constexpr char kPayloadType[] = "BIN";
// A payload stored compressed (core/Zbin.h), looked for when its BIN is missing.
inline constexpr char kCompressedPayloadType[] = "ZBIN";
}  // namespace package_resources

// "RESOURCE_FILE<i>", i in decimal without leading zeros: the payload of entry
// i of "%OutFiles" (RESOURCE_FILE9 is followed by RESOURCE_FILE10).
std::string PayloadResourceName(std::size_t index);

// A non-empty "%OutFiles" entry and the number of its payload resource.
struct PayloadSlot {
    std::size_t index = 0;  // the i of RESOURCE_FILE<i>
    std::string name;       // CP932, relative to the game's directory
};

// The pairing rule: entry i (counting from 0, empty entries included) is
// written from RESOURCE_FILE<i>. An empty entry writes no file and needs no
// resource, but uses up its number: "a", "", "b" pair with 0 and 2.
std::vector<PayloadSlot> PayloadSlots(const TStrings& outFiles);

// Values are CP932 bytes, trimmed and with their entities decoded; a key the
// script lacks is absent.
struct PatchScript {
    std::optional<std::string> caption;
    std::optional<std::string> gameTitle;
    // StrToIntDef(value, 1): a value that is no integer reads as 1; 0 when the
    // script has no "*PatchType" key.
    std::int32_t patchType = 0;
    std::optional<TStrings> checkTargets;
    std::optional<TStrings> linkPaths;
    // Null versus empty: nullopt means the script has no "%OutFiles" section;
    // an empty list means a section without entries. Only patch type 1 writes
    // files, and its start-up reports a missing section but not an empty one.
    // After the game was found the installer keeps an empty list for a
    // missing section (so Start writes nothing and reports success);
    // when it was not found the installer keeps a list only if the section
    // exists, and Start with no list reports failure.
    std::optional<TStrings> outFiles;
};

PatchScript ReadPatchScript(const TTinyCnf& cnf);
// The script's bytes split into lines by the installer's rules, then read.
PatchScript ReadPatchScript(std::string_view scriptBytes);
