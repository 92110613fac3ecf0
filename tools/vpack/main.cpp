// vpack: checks a package folder and builds its installer.
//   vpack build PACKAGE_DIR [-o OUT.exe] [--stub STUB] [--best | --store] [--sign CERT.pfx --pass-file FILE]
//                                       the installer: the stub plus the package (--force: even a broken one);
//                                       payloads compressed where it saves 2 % (--best: harder; --store: never)
//   vpack PACKAGE_DIR                   the same with the defaults (a folder dropped on vpack)
//   vpack check [-v] PACKAGE_DIR        list every problem; -v also shows what the installer will read
//                                       and whether the build would compress each payload
//   vpack rc [--force] PACKAGE_DIR OUT.rc   the resource script; refuses a package with errors unless --force
//   vpack summary PACKAGE_DIR           one line: payload count and bytes, the caption
//   vpack caption PACKAGE_DIR           the caption, in UTF-8
// Exit status: 0 fine (warnings allowed), 1 errors in the package, 2 usage.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tools/vpack/Build.h"
#include "tools/vpack/Check.h"
#include "tools/vpack/Package.h"
#include "util/ZbinWriter.h"

namespace fs = std::filesystem;

namespace {

int Usage() {
    std::cerr << "usage: vpack build PACKAGE_DIR [-o OUT.exe] [--stub STUB] [--best | --store] [--sign CERT.pfx "
                 "--pass-file FILE]\n"
                 "       vpack PACKAGE_DIR\n"
                 "       vpack check [-v] PACKAGE_DIR\n"
                 "       vpack rc [--force] PACKAGE_DIR OUT.rc\n"
                 "       vpack summary PACKAGE_DIR\n"
                 "       vpack caption PACKAGE_DIR\n";
    return 2;
}

std::string Shown(const std::optional<std::string>& value) {
    return value ? "\"" + Cp932ForDisplay(*value) + "\"" : "(no such key)";
}

void ShowList(const char* title, const std::optional<TStrings>& list) {
    std::cout << title << ":";
    if (!list) {
        std::cout << " (no such section)\n";
        return;
    }
    if (list->empty()) std::cout << " (no entries)";
    std::cout << "\n";
    for (const auto& entry : *list) std::cout << "  \"" << Cp932ForDisplay(entry) << "\"\n";
}

// What `vpack build` would do with a payload, from the same sample.
std::string BuildWouldDo(const PayloadEntry& payload) {
    std::ifstream in(payload.file, std::ios::binary);
    if (!in) return "unreadable";
    const zbin::Sample sample = zbin::SamplePayload(payload.size, zbin::ReaderOf(in));
    if (sample.bytes == 0) return "stored (empty)";
    char ratio[64];
    std::snprintf(ratio, sizeof ratio, "%.1f %% of %llu sampled bytes",
                  100.0 * static_cast<double>(sample.compressedBytes) / static_cast<double>(sample.bytes),
                  static_cast<unsigned long long>(sample.bytes));
    return std::string(sample.WorthCompressing() ? "compressed unless the whole stream saves under 2 %"
                                                 : "stored: its sample saves under 2 %") +
           " (compressed sample: " + ratio + ")";
}

void ShowValues(const fs::path& dir, const PackageReport& report) {
    const PatchScript& script = report.script;
    std::cout << "caption: " << Shown(script.caption) << "\n"
              << "game title: " << Shown(script.gameTitle) << "\n"
              << "patch type: " << script.patchType << "\n";
    ShowList("check-target files", script.checkTargets);
    ShowList("shortcut paths", script.linkPaths);
    ShowList("output files", script.outFiles);
    std::cout << "payloads:\n";
    for (const auto& p : report.payloads) {
        std::cout << "  " << PayloadResourceName(static_cast<std::size_t>(p.index)) << " \"" << Cp932ForDisplay(p.name)
                  << "\" <- ";
        if (p.present) {
            std::cout << p.file.lexically_relative(dir).generic_string() << " (" << p.size << " bytes), "
                      << BuildWouldDo(p) << "\n";
        } else {
            std::cout << "(missing)\n";
        }
    }
}

void PrintDiagnostics(const PackageReport& report, std::ostream& out) {
    for (const auto& d : report.diagnostics) out << FormatDiagnostic(d) << "\n";
}

// Where the default stubs are: beside this executable (the kit), then the
// release build's (the source tree).
std::vector<fs::path> DefaultStubs() {
    std::vector<fs::path> stubs;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) stubs.push_back(self.parent_path() / "vantroPatch.stub");
#ifdef VP_RELEASE_STUB
    stubs.push_back(VP_RELEASE_STUB);
#endif
    return stubs;
}

