#include "util/Tznregistry.h"

#include <windows.h>

#include <array>
#include <cstring>
#include <string_view>

#include "core/CodePage.h"
#include "core/Errors.h"
#include "win/Owners.h"
#include "win/WideText.h"
#include "util/Znstringlib.h"

namespace {

struct RootName {
    const char* name;
    HKEY key;
};

// Compared in this order; short forms such as HKCU are deliberately absent.
const std::array<RootName, 6> kRoots{{
    {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
    {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {"HKEY_USERS", HKEY_USERS},
    {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
    {"HKEY_DYN_DATA", HKEY_DYN_DATA},
}};

bool FindRoot(std::string_view name, HKEY& root) {
    for (const RootName& candidate : kRoots) {
        if (ActiveCodePage().SameText(name, candidate.name)) {
            root = candidate.key;
            return true;
        }
    }
    return false;
}

// The working state of one read: a root and at most one open key, which is
// closed when the next one opens and when the accessor goes away.
class RegistryAccessor {
public:
    explicit RegistryAccessor(HKEY root) : root_(root) {}

    bool OpenKeyReadOnly(const std::string& name) {
        HKEY opened = nullptr;
        if (RegOpenKeyExW(current_ ? current_.get() : root_, WideFromCp932(name).c_str(), 0, KEY_READ, &opened) !=
            ERROR_SUCCESS)
            return false;
        current_.reset(opened);
        return true;
    }

    std::wstring ReadString(const std::string& name) const {
        // With no key open there is nothing to read from: the root itself is
        // never queried for a value.
        if (!current_) return {};
        const std::wstring wideName = WideFromCp932(name);
        DWORD type = 0, size = 0;
        if (RegQueryValueExW(current_.get(), wideName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
            size == 0)
            return {};
        // Sizes count bytes; an odd one still gets room for its last byte.
        std::wstring data((size + 1) / sizeof(wchar_t), L'\0');
        size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        const LONG status = RegQueryValueExW(current_.get(), wideName.c_str(), nullptr, &type,
                                             reinterpret_cast<BYTE*>(data.data()), &size);
        if (status != ERROR_SUCCESS)
            throw ERegistryException("'" + name + "' の取得に失敗しました", static_cast<unsigned long>(status));
        if (type != REG_SZ && type != REG_EXPAND_SZ)
            throw ERegistryException("'" + name + "' のデータ型が不正です", type);
        // Stored text need not carry its terminator; the size bounds it.
        const std::size_t units = size / sizeof(wchar_t);
        data.resize(wcsnlen(data.data(), units < data.size() ? units : data.size()));
        return data;
    }

private:
    HKEY root_;
    unique_hkey current_;
};

}  // namespace

bool TznRegistry::ReadStringByPath(std::string path, std::wstring& value) {
    TStrings elements;
    SplitDelimited(path, "\\", elements);
    if (elements.empty()) return true;

    HKEY root = nullptr;
    if (!FindRoot(elements.front(), root)) return false;
    RegistryAccessor accessor(root);
    for (std::size_t i = 1; i < elements.size(); ++i) {
        if (i + 1 == elements.size()) {
            value = accessor.ReadString(elements[i]);
        } else if (!accessor.OpenKeyReadOnly(elements[i])) {
            return false;
        }
    }
    return true;
}
