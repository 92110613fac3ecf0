#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "tests/win/writer/WriterHarness.h"
#include "ui/Ui.h"

int main(int argc, char** argv) {
    // The recovery tests cut a run short in a child: this program, started again.
    int wideCount = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &wideCount);
    int exitCode = 0;
    if (wide && writer_test::RunAsChild(wideCount, wide, exitCode)) return exitCode;
    LocalFree(wide);
    ui::Application::Get().Initialize();
    ui::Application::Get().SetTitle("vantroPatch");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
