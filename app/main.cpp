// Entry point: the application object, the main form, the event loop.
#include <windows.h>

#include <cstdlib>

#include "app/uFormMain.h"
#include "win/StepTiming.h"
#include "writer/WriteTiming.h"

// The library's default terminate handler writes a demangled type name to a
// console the installer does not have; with its demangler and printf it was
// a sixth of the exe's code. Every exception is caught anyway.
namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx
#include "win/DllSearch.h"

namespace {
ui::FormPtr<TFormMain> FormMain;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    StepMark("load");
    RestrictDllSearchToSystem();
    ui::Application& application = ui::Application::Get();
    try {
        application.Initialize();
        StepMark("controls");
        application.SetTitle("vantroPatch");
        FormMain = application.CreateForm<TFormMain>(instance);
        StepMark("windows");
        application.Run(*FormMain);
    } catch (...) {
        application.HandleException();
    }
    FormMain.reset();
    SaveStepMarks();
    SaveWriteTiming();
    return 0;
}
