/*
 * Gathers the paths that get embedded and adds a note for each one that is a link. It reads
 * report.payloads, so CheckOutFiles must have run before.
 */
#include <algorithm>

#include "tools/vpack/CheckParts.h"
#include "tools/vpack/HostSystem.h"

namespace fs = std::filesystem;

namespace check {

void NoteLinks(const fs::path& packageDir, const PackageReport& report, Reporter& reporter) {
    std::vector<fs::path> embedded = {packageDir / kScript, packageDir / kBackground};
    for (const PayloadEntry& payload : report.payloads) {
        if (!payload.present) continue;
        fs::path step = packageDir;
        // Each step of the way is added: files/a/b.bin gives files, files/a and files/a/b.bin, so
        // a linked folder is found too.
        for (const fs::path& part : payload.file.lexically_relative(packageDir)) embedded.push_back(step /= part);
    }
    // Payloads share folders; sorting first lets unique leave one note per link.
    std::sort(embedded.begin(), embedded.end());
    embedded.erase(std::unique(embedded.begin(), embedded.end()), embedded.end());
    for (const fs::path& path : embedded) {
        if (const auto target = host::LinkTarget(path)) {
            // The target as the system writes paths: "C:\..." on Windows.
            const std::u8string shown = target->u8string();
            reporter.Note(Utf8FromPath(path.lexically_relative(packageDir)),
                          "a link to " + std::string(shown.begin(), shown.end()));
        }
    }
}

}  // namespace check
