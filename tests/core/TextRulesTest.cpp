// Shared by the native tier (CP932 tables) and the Windows tier (the OS).
#include <gtest/gtest.h>

#include "core/CodePage.h"
#include "core/Errors.h"
#include "core/TextRules.h"

namespace {

// "ソ" is 0x83 0x5C and "表" is 0x95 0x5C in CP932: trail bytes that look like '\'.
const std::string kSo = "ソ";
const std::string kHyo = "表";
// Bytes that CP932 reads as single characters and the other double-byte code
// pages (936, 949, 950) as lead bytes: "ｿ\\" is 0xBF 0x5C, a half-width
// katakana and a backslash here, one double-byte character there.
const std::string kHalfSo = "ｿ";
const std::string kOtherLeads = "\x80\xA0\xFD\xFE";

// The path cases below lean on these literals ending in 0x5C. Were the compiler to encode them in
// another character set, that byte would vanish and those cases would no longer test the confusion
// with a backslash.
TEST(TextRules, LiteralsAreCp932) {
    ASSERT_EQ(kSo, std::string("\x83\x5C"));
    ASSERT_EQ(kHyo, std::string("\x95\x5C"));
}

// A byte's class depends on what precedes it, not on its value: the text is 61 83 5C 81 81 81 5C,
// where 0x81 is first a lead, then a trail, then a lead again.
TEST(TextRules, ByteClasses) {
    const std::string text = "a" + kSo + "\x81\x81\x81" + "\\";
    const ByteClass expected[] = {ByteClass::Single, ByteClass::Lead, ByteClass::Trail, ByteClass::Lead,
                                  ByteClass::Trail,  ByteClass::Lead, ByteClass::Trail};
    // 0x81 0x81 0x81 0x5C: lead, trail, lead, then the 0x5C is the last lead's trail.
    for (std::size_t i = 0; i < text.size(); ++i) EXPECT_EQ(ByteClassAt(text, i), expected[i]) << "byte " << i;
    // The explicit length 3 keeps the NUL, at which a plain C string would end. The NUL does not
    // become the trail of the 0x81 before it, so the backslash after it is a real one.
    EXPECT_EQ(ByteClassAt(std::string("\x81\0\\", 3), 1), ByteClass::Single) << "a NUL is single";
    EXPECT_EQ(ByteClassAt(std::string("\x81\0\\", 3), 2), ByteClass::Single);
    const std::string singles = kHalfSo + "\\" + kOtherLeads + "\\";
    for (std::size_t i = 0; i < singles.size(); ++i)
        EXPECT_EQ(ByteClassAt(singles, i), ByteClass::Single) << "byte " << i;
}

// Blanks and control characters up to 0x20 go from both ends; inner blanks and 0x7F stay.
TEST(TextRules, Trim) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"\t abc \x01", "abc"},
        {"a b", "a b"},
        {"\x1F"
         "x"
         "\x7F",
         "x\x7F"},
        {"値　", "値　"},  // the ideographic space stays
    };
    for (const auto& c : cases) EXPECT_EQ(Trim(c.in), c.out) << c.in;
}

// A delimiter is added unless the last character is already a backslash. The path ending in "ソ"
// has 0x5C as its last byte, but as a trail byte, so it still gets one. The empty path becomes a
// lone backslash.
TEST(TextRules, TrailingPathDelimiter) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"C:\\Game", "C:\\Game\\"},
        {"C:\\Game\\", "C:\\Game\\"},
        {"C:\\" + kSo, "C:\\" + kSo + "\\"},
        {"C:\\" + kSo + "\\", "C:\\" + kSo + "\\"},
        {"", "\\"},
        {"C:", "C:\\"},
        {"\\\\", "\\\\"},
        {"C:\\" + kHalfSo + "\\", "C:\\" + kHalfSo + "\\"},
        {"C:\\" + kHalfSo, "C:\\" + kHalfSo + "\\"},
        {"\x80\\", "\x80\\"},
        {"\xA0\\", "\xA0\\"},
        {"\xFD\\", "\xFD\\"},
        {"\xFE\\", "\xFE\\"},
        {"\xFE", "\xFE\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(IncludeTrailingPathDelimiter(c.in), c.out) << c.in;
}

// The result runs through the last backslash or colon, that character included, and is empty when
// there is neither. For "C:\ソ" the last 0x5C is a trail byte, so the cut comes after "C:\".
TEST(TextRules, ExtractFilePath) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"C:\\Games\\Game\\game.exe", "C:\\Games\\Game\\"},
        {"C:\\" + kSo + "フト\\game.exe", "C:\\" + kSo + "フト\\"},
        {"C:\\" + kSo, "C:\\"},
        {"game.exe", ""},
        {"", ""},
        {"C:game.exe", "C:"},
        {"\\\\server\\share\\a", "\\\\server\\share\\"},
        {"C:\\" + kHalfSo + "\\game.exe", "C:\\" + kHalfSo + "\\"},
        {kOtherLeads + "\\" + kOtherLeads + "\\x", kOtherLeads + "\\" + kOtherLeads + "\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(ExtractFilePath(c.in), c.out) << c.in;
}

