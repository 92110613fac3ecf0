#include "writer/JournalKey.h"

#include <ntsecapi.h>
#include <sddl.h>

#include "win/Owners.h"

namespace {

// Administrators and the system only, nothing inherited from SOFTWARE.
constexpr wchar_t kAdministratorsOnly[] = L"O:BAG:BAD:P(A;;KA;;;BA)(A;;KA;;;SY)";

constexpr REGSAM kView = KEY_WOW64_64KEY;

bool ReadKey(HKEY registryKey, JournalKey& key, DWORD& error) {
    JournalKey read{};
    DWORD type = 0;
    DWORD size = sizeof read;
    error = RegQueryValueExW(registryKey, kJournalKeyValue, nullptr, &type, read.data(), &size);
    if (error != ERROR_SUCCESS) return false;
    if (type != REG_BINARY || size != sizeof read) {
        error = ERROR_INVALID_DATA;
        return false;
    }
    key = read;
    return true;
}

}  // namespace

bool MachineJournalKey(JournalKey& key, DWORD& error) {
    unique_localmemory descriptor;
    {
        PSECURITY_DESCRIPTOR made = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdministratorsOnly, SDDL_REVISION_1, &made,
                                                                  nullptr)) {
            error = GetLastError();
            return false;
        }
        descriptor.reset(made);
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    unique_hkey registryKey;
    DWORD disposition = 0;
    error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kJournalKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_QUERY_VALUE | KEY_SET_VALUE | kView, &attributes, registryKey.put(), &disposition);
    if (error != ERROR_SUCCESS) return false;
    if (ReadKey(registryKey.get(), key, error)) return true;
    if (error != ERROR_FILE_NOT_FOUND) return false;
    // The run that made the registry key writes the value; another that
    // opened it meanwhile waits for that rather than writing a key of its
    // own, which would make the first run's journal unbelievable.
    for (int wait = 0; disposition == REG_OPENED_EXISTING_KEY && wait < 20; ++wait) {
        Sleep(50);
        if (ReadKey(registryKey.get(), key, error)) return true;
        if (error != ERROR_FILE_NOT_FOUND) return false;
    }
    JournalKey made{};
    if (!RtlGenRandom(made.data(), sizeof made)) {
        error = ERROR_GEN_FAILURE;
        return false;
    }
    error = RegSetValueExW(registryKey.get(), kJournalKeyValue, 0, REG_BINARY, made.data(), sizeof made);
    if (error != ERROR_SUCCESS) return false;
    return ReadKey(registryKey.get(), key, error);
}
