/*
 * Reads small scripts through TTinyCnf's two lookups and checks both the answer and what happens
 * to the caller's variable. GetString takes the line after a '*' key; GetStrings gathers the lines
 * after a list key up to a bare %% or the end of the script. Both trim a value and then decode its
 * entities. A table of cases drives each lookup, and the tests after them cover line breaks,
 * ownership of the lines, the index helpers and the empty script.
 */
#include <gtest/gtest.h>

#include "script/Ttinycnf.h"
#include "core/CodePage.h"

namespace {

// Builds the reader from raw text, so the cases also depend on how SplitLines cuts it.
TTinyCnf Cnf(const std::string& text) { return TTinyCnf(SplitLines(text)); }

struct ScalarCase {
    const char* what;
    std::string script, key;
    bool found;
    std::string value;  // "<unchanged>" when not found
};

// The key asked for is trimmed but the script's lines are not, so a blank around a key line hides
// it. Trimming comes before decoding, which lets the blanks in "&SPACE;abc&TAB;" survive.
// Ampersands are decoded before the tab and blank entities: "&AMPERSAND;TAB;" turns into "&TAB;"
// and then a tab, yet "&AMPERSAND;AMPERSAND;" is not decoded twice. The search does not know
// values from keys, so in "value line shadows key" the second line matches and the third is its
// value.
const ScalarCase kScalars[] = {
    {"plain", "*Caption\r\n\tHello\r\n", "*Caption", true, "Hello"},
    {"key trimmed", "*Caption\r\n\tHello\r\n", " \t*Caption \t", true, "Hello"},
    {"case of letters", "*CAPTION\r\n\tHello\r\n", "*caption", true, "Hello"},
    {"leading tab on key line", "\t*Caption\r\n\tHello\r\n", "*Caption", false, ""},
    {"leading blank on key line", " *Caption\r\n\tHello\r\n", "*Caption", false, ""},
    {"trailing blank on key line", "*Caption \r\n\tHello\r\n", "*Caption", false, ""},
    {"list sigil", "%Caption\r\n\tHello\r\n", "%Caption", false, ""},
    {"no sigil", "Caption\r\n\tHello\r\n", "Caption", false, ""},
    {"empty key", "*\r\nx\r\n", "", false, ""},
    {"blank key", "*\r\nx\r\n", " \t ", false, ""},
    {"empty value line", "*Caption\r\n\r\n*Other\r\n", "*Caption", true, ""},
    {"last line", "*Caption", "*Caption", true, ""},
    {"followed by a key", "*Caption\r\n*GameTitle\r\n\tX\r\n", "*Caption", true, "*GameTitle"},
    {"entities", "*K\r\n\t&SPACE;abc&TAB;\r\n", "*K", true, " abc\t"},
    {"ampersand first", "*K\r\n&AMPERSAND;TAB;\r\n", "*K", true, "\t"},
    {"ampersand twice", "*K\r\n&AMPERSAND;AMPERSAND;\r\n", "*K", true, "&AMPERSAND;"},
    {"lower-case entity", "*K\r\n&tab;\r\n", "*K", true, "&tab;"},
    {"all entities", "*K\r\n&ASTERISK;&PERCENT;&AMPERSAND;SPACE;\r\n", "*K", true, "*% "},
    {"blanks only", "*K\r\n \t \t\r\n", "*K", true, ""},
    {"ideographic space kept", "*K\r\n\t値　\r\n", "*K", true, "値　"},
    {"first occurrence wins", "*K\r\n1\r\n*K\r\n2\r\n", "*K", true, "1"},
    {"value line shadows key", "*A\r\n*K\r\n*K\r\n2\r\n", "*K", true, "*K"},
    {"%% is no scalar key", "%%\r\nx\r\n", "%%", false, ""},
    {"double-byte letters fold case", "*Ｋ\r\nx\r\n", "*ｋ", true, "x"},
    {"width counts", "*Ｋ\r\nx\r\n", "*K", false, ""},
    {"kana type counts", "*か\r\nx\r\n", "*カ", false, ""},
};

TEST(TTinyCnf, GetString) {
    for (const auto& c : kScalars) {
        // A marker no script contains, to show that a failed lookup leaves the variable alone.
        std::string value = "<unchanged>";
        EXPECT_EQ(Cnf(c.script).GetString(c.key, value), c.found) << c.what;
        EXPECT_EQ(value, c.found ? c.value : "<unchanged>") << c.what;
    }
}

struct ListCase {
    const char* what;
    std::string script, key;
    bool found;
    TStrings entries;
};

// The end line is compared raw, before trimming: "\t%%" is an entry that reads "%%", and only an
// exact %% closes the list. Without one the list swallows all the remaining lines, later keys
// included. The key %% itself is accepted, and its list starts after the first such line.
const ListCase kLists[] = {
    {"entries", "%L\r\n\ta\r\n\r\n\tb\r\n%%\r\n", "%L", true, {"a", "", "b"}},
    {"no end line", "%L\r\n\ta\r\n*K\r\n\tv\r\n", "%L", true, {"a", "*K", "v"}},
    {"indented end is an entry", "%L\r\n\t%%\r\n%%\r\n", "%L", true, {"%%"}},
    {"end followed by blank is an entry", "%L\r\n%% \r\n%%\r\n", "%L", true, {"%%"}},
    {"key on last line", "%L", "%L", true, {}},
    {"no entries", "%L\r\n%%\r\n", "%L", true, {}},
    {"missing", "%M\r\n%%\r\n", "%L", false, {"old"}},
    {"scalar sigil", "*L\r\n%%\r\n", "*L", false, {"old"}},
    {"empty key", "%L\r\n%%\r\n", "", false, {"old"}},
    {"%% key with an end line", "x\r\n%%\r\n", "%%", true, {}},
    {"%% key without end line", "x\r\n", "%%", false, {"old"}},
    {"entities in entries", "%L\r\n&PERCENT;x\r\n%%\r\n", "%L", true, {"%x"}},
    {"key case", "%outfiles\r\na\r\n%%\r\n", "%OutFiles", true, {"a"}},
};

TEST(TTinyCnf, GetStrings) {
    for (const auto& c : kLists) {
        // The old entry must vanish when the key is found, even for an empty list, and remain when
        // it is not: a successful read replaces the target instead of appending.
        TStrings target{"old"};
        EXPECT_EQ(Cnf(c.script).GetStrings(c.key, target), c.found) << c.what;
        EXPECT_EQ(target, c.entries) << c.what;
    }
}

TEST(TTinyCnf, LineBreaksGiveTheSameAnswers) {
    for (const char* br : {"\r\n", "\n", "\r"}) {
        const std::string s = std::string("*K") + br + "\tv" + br + "%L" + br + "a" + br + "%%" + br;
        std::string v;
        TStrings l;
        EXPECT_TRUE(Cnf(s).GetString("*K", v));
        EXPECT_EQ(v, "v");
        EXPECT_TRUE(Cnf(s).GetStrings("%L", l));
        EXPECT_EQ(l, TStrings{"a"});
    }
}

TEST(TTinyCnf, KeepsItsOwnCopyOfTheLines) {
    TStrings lines{"%A", "x", "%%", "%B", "y", "%%"};
    const TTinyCnf cnf(lines);
    // The start-up sequence reuses its line list as the target of a later read.
    EXPECT_TRUE(cnf.GetStrings("%A", lines));
    EXPECT_EQ(lines, TStrings{"x"});
    // By now lines holds just "x", so %B can be found only in the reader's own copy.
    EXPECT_TRUE(cnf.GetStrings("%B", lines));
    EXPECT_EQ(lines, TStrings{"y"});
}

// The helpers count lines from 0. IndexOfKey ignores case and asks for no sigil, giving -1 when
// nothing matches. IndexOfSectionEnd searches from the given line onward; starting at 4, past the
// last line, it returns the line count, so callers can use the result as an exclusive bound.
TEST(TTinyCnf, IndexHelpers) {
    const TTinyCnf cnf(TStrings{"a", "%%", "b", "%%"});
    EXPECT_EQ(cnf.IndexOfKey("B"), 2);
    EXPECT_EQ(cnf.IndexOfKey("c"), -1);
    EXPECT_EQ(cnf.IndexOfSectionEnd(0), 1);
    EXPECT_EQ(cnf.IndexOfSectionEnd(2), 3);
    EXPECT_EQ(cnf.IndexOfSectionEnd(4), 4);
}

// An empty text yields no lines at all, so both lookups must cope with an empty list and report
// the key as missing.
TEST(TTinyCnf, EmptyScriptAnswersNothing) {
    const TTinyCnf cnf(SplitLines(""));
    std::string v = "keep";
    TStrings l{"keep"};
    EXPECT_FALSE(cnf.GetString("*Caption", v));
    EXPECT_FALSE(cnf.GetStrings("%OutFiles", l));
    EXPECT_EQ(v, "keep");
}

}  // namespace
