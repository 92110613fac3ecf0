// The version block (VS_VERSIONINFO) of an exe: what the elevation prompt and
// Explorer show as the program's description and product.
#pragma once
#include <string>

// The block with the value of "FileDescription" and of "ProductName" in every
// string table set to `text` (added to a table that lacks one); the numbers
// and every other value stay. Throws ResourceFormatError on a block whose
// lengths do not nest.
std::string WithDescriptions(const std::string& block, const std::u16string& text);

// A UTF-16 text of valid UTF-8 (characters beyond the BMP as surrogate pairs).
std::u16string Utf8ToUtf16(const std::string& utf8);
