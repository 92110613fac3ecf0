/*
 * Checks the "%OutFiles" names against the files under files/, in both directions. CheckOutFiles
 * walks the list and records a PayloadEntry for each name it reaches, even one that is unusable or
 * has no file, with present telling them apart. CheckUnusedPayloads then walks the folder and
 * reports the files that no present entry claims, so it has to run after CheckOutFiles has filled
 * report.payloads.
 */
#include "tools/vpack/CheckParts.h"

#include <algorithm>
#include <system_error>

#include "tools/vpack/Package.h"
#include "core/CodePage.h"

namespace fs = std::filesystem;

namespace check {

namespace {

// Why an output name cannot be written inside the game's directory, in words.
std::string NameProblemText(const OutputNameProblem& problem) {
    // Called for the control character case alone; an empty detail shows as 0x00.
    const auto byte = [&] { return static_cast<unsigned char>(problem.detail.empty() ? 0 : problem.detail[0]); };
    switch (problem.fault) {
        case OutputNameFault::None:
            return {};
        case OutputNameFault::Empty:
            return "is empty";
        case OutputNameFault::Absolute:
            return "is an absolute path: names are relative to the game's directory";
        case OutputNameFault::Drive:
            return "names a drive: names are relative to the game's directory";
        case OutputNameFault::ControlCharacter:
            return "holds the control character " + Hex(byte()) + ", which Windows file names cannot";
        case OutputNameFault::ForbiddenCharacter:
            return "holds \"" + problem.detail + "\", which Windows file names cannot";
        case OutputNameFault::EmptyFolderName:
            return "has an empty folder name (a doubled or final \"\\\")";
        case OutputNameFault::ParentFolder:
            return "holds \"..\", which leaves the game's directory";
        case OutputNameFault::CurrentFolder:
            return "holds a \".\" folder";
        case OutputNameFault::TrailingDotOrBlank:
            return "has a name ending in a dot or blank, which Windows drops";
        case OutputNameFault::DeviceName:
            return "uses the device name " + Quote(problem.detail) + ", which Windows reserves";
        case OutputNameFault::WorkingFilePrefix:
            return "begins with " + Quote(problem.detail) +
                   ", the prefix the installer keeps for its own working files (its next start may delete or rename "
                   "such a file)";
    }
    return {};
}

// A regular file under exactly this name, letter case included. Windows
// would also find "DUP.bin" as files/dup.bin where Linux would not; taking a
// payload only under its own name, both vpacks embed the same files.
bool IsFileNamedExactly(const fs::path& base, const fs::path& file) {
    // The first test rejects what is missing or no regular file, but a file system that ignores
    // case would let a differently spelled name through. The loop therefore lists each folder from
    // base down and compares the stored spelling: for Sub/dup.bin, a folder stored as "sub"
    // already fails at the first step. An error while listing counts as not found.
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    fs::path folder = base;
    for (const fs::path& part : file.lexically_relative(base)) {
        bool found = false;
        for (auto it = fs::directory_iterator(folder, ec); !ec && !found && it != fs::directory_iterator();
             it.increment(ec))
            found = it->path().filename().native() == part.native();
        if (!found) return false;
        folder /= part;
    }
    return true;
}

// Works on the path text alone, so a file reached through a link is shown under its place in the
// package, not under the link's target.
std::string Relative(const fs::path& packageDir, const fs::path& file) {
    return Utf8FromPath(file.lexically_relative(packageDir));
}

}  // namespace

void CheckOutFiles(const fs::path& packageDir, const List& list, PackageReport& report, Reporter& reporter) {
    const std::int32_t patchType = report.script.patchType;
    // Null means the section is absent, which differs from a section without entries. It is an
    // error for patch type 1 alone, and either way there is nothing more to check.
    if (!list.entries) {
        if (patchType == 1) {
            reporter.Error(kScript, 0,
                           "no \"%OutFiles\" section with patch type 1: start-up reports it and nothing is written");
        }
        return;
    }
    const TStrings& entries = *list.entries;
    // Empty entries are no names, so a list of blank lines is treated like an empty one.
    const bool anyName = std::any_of(entries.begin(), entries.end(), [](const std::string& e) { return !e.empty(); });
    if (patchType == 1 && !anyName) {
        reporter.Warning(kScript, list.keyLine,
                         "\"%OutFiles\" names no file: Start writes nothing and reports success");
    }
    // A warning only: the names are still checked below and their payloads still recorded.
    if (patchType == 0 && anyName) {
        reporter.Warning(kScript, list.keyLine, "patch type 0: Start writes none of the \"%OutFiles\" files");
    }
    for (const PayloadSlot& slot : PayloadSlots(entries)) {
        const std::size_t i = slot.index;
        // Leaving the loop here, rather than skipping, relies on the slots coming in ascending
        // index order.
        if (i >= list.checked) break;
        const std::string& name = slot.name;
        const int line = list.firstEntryLine + static_cast<int>(i);
        PayloadEntry payload;
        payload.index = static_cast<int>(i);
        payload.name = name;
        if (const OutputNameProblem problem = CheckOutputName(name)) {
            reporter.Error(kScript, line, "output name " + Quote(name) + " " + NameProblemText(problem));
            // Recorded with an empty file and present false, so the later checks pass over it.
            report.payloads.push_back(payload);
            continue;
        }
        // Looks at earlier entries only and stops at the first match, so each repeat gets one
        // warning. If entries 0, 1 and 2 are the same name, entries 1 and 2 both name entry 0's
        // line.
        for (std::size_t k = 0; k < i; ++k) {
            if (ActiveCodePage().SameText(entries[k], name)) {
                reporter.Warning(kScript, line,
                                 "output name " + Quote(name) + " is written twice: this payload replaces line " +
                                     std::to_string(list.firstEntryLine + static_cast<int>(k)) + "'s");
                break;
            }
        }
        const std::string folder = ExtractFilePath(name);
        if (!folder.empty()) {
            reporter.Warning(kScript, line,
                             "output name " + Quote(name) + " is inside the folder " +
                                 Quote(folder.substr(0, folder.size() - 1)) +
                                 ": the installer creates no folders, so it must exist in the game's directory");
        }
        try {
            payload.file = PayloadPath(packageDir, name);
        } catch (const std::exception&) {
            report.payloads.push_back(payload);
            continue;  // the encoding check has reported the line
        }
        std::error_code ec;
        // Size stays 0 for a payload that is not present.
        payload.present = IsFileNamedExactly(packageDir / "files", payload.file);
        if (payload.present) {
            payload.size = fs::file_size(payload.file, ec);
        } else {
            reporter.Error(kScript, line,
                           "no payload for " + Quote(name) + ": " + Relative(packageDir, payload.file) + " is missing");
        }
        report.payloads.push_back(payload);
    }
}

void CheckUnusedPayloads(const fs::path& packageDir, const PackageReport& report, Reporter& reporter) {
    const fs::path files = packageDir / "files";
    std::error_code ec;
    // A package without a files folder has nothing unused; names that need a payload from it are
    // reported by CheckOutFiles.
    if (!fs::is_directory(files, ec)) return;
    std::vector<fs::path> unused;
    for (auto it = fs::recursive_directory_iterator(files, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const fs::path file = it->path().lexically_normal();
        // Both sides are normalized so that the same path written differently compares equal.
        // Entries that are not present claim nothing: with "DUP.bin" in the script and
        // files/dup.bin on disk, the entry is reported as missing and the file as not embedded.
        const bool named = std::any_of(report.payloads.begin(), report.payloads.end(), [&](const PayloadEntry& p) {
            return p.present && p.file.lexically_normal() == file;
        });
        if (!named) unused.push_back(file);
    }
    std::sort(unused.begin(), unused.end());
    for (const auto& file : unused) {
        reporter.Warning(Relative(packageDir, file), 0, "no \"%OutFiles\" entry names this file: it is not embedded");
    }
}

}  // namespace check
