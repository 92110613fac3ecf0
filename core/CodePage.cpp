#include "core/CodePage.h"

#include <cstddef>

namespace {

const CodePage* g_active = nullptr;

bool IsCp932Lead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// The characters of CP932 that have more than one code: each run maps
// `count` consecutive codes from `from` onwards to the same character's
// lowest code from `to` onwards. The system's own conversion (code page 932
// on Windows, CP932 in iconv) decodes both codes of a pair to one UTF-16
// character; both test tiers check this table against it.
struct DuplicateRun {
    unsigned short from, to, count;
};
constexpr DuplicateRun kDuplicates[] = {
    {0x8790, 0x81E0, 1},  {0x8791, 0x81DF, 1},  {0x8792, 0x81E7, 1},  {0x8795, 0x81E3, 1},  {0x8796, 0x81DB, 1},
    {0x8797, 0x81DA, 1},  {0x879A, 0x81E6, 1},  {0x879B, 0x81BF, 1},  {0x879C, 0x81BE, 1},  {0xEEF9, 0x81CA, 1},
    {0xFA40, 0xEEEF, 10}, {0xFA4A, 0x8754, 10}, {0xFA54, 0x81CA, 1},  {0xFA55, 0xEEFA, 3},  {0xFA58, 0x878A, 1},
    {0xFA59, 0x8782, 1},  {0xFA5A, 0x8784, 1},  {0xFA5B, 0x81E6, 1},  {0xFA5C, 0xED40, 35}, {0xFA80, 0xED63, 28},
    {0xFA9C, 0xED80, 97}, {0xFB40, 0xEDE1, 28}, {0xFB5C, 0xEE40, 35}, {0xFB80, 0xEE63, 28}, {0xFB9C, 0xEE80, 97},
    {0xFC40, 0xEEE1, 12},
};

unsigned LowestCode(unsigned ch) {
    for (const DuplicateRun& run : kDuplicates)
        if (ch >= run.from && ch < run.from + run.count) return run.to + (ch - run.from);
    return ch;
}

// Folds one character to its lower-case form as the ja-JP comparison ignoring
// case does: ASCII letters and the double-byte Latin, Greek, Cyrillic capitals
// and Roman numerals.
unsigned FoldCase(unsigned ch) {
    if (ch >= 'A' && ch <= 'Z') return ch + 0x20;
    if (ch >= 0x8260 && ch <= 0x8279) return ch + 0x21;  // Ａ-Ｚ -> ａ-ｚ
    if (ch >= 0x839F && ch <= 0x83B6) return ch + 0x20;  // Α-Ω -> α-ω
    if (ch >= 0x8440 && ch <= 0x8460) {                  // А-Я -> а-я (0x847F is a gap)
        unsigned lower = ch + 0x30;
        return lower >= 0x847F ? lower + 1 : lower;
    }
    if (ch >= 0x8754 && ch <= 0x875D) return ch - 0x8754 + 0xEEEF;  // Ⅰ-Ⅹ -> ⅰ-ⅹ
    return ch;
}

class Cp932 final : public CodePage {
public:
    bool IsLeadByte(unsigned char b) const override { return IsCp932Lead(b); }
    bool SameText(std::string_view a, std::string_view b) const override {
        std::size_t i = 0, j = 0;
        while (i < a.size() && j < b.size()) {
            if (Cp932ComparisonKey(Next(a, i)) != Cp932ComparisonKey(Next(b, j))) return false;
        }
        return i == a.size() && j == b.size();
    }

private:
    static unsigned Next(std::string_view s, std::size_t& i) {
        unsigned char b = static_cast<unsigned char>(s[i++]);
        if (IsCp932Lead(b) && i < s.size()) return (b << 8) | static_cast<unsigned char>(s[i++]);
        return b;
    }
};

class SingleByte final : public CodePage {
public:
    bool IsLeadByte(unsigned char) const override { return false; }
    bool SameText(std::string_view a, std::string_view b) const override {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (FoldCase(static_cast<unsigned char>(a[i])) != FoldCase(static_cast<unsigned char>(b[i]))) return false;
        return true;
    }
};

}  // namespace

unsigned Cp932ComparisonKey(unsigned character) { return FoldCase(LowestCode(character)); }

const CodePage& ActiveCodePage() { return g_active ? *g_active : DefaultCodePage(); }
void SetActiveCodePage(const CodePage* codePage) { g_active = codePage; }

const CodePage& Cp932CodePage() {
    static const Cp932 instance;
    return instance;
}

const CodePage& SingleByteCodePage() {
    static const SingleByte instance;
    return instance;
}

const CodePage& DefaultCodePage() { return Cp932CodePage(); }
