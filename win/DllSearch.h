// Keeps an elevated process from loading code planted next to it: DLLs that
// are looked up by name come from the system directory only.
#pragma once
#include <windows.h>

enum class DllSearchRestriction {
    SystemDirectoryOnly,      // SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) took effect
    CurrentDirectoryRemoved,  // older systems: only the current directory left the search path
    None,
};

// Call first in WinMain, before any shell, COM or common-controls call: those
// load further DLLs by name. kernel is where SetDefaultDllDirectories is looked
// up (nullptr: kernel32); it is looked up at run time so that systems without
// it still start. Irreversible for the process.
DllSearchRestriction RestrictDllSearchToSystem(HMODULE kernel = nullptr);
