// Checks a package folder against what the installer will do with it, and
// collects the values the installer will see.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "script/PatchScript.h"
#include "tools/vpack/Cp932Text.h"
#include "core/TextRules.h"

// A note is no problem: what the author may want to know about what goes in
// (shown by `vpack check -v` and `vpack build`).
enum class Severity { Error, Warning, Note };

struct Diagnostic {
    std::string file;  // package-relative, '/'-separated, UTF-8
    int line = 0;      // 1-based; 0 when the problem is the file as a whole
    Severity severity = Severity::Error;
    std::string what;  // UTF-8
};

// "<file>:<line>: error: <what>", or "<file>: error: <what>" for line 0
// (", warning: ", ": note: " alike).
std::string FormatDiagnostic(const Diagnostic& diagnostic);

struct PayloadEntry {
    int index = 0;               // the i of RESOURCE_FILE<i> (PayloadResourceName)
    std::string name;            // CP932, as the installer writes it
    std::filesystem::path file;  // its host file; empty when the name is unusable
    bool present = false;
    std::uintmax_t size = 0;
};

struct PackageReport {
    std::vector<Diagnostic> diagnostics;
    PatchScript script;  // as the installer reads it; nothing when there is no script.txt
    // The non-empty %OutFiles entries the checks got to (all of them unless a
    // list swallowed a key line), in script order.
    std::vector<PayloadEntry> payloads;

    bool HasErrors() const;
};

// Reads the folder (script.txt, background.bmp, files/) and reports every
// problem at once, ordered: script.txt by line, background.bmp, files/.
PackageReport CheckPackage(const std::filesystem::path& packageDir);
