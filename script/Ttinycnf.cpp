/*
 * Looks a key up by scanning the stored lines from the top, so the first of two equal keys wins,
 * then trims and decodes what follows it. Keys and section ends are matched on the lines as stored
 * and only returned values are decoded, so decoded text cannot act as either: "&PERCENT;&PERCENT;"
 * is an entry "%%" and ends nothing.
 */
#include "script/Ttinycnf.h"

#include "core/CodePage.h"

TTinyCnf::TTinyCnf(const TStrings& lines) : FLines(lines) {}

bool TTinyCnf::GetString(std::string key, std::string& value) const {
    if (key.empty()) return false;
    key = Trim(key);
    if (key.empty() || key[0] != '*') return false;
    const int i = IndexOfKey(key);
    if (i < 0) return false;
    const std::size_t next = static_cast<std::size_t>(i) + 1;
    // The line after the key is the value whatever it holds; a key on the last line has an empty
    // one. Trimming comes before decoding, so a blank written as &SPACE; survives.
    value = next < FLines.size() ? DecodeEntities(Trim(FLines[next])) : std::string();
    return true;
}

bool TTinyCnf::GetStrings(std::string key, TStrings& target) const {
    if (key.empty()) return false;
    key = Trim(key);
    if (key.empty() || key[0] != '%') return false;
    const int i = IndexOfKey(key);
    if (i < 0) return false;
    // Without a "%%" the section runs to the last line.
    const int e = IndexOfSectionEnd(i);
    target.clear();
    // Blank lines stay as empty entries, since payloads are numbered by position.
    for (int j = i + 1; j < e; ++j) target.push_back(DecodeEntities(Trim(FLines[static_cast<std::size_t>(j)])));
    return true;
}

int TTinyCnf::IndexOfKey(std::string_view key) const {
    const CodePage& cp = ActiveCodePage();
    const int count = static_cast<int>(FLines.size());
    for (int i = 0; i < count; ++i)
        if (cp.SameText(FLines[static_cast<std::size_t>(i)], key)) return i;
    return -1;
}

int TTinyCnf::IndexOfSectionEnd(int start) const {
    const CodePage& cp = ActiveCodePage();
    const int count = static_cast<int>(FLines.size());
    for (int a = start < 0 ? 0 : start; a < count; ++a)
        if (cp.SameText(FLines[static_cast<std::size_t>(a)], "%%")) return a;
    return count;
}

namespace {

// One pass: every occurrence, left to right, never re-reading what it inserted,
// never starting a match on the second byte of a double-byte character.
std::string ReplaceAll(std::string_view text, std::string_view entity, char replacement) {
    const CodePage& cp = ActiveCodePage();
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, entity.size(), entity) == 0) {
            out += replacement;
            i += entity.size();
            continue;
        }
        const unsigned char b = static_cast<unsigned char>(text[i]);
        out += text[i++];
        if (b != 0 && cp.IsLeadByte(b) && i < text.size()) out += text[i++];
    }
    return out;
}

}  // namespace

std::string TTinyCnf::DecodeEntities(std::string_view text) {
    // The order shows in the result: "&AMPERSAND;TAB;" becomes "&TAB;" here and a tab in the next
    // step.
    std::string s = ReplaceAll(text, "&AMPERSAND;", '&');
    s = ReplaceAll(s, "&TAB;", '\t');
    s = ReplaceAll(s, "&SPACE;", ' ');
    s = ReplaceAll(s, "&ASTERISK;", '*');
    return ReplaceAll(s, "&PERCENT;", '%');
}
