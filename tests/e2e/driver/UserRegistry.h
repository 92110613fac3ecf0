// Values under HKEY_CURRENT_USER that a run sets for the installer and takes
// away again afterwards (the redirected Programs folder, Wine's DLL overrides).
#pragma once
#include <windows.h>

#include <string>

// Makes the key when it is missing. Throws std::runtime_error when it cannot.
void CreateUserKey(const std::wstring& key);
// Writes the value, making the key when it is missing. Throws std::runtime_error when it cannot.
void SetUserValue(const std::wstring& key, const std::wstring& name, DWORD type, const void* data, DWORD size);
void SetUserString(const std::wstring& key, const std::wstring& name, const std::wstring& text, DWORD type = REG_SZ);
// A value or key that is already gone is no error.
void DeleteUserValue(const std::wstring& key, const std::wstring& name);
