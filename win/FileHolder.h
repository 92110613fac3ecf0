// Who holds a file open: the name the system's Restart Manager gives the
// program, for a message that tells the player what to close.
#pragma once
#include <windows.h>

#include <string>

// The display name of a program that holds `path` open, or empty where none
// is found or the system cannot say (no Restart Manager, or a stub of it).
// Never fails otherwise. rstrtmgr.dll is loaded from the system folder by its
// full path at the first call, not imported: it is no Known DLL. `library`
// replaces that file for the tests (nullptr: the system's).
std::wstring ProgramHoldingFile(const std::wstring& path, const wchar_t* library = nullptr);
