// `vpack build`: a package folder and the installer stub become an installer
// exe, checked first, written beside OUT under a temporary name and renamed
// into place only when whole (and signed, if asked).
#pragma once
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

struct BuildOptions {
    std::filesystem::path packageDir;
    std::optional<std::filesystem::path> out;   // default: <folder name>.exe beside the folder
    std::optional<std::filesystem::path> stub;  // default: the first of defaultStubs that exists
    std::vector<std::filesystem::path> defaultStubs;
    std::optional<std::filesystem::path> signCert;
    std::optional<std::filesystem::path> passFile;
    bool force = false;  // build a package with errors (tests only)
    int level = -1;      // zlib's level for compressed payloads: -1 its default, 9 for --best
    bool store = false;  // --store: every payload stored as it is (BIN)
};

// Runs the build: diagnostics and errors to `err` (each error one line naming
// its file), the summary line to `out`. Returns the exit status: 0 built,
// 1 not built (nothing at OUT touched).
int RunBuild(const BuildOptions& options, std::ostream& out, std::ostream& err);

// Why `name` cannot be a file name on Windows, or nullopt when it can.
std::optional<std::string> UnusableFileName(const std::string& name);

// OUT when none is given: "<folder name>.exe" beside the package folder.
// Throws std::runtime_error when the folder's name cannot name a file.
std::filesystem::path DefaultOut(const std::filesystem::path& packageDir);
