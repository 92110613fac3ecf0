/*
 * Restricts the DLL search, fills gArgs from the command line, sets up the application and then
 * runs the tests, which read gArgs.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/win/hardening/HardeningArgs.h"
#include "ui/Ui.h"

HardeningArgs gArgs;

int main(int argc, char** argv) {
    // First, as in the installer's WinMain: every test runs under the restriction.
    gArgs.restriction = RestrictDllSearchToSystem();
    // Removes GoogleTest's own flags from argv, so the parsing below sees only the remaining
    // arguments.
    testing::InitGoogleTest(&argc, argv);
    int next = 1;
    if (next < argc && std::string(argv[next]) == "--comctl32-import-pending") {
        gArgs.comctl32ImportPending = true;
        ++next;
    }
    if (next < argc) gArgs.trapDll = argv[next++];
    // Takes arch and path in pairs; a leftover single argument is ignored.
    for (; next + 1 < argc; next += 2) gArgs.installers.push_back({argv[next], argv[next + 1]});
    ui::Application::Get().Initialize();
    ui::Application::Get().SetTitle("vantroPatch");
    return RUN_ALL_TESTS();
}
