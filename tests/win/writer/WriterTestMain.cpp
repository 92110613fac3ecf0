/*
 * Runs the GoogleTest tests unless RunAsChild takes the wide command line and supplies the exit
 * code.
 */
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "tests/win/writer/WriterHarness.h"

int main(int argc, char** argv) {
    int wideCount = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &wideCount);
    int exitCode = 0;
    if (wide && writer_test::RunAsChild(wideCount, wide, exitCode)) return exitCode;
    // Null after a failed parse needs no branch: LocalFree ignores it.
    LocalFree(wide);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
