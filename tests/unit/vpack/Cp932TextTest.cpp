// vpack's CP932 conversions, one table run natively (iconv) and under wine64
// (code page 932): the two vpacks must give the same answers. Narrow literals
// are CP932; UTF-8 texts are u8"".
#include <gtest/gtest.h>

#include "tools/vpack/Cp932Text.h"

namespace {

// Each conversion is checked by a table of rows and a loop that names the failing row. A row that
// converts expects bytes and position 0; one that does not expects no bytes at all and the line,
// column and character where conversion stopped. The way back is looser about its input: two codes
// may give one character, and invalid bytes are located by offset and then make the conversion
// throw.
std::string U8(const char8_t* text) { return reinterpret_cast<const char*>(text); }

struct ToCp932Case {
    const char* what;
    std::string utf8;
    std::string cp932;  // expected bytes when everything converts
    // Both count from 1, so 0 marks a row that converts.
    int line = 0, column = 0;
    // Stays empty where the offending bytes are no UTF-8 and so form no character to show.
    std::string character = {};
};

std::vector<ToCp932Case> ToCp932Cases() {
    return {
        {"ASCII and line breaks", "*Caption\r\n\tx\n", "*Caption\r\n\tx\n"},
        {"byte-order mark dropped", U8(u8"\uFEFF*Caption"), "*Caption"},
        {"kana and kanji", U8(u8"テスト表示"), "テスト表示"},
        {"half-width kana", U8(u8"ｱｲ"), "\xB1\xB2"},
        {"full-width tilde", U8(u8"～"), "\x81\x60"},
        {"NEC row 13 and IBM extensions, as code page 932 writes them", U8(u8"①≒纊ⅰ髙"),
         "\x87\x40\x81\xE0\xFA\x5C\xFA\x40\xFB\xFC"},
        {"wave dash has only a look-alike", U8(u8"ab〜"), "", 1, 3, U8(u8"〜")},
        {"yen sign has only a look-alike", U8(u8"¥"), "", 1, 1, U8(u8"¥")},
        {"accented letter", U8(u8"caf\u00E9"), "", 1, 4, U8(u8"\u00E9")},
        {"U+0080", U8(u8"\u0080"), "", 1, 1, U8(u8"\u0080")},
        {"outside the BMP", U8(u8"x😀"), "", 1, 2, U8(u8"😀")},
        {"CR LF, CR and LF each end one line", U8(u8"a\r\nb\rc\n\nd日€"), "", 5, 3, U8(u8"€")},
        {"columns count characters, not bytes", U8(u8"日本語\t€"), "", 1, 5, U8(u8"€")},
        {"bytes that are no UTF-8", "ab\xFF", "", 1, 3},
        {"over-long form", "\xC0\x80", "", 1, 1},
        {"surrogate", "\xED\xA0\x80", "", 1, 1},
        {"cut sequence", "\xE6\x97", "", 1, 1},
    };
}

TEST(Cp932Text, Utf8ToCp932) {
    for (const auto& c : ToCp932Cases()) {
        const Cp932FromUtf8 result = Utf8ToCp932(c.utf8);
        EXPECT_EQ(static_cast<bool>(result), c.line == 0) << c.what;
        // A failed row expects "" and not the part before the stop: "ab〜" must not leave "ab"
        // behind.
        EXPECT_EQ(result.cp932, c.cp932) << c.what;
        EXPECT_EQ(result.line, c.line) << c.what;
        EXPECT_EQ(result.column, c.column) << c.what;
        EXPECT_EQ(result.character, c.character) << c.what;
    }
}

struct FromCp932Case {
    const char* what;
    std::string cp932;
    // Byte offset from 0, npos for valid text. A bad pair is reported at its lead byte:
    // "a\x85\x40" gives 1.
    std::size_t firstInvalid;
    std::string utf8 = {};  // when valid
};

// ED 40 and FA 5C both read as 纊, while the table above writes FA 5C, so bytes need not survive a
// round trip.
std::vector<FromCp932Case> FromCp932Cases() {
    const auto npos = std::string::npos;
    return {
        {"kana, kanji, 0x5C trail byte", "テスト表", npos, U8(u8"テスト表")},
        {"NEC-selected IBM extension", "\xED\x40", npos, U8(u8"纊")},
        {"IBM extension", "\xFA\x5C", npos, U8(u8"纊")},
        {"user-defined area", "\xF0\x40", npos, U8(u8"\uE000")},
        {"half-width kana", "\xB1", npos, U8(u8"ｱ")},
        {"0x80", "ab\x80", 2},
        {"0xA0", "\xA0", 0},
        {"0xFD", "x\xFD", 1},
        {"unassigned double-byte code", "a\x85\x40", 1},
        {"lead byte without trail", "ab\x81", 2},
        {"lead byte before a blank", "\x81 ", 0},
    };
}

TEST(Cp932Text, FromCp932) {
    for (const auto& c : FromCp932Cases()) {
        EXPECT_EQ(FirstInvalidCp932(c.cp932), c.firstInvalid) << c.what;
        if (c.firstInvalid == std::string::npos) {
            EXPECT_EQ(Cp932ToUtf8(c.cp932), c.utf8) << c.what;
        } else {
            EXPECT_THROW(Cp932ToUtf8(c.cp932), std::runtime_error) << c.what;
        }
    }
}

TEST(Cp932Text, ForDisplayEscapesWhatDoesNotConvert) {
    // An unassigned pair is escaped by its lead byte alone: 85 40 becomes \x85, and 40 is then
    // read afresh as "@".
    EXPECT_EQ(Cp932ForDisplay("a\x80\tテ\x85\x40"), U8(u8"a\\x80\\x09テ\\x85@"));
}

TEST(Cp932Text, PathsRoundTripThroughUtf8) {
    const std::string name = U8(u8"日本語のパッチ/files/表示.txt");
    EXPECT_EQ(Utf8FromPath(PathFromUtf8(name)), name);
    // 表 ends in 0x5C in CP932, the backslash's code, so splitting must go by characters.
    EXPECT_EQ(PathFromUtf8(name).filename(), PathFromUtf8(U8(u8"表示.txt")));
}

}  // namespace
