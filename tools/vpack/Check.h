// Checks a package folder against what the installer will do with it, and
// collects the values the installer will see.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/vpack/Cp932Text.h"
#include "util/TextRules.h"

enum class Severity { Error, Warning };

struct Diagnostic {
    std::string file;  // package-relative, '/'-separated, UTF-8
    int line = 0;      // 1-based; 0 when the problem is the file as a whole
    Severity severity = Severity::Error;
    std::string what;  // UTF-8
};

// "<file>:<line>: error: <what>", or "<file>: error: <what>" for line 0.
std::string FormatDiagnostic(const Diagnostic& diagnostic);

struct PayloadEntry {
    int index = 0;               // the N of RESOURCE_FILE<N>
    std::string name;            // CP932, as the installer writes it
    std::filesystem::path file;  // its host file; empty when the name is unusable
    bool present = false;
    std::uintmax_t size = 0;
};

// Values are CP932, as the installer reads them; absent when the key is missing.
struct PackageReport {
    std::vector<Diagnostic> diagnostics;
    std::optional<std::string> caption;
    std::optional<std::string> gameTitle;
    std::int32_t patchType = 0;  // as FPatchType: 0 without the key
    std::optional<TStrings> checkTargets;
    std::optional<TStrings> linkPaths;
    std::optional<TStrings> outFiles;
    std::vector<PayloadEntry> payloads;  // non-empty %OutFiles entries

    bool HasErrors() const;
};

// Reads the folder (script.txt, background.bmp, files/) and reports every
// problem at once, ordered: script.txt by line, background.bmp, files/.
PackageReport CheckPackage(const std::filesystem::path& packageDir);
