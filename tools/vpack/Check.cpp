/*
 * Runs the checks on a package folder in a fixed order, has them add to one diagnostics list
 * through a shared Reporter, and sorts that list at the end. CheckScript goes first because it
 * fills report.script and yields the list that CheckOutFiles turns into report.payloads, which the
 * unused-payload and link checks then read.
 */
#include "tools/vpack/Check.h"

#include <algorithm>

#include "tools/vpack/CheckParts.h"

namespace fs = std::filesystem;

namespace check {

std::string Quote(const std::string& cp932) { return "\"" + Cp932ForDisplay(cp932) + "\""; }

std::string Hex(unsigned char b) { return "0x" + HexDigits(b); }

}  // namespace check

namespace {

// Plain name order would put background.bmp ahead of script.txt; the ranks turn that round and
// leave paths under files/ for last.
int FileRank(const std::string& file) {
    if (file == check::kScript) return 0;
    if (file == check::kBackground) return 1;
    return 2;
}

}  // namespace

std::string FormatDiagnostic(const Diagnostic& d) {
    std::string text = d.file;
    if (d.line > 0) text += ":" + std::to_string(d.line);
    text += d.severity == Severity::Error ? ": error: " : d.severity == Severity::Warning ? ": warning: " : ": note: ";
    return text + d.what;
}

bool PackageReport::HasErrors() const {
    return std::any_of(diagnostics.begin(), diagnostics.end(),
                       [](const Diagnostic& d) { return d.severity == Severity::Error; });
}

PackageReport CheckPackage(const fs::path& packageDir) {
    PackageReport report;
    check::Reporter reporter(report.diagnostics);
    if (const std::optional<check::List> outFiles = check::CheckScript(packageDir, report, reporter))
        check::CheckOutFiles(packageDir, *outFiles, report, reporter);
    check::CheckUnusedPayloads(packageDir, report, reporter);
    check::CheckBackground(packageDir, reporter);
    check::NoteLinks(packageDir, report, reporter);

    std::stable_sort(report.diagnostics.begin(), report.diagnostics.end(),
                     [](const Diagnostic& a, const Diagnostic& b) {
                         if (FileRank(a.file) != FileRank(b.file)) return FileRank(a.file) < FileRank(b.file);
                         if (a.file != b.file) return a.file < b.file;
                         return a.line < b.line;
                     });
    return report;
}
