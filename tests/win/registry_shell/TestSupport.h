// Helpers shared by the registry and shortcut tests: scratch files and keys
// in the prefix, shortcut writing, and counting of registry key handles.
#pragma once
#include <windows.h>

#include <string>

// Replaces dll!name in this executable's import table while it lives: a fake
// for a system call that the code under test makes.
class ImportHook {
public:
    ImportHook(const char* dll, const char* name, void* replacement);
    ~ImportHook();
    ImportHook(const ImportHook&) = delete;
    ImportHook& operator=(const ImportHook&) = delete;

    bool Installed() const { return original_ != nullptr; }
    void* Original() const { return original_; }

private:
    const char* dll_;
    const char* name_;
    void* original_;
};

// Counts successful RegOpenKeyExW and all RegCloseKey calls made through this
// executable's import table while an instance lives.
class RegistryHandleCounter {
public:
    RegistryHandleCounter();
    ~RegistryHandleCounter();
    RegistryHandleCounter(const RegistryHandleCounter&) = delete;
    RegistryHandleCounter& operator=(const RegistryHandleCounter&) = delete;

    bool Installed() const;
    int Opened() const;
    int Closed() const;
};

// Paths are UTF-16, as the installer handles them: the tests run under any
// locale, and some paths hold characters outside CP932.

// Unique per process, so runs never meet each other's leftovers.
std::wstring ScratchName(const std::wstring& stem);

void MakeDirectories(const std::wstring& path);  // every missing level
void WriteBytes(const std::wstring& path, const std::string& bytes);
void RemoveTree(const std::wstring& path);  // file or folder, quietly

// Writes a shortcut to target with IShellLinkW and IPersistFile.
bool MakeShortcut(const std::wstring& linkPath, const std::wstring& target);

// The shell's own answer, creating the folder when missing.
std::wstring ShellFolder(int csidl);

// The folder of this test executable, ending in a backslash.
std::wstring ModuleFolder();

// True under Wine, whose shell differs from Windows' in places.
bool RunningUnderWine();

// Saves one registry value and puts it back (or deletes it) when destroyed.
class SavedRegistryValue {
public:
    SavedRegistryValue(HKEY root, std::wstring key, std::wstring name);
    ~SavedRegistryValue();
    SavedRegistryValue(const SavedRegistryValue&) = delete;
    SavedRegistryValue& operator=(const SavedRegistryValue&) = delete;

    void SetString(const std::wstring& text, DWORD type = REG_SZ);
    void SetDword(DWORD number);
    void Delete();

private:
    HKEY root_;
    std::wstring key_, name_;
    bool existed_ = false;
    DWORD type_ = 0;
    std::string data_;
};
