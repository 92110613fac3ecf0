// The one seam through which the portable units see the system code page.
// Windows builds answer from the operating system; native builds (tests, host
// tools) answer from CP932's own tables, or from a code page with no
// double-byte characters at all.
#pragma once
#include <string_view>

class CodePage {
public:
    virtual ~CodePage() = default;
    // True for a byte value that starts a double-byte character.
    virtual bool IsLeadByte(unsigned char b) const = 0;
    // The locale comparison ignoring case over both whole texts: equal or not.
    virtual bool SameText(std::string_view a, std::string_view b) const = 0;
};

// What the portable units use. Defaults to the platform's own code page.
const CodePage& ActiveCodePage();
// Replaces the active code page; nullptr restores the default. For tests.
void SetActiveCodePage(const CodePage* codePage);

// CP932 as the native builds know it: lead bytes 0x81-0x9F and 0xE0-0xFC,
// case folded for ASCII and for the double-byte Latin, Greek and Cyrillic letters.
const CodePage& Cp932CodePage();
// A code page without double-byte support: every byte is single.
const CodePage& SingleByteCodePage();
// The platform default (the OS on Windows, CP932 natively).
const CodePage& DefaultCodePage();
