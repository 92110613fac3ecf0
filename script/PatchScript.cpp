/*
 * Reads the installer's keys through TTinyCnf into a PatchScript and numbers payloads by their
 * place in the output list. The lookups do not depend on each other: a missing key leaves its own
 * field at its default and the rest are still read.
 */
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
    // A key on the script's last line is found with an empty value, so it gives an empty string,
    // not nullopt.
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

// The temporary reader lives until the call returns, and the result holds its own strings.
PatchScript ReadPatchScript(std::string_view scriptBytes) { return ReadPatchScript(TTinyCnf(SplitLines(scriptBytes))); }
