/*
 * Checks how TznRegistry reads a string value named by a single text path: which paths reach a
 * value, which are refused and which raise ERegistryException. The fixture writes real registry
 * data below a scratch key, the tests walk paths into it, and the tree is deleted after each test.
 * Reads of that tree run under a RegistryHandleCounter, so that keys opened must equal keys closed
 * after success, refusal and exception alike. The last test leaves the scratch tree and compares a
 * real shell value with what Windows itself returns.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "TestSupport.h"
#include "core/Errors.h"
#include "util/Tznregistry.h"
#include "win/WideText.h"

namespace {

// Put into the output before a call, so that a value left alone can be told from one set to empty
// text: a missing key leaves this text, a missing value gives L"".
const std::wstring kUnchanged = L"unchanged";

// A scratch tree under HKCU, made for each test and removed afterwards:
//   Software\<scratch>\Outer\Inner   string values of every shape
//   Software\<scratch>\Outer\ソフト   a key whose name holds a 0x5C trail byte
class RegistryPathTest : public ::testing::Test {
protected:
    // A failed write inside Set counts as a fatal failure of the test, and GoogleTest then skips
    // the test body, so no case runs on a half-built tree.
    void SetUp() override {
        // The key and value names are CP932 script text, the data UTF-16 as stored.
        Set("Outer\\Inner", "Text", REG_SZ, Utf16(L"値です", 1));
        Set("Outer\\Inner", "Expand", REG_EXPAND_SZ, Utf16(L"%USERPROFILE%\\x", 1));
        // The length 3 is passed because a bare literal would end at the inner zero. Stored are 8
        // bytes: three units and one terminator.
        Set("Outer\\Inner", "Embedded", REG_SZ, Utf16(std::wstring(L"前\0後", 3), 1));
        // Six bytes with no zero behind them: the reader has to take the end of the text from the
        // stored size.
        Set("Outer\\Inner", "Unterminated", REG_SZ, Utf16(L"abc", 0));
        Set("Outer\\Inner", "Empty", REG_SZ, "");
        // A backslash is legal inside a value name, though in a path it separates elements; the
        // quoted case in the table reaches this value.
        Set("Outer\\Inner", "a\\b", REG_SZ, Utf16(L"slash", 1));
        Set("Outer\\Inner", "Dword", REG_DWORD, std::string("\x07\0\0\0", 4));
        Set("Outer\\Inner", "Binary", REG_BINARY, "\x01\x02");
        // The units a, 0, b, 0 and the added 0 form the double zero that ends a REG_MULTI_SZ list.
        Set("Outer\\Inner", "Multi", REG_MULTI_SZ, Utf16(std::wstring(L"a\0b\0", 4), 1));
        Set("Outer\\Inner", "EmptyDword", REG_DWORD, "");
        Set("Outer\\Inner", "Foreign", REG_SZ, Utf16(L"C:\\Users\\Zoë\\Programs", 1));
        Set("Outer\\ソフト", "Text", REG_SZ, Utf16(L"trail", 1));
    }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, (L"Software\\" + WideFromCp932(scratch_)).c_str()); }

    // The stored bytes of a UTF-16 text and `terminators` zeros.
    static std::string Utf16(const std::wstring& text, int terminators) {
        // Sizes are in bytes, as the registry counts them: L"abc" with one terminator gives 3 * 2
        // + 2 = 8.
        std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
        bytes.append(static_cast<std::size_t>(terminators) * sizeof(wchar_t), '\0');
        return bytes;
    }

    // RegSetKeyValueW creates the keys missing along the path, so no key has to be made
    // beforehand. The data goes in exactly as long as given; no terminator is added here.
    void Set(const std::string& key, const char* name, DWORD type, const std::string& data) {
        const std::wstring path = WideFromCp932("Software\\" + scratch_ + "\\" + key);
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, path.c_str(), WideFromCp932(name).c_str(), type, data.data(),
                                  static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
    }

    // Must stay ahead of base_, which is built from it: members are initialised in the order they
    // are declared.
    const std::string scratch_ = Cp932FromWide(ScratchName(L"vpRegistryTest"));
    const std::string base_ = "HKEY_CURRENT_USER\\Software\\" + scratch_;
};

struct PathCase {
    const char* label;
    std::string path;  // "<base>" stands for the scratch key's full path
    bool result;
    std::wstring value;
};

// Looks for the marker anywhere, since one case puts a backslash before it. A path without the
// marker comes back as it is.
std::string Expand(const std::string& path, const std::string& base) {
    std::string result = path;
    const std::string marker = "<base>";
    if (const auto at = result.find(marker); at != std::string::npos) result.replace(at, marker.size(), base);
    return result;
}

TEST_F(RegistryPathTest, PathsWalkToTheValueOrRefuse) {
    // Three outcomes are told apart: true with the text untouched when the path names no value,
    // true with empty text when the value is missing or empty, and false with the text untouched
    // when the root or a key cannot be opened.
    const PathCase cases[] = {
        {"plain", "<base>\\Outer\\Inner\\Text", true, L"値です"},
        {"lower case", "hkey_current_user\\software\\" + scratch_ + "\\outer\\inner\\text", true, L"値です"},
        {"every root spelling is compared ignoring case",
         "Hkey_Current_User\\Software\\" + scratch_ + "\\Outer\\Inner\\Text", true, L"値です"},
        {"short root name refused", "HKCU\\Software\\" + scratch_ + "\\Outer\\Inner\\Text", false, kUnchanged},
        {"key name instead of root", "Software\\" + scratch_ + "\\Outer\\Inner\\Text", false, kUnchanged},
        {"root name with extra text", "HKEY_CURRENT_USERS\\Software", false, kUnchanged},
        {"root only", "HKEY_CURRENT_USER", true, kUnchanged},
        {"root only, trailing backslash", "HKEY_LOCAL_MACHINE\\", true, kUnchanged},
        {"classes root", "HKEY_CLASSES_ROOT", true, kUnchanged},
        {"users", "hkey_users", true, kUnchanged},
        {"current config", "HKEY_CURRENT_CONFIG", true, kUnchanged},
        {"dynamic data", "HKEY_DYN_DATA", true, kUnchanged},
        {"performance data is no root", "HKEY_PERFORMANCE_DATA", false, kUnchanged},
        {"root and value: no key open", "HKEY_CURRENT_USER\\Text", true, L""},
        {"empty path", "", true, kUnchanged},
        {"backslashes only", "\\\\\\", true, kUnchanged},
        {"trailing backslash drops the empty element", "<base>\\Outer\\Inner\\Text\\", true, L"値です"},
        {"doubled and leading backslashes", "\\<base>\\\\Outer\\\\Inner\\Text", true, L"値です"},
        {"quoted keys make one element", "HKEY_CURRENT_USER\\\"Software\\" + scratch_ + "\\Outer\\Inner\"\\Text", true,
         L"値です"},
        {"quoted value name keeps its backslash", "<base>\\Outer\\Inner\\\"a\\b\"", true, L"slash"},
        {"key name with a 0x5C trail byte", "<base>\\Outer\\ソフト\\Text", true, L"trail"},
        {"missing middle key", "<base>\\Outer\\Missing\\Inner\\Text", false, kUnchanged},
        {"missing last key", "<base>\\Outer\\Inner\\Missing\\Text", false, kUnchanged},
        {"missing value", "<base>\\Outer\\Inner\\Missing", true, L""},
        {"value of length 0", "<base>\\Outer\\Inner\\Empty", true, L""},
        {"DWORD of length 0 reads as empty", "<base>\\Outer\\Inner\\EmptyDword", true, L""},
        {"expandable text comes back unexpanded", "<base>\\Outer\\Inner\\Expand", true, L"%USERPROFILE%\\x"},
        {"text ends at its first zero byte", "<base>\\Outer\\Inner\\Embedded", true, L"前"},
        {"text stored without terminator", "<base>\\Outer\\Inner\\Unterminated", true, L"abc"},
        {"a character outside CP932 survives", "<base>\\Outer\\Inner\\Foreign", true, L"C:\\Users\\Zoë\\Programs"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::wstring value = kUnchanged;
        RegistryHandleCounter counter;
        // Without the hook in place nothing would be counted, and the comparison of opened with
        // closed would hold as 0 == 0.
        ASSERT_TRUE(counter.Installed());
        EXPECT_EQ(TznRegistry().ReadStringByPath(Expand(c.path, base_), value), c.result);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(counter.Opened(), counter.Closed()) << "a key handle stayed open";
    }
}

// Pins the number of opens, which the table above does not: three successes before the failure
// show that the walk opens one key per path element.
TEST_F(RegistryPathTest, MissingMiddleKeyClosesTheKeysOpenedBeforeIt) {
    std::wstring value = kUnchanged;
    RegistryHandleCounter counter;
    ASSERT_TRUE(counter.Installed());
    EXPECT_FALSE(TznRegistry().ReadStringByPath(base_ + "\\Outer\\Missing\\Text", value));
    EXPECT_EQ(counter.Opened(), 3);  // Software, the scratch key, Outer; Missing fails
    EXPECT_EQ(counter.Closed(), counter.Opened());
}

struct TypeCase {
    const char* valueName;
    std::string message;
};

TEST_F(RegistryPathTest, ValueOfNoStringTypeRaisesTheRegistryError) {
    const TypeCase cases[] = {
        {"Dword", "'Dword' のデータ型が不正です"},
        {"Binary", "'Binary' のデータ型が不正です"},
        {"Multi", "'Multi' のデータ型が不正です"},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.valueName);
        std::wstring value = kUnchanged;
        RegistryHandleCounter counter;
        ASSERT_TRUE(counter.Installed());
        try {
            TznRegistry().ReadStringByPath(base_ + "\\Outer\\Inner\\" + c.valueName, value);
            // Reached only when the read returns normally. It does not end the test, so the checks
            // below still run.
            ADD_FAILURE() << "no exception";
        } catch (const ERegistryException& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(value, kUnchanged);
        // Shows that the walk did reach a key; otherwise the equality below could hold with
        // nothing opened.
        EXPECT_GT(counter.Opened(), 0);
        EXPECT_EQ(counter.Opened(), counter.Closed()) << "a key handle stayed open";
    }
}

using QueryValueFn = LONG(WINAPI*)(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
// Kept at file level because the replacement must have the exact signature of the API and has no
// parameter to carry the original.
QueryValueFn g_realQueryValue = nullptr;

// The size query answers; the read of the data itself fails.
LONG WINAPI FailingDataRead(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
    // A null data pointer marks the size query, which goes on to the real function so that the
    // reader gets as far as asking for the bytes.
    if (data) return ERROR_ACCESS_DENIED;
    return g_realQueryValue(key, name, reserved, type, data, size);
}

TEST_F(RegistryPathTest, FailedDataReadRaisesTheRegistryError) {
    ImportHook hook("advapi32.dll", "RegQueryValueExW", reinterpret_cast<void*>(&FailingDataRead));
    ASSERT_TRUE(hook.Installed());
    // Has to be set before the first read, as the size query calls through this pointer.
    g_realQueryValue = reinterpret_cast<QueryValueFn>(hook.Original());
    // The read comes before the type check, so a DWORD reports the read too.
    const TypeCase cases[] = {
        {"Text", "'Text' の取得に失敗しました"},
        {"Dword", "'Dword' の取得に失敗しました"},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.valueName);
        std::wstring value = kUnchanged;
        RegistryHandleCounter counter;
        ASSERT_TRUE(counter.Installed());
        try {
            TznRegistry().ReadStringByPath(base_ + "\\Outer\\Inner\\" + c.valueName, value);
            ADD_FAILURE() << "no exception";
        } catch (const ERegistryException& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            // The code is the one FailingDataRead returned, so the exception carries the API's own
            // error.
            EXPECT_EQ(e.Code(), static_cast<unsigned long>(ERROR_ACCESS_DENIED));
        }
        EXPECT_EQ(value, kUnchanged);
        EXPECT_EQ(counter.Opened(), counter.Closed()) << "a key handle stayed open";
    }
}

TEST(RegistryRealValue, ShellFoldersProgramsReadsAsStored) {
    wchar_t stored[MAX_PATH] = {};
    // The size is counted in bytes, 260 * 2 = 520, not in characters.
    DWORD size = sizeof stored;
    // RRF_RT_REG_SZ accepts plain string data only, and RegGetValueW makes sure the text is
    // terminated, so it can be compared as a C string below.
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                           L"Programs", RRF_RT_REG_SZ, nullptr, stored, &size),
              ERROR_SUCCESS);
    std::wstring value;
    EXPECT_TRUE(TznRegistry().ReadStringByPath(
        "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders\\Programs", value));
    EXPECT_EQ(value, stored);
}

}  // namespace
