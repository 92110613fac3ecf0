// Splitting delimited text without ever cutting a double-byte character.
#pragma once
#include <string_view>

#include "core/TextRules.h"

// Clears list, appends every field, drops the empty ones; returns the number
// of fields found, empty ones included.
int SplitDelimited(std::string_view text, std::string_view delimiters, TStrings& list);
// Appends every field (empty ones included) behind list's entries; returns how
// many it appended (at least 1).
int AppendFields(std::string_view text, std::string_view delimiters, TStrings& list);
// Removes every entry of length 0, keeping the order of the others.
void DeleteEmptyStrings(TStrings& list);
