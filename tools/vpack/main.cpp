// vpack: checks a package folder and builds its installer. The same sources
// make vpack (Linux) and vpack.exe (Windows: UTF-16 command line, UTF-8
// output; tools/vpack/Console.h).
//   vpack build PACKAGE_DIR [-o OUT.exe] [--stub STUB] [--best | --store] [--sign CERT.pfx --pass-file FILE]
//                                       the installer: the stub plus the package (--force: even a broken one);
//                                       payloads compressed where it saves 2 % (--best: harder; --store: never)
//   vpack PACKAGE_DIR                   the same with the defaults (a folder dropped on vpack)
//   vpack check [-v] PACKAGE_DIR        list every problem; -v also names the files that are links and
//                                       shows what the installer will read and whether the build would
//                                       compress each payload
//   vpack rc [--force] PACKAGE_DIR OUT.rc   the resource script of the tests' package DLLs; refuses a
//                                       package with errors unless --force
// Exit status: 0 fine (warnings allowed), 1 errors in the package, 2 usage.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tools/vpack/Build.h"
#include "tools/vpack/Check.h"
#include "tools/vpack/HostSystem.h"
#include "tools/vpack/Package.h"
#include "core/ZbinWriter.h"
#ifdef _WIN32
#include "tools/vpack/Console.h"
#include "tools/vpack/Utf16.h"
#endif

namespace fs = std::filesystem;

namespace {

int Usage() {
    std::cerr << "usage: vpack build PACKAGE_DIR [-o OUT.exe] [--stub STUB] [--best | --store] [--sign CERT.pfx "
                 "--pass-file FILE]\n"
                 "       vpack PACKAGE_DIR\n"
                 "       vpack check [-v] PACKAGE_DIR\n"
                 "       vpack rc [--force] PACKAGE_DIR OUT.rc\n";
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
    const std::string sampled = std::to_string(sample.bytes) + " sampled bytes";
    if (!sample.compressedBytes)
        return "stored: its sample saves under 2 % (" + sampled + ", too even and unrepeated to deflate)";
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.1f %%",
                  100.0 * static_cast<double>(*sample.compressedBytes) / static_cast<double>(sample.bytes));
    return std::string(sample.WorthCompressing() ? "compressed unless the whole stream saves under 2 %"
                                                 : "stored: its sample saves under 2 %") +
           " (compressed sample: " + ratio + " of " + sampled + ")";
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
            std::cout << Utf8FromPath(p.file.lexically_relative(dir)) << " (" << p.size << " bytes), "
                      << BuildWouldDo(p) << "\n";
        } else {
            std::cout << "(missing)\n";
        }
    }
}

void PrintDiagnostics(const PackageReport& report, std::ostream& out, bool withNotes = true) {
    for (const auto& d : report.diagnostics) {
        if (withNotes || d.severity != Severity::Note) out << FormatDiagnostic(d) << "\n";
    }
}

// Where the default stubs are: beside this executable (the kit), then the
// release build's (the source tree).
std::vector<fs::path> DefaultStubs() {
    std::vector<fs::path> stubs;
    const fs::path folder = host::ExecutableFolder();
    if (!folder.empty()) stubs.push_back(folder / "vantroPatch.stub");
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
            options.out = PathFromUtf8(argv[++i]);
        else if (arg == "--stub" && hasValue)
            options.stub = PathFromUtf8(argv[++i]);
        else if (arg == "--sign" && hasValue)
            options.signCert = PathFromUtf8(argv[++i]);
        else if (arg == "--pass-file" && hasValue)
            options.passFile = PathFromUtf8(argv[++i]);
        else if (arg == "--force")
            options.force = true;
        else if (arg == "--best" && !options.store)
            options.level = zbin::kBestLevel;
        else if (arg == "--store" && options.level == zbin::kDefaultLevel)
            options.store = true;
        else if (!folder && (arg.empty() || arg[0] != '-'))
            folder = PathFromUtf8(arg);
        else
            return std::nullopt;
    }
    if (!folder) return std::nullopt;
    options.packageDir = *folder;
    return options;
}

// argv: UTF-8 on Windows; on Linux the bytes as given.
int Run(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    if (command == "build") {
        const auto options = BuildArguments(argc, argv, 2);
        return options ? RunBuild(*options, std::cout, std::cerr) : Usage();
    }
    std::error_code ec;
    if (argc == 2 && fs::is_directory(PathFromUtf8(command), ec)) {
        const auto options = BuildArguments(argc, argv, 1);
        const int status = RunBuild(*options, std::cout, std::cerr);
        host::PauseIfOwnConsole();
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
            const fs::path dir = PathFromUtf8(args[0]);
            const PackageReport report = CheckPackage(dir);
            PrintDiagnostics(report, std::cout, verbose);
            if (verbose) ShowValues(dir, report);
            return report.HasErrors() ? 1 : 0;
        }
        if (command == "rc" && args.size() == 2) {
            const fs::path dir = PathFromUtf8(args[0]);
            const fs::path rcFile = PathFromUtf8(args[1]);
            const PackageReport report = CheckPackage(dir);
            if (!report.diagnostics.empty()) {
                std::cerr << "vpack: package " << args[0] << ":\n";
                PrintDiagnostics(report, std::cerr);
            }
            if (report.HasErrors() && !force) {
                std::cerr << "vpack: the package has errors; not embedding it (--force embeds it anyway)\n";
                std::error_code ec;
                fs::remove(rcFile, ec);  // no stale script from an earlier, sound package
                return 1;
            }
            const auto resources = CollectResources(dir, report);
            std::ofstream out(rcFile, std::ios::binary);
            out << ResourceScript(resources);
            return out ? 0 : 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "vpack: " << e.what() << "\n";
        return 1;
    }
    return Usage();
}

}  // namespace

#ifdef _WIN32
// The command line in UTF-16, so that a folder named in Japanese arrives
// whole on any Windows locale; the output through Utf8Console.
int wmain(int argc, wchar_t** argv) {
    const Utf8Console console;
    std::vector<std::string> utf8;
    for (int i = 0; i < argc; ++i) utf8.push_back(Utf8FromWide(argv[i]));
    std::vector<char*> pointers;
    for (auto& arg : utf8) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    return Run(argc, pointers.data());
}
#else
int main(int argc, char** argv) { return Run(argc, argv); }
#endif
