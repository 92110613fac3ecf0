// What a driven program finds on the system before it starts: folders, the
// Programs folders and the shortcuts in them. Paths are UTF-16.
#pragma once
#include <string>

// Makes dir and the folders on the way; an existing one is no error. Throws
// std::runtime_error when it cannot.
void MakeDirs(const std::wstring& dir);

// The user's (common: the all-users) Programs folder, made when missing.
std::wstring ProgramsFolder(bool common);

// A .lnk at link (its folders made as needed) pointing to target, a path, or
// "(computer)": the computer folder, a shell item without a file-system path.
// Needs COM initialised on the calling thread.
void MakeShortcut(const std::wstring& link, const std::wstring& target);
