// Reader of the patch script: scalar keys ("*Name" and the line after it) and
// list keys ("%Name", its entry lines, and "%%").
#pragma once
#include <string>
#include <string_view>

#include "core/TextRules.h"

class TTinyCnf {
public:
    // Keeps its own copy of lines; the caller may reuse the list at once.
    explicit TTinyCnf(const TStrings& lines);
    TTinyCnf(const TTinyCnf&) = delete;
    TTinyCnf& operator=(const TTinyCnf&) = delete;

    // True when the scalar key was found; value then holds the decoded value.
    // On false, value is left as it was.
    bool GetString(std::string key, std::string& value) const;
    // True when the list key was found; target is then cleared and filled with
    // the decoded entries. On false, target is left as it was.
    bool GetStrings(std::string key, TStrings& target) const;

    // 0-based index of the first line equal to key, or -1.
    int IndexOfKey(std::string_view key) const;
    // 0-based index of the first "%%" line at or after start, or the line count.
    int IndexOfSectionEnd(int start) const;
    static std::string DecodeEntities(std::string_view text);

    const TStrings& Lines() const { return FLines; }

private:
    TStrings FLines;
};
