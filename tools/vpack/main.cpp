// vpack: turns a package folder into what the installer build embeds.
//   vpack rc [--force] PACKAGE_DIR OUT.rc
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tools/vpack/Package.h"

namespace fs = std::filesystem;

namespace {

int Usage() {
    std::cerr << "usage: vpack rc [--force] PACKAGE_DIR OUT.rc\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    bool force = false;
    std::vector<std::string> args;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--force") == 0) force = true;
        else args.push_back(argv[i]);
    }
    try {
        if (command == "rc" && args.size() == 2) {
            (void)force;
            const auto resources = CollectResources(args[0]);
            std::ofstream out(args[1], std::ios::binary);
            out << ResourceScript(resources);
            return out ? 0 : 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "vpack: " << e.what() << "\n";
        return 1;
    }
    return Usage();
}
