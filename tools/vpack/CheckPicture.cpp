/*
 * Checks background.bmp in stages and stops at the first one that leaves nothing more to examine:
 * no regular file, no bytes, or a refusal by the reader. Only an accepted picture is compared with
 * its own size field and with the window's client area, and a mismatch there is a warning, not an
 * error.
 */
#include "tools/vpack/CheckParts.h"

#include <span>
#include <system_error>

#include "tools/vpack/Package.h"
#include "core/BmpReader.h"

namespace fs = std::filesystem;

namespace check {

void CheckBackground(const fs::path& packageDir, Reporter& report) {
    const fs::path file = packageDir / kBackground;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        report.Error(kBackground, 0, "missing: start-up fails with a resource error");
        return;
    }
    const std::string b = ReadFileBytes(file);
    if (b.empty()) {
        report.Warning(kBackground, 0, "empty: the installer paints no background");
        return;
    }
    // The installer's own reader: what it refuses here, the installer refuses.
    const bmp::ReadResult read = bmp::Read(std::as_bytes(std::span<const char>(b)));
    const bmp::Facts& facts = read.picture.facts;
    if (!read) {
        // A header size of 0 means there are no header facts to describe, so the refusal stands
        // alone.
        const std::string what = facts.headerSize ? " (" + bmp::Describe(facts) + ")" : std::string();
        report.Error(kBackground, 0, read.refusal + what + ": the installer rejects it as an invalid picture");
        return;
    }
    // Bytes 2 to 5 hold the file size, lowest byte first: 96 3D 08 00 reads as 0x083D96, or
    // 540054. The unsigned char casts prevent sign extension, and the top byte is widened before
    // its shift because a value from 0x80 up would not fit an int.
    const std::uint32_t sizeField = static_cast<unsigned char>(b[2]) | static_cast<unsigned char>(b[3]) << 8 |
                                    static_cast<unsigned char>(b[4]) << 16 |
                                    static_cast<std::uint32_t>(static_cast<unsigned char>(b[5])) << 24;
    if (sizeField != b.size()) {
        report.Warning(kBackground, 0,
                       "its file-size field says " + std::to_string(sizeField) + " bytes, the file has " +
                           std::to_string(b.size()));
    }
    if (read.picture.width != 600 || read.picture.height != 300) {
        report.Warning(kBackground, 0,
                       std::to_string(read.picture.width) + " x " + std::to_string(read.picture.height) +
                           " pixels: the window's client area is 600 x 300");
    }
}

}  // namespace check
