/*
 * Small helpers write and delete values under HKEY_CURRENT_USER; the writers go through one
 * function that opens or creates the key and throws when it cannot.
 */
#include "tests/e2e/driver/UserRegistry.h"

#include <stdexcept>

#include "tests/drive/Gui.h"
#include "win/Owners.h"

namespace {

unique_hkey OpenOrCreate(const std::wstring& key, REGSAM access) {
    unique_hkey opened;
    // RegCreateKeyExW opens a key that exists and otherwise creates it, missing parents included.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, access, nullptr, opened.put(), nullptr) !=
        ERROR_SUCCESS)
        throw std::runtime_error("cannot open or make HKCU\\" + Narrow(key));
    return opened;
}

}  // namespace

void CreateUserKey(const std::wstring& key) { OpenOrCreate(key, KEY_WRITE); }

void SetUserValue(const std::wstring& key, const std::wstring& name, DWORD type, const void* data, DWORD size) {
    const unique_hkey opened = OpenOrCreate(key, KEY_SET_VALUE);
    if (RegSetValueExW(opened.get(), name.c_str(), 0, type, static_cast<const BYTE*>(data), size) != ERROR_SUCCESS)
        throw std::runtime_error("cannot write HKCU\\" + Narrow(key) + "\\" + Narrow(name));
}

void SetUserString(const std::wstring& key, const std::wstring& name, const std::wstring& text, DWORD type) {
    // The size is in bytes and includes the terminating null: "ab" is stored as 3 * 2 = 6 bytes.
    SetUserValue(key, name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

void DeleteUserValue(const std::wstring& key, const std::wstring& name) {
    // The status is ignored, so deleting twice is harmless.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str());
}
