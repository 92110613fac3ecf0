// CP932's comparison, checked against the system's own reading of CP932:
// MultiByteToWideChar(932) and the ja-JP comparison on the Windows tier,
// iconv natively. Whatever the locale the tests run under, the answers are
// the same.
#include <gtest/gtest.h>

#include <cstdio>
#include <cwctype>
#include <map>
#include <string>
#include <vector>

#include "core/CodePage.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <clocale>
#include <iconv.h>
#endif

namespace {

// The system's UTF-16 (or UTF-32) text for one CP932 character, lower-cased
// by Unicode's rules; empty when the system knows no such character.
std::wstring SystemLowerCase(const std::string& bytes) {
#ifdef _WIN32
    wchar_t wide[4] = {};
    const int n = MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), wide, 4);
    if (n <= 0) return {};
    wchar_t lower[4] = {};
    const int m = LCMapStringEx(L"ja-JP", LCMAP_LOWERCASE, wide, n, lower, 4, nullptr, nullptr, 0);
    return std::wstring(lower, static_cast<std::size_t>(m));
#else
    static const iconv_t cd = iconv_open("WCHAR_T", "CP932");
    static const bool localeSet = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    EXPECT_TRUE(localeSet);
    wchar_t wide[4] = {};
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size(), outLeft = sizeof(wide);
    char* out = reinterpret_cast<char*>(wide);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0) return {};
    std::wstring text(wide, (sizeof(wide) - outLeft) / sizeof(wchar_t));
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
#endif
}

std::string Bytes(unsigned code) {
    if (code < 0x100) return std::string(1, static_cast<char>(code));
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// Every character CP932 defines: the single bytes and each lead byte with
// each trail byte.
std::vector<unsigned> AllCodes() {
    std::vector<unsigned> codes;
    for (unsigned b = 0x01; b < 0x100; ++b)
        if (!Cp932CodePage().IsLeadByte(static_cast<unsigned char>(b))) codes.push_back(b);
    for (unsigned lead = 0x81; lead <= 0xFC; ++lead) {
        if (!Cp932CodePage().IsLeadByte(static_cast<unsigned char>(lead))) continue;
        for (unsigned trail = 0x40; trail <= 0xFC; ++trail)
            if (trail != 0x7F) codes.push_back(lead << 8 | trail);
    }
    return codes;
}

std::string Hex(unsigned code) {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%X", code);
    return text;
}

// The two relations split the characters into the same classes: each
// character's class has the same first member under both.
TEST(CodePage, ComparisonKeysAreTheSystemsCharacters) {
    std::map<std::wstring, unsigned> firstBySystem;
    std::map<unsigned, unsigned> firstByKey;
    int known = 0, mismatches = 0, sharedCodes = 0;
    for (unsigned code : AllCodes()) {
        const std::wstring system = SystemLowerCase(Bytes(code));
        if (system.empty()) continue;
        ++known;
        const auto [bySystem, newSystem] = firstBySystem.emplace(system, code);
        const auto [byKey, newKey] = firstByKey.emplace(Cp932ComparisonKey(code), code);
        if (!newSystem) ++sharedCodes;
        if (bySystem->second != byKey->second && ++mismatches <= 20)
            ADD_FAILURE() << Hex(code) << ": the system pairs it with " << Hex(bySystem->second)
                          << ", the comparison with " << Hex(byKey->second);
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(known, 7000);
    // 396 characters have 398 codes beyond their first; 119 letters (ASCII,
    // full-width Latin, Greek, Cyrillic, Roman numerals) have a capital.
    EXPECT_EQ(sharedCodes, 398 + 119) << "codes that share a character with an earlier code";
}

#ifdef _WIN32
// The Japanese Windows' own comparison agrees on every pair the table joins.
TEST(CodePage, TheJapaneseComparisonJoinsTheSamePairs) {
    std::map<unsigned, unsigned> firstByKey;
    for (unsigned code : AllCodes()) {
        const auto [first, isNew] = firstByKey.emplace(Cp932ComparisonKey(code), code);
        if (isNew) continue;
        wchar_t a[4] = {}, b[4] = {};
        const std::string x = Bytes(first->second), y = Bytes(code);
        const int n = MultiByteToWideChar(932, 0, x.data(), static_cast<int>(x.size()), a, 4);
        const int m = MultiByteToWideChar(932, 0, y.data(), static_cast<int>(y.size()), b, 4);
        EXPECT_EQ(CompareStringEx(L"ja-JP", NORM_IGNORECASE, a, n, b, m, nullptr, nullptr, 0), CSTR_EQUAL)
            << Hex(first->second) << " " << Hex(code);
    }
}
#endif

TEST(CodePage, SameText) {
    const struct {
        std::string a, b;
        bool same;
    } cases[] = {
        {"", "", true},
        {"%OutFiles", "%outfiles", true},
        {"Ⅰ", "\xFA\x4A", true},  // NEC row 13 and the IBM extension
        {"\xFA\x4A.dat", "Ⅰ.DAT", true},
        {"\xED\x40", "\xFA\x5C", true},  // NEC-selected IBM and IBM: 纊
        {"￢", "\xEE\xF9", true},        // three codes of one character
        {"\xEE\xF9", "\xFA\x54", true},
        {"∵", "\xFA\x5B", true},
        {"Ⅰ", "\xFA\x40", true},  // ⅰ: case folds across the codes
        {"ＡΩЯ", "ａωя", true},
        {"Ⅰ", "Ⅱ", false},
        {"\xFA\x5C", "\xFA\x5D", false},
        {"a", "ａ", false},     // width is not ignored
        {"\xB1", "ア", false},  // nor the kana's width
        {"ア", "あ", false},
        {"a", "ab", false},
        {std::string("\x81", 1), std::string("\x81\x40", 2), false},  // a lone lead byte
    };
    for (const auto& c : cases) EXPECT_EQ(Cp932CodePage().SameText(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(&ActiveCodePage(), &Cp932CodePage()) << "CP932 whatever the system's code page";
}

}  // namespace
