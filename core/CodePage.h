// The one seam through which the portable units see the code page.
//
// Text representation, for the whole installer:
// - The package's texts (the script, every message and caption of the code)
//   are CP932 bytes in std::string, whatever the system's code page is. The
//   rules over them (lead bytes, trailing delimiter, splitter, comparison of
//   script keys and registry root names) follow CP932 on every system, in one
//   implementation shared by the native tools and the installer: on a
//   Japanese Windows these are exactly the system's own answers, and on any
//   other (1252, or 936/949/950 whose lead bytes differ) nothing changes.
// - Text that comes from the system (paths, the edit box, the Programs
//   folder, a shortcut's target, the folder browser's result) is UTF-16 in
//   std::wstring from the moment it leaves Windows until it goes back: it may
//   hold characters CP932 cannot express ("Zoë", "C:\Jeux\Noël\"), which must
//   never become "?" on their way to a file call. The path rules have a
//   UTF-16 form for it (TextRules.h).
// - Windows is spoken to through its wide functions only; CP932 <-> UTF-16
//   happens in one place of the Windows layer (win/WideText.h).
#pragma once
#include <string_view>

class CodePage {
public:
    virtual ~CodePage() = default;
    // True for a byte value that starts a double-byte character.
    virtual bool IsLeadByte(unsigned char b) const = 0;
    // The comparison ignoring case over both whole texts: equal or not.
    virtual bool SameText(std::string_view a, std::string_view b) const = 0;
};

// What the portable units use. Defaults to CP932.
const CodePage& ActiveCodePage();
// Replaces the active code page; nullptr restores the default. For tests.
void SetActiveCodePage(const CodePage* codePage);

// CP932 as a Japanese Windows reads and compares it: lead bytes 0x81-0x9F and
// 0xE0-0xFC; two texts are the same when they are character by character,
// ignoring case (ja-JP): a character with two or three codes (NEC row 13, the
// NEC-selected IBM extensions, the IBM extensions) is one character, and
// ASCII, full-width Latin, Greek, Cyrillic and Roman numerals fold case.
const CodePage& Cp932CodePage();
// A code page without double-byte support: every byte is single.
const CodePage& SingleByteCodePage();
// The default: CP932 on every system.
const CodePage& DefaultCodePage();

// The value CP932's comparison gives one character (a byte, or lead << 8 |
// trail): two characters are the same text exactly when their keys are equal.
unsigned Cp932ComparisonKey(unsigned character);
