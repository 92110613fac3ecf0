// Arbitrary text and delimiter sets through the splitter; the forward walk must
// agree with the byte classes judged from the start of the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/CodePage.h"
#include "util/Znstringlib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t delimiterCount = data[0] % 4;
    if (size < 1 + delimiterCount) return 0;
    const std::string delimiters(reinterpret_cast<const char*>(data + 1), delimiterCount);
    const std::string text(reinterpret_cast<const char*>(data + 1 + delimiterCount), size - 1 - delimiterCount);
    TStrings fields;
    const int count = AppendFields(text, delimiters, fields);
    if (count < 1 || static_cast<std::size_t>(count) != fields.size()) std::abort();
    // No field may hold a delimiter byte that the byte classes call single, outside quotes:
    // checked by rebuilding the split with ByteClassAt on quote-free texts.
    if (text.find('"') == std::string::npos) {
        TStrings expected{std::string()};
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool single = ByteClassAt(text, i) == ByteClass::Single;
            if (single && delimiters.find(text[i]) != std::string::npos) expected.emplace_back();
            else expected.back() += text[i];
        }
        if (expected != fields) std::abort();
    }
    TStrings list{"x"};
    if (SplitDelimited(text, delimiters, list) != count) std::abort();
    for (const auto& f : list)
        if (f.empty()) std::abort();
    return 0;
}
