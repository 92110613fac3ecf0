// Arbitrary bytes through the whole script path of start-up: lines, reader,
// every question the installer asks, and the patch-type reading.
#include <cstddef>
#include <cstdint>
#include <string>

#include "script/Ttinycnf.h"
#include "core/CodePage.h"
#include "core/TextRules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const TTinyCnf cnf(SplitLines(text));
    std::string value;
    for (const char* key : {"*Caption", "*GameTitle", "*PatchType", "*Version", "*", "%%"}) {
        if (cnf.GetString(key, value)) {
            (void)StrToIntDef(value, 1);
            (void)IncludeTrailingPathDelimiter(value);
            (void)ExtractFilePath(value);
        }
    }
    TStrings list;
    for (const char* key : {"%CheckTargetFilename", "%LinkPath", "%OutFiles", "%%", "%"}) {
        if (cnf.GetStrings(key, list))
            for (const auto& entry : list) (void)IncludeTrailingPathDelimiter(entry);
    }
    // Keys taken from the script itself reach the comparisons with odd bytes.
    for (const auto& line : cnf.Lines()) {
        cnf.GetString(line, value);
        cnf.GetStrings(line, list);
    }
    (void)TTinyCnf::DecodeEntities(text);
    return 0;
}
