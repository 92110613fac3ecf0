/*
 * Checks the splitting of delimited text under CP932, where a two-byte character may end in the
 * byte of a backslash. Each row of the table runs through AppendFields, which keeps empty fields,
 * and SplitDelimited, which drops them from the list but still counts them. The code page is
 * shared state, so the test that changes it sets it again at its end.
 */
#include <gtest/gtest.h>

#include "core/CodePage.h"
#include "util/Znstringlib.h"

namespace {

// For "a\\b" with two backslashes the fields are "a", "" and "b": count is 3, while list holds 2
// strings.
struct SplitCase {
    std::string text, delimiters;
    TStrings fields;  // AppendFields, empty ones included
    int count;
    TStrings list;  // SplitDelimited
};

// A closing quote ends its field, so a delimiter right after it adds an empty one: "x,y",z gives
// x,y, then "", then z.
const SplitCase kCases[] = {
    {"", "\\", {""}, 1, {}},
    {"a\\\\b", "\\", {"a", "", "b"}, 3, {"a", "b"}},
    {"\\a\\b\\", "\\", {"", "a", "b", ""}, 4, {"a", "b"}},
    {"\"x,y\",z", ",", {"x,y", "", "z"}, 3, {"x,y", "z"}},
    {"ab\"cd\"ef", ",", {"abcd", "ef"}, 2, {"abcd", "ef"}},
    {"a,\"b,c", ",", {"a", "b,c"}, 2, {"a", "b,c"}},
    {"\"a\"\"b\"", ",", {"a", "b", ""}, 3, {"a", "b"}},
    {" a , b ", ",", {" a ", " b "}, 2, {" a ", " b "}},
    {"表", "\\", {"表"}, 1, {"表"}},
    {"C:\\ソ\\x", "\\", {"C:", "ソ", "x"}, 3, {"C:", "ソ", "x"}},
    {"ソ\\", "\\", {"ソ", ""}, 2, {"ソ"}},
    // Single bytes in CP932, lead bytes in 936/949/950.
    {"ｿ\\ﾟ\\", "\\", {"ｿ", "ﾟ", ""}, 3, {"ｿ", "ﾟ"}},
    {"\x80\\\xA0\\\xFD\\\xFE", "\\", {"\x80", "\xA0", "\xFD", "\xFE"}, 4, {"\x80", "\xA0", "\xFD", "\xFE"}},
    {"a,b", "", {"a,b"}, 1, {"a,b"}},
    {"a;b,c", ",;", {"a", "b", "c"}, 3, {"a", "b", "c"}},
    {"\"\"", ",", {"", ""}, 2, {}},
    {"HKEY_CURRENT_USER\\\"a\\b\"\\c",
     "\\",
     {"HKEY_CURRENT_USER", "a\\b", "", "c"},
     4,
     {"HKEY_CURRENT_USER", "a\\b", "c"}},
};

TEST(Znstringlib, Table) {
    for (const auto& c : kCases) {
        TStrings fields;
        EXPECT_EQ(AppendFields(c.text, c.delimiters, fields), static_cast<int>(c.fields.size())) << c.text;
        EXPECT_EQ(fields, c.fields) << c.text;
        // The old entry must be gone afterwards: SplitDelimited replaces the list, while
        // AppendFields adds to it.
        TStrings list{"stale"};
        EXPECT_EQ(SplitDelimited(c.text, c.delimiters, list), c.count) << c.text;
        EXPECT_EQ(list, c.list) << c.text;
    }
}

TEST(Znstringlib, AppendFieldsKeepsWhatTheListHeld) {
    TStrings list{"x", ""};
    EXPECT_EQ(AppendFields("a,b", ",", list), 2);
    EXPECT_EQ(list, (TStrings{"x", "", "a", "b"}));
}

TEST(Znstringlib, DeleteEmptyStringsKeepsBlanksAndOrder) {
    TStrings list{"", "", "a", " ", "", "b", ""};
    DeleteEmptyStrings(list);
    EXPECT_EQ(list, (TStrings{"a", " ", "b"}));
}

TEST(Znstringlib, WithoutDoubleByteSupportTrailBytesSplit) {
    SetActiveCodePage(&SingleByteCodePage());
    TStrings list;
    // 表 is 0x95 0x5C in CP932, and 0x5C is the backslash. Read byte by byte it splits into 0x95
    // and an empty field: 2 counted, 1 kept.
    EXPECT_EQ(SplitDelimited("表", "\\", list), 2);
    EXPECT_EQ(list, TStrings{"\x95"});
    SetActiveCodePage(nullptr);
}

}  // namespace
