// make_stub_seeds FOLDER: the fuzzer's first stubs, the smallest vpack
// accepts, 32- and 64-bit (tests/unit/vpack/CraftedStub.h).
#include <filesystem>
#include <fstream>

#include "tests/unit/vpack/CraftedStub.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    for (const bool is64 : {false, true}) {
        std::ofstream out(folder / (is64 ? "x86_64.stub" : "i686.stub"), std::ios::binary);
        out << CraftStub(is64).bytes;
        if (!out) return 1;
    }
    return 0;
}
