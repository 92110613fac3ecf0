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

// Counts successful RegOpenKeyExA and all RegCloseKey calls made through this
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

// Unique per process, so runs never meet each other's leftovers.
std::string ScratchName(const std::string& stem);

void MakeDirectories(const std::string& path);  // every missing level
void WriteBytes(const std::string& path, const std::string& bytes);
void RemoveTree(const std::string& path);  // file or folder, quietly

// Writes a shortcut to target with IShellLinkA and IPersistFile.
bool MakeShortcut(const std::string& linkPath, const std::string& target);

// The shell's own answer, creating the folder when missing.
std::string ShellFolder(int csidl);

// The folder of this test executable, ending in a backslash.
std::string ModuleFolder();

// True under Wine, whose shell differs from Windows' in places.
bool RunningUnderWine();

// Saves one registry value and puts it back (or deletes it) when destroyed.
class SavedRegistryValue {
public:
    SavedRegistryValue(HKEY root, std::string key, std::string name);
    ~SavedRegistryValue();
    SavedRegistryValue(const SavedRegistryValue&) = delete;
    SavedRegistryValue& operator=(const SavedRegistryValue&) = delete;

    void SetString(const std::string& text, DWORD type = REG_SZ);
    void SetDword(DWORD number);
    void Delete();

private:
    HKEY root_;
    std::string key_, name_;
    bool existed_ = false;
    DWORD type_ = 0;
    std::string data_;
};
