// A package folder as the installer will see it once embedded.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "util/TextRules.h"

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