// Each separator yields one more part, and empty parts are kept: the three backslashes of "a\\b\"
// (two of them adjacent) give four parts. The empty path therefore gives one empty part, not an
// empty list.
TEST(TextRules, SplitPath) {
    const struct {
        std::string in;
        TStrings out;
    } cases[] = {
        {"sub\\" + kSo + "\\a.txt", {"sub", kSo, "a.txt"}},
        {kSo + "x", {kSo + "x"}},  // the trail byte 0x5C splits nothing
        {"a\\\\b\\", {"a", "", "b", ""}},
        {"\\a", {"", "a"}},
        {"", {""}},
        {"a\x83", {"a\x83"}},  // a lead byte at the end stands alone
    };
    for (const auto& c : cases) EXPECT_EQ(SplitPath(c.in), c.out) << c.in;
}

// Paths from the system are UTF-16: no trail byte to mistake for a '\\'.
TEST(TextRules, WidePathRules) {
    const struct {
        std::wstring in, withDelimiter, directory;
    } cases[] = {
        {L"C:\\Jeux\\Noël\\jeu.exe", L"C:\\Jeux\\Noël\\jeu.exe\\", L"C:\\Jeux\\Noël\\"},
        {L"C:\\ソフト\\表", L"C:\\ソフト\\表\\", L"C:\\ソフト\\"},
        {L"C:\\ｿ\\", L"C:\\ｿ\\", L"C:\\ｿ\\"},
        {L"C:game.exe", L"C:game.exe\\", L"C:"},
        {L"game.exe", L"game.exe\\", L""},
        {L"", L"\\", L""},
        {L"\\\\server\\share\\a", L"\\\\server\\share\\a\\", L"\\\\server\\share\\"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IncludeTrailingPathDelimiter(c.in), c.withDelimiter);
        EXPECT_EQ(ExtractFilePath(c.in), c.directory);
    }
}

// The default 99 is the right value of none of the inputs, so seeing it means the text was
// refused. Hexadecimal may fill all 32 bits and wraps into the negative range, $FFFFFFFF giving
// -1, while decimal must fit the signed range. Leading blanks pass, but a tab, a trailing blank or
// a sign before a hexadecimal prefix does not.
TEST(TextRules, StrToIntDef) {
    const struct {
        const char* in;
        std::int32_t out;
    } cases[] = {
        {"1", 1},
        {"0", 0},
        {"2", 2},
        {"-1", -1},
        {"+7", 7},
        {"$10", 16},
        {"0x1F", 31},
        {"0X1f", 31},
        {"x10", 16},
        {"X10", 16},
        {"  42", 42},
        {"$FFFFFFFF", -1},
        {"$80000000", INT32_MIN},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"2147483648", 99},
        {"-2147483649", 99},
        {"$100000000", 99},
        {"abc", 99},
        {"1.0", 99},
        {"", 99},
        {"42 ", 99},
        {"-$10", 99},
        {"+0x10", 99},
        {"$", 99},
        {"0x", 99},
        {"-", 99},
        {"\t1", 99},
        {"00000000000000000012", 12},
    };
    for (const auto& c : cases) EXPECT_EQ(StrToIntDef(c.in, 99), c.out) << '"' << c.in << '"';
}

// A break ends a line rather than separating two, so a final break adds no empty line and "\r\n"
// alone is one empty line. CR LF counts as one break, LF CR as two. A NUL ends the text: of the
// nine bytes with a NUL after "b", the rest is dropped.
TEST(TextRules, SplitLines) {
    const struct {
        std::string in;
        TStrings out;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nb\n", {"a", "b"}},
        {"a\rb\r", {"a", "b"}},
        {"a\n\rb", {"a", "", "b"}},
        {"a\r\r\nb", {"a", "", "b"}},
        {"\r\n", {""}},
        {"\r\n\r\n", {"", ""}},
        {"a\r\nb", {"a", "b"}},
        {std::string("a\r\nb\0c\r\nd", 9), {"a", "b"}},
        {std::string("\0a", 2), {}},
        {" a \t", {" a \t"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitLines(c.in), c.out);
}

// Positions count from 1, so 0 and 3 are the nearest ones outside "ab", and an empty string has no
// valid position.
TEST(TextRules, CharAtRaisesTheRangeError) {
    EXPECT_EQ(CharAt("ab", 1), 'a');
    EXPECT_EQ(CharAt("ab", 2), 'b');
    for (std::size_t bad : {0u, 3u}) {
        try {
            CharAt("ab", bad);
            // Reached only if the call above did not throw.
            ADD_FAILURE() << bad;
        } catch (const ERangeError& e) {
            EXPECT_STREQ(e.what(), "範囲チェックエラー");
        }
    }
    EXPECT_THROW(CharAt("", 1), ERangeError);
}

// Under a single-byte code page the trail byte of "ソ" is taken for a backslash: the first path
// seems to end in a delimiter already, and the second is cut in the middle of the character, after
// 83 5C.
TEST(TextRules, NoDoubleByteSupport) {
    SetActiveCodePage(&SingleByteCodePage());
    EXPECT_EQ(IncludeTrailingPathDelimiter("C:\\" + kSo), "C:\\" + kSo);
    EXPECT_EQ(ExtractFilePath("C:\\" + kSo + "x"), "C:\\\x83\\");
    // The chosen code page is shared state, so it must not outlast this test; the checks above use
    // EXPECT, which lets control reach this line even when they fail.
    SetActiveCodePage(nullptr);
}

}  // namespace