// `vpack build`'s arguments after the command; nullopt on a usage error.
std::optional<BuildOptions> BuildArguments(int argc, char** argv, int first) {
    BuildOptions options;
    options.defaultStubs = DefaultStubs();
    std::optional<fs::path> folder;
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "-o" && hasValue)
            options.out = argv[++i];
        else if (arg == "--stub" && hasValue)
            options.stub = argv[++i];
        else if (arg == "--sign" && hasValue)
            options.signCert = argv[++i];
        else if (arg == "--pass-file" && hasValue)
            options.passFile = argv[++i];
        else if (arg == "--force")
            options.force = true;
        else if (arg == "--best" && !options.store)
            options.level = zbin::kBestLevel;
        else if (arg == "--store" && options.level == zbin::kDefaultLevel)
            options.store = true;
        else if (!folder && (arg.empty() || arg[0] != '-'))
            folder = arg;
        else
            return std::nullopt;
    }
    if (!folder) return std::nullopt;
    options.packageDir = *folder;
    return options;
}

// Started from Explorer (a folder dropped on vpack.exe), the console closes
// with the process: the Windows build waits for a key there so that the
// author can read the result. Nothing to do elsewhere.
void PauseIfOwnConsole() {}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    if (command == "build") {
        const auto options = BuildArguments(argc, argv, 2);
        return options ? RunBuild(*options, std::cout, std::cerr) : Usage();
    }
    std::error_code ec;
    if (argc == 2 && fs::is_directory(command, ec)) {
        const auto options = BuildArguments(argc, argv, 1);
        const int status = RunBuild(*options, std::cout, std::cerr);
        PauseIfOwnConsole();
        return status;
    }
    bool force = false;
    bool verbose = false;
    std::vector<std::string> args;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--force") == 0 && command == "rc")
            force = true;
        else if (std::strcmp(argv[i], "-v") == 0 && command == "check")
            verbose = true;
        else
            args.push_back(argv[i]);
    }
    try {
        if (command == "check" && args.size() == 1) {
            const PackageReport report = CheckPackage(args[0]);
            PrintDiagnostics(report, std::cout);
            if (verbose) ShowValues(args[0], report);
            return report.HasErrors() ? 1 : 0;
        }
        if (command == "rc" && args.size() == 2) {
            const PackageReport report = CheckPackage(args[0]);
            if (!report.diagnostics.empty()) {
                std::cerr << "vpack: package " << args[0] << ":\n";
                PrintDiagnostics(report, std::cerr);
            }
            if (report.HasErrors() && !force) {
                std::cerr << "vpack: the package has errors; not embedding it (--force embeds it anyway)\n";
                std::error_code ec;
                fs::remove(args[1], ec);  // no stale script from an earlier, sound package
                return 1;
            }
            const auto resources = CollectResources(args[0], report);
            std::ofstream out(args[1], std::ios::binary);
            out << ResourceScript(resources);
            return out ? 0 : 1;
        }
        if (command == "summary" && args.size() == 1) {
            const PackageReport report = CheckPackage(args[0]);
            std::uintmax_t bytes = 0;
            int files = 0;
            for (const auto& p : report.payloads) {
                if (!p.present) continue;
                ++files;
                bytes += p.size;
            }
            std::cout << files << (files == 1 ? " payload file (" : " payload files (") << bytes << " bytes), caption "
                      << Shown(report.script.caption) << "\n";
            return 0;
        }
        if (command == "caption" && args.size() == 1) {
            const PackageReport report = CheckPackage(args[0]);
            if (report.script.caption) std::cout << Cp932ForDisplay(*report.script.caption) << "\n";
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << "vpack: " << e.what() << "\n";
        return 1;
    }
    return Usage();
}
