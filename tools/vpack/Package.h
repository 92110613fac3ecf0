// A package folder as the installer will see it once embedded.
#pragma once
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/TextRules.h"

struct PackageReport;

struct PackageResource {
    std::string name;  // RESOURCE_SCRIPT, RESOURCE_BACKGROUND, RESOURCE_FILE<i>
    std::string type;  // TEXT, BMP, BIN
    std::filesystem::path file;
};

// Host file of a %OutFiles entry: its CP932 characters (on Linux in UTF-8, on
// Windows in UTF-16), '\' a folder separator.
std::filesystem::path PayloadPath(const std::filesystem::path& packageDir, const std::string& cp932Name);

// The resources a checked package folder provides: the script, the picture,
// then RESOURCE_FILE<i> in script order for every payload the check found
// present; what is absent or unusable is left out (the caller decides whether
// that is allowed: a forced build of a broken package).
std::vector<PackageResource> CollectResources(const std::filesystem::path& packageDir, const PackageReport& report);

// The resource script that embeds the resources.
std::string ResourceScript(const std::vector<PackageResource>& resources);

std::string ReadFileBytes(const std::filesystem::path& file);

// A script file's bytes as they are embedded: CP932 as they stand, or, after
// a UTF-8 byte-order mark (what Notepad writes where it cannot save
// Shift_JIS), the rest converted to CP932. Throws ScriptEncodingError at the
// first character CP932 cannot hold, or the first byte that is not UTF-8.
struct ScriptEncodingError : std::runtime_error {
    ScriptEncodingError(int atLine, int atColumn, const std::string& problem);
    int line;    // 1-based
    int column;  // 1-based, in characters
};
std::string ReadScriptBytes(const std::filesystem::path& file);
