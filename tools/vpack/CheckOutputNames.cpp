#include "tools/vpack/CheckParts.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "tools/vpack/Package.h"
#include "util/CodePage.h"

namespace fs = std::filesystem;

namespace check {

namespace {

// The part of a name before its first dot when that is a device name
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any case); empty otherwise.
std::string ReservedDeviceName(const std::string& part) {
    std::string base = part.substr(0, part.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    std::string upper = base;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    const bool reserved = upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
                          (upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) &&
                           upper[3] >= '1' && upper[3] <= '9');
    return reserved ? base : std::string();
}

// Why an output name cannot be written inside the game's directory; empty when it can.
std::string NameProblem(const std::string& name) {
    if (name[0] == '\\' || name[0] == '/') return "is an absolute path: names are relative to the game's directory";
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return "names a drive: names are relative to the game's directory";
    const TStrings parts = SplitPath(name);
    for (const auto& part : parts) {
        for (std::size_t i = 0; i < part.size(); ++i) {
            if (ByteClassAt(part, i) != ByteClass::Single) continue;
            const auto b = static_cast<unsigned char>(part[i]);
            if (b < 0x20) return "holds the control character " + Hex(b) + ", which Windows file names cannot";
            if (std::strchr("<>:\"/|?*", b))
                return std::string("holds \"") + static_cast<char>(b) + "\", which Windows file names cannot";
        }
    }
    for (const auto& part : parts) {
        if (part.empty()) return "has an empty folder name (a doubled or final \"\\\")";
        if (part == "..") return "holds \"..\", which leaves the game's directory";
        if (part == ".") return "holds a \".\" folder";
        if (part.back() == '.' || part.back() == ' ') return "has a name ending in a dot or blank, which Windows drops";
        const std::string device = ReservedDeviceName(part);
        if (!device.empty()) return "uses the device name " + Quote(device) + ", which Windows reserves";
    }
    return {};
}

std::string Relative(const fs::path& packageDir, const fs::path& file) {
    return file.lexically_relative(packageDir).generic_string();
}

}  // namespace

void CheckOutFiles(const fs::path& packageDir, const List& list, std::int32_t patchType, PackageReport& report,
                   Reporter& reporter) {
    if (!list.entries) {
        if (patchType == 1) {
            reporter.Error(kScript, 0,
                           "no \"%OutFiles\" section with patch type 1: start-up reports it and nothing is written");
        }
        return;
    }
    const TStrings& entries = *list.entries;
    const bool anyName = std::any_of(entries.begin(), entries.end(), [](const std::string& e) { return !e.empty(); });
    if (patchType == 1 && !anyName) {
        reporter.Warning(kScript, list.keyLine,
                         "\"%OutFiles\" names no file: Start writes nothing and reports success");
    }
    if (patchType == 0 && anyName) {
        reporter.Warning(kScript, list.keyLine, "patch type 0: Start writes none of the \"%OutFiles\" files");
    }
    for (std::size_t i = 0; i < list.checked; ++i) {
        const std::string& name = entries[i];
        if (name.empty()) continue;  // uses up its number, needs no payload
        const int line = list.firstEntryLine + static_cast<int>(i);
        PayloadEntry payload;
        payload.index = static_cast<int>(i);
        payload.name = name;
        const std::string problem = NameProblem(name);
        if (!problem.empty()) {
            reporter.Error(kScript, line, "output name " + Quote(name) + " " + problem);
            report.payloads.push_back(payload);
            continue;
        }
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
        payload.present = fs::is_regular_file(payload.file, ec);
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
    if (!fs::is_directory(files, ec)) return;
    std::vector<fs::path> unused;
    for (auto it = fs::recursive_directory_iterator(files, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const fs::path file = it->path().lexically_normal();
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
