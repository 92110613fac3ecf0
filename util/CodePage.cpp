/*
 * Compares text and classifies lead bytes under a replaceable code page, without asking the
 * operating system. Both implementations share one folding function: the double-byte one first
 * joins bytes into characters, the other folds byte by byte. Callers reach whichever is set
 * through one global pointer.
 */
#include "util/CodePage.h"

#include <cstddef>

namespace {

// Borrowed, not owned: the object set must outlive its use. Null selects the default.
const CodePage* g_active = nullptr;

bool IsCp932Lead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// Folds one character (1 or 2 bytes) to its lower-case form as CompareStringA
// with NORM_IGNORECASE does for CP932: ASCII letters and the double-byte Latin,
// Greek and Cyrillic capitals.
unsigned FoldCp932(unsigned ch) {
    if (ch >= 'A' && ch <= 'Z') return ch + 0x20;
    if (ch >= 0x8260 && ch <= 0x8279) return ch + 0x21;  // Ａ-Ｚ -> ａ-ｚ
    if (ch >= 0x839F && ch <= 0x83B6) return ch + 0x20;  // Α-Ω -> α-ω
    if (ch >= 0x8440 && ch <= 0x8460) {                  // А-Я -> а-я (0x847F is a gap)
        unsigned lower = ch + 0x30;
        // 0x844E becomes 0x847E, but 0x844F would land on the gap and becomes 0x8480.
        return lower >= 0x847F ? lower + 1 : lower;
    }
    return ch;
}

class Cp932 final : public CodePage {
public:
    bool IsLeadByte(unsigned char b) const override { return IsCp932Lead(b); }
    bool SameText(std::string_view a, std::string_view b) const override {
        std::size_t i = 0, j = 0;
        while (i < a.size() && j < b.size()) {
            unsigned ca = Next(a, i), cb = Next(b, j);
            if (FoldCp932(ca) != FoldCp932(cb)) return false;
        }
        // Both must be used up, or a prefix would equal the longer text.
        return i == a.size() && j == b.size();
    }

private:
    static unsigned Next(std::string_view s, std::size_t& i) {
        unsigned char b = static_cast<unsigned char>(s[i++]);
        // Pairing protects trail bytes: 83 41 stays 0x8341, whereas its 0x41 folded alone would
        // match 83 61. A lead byte ending the text counts as a single character.
        if (IsCp932Lead(b) && i < s.size()) return (b << 8) | static_cast<unsigned char>(s[i++]);
        return b;
    }
};

class SingleByte final : public CodePage {
public:
    bool IsLeadByte(unsigned char) const override { return false; }
    bool SameText(std::string_view a, std::string_view b) const override {
        if (a.size() != b.size()) return false;
        // Values stay below 0x100, so only the ASCII fold can apply.
        for (std::size_t i = 0; i < a.size(); ++i)
            if (FoldCp932(static_cast<unsigned char>(a[i])) != FoldCp932(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    }
};

}  // namespace

const CodePage& ActiveCodePage() { return g_active ? *g_active : DefaultCodePage(); }
void SetActiveCodePage(const CodePage* codePage) { g_active = codePage; }

const CodePage& Cp932CodePage() {
    // Built on first call, so other files' static initialisers can use it.
    static const Cp932 instance;
    return instance;
}

const CodePage& SingleByteCodePage() {
    static const SingleByte instance;
    return instance;
}
