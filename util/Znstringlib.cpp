/*
 * Splits text byte by byte at delimiters, treating quoted stretches and double-byte characters as
 * plain content. Lead bytes are judged by the active code page, so the same bytes can split
 * differently under another one.
 */
#include "util/Znstringlib.h"

#include <algorithm>

#include "core/CodePage.h"

int SplitDelimited(std::string_view text, std::string_view delimiters, TStrings& list) {
    list.clear();
    // Counted before the empty fields go: `"a",b` split at commas leaves two entries but returns
    // 3, because the closing quote ends a field and so does the comma after it.
    const int count = AppendFields(text, delimiters, list);
    DeleteEmptyStrings(list);
    return count;
}

int AppendFields(std::string_view text, std::string_view delimiters, TStrings& list) {
    const CodePage& cp = ActiveCodePage();
    std::string field;
    bool quoted = false;
    bool trailNext = false;  // the byte after a lead byte belongs to its character
    int count = 0;
    const auto emit = [&] {
        list.push_back(std::move(field));
        // A moved-from string has no guaranteed content.
        field.clear();
        ++count;
    };
    for (const char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        // The byte class follows the whole text, quotes or not.
        const bool lead = b != 0 && cp.IsLeadByte(b);
        const bool doubleByte = b != 0 && (trailNext || lead);
        // A trail byte may itself lie in the lead range; it must not start another character.
        // Where 0x83 is a lead byte, 83 5C stays whole even with '\' as delimiter.
        trailNext = !trailNext && lead;
        if (quoted) {
            if (c == '"') {
                emit();
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (doubleByte) {
            field += c;
        } else if (delimiters.find(c) != std::string_view::npos) {
            emit();
        } else {
            field += c;
        }
    }
    // The last field has no delimiter behind it. This also closes an unfinished quote and gives
    // empty text its one empty field.
    emit();
    return count;
}

void DeleteEmptyStrings(TStrings& list) {
    list.erase(std::remove_if(list.begin(), list.end(), [](const std::string& s) { return s.empty(); }), list.end());
}
