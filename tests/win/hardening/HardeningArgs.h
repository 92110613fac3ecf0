// What the test exe was given on its command line (see CMakeLists.txt), and
// what its entry point did before any test ran.
#pragma once
#include <string>
#include <vector>

#include "win/DllSearch.h"

struct InstallerExe {
    std::string arch;  // x86_64 or i686
    std::string path;
};

struct HardeningArgs {
    std::string trapDll;
    std::vector<InstallerExe> installers;
    DllSearchRestriction restriction = DllSearchRestriction::None;
    bool comctl32ImportPending = false;  // --comctl32-import-pending: reported, not failed
};

extern HardeningArgs gArgs;
