// The package builder's checks: fixture folders and variations of the clean
// fixture against the exact diagnostics, and the tool's refusal of a broken
// package. Narrow literals are CP932 (the script's bytes); expected
// diagnostics are UTF-8 (u8"", what the terminal shows).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "tests/unit/vpack/CraftedStub.h"
#include "tools/vpack/Check.h"
#include "tools/vpack/Cp932Text.h"
#include "tools/vpack/Package.h"

namespace fs = std::filesystem;

namespace {

// Root of the fixture packages. The tests read it in place or copy from it; a test that changes a
// package works on a ScratchPackage, so one test's edits cannot reach another's input.
const fs::path kFixtures = VP_FIXTURE_PACKAGES;

// A u8"" literal has the type const char8_t*, from which std::string cannot be built. The cast
// keeps the UTF-8 bytes unchanged, so the result compares byte for byte with the tool's output and
// also serves as a file name.
std::string U8(const char8_t* text) { return reinterpret_cast<const char*>(text); }

// Formats the diagnostics in the order CheckPackage returns them. Callers compare whole vectors,
// so a test pins the order and the number of messages as well as their text.
std::vector<std::string> Diagnostics(const fs::path& dir) {
    std::vector<std::string> lines;
    for (const auto& d : CheckPackage(dir).diagnostics) lines.push_back(FormatDiagnostic(d));
    return lines;
}

void WriteBytes(const fs::path& file, const std::string& bytes) {
    // Lets a test name a file in a folder that does not exist yet. It does nothing when the folder
    // is already there.
    fs::create_directories(file.parent_path());
    // Binary mode keeps CR LF, NUL and CP932 bytes as given, and opening replaces any earlier
    // content. The stream is a temporary, so the file is flushed and closed at the end of this
    // statement and the next reader sees all of it.
    std::ofstream(file, std::ios::binary) << bytes;
}

// A scratch copy of a fixture package, removed afterwards.
class ScratchPackage {
public:
    // The process id keeps test processes running side by side apart, and the static counter keeps
    // the packages of one process apart: the first gets a name ending in "-0", the next "-1".
    explicit ScratchPackage(const std::string& fixture) {
        static int counter = 0;
        dir_ =
            fs::temp_directory_path() / ("vpack-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // A folder left by an earlier process with the same id would otherwise make the copy fail
        // on files that already exist.
        fs::remove_all(dir_);
        // Without the recursive option the files/ folder would come over without its contents.
        fs::copy(kFixtures / fixture, dir_, fs::copy_options::recursive);
    }
    // remove_all deletes a symbolic link itself and not what it points to, so a test that links
    // out of the package has to remove the target on its own.
    ~ScratchPackage() { fs::remove_all(dir_); }
    // The object owns the folder on disk. A copy would delete the same folder a second time, while
    // the other object might still be using it.
    ScratchPackage(const ScratchPackage&) = delete;
    ScratchPackage& operator=(const ScratchPackage&) = delete;
    // The reference is good for as long as the ScratchPackage lives, and so is the folder it
    // names.
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
};

// --- fixture folders ---------------------------------------------------------

struct FixtureCase {
    const char* name;
    fs::path dir;
    // The complete list in report order. An empty list means the package must give no diagnostic
    // at all.
    std::vector<std::string> expected;
};

std::vector<FixtureCase> FixtureCases() {
    // Raw strings keep the quotes and backslashes of the messages readable. Texts with Japanese in
    // them go through U8, because a plain literal would hold CP932 bytes and could not equal the
    // UTF-8 diagnostic.
    return {
        {"sample", VP_SAMPLE_PACKAGE, {}},
        {"clean", kFixtures / "clean", {}},
        {"missing_sections",
         kFixtures / "missing_sections",
         {
             R"(script.txt: warning: no "*Caption" line: the window is captioned "FormMain")",
             R"(script.txt: warning: no "*GameTitle" line: the folder browser's prompt names no game)",
             R"(script.txt: error: no "%CheckTargetFilename" section: start-up reports it and stops)",
             R"(script.txt: error: no "%LinkPath" section: start-up reports it and never looks for the game)",
             R"(script.txt: error: no "%OutFiles" section with patch type 1: start-up reports it and nothing is written)",
         }},
        {"padded_keys",
         kFixtures / "padded_keys",
         {
             R"(script.txt: warning: no "*Caption" line: the window is captioned "FormMain")",
             R"(script.txt: error: no "%LinkPath" section: start-up reports it and never looks for the game)",
             R"(script.txt:3: error: "*Caption" with a trailing blank is not a key line: the installer looks for the bare key)",
             R"(script.txt:7: error: "%LinkPath" with a leading tab is not a key line: the installer looks for the bare key)",
             R"(script.txt:12: error: "%%" with a leading tab is a list entry, not the end of the list)",
             R"(script.txt:13: error: the key line "%OutFiles" stands inside the "%CheckTargetFilename" list and is read as an entry: is a "%%" missing above it?)",
         }},
        {"unended_lists",
         kFixtures / "unended_lists",
         {
             R"(script.txt:5: error: empty "%LinkPath" entry: the installer stops here with a range error and never tries the entries after it)",
             R"(script.txt:6: error: the key line "*Caption" stands inside the "%LinkPath" list and is read as an entry: is a "%%" missing above it?)",
             R"(script.txt:13: error: "%OutFiles" has no "%%" end line: the list takes every later line of the script)",
         }},
        {"link_paths",
         kFixtures / "link_paths",
         {
             U8(u8R"(script.txt:8: warning: "%LinkPath" entry "メーカー\ゲーム.exe" does not end in ".lnk")"),
             R"(script.txt:9: error: empty "%LinkPath" entry: the installer stops here with a range error and never tries the entries after it)",
             R"(script.txt:11: error: empty "%LinkPath" entry: reached when no shortcut before it is found, it ends start-up with a range error instead of the not-found message)",
             R"(script.txt:16: warning: "%OutFiles" names no file: Start writes nothing and reports success)",
         }},
        {"payload_names",
         kFixtures / "payload_names",
         {
             R"(script.txt:14: error: output name "..\evil.dll" holds "..", which leaves the game's directory)",
             R"(script.txt:15: error: output name "C:\game\x.bin" names a drive: names are relative to the game's directory)",
             R"(script.txt:16: error: output name "\root.bin" is an absolute path: names are relative to the game's directory)",
             R"(script.txt:17: error: output name "a<b.bin" holds "<", which Windows file names cannot)",
             R"(script.txt:18: error: output name "con.txt" uses the device name "con", which Windows reserves)",
             U8(u8R"(script.txt:19: warning: output name "sub\表示.txt" is inside the folder "sub": the installer creates no folders, so it must exist in the game's directory)"),
             R"(script.txt:20: error: no payload for "missing.bin": files/missing.bin is missing)",
             R"(script.txt:22: warning: output name "DUP.bin" is written twice: this payload replaces line 21's)",
             R"(script.txt:22: error: no payload for "DUP.bin": files/DUP.bin is missing)",
             R"(script.txt:23: error: output name "sub\\x.bin" has an empty folder name (a doubled or final "\"))",
             R"(script.txt:24: error: output name "name." has a name ending in a dot or blank, which Windows drops)",
             R"(files/deep/unused.dat: warning: no "%OutFiles" entry names this file: it is not embedded)",
             R"(files/extra.bin: warning: no "%OutFiles" entry names this file: it is not embedded)",
         }},
        {"no_script", kFixtures / "no_script", {"script.txt: error: missing: the installer has no script to read"}},
    };
}

class FixturePackage : public testing::TestWithParam<FixtureCase> {};

TEST_P(FixturePackage, GivesExactlyTheExpectedDiagnostics) {
    EXPECT_EQ(Diagnostics(GetParam().dir), GetParam().expected);
}

// The lambda turns the case's name into the last part of the test's name. GoogleTest accepts
// letters, digits and underscores there and wants each name to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Packages, FixturePackage, testing::ValuesIn(FixtureCases()),
                         [](const testing::TestParamInfo<FixtureCase>& info) { return std::string(info.param.name); });

// --- variations of the clean package's script ---------------------------------

// The clean fixture's script, line by line (line N is index N - 1).
std::vector<std::string> CleanScriptLines() {
    return {"*PatchType",
            "\t1",
            "",
            "%LinkPath",
            "\tメーカー\\テスト\\テスト.lnk",
            "%%",
            "",
            "*Caption",
            "\tテスト 修正プログラム",
            "",
            "*GameTitle",
            "\tテスト",
            "",
            "%CheckTargetFilename",
            "\ttest.exe",
            "%%",
            "",
            "%OutFiles",
            "\tdata.bin",
            "",
            "\t表示.txt",
            "%%"};
}

// The last line gets a CR LF too, as in the fixture file, which
// CleanScriptLinesMatchTheFixtureFile compares byte for byte.
std::string JoinCrLf(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\r\n";
    return text;
}

struct ScriptCase {
    const char* name;
    // Changes the lines in place before they are joined, so an edit works on text without line
    // ends.
    std::function<void(std::vector<std::string>&)> edit;  // on CleanScriptLines()
    std::vector<std::string> expected;
};

// Takes the line number as the diagnostics print it, counted from 1. A number past the end throws
// from at() instead of writing elsewhere.
void Set(std::vector<std::string>& lines, int line, const std::string& text) { lines.at(line - 1) = text; }
// Moves every later line up by one. Further edits and the expected numbers then count in the
// shortened script, and the line must exist.
void Erase(std::vector<std::string>& lines, int line) { lines.erase(lines.begin() + (line - 1)); }

const char* const kPatchTypeZero =
    R"(script.txt:18: warning: patch type 0: Start writes none of the "%OutFiles" files)";

std::vector<ScriptCase> ScriptCases() {
    using L = std::vector<std::string>&;
    return {
        {"ScriptAsGiven", [](L) {}, {}},
        {"PatchType2",
         [](L l) { Set(l, 2, "\t2"); },
         {R"(script.txt:2: error: "*PatchType" reads as 2: Start does nothing for a patch type other than 0 or 1)"}},
        {"PatchTypeMinus1",
         [](L l) { Set(l, 2, "\t-1"); },
         {R"(script.txt:2: error: "*PatchType" reads as -1: Start does nothing for a patch type other than 0 or 1)"}},
        {"PatchTypeHexOne", [](L l) { Set(l, 2, "\t$1"); }, {}},
        {"PatchTypeNotInteger",
         [](L l) { Set(l, 2, "\tabc"); },
         {R"(script.txt:2: warning: "*PatchType" value "abc" is not an integer: the installer reads it as 1)"}},
        {"PatchTypeEmptyValue",
         [](L l) { Set(l, 2, ""); },
         {R"(script.txt:2: warning: "*PatchType" value "" is not an integer: the installer reads it as 1)"}},
        {"PatchTypeHexZero", [](L l) { Set(l, 2, "\t0x0"); }, {kPatchTypeZero}},
        {"PatchTypeMissing",
         [](L l) {
             Erase(l, 1);
             Erase(l, 1);
         },
         {R"(script.txt: warning: no "*PatchType" line: the patch type is 0 and Start writes nothing)",
          R"(script.txt:16: warning: patch type 0: Start writes none of the "%OutFiles" files)"}},
        {"PatchTypeOnLastLine",
         [](L l) {
             Erase(l, 1);
             Erase(l, 1);
             l.push_back("*PatchType");
         },
         {R"(script.txt:21: warning: "*PatchType" has no value line: it is the script's last line)"}},
        {"ScalarFollowedByKey",
         [](L l) { Set(l, 12, "*Version"); },
         {R"(script.txt:11: warning: "*GameTitle" has no value line: the next line, "*Version", becomes its value)"}},
        {"CaptionWithLeadingBlank",
         [](L l) { Set(l, 8, " *Caption"); },
         {R"(script.txt: warning: no "*Caption" line: the window is captioned "FormMain")",
          R"(script.txt:8: error: "*Caption" with a leading blank is not a key line: the installer looks for the bare key)"}},
        {"KeyInOtherCase", [](L l) { Set(l, 4, "%linkpath"); }, {}},
        {"EndWithTrailingBlank",
         [](L l) { Set(l, 6, "%% "); },
         {R"(script.txt:6: error: "%%" with a trailing blank is a list entry, not the end of the list)",
          R"(script.txt:6: warning: "%LinkPath" entry "%%" does not end in ".lnk")",
          R"(script.txt:7: error: empty "%LinkPath" entry: the installer stops here with a range error and never tries the entries after it)",
          R"(script.txt:8: error: the key line "*Caption" stands inside the "%LinkPath" list and is read as an entry: is a "%%" missing above it?)"}},
        {"LinkPathWithoutEntries",
         [](L l) { Erase(l, 5); },
         {R"(script.txt:4: error: "%LinkPath" has no entries: the game is never found)"}},
        {"LinkPathUpperCaseLnk", [](L l) { Set(l, 5, "\ta\\B.LNK"); }, {}},
        {"CheckTargetsWithoutEntries",
         [](L l) { Erase(l, 15); },
         {R"(script.txt:14: warning: "%CheckTargetFilename" names no file: no directory the user chooses enables Start)"}},
        {"OutFilesOnlyEmptyEntries",
         [](L l) {
             Set(l, 19, "");
             Set(l, 21, "\t");
         },
         {R"(script.txt:18: warning: "%OutFiles" names no file: Start writes nothing and reports success)",
          R"(files/data.bin: warning: no "%OutFiles" entry names this file: it is not embedded)",
          U8(u8R"(files/表示.txt: warning: no "%OutFiles" entry names this file: it is not embedded)")}},
        {"OutFilesMissingWithPatchType0",
         [](L l) {
             // With patch type 0 a script without "%OutFiles" is accepted. The same gap with patch
             // type 1 is an error, as in the missing_sections fixture.
             Set(l, 2, "\t0");
             l.resize(17);
         },
         {R"(files/data.bin: warning: no "%OutFiles" entry names this file: it is not embedded)",
          U8(u8R"(files/表示.txt: warning: no "%OutFiles" entry names this file: it is not embedded)")}},
        {"OutFilesNameWithWorkingFilePrefix",
         [](L l) { Set(l, 19, "\t~VP~data.bin"); },
         {R"(script.txt:19: error: output name "~VP~data.bin" begins with "~VP~", the prefix the installer keeps for its own working files (its next start may delete or rename such a file))",
          R"(files/data.bin: warning: no "%OutFiles" entry names this file: it is not embedded)"}},
        {"OutFilesFolderWithWorkingFilePrefix",
         [](L l) { Set(l, 19, "\t~vp~sub\\data.bin"); },
         {R"(script.txt:19: warning: output name "~vp~sub\data.bin" is inside the folder "~vp~sub": the installer creates no folders, so it must exist in the game's directory)",
          R"(script.txt:19: error: no payload for "~vp~sub\data.bin": files/~vp~sub/data.bin is missing)",
          R"(files/data.bin: warning: no "%OutFiles" entry names this file: it is not embedded)"}},
        {"InvalidCp932Byte",
         [](L l) { Set(l, 9, "\tテスト\x80"); },
         {R"(script.txt:9: error: not valid CP932 at byte 8 (0x80))"}},
        {"LeadByteCutAtLineEnd",
         [](L l) { Set(l, 12, "\tテ\x83"); },
         {R"(script.txt:12: error: not valid CP932 at byte 4 (0x83))"}},
        {"NulByte",
         [](L l) { Set(l, 19, std::string("\tdata\0.bin", 10)); },
         {R"(script.txt:18: error: "%OutFiles" has no "%%" end line: the list takes every later line of the script)",
          R"(script.txt:19: error: NUL byte: the installer reads nothing from here on)",
          R"(script.txt:19: error: no payload for "data": files/data is missing)",
          R"(files/data.bin: warning: no "%OutFiles" entry names this file: it is not embedded)",
          U8(u8R"(files/表示.txt: warning: no "%OutFiles" entry names this file: it is not embedded)")}},
        // One character, two codes (NEC row 13 and the IBM extension): one file on Windows.
        {"OutFilesNameOneCharacterTwice",
         [](L l) {
             Set(l, 20, "\t\x87\x54.bin");
             // The extension differs in case as well, so the two names match only if both the
             // character codes and the letter case are folded.
             Set(l, 21, "\t\xFA\x4A.BIN");
         },
         {U8(u8R"(script.txt:20: error: no payload for "Ⅰ.bin": files/Ⅰ.bin is missing)"),
          U8(u8R"(script.txt:21: warning: output name "Ⅰ.BIN" is written twice: this payload replaces line 20's)"),
          U8(u8R"(script.txt:21: error: no payload for "Ⅰ.BIN": files/Ⅰ.BIN is missing)"),
          U8(u8R"(files/表示.txt: warning: no "%OutFiles" entry names this file: it is not embedded)")}},
        // After a UTF-8 byte-order mark the script is read as UTF-8 and converted.
        {"ByteOrderMarkOnCp932Bytes",
         [](L l) { l[0] = "\xEF\xBB\xBF" + l[0]; },
         {"script.txt:5: error: column 2: not UTF-8, though the file starts with a UTF-8 byte-order mark",
          R"(files/data.bin: warning: no "%OutFiles" entry names this file: it is not embedded)",
          U8(u8R"(files/表示.txt: warning: no "%OutFiles" entry names this file: it is not embedded)")}},
        {"ByteOrderMarkOnUtf8",
         [](L l) {
             // Converts before the mark is added: its three bytes are UTF-8 already and must not
             // be read as CP932.
             for (auto& line : l) line = Cp932ToUtf8(line);
             l[0] = "\xEF\xBB\xBF" + l[0];
         },
         {}},
        {"ByteOrderMarkOnUtf8ThatCp932CannotHold",
         [](L l) {
             for (auto& line : l) line = Cp932ToUtf8(line);
             l[0] = "\xEF\xBB\xBF" + l[0];
             l[8] = U8(u8"\tテスト é");
         },
         {"script.txt:9: error: column 6: a character CP932 cannot hold (the file is UTF-8: it starts with a "
          "byte-order mark)",
          R"(files/data.bin: warning: no "%OutFiles" entry names this file: it is not embedded)",
          U8(u8R"(files/表示.txt: warning: no "%OutFiles" entry names this file: it is not embedded)")}},
    };
}

class ScriptVariation : public testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptVariation, GivesExactlyTheExpectedDiagnostics) {
    // The payloads and the picture stay as in the clean fixture, so each diagnostic comes from the
    // edited script.
    const ScratchPackage package("clean");
    std::vector<std::string> lines = CleanScriptLines();
    GetParam().edit(lines);
    WriteBytes(package.dir() / "script.txt", JoinCrLf(lines));
    EXPECT_EQ(Diagnostics(package.dir()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Scripts, ScriptVariation, testing::ValuesIn(ScriptCases()),
                         [](const testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

// Keeps the list in this code and the fixture on disk the same. Should they drift apart, the
// variations would start from another script than the one the fixture test checks.
TEST(ScriptVariation, CleanScriptLinesMatchTheFixtureFile) {
    EXPECT_EQ(ReadFileBytes(kFixtures / "clean" / "script.txt"), JoinCrLf(CleanScriptLines()));
}

TEST(ScriptEncoding, Utf8ScriptIsNamedAsSuch) {
    const ScratchPackage package("clean");
    WriteBytes(package.dir() / "script.txt", U8(u8"*Caption\r\n\tテスト\r\n*GameTitle\r\n\tテスト\r\n"));
    const auto diagnostics = Diagnostics(package.dir());
    // Looks for this one message and leaves the rest open, since the short script also lacks the
    // sections an installer needs.
    EXPECT_NE(std::find(diagnostics.begin(), diagnostics.end(),
                        "script.txt:2: error: the file looks like UTF-8, not CP932: save it as CP932 (Shift_JIS)"),
              diagnostics.end());
}

// In CP932 the first character of 表示.txt is the bytes 0x95 0x5C, and 0x5C alone is the backslash.
// A search for folder separators byte by byte would split the name there and report a folder and a
// file that do not exist.
TEST(ScriptEncoding, MissingPayloadWithTrailByte5CIsLookedUpUnderItsOwnName) {
    const ScratchPackage package("clean");
    fs::remove(package.dir() / "files" / U8(u8"表示.txt"));
    EXPECT_EQ(Diagnostics(package.dir()),
              std::vector<std::string>{
                  U8(u8R"(script.txt:21: error: no payload for "表示.txt": files/表示.txt is missing)")});
}

// --- background pictures -------------------------------------------------------

struct BmpFields {
    std::int32_t width = 600, height = 300;
    // A pixelOffset of 0 means that MakeBmp works the offset out from the headers and the colour
    // table.
    std::uint32_t headerSize = 40, compression = 0, pixelOffset = 0;
    std::uint16_t bitCount = 1;
    std::string signature = "BM";
    int cut = 0;                          // bytes cut off the end
    int sizeFieldDelta = 0;               // added to the file-size field
    std::vector<unsigned char> rle = {};  // the compressed stream, in place of rows of zeros
};

// BMP fields are little-endian, so the lowest byte goes first: 22862 is 0x594E and is stored as 4E
// 59 00 00. The four bytes must already exist in the string.
void Put32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// Lays out the file header, the bitmap header, the colour table and the pixels. The defaults give
// rows of 76 bytes and 22800 bytes of pixels, which after 14 + 40 + 8 bytes make 22862, the size
// quoted in the expected messages.
std::string MakeBmp(const BmpFields& f) {
    // Each row is padded to a multiple of four bytes: 600 pixels of 1 bit give 631 / 32 = 19
    // words, or 76 bytes. At 24 bits the row is 1800 bytes.
    const std::uint32_t stride = (static_cast<std::uint32_t>(f.width) * f.bitCount + 31) / 32 * 4;
    // A negative height marks a picture stored from the top down, and it still has that many rows.
    const std::uint32_t rows = static_cast<std::uint32_t>(f.height < 0 ? -f.height : f.height);
    // Four bytes for each colour up to 8 bits per pixel: 8 bytes at 1 bit, 1024 at 8 bits, and no
    // table at 24.
    const std::uint32_t table = f.bitCount <= 8 ? 4u << f.bitCount : 0;
    const std::uint32_t offset = f.pixelOffset ? f.pixelOffset : 14 + f.headerSize + table;
    // A given stream takes the place of the rows. This is also what keeps the 32767 x 32767 case
    // small, since its rows would need about 1 GiB.
    const std::uint32_t pixels = f.rle.empty() ? stride * rows : 0;
    // Everything not written below stays zero. As RLE8 data, pairs of zeros are end-of-line codes,
    // so the Rle8 case gets a valid stream from the ordinary pixel area.
    std::string b(14 + f.headerSize + table + pixels, '\0');
    b[0] = f.signature[0];
    b[1] = f.signature[1];
    Put32(b, 10, offset);
    Put32(b, 14, f.headerSize);
    Put32(b, 18, static_cast<std::uint32_t>(f.width));
    Put32(b, 22, static_cast<std::uint32_t>(f.height));
    b[26] = 1;
    b[28] = static_cast<char>(f.bitCount);
    Put32(b, 30, f.compression);
    if (!f.rle.empty()) {
        // Makes the stream begin exactly at the offset stored in the header. When no pixelOffset
        // is given, the string already ends there.
        b.resize(offset);
        b.append(f.rle.begin(), f.rle.end());
    }
    b.resize(b.size() - static_cast<std::size_t>(f.cut));
    // Comes after the stream and the cut, so the field agrees with the real length unless
    // sizeFieldDelta changes it. PixelDataCutShort thus reports the missing rows and no wrong
    // size.
    Put32(b, 2, static_cast<std::uint32_t>(static_cast<int>(b.size()) + f.sizeFieldDelta));
    return b;
}

struct BackgroundCase {
    const char* name;
    // An empty string is not the same as nullopt: it stands for a file of zero bytes, which gives
    // a warning where a missing file gives an error.
    std::optional<std::string> bytes;  // nullopt: no background.bmp
    std::vector<std::string> expected;
};

// Adds the frame shared by the errors about a picture the installer refuses. The warnings and the
// missing file end differently and are written out in full.
std::string Reject(const std::string& why) {
    return "background.bmp: error: " + why + ": the installer rejects it as an invalid picture";
}

std::vector<BackgroundCase> BackgroundCases() {
    // Without the 14 bytes of the file header the data begins with the bitmap header's size, 40,
    // and not with "BM".
    std::string bareDib = MakeBmp({}).substr(14);
    return {
        {"Valid", MakeBmp({}), {}},
        {"TopDown", MakeBmp({.height = -300}), {}},
        {"TwentyFourBits", MakeBmp({.bitCount = 24}), {}},
        {"Missing", std::nullopt, {"background.bmp: error: missing: start-up fails with a resource error"}},
        {"Empty", std::string(), {"background.bmp: warning: empty: the installer paints no background"}},
        {"BareDibWithoutFileHeader",
         bareDib,
         {R"(background.bmp: error: does not begin with "BM": the installer rejects it as an invalid picture)"}},
        {"PixelDataCutShort",
         MakeBmp({.cut = 100}),
         {Reject("its pixel rows end at byte 22862, past the end of the file (22762 bytes) "
                 "(600 x 300, 1 bit, uncompressed)")}},
        // The reader is the installer's: RLE draws, and a stream of end-of-line codes draws nothing.
        {"Rle8", MakeBmp({.compression = 1, .bitCount = 8}), {}},
        {"Rle8RunPastItsLine",
         MakeBmp({.compression = 1, .bitCount = 8, .rle = {0, 0, 250, 1, 250, 1, 250, 1}}),
         {Reject("a run of 250 pixels at (500, 1) passes the end of its line (width 600) (600 x 300, 8 bits, RLE8)")}},
        {"Rle8TooLarge",
         MakeBmp({.width = 32767, .height = 32767, .compression = 1, .bitCount = 8, .rle = {0, 1}}),
         {Reject("a compressed picture of 32767 x 32767 pixels, more than 16777216 pixels "
                 "(32767 x 32767, 8 bits, RLE8)")}},
        {"TwoBitsPerPixel",
         MakeBmp({.bitCount = 2}),
         {Reject("2 bits per pixel, which Windows cannot draw (600 x 300, 2 bits, uncompressed)")}},
        {"UnknownHeaderSize",
         MakeBmp({.headerSize = 20}),
         {Reject("a 20-byte bitmap header, which Windows does not draw")}},
        {"PixelOffsetInsideHeaders",
         MakeBmp({.pixelOffset = 20}),
         {Reject("its pixel data offset (20) points into its headers (600 x 300, 1 bit, uncompressed)")}},
        {"ZeroHeight", MakeBmp({.height = 0}), {Reject("the height is 0 (600 x 0, 1 bit, uncompressed)")}},
        // Once a warning here while the installer refused it.
        {"ZeroWidth", MakeBmp({.width = 0}), {Reject("the width is 0 (0 x 300, 1 bit, uncompressed)")}},
        {"OtherSize",
         MakeBmp({.width = 640, .height = 480}),
         {"background.bmp: warning: 640 x 480 pixels: the window's client area is 600 x 300"}},
        {"WrongFileSizeField",
         MakeBmp({.sizeFieldDelta = 2}),
         {"background.bmp: warning: its file-size field says 22864 bytes, the file has 22862"}},
    };
}

class BackgroundPicture : public testing::TestWithParam<BackgroundCase> {};

TEST_P(BackgroundPicture, GivesExactlyTheExpectedDiagnostics) {
    const ScratchPackage package("clean");
    // The clean fixture's own picture has to go, or the Missing case would still find one.
    fs::remove(package.dir() / "background.bmp");
    // Tests whether a value is present, not whether it is empty, so the Empty case does write its
    // file.
    if (GetParam().bytes) WriteBytes(package.dir() / "background.bmp", *GetParam().bytes);
    EXPECT_EQ(Diagnostics(package.dir()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Backgrounds, BackgroundPicture, testing::ValuesIn(BackgroundCases()),
                         [](const testing::TestParamInfo<BackgroundCase>& info) {
                             return std::string(info.param.name);
                         });

// --- what the installer will see -----------------------------------------------

TEST(PackageReport, SampleValuesAreThoseTheInstallerReads) {
    const PackageReport report = CheckPackage(VP_SAMPLE_PACKAGE);
    // The caption is optional. ASSERT ends the test here when it is absent, before the next line
    // dereferences it.
    ASSERT_TRUE(report.script.caption);
    EXPECT_EQ(Cp932ForDisplay(*report.script.caption), U8(u8"ルメリ物語（パッケージ版のみ） 修正プログラム ver 1.1"));
    EXPECT_EQ(report.script.patchType, 1);
    ASSERT_TRUE(report.script.linkPaths);
    // The report holds the script's CP932 bytes, so a narrow literal compares directly. The
    // caption above is compared in UTF-8 because it went through Cp932ForDisplay.
    EXPECT_EQ(*report.script.linkPaths, TStrings{"ペルノア\\ルメリ物語 特別編\\ルメリ物語 特別編.lnk"});
    // The loop below indexes four payloads, so the test has to stop here if there are fewer.
    ASSERT_EQ(report.payloads.size(), 4u);
    const std::uintmax_t sizes[] = {36848, 212, 70, 212};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(report.payloads[i].index, i);
        EXPECT_TRUE(report.payloads[i].present);
        EXPECT_EQ(report.payloads[i].size, sizes[i]);
    }
}

TEST(PackageReport, EmptyEntryUsesUpItsNumber) {
    const PackageReport report = CheckPackage(kFixtures / "clean");
    ASSERT_EQ(report.payloads.size(), 2u);
    EXPECT_EQ(report.payloads[0].index, 0);
    // The entries are data.bin, an empty line and 表示.txt. The empty one yields no payload but
    // still takes number 1, so the second payload has index 2. A payload's place in the vector is
    // therefore not its resource number.
    EXPECT_EQ(report.payloads[1].index, 2);
}

// Both a byte that is not CP932 and a control character come out as a \x escape with two hex
// digits, while the valid character after them is still converted.
TEST(Cp932ForDisplay, EscapesWhatDoesNotConvert) { EXPECT_EQ(Cp932ForDisplay("a\x80\tテ"), U8(u8"a\\x80\\x09テ")); }

TEST(CollectResources, EleventhEntryIsFile10WithoutLeadingZeros) {
    const ScratchPackage package("clean");
    std::vector<std::string> lines = CleanScriptLines();
    lines.resize(18);  // up to "%OutFiles"
    // Eleven entries, f0 to f10, are the fewest that reach a number with two digits.
    for (int i = 0; i <= 10; ++i) {
        lines.push_back("\tf" + std::to_string(i));
        WriteBytes(package.dir() / "files" / ("f" + std::to_string(i)), "x");
    }
    lines.push_back("%%");
    WriteBytes(package.dir() / "script.txt", JoinCrLf(lines));
    std::vector<std::string> names;
    for (const auto& r : CollectResources(package.dir(), CheckPackage(package.dir()))) names.push_back(r.name);
    // Eleven payloads and the two resources ahead of them, which puts RESOURCE_FILE0 at position 2
    // and RESOURCE_FILE10 at 12.
    ASSERT_EQ(names.size(), 13u);
    EXPECT_EQ(names[2], "RESOURCE_FILE0");
    EXPECT_EQ(names[11], "RESOURCE_FILE9");
    EXPECT_EQ(names[12], "RESOURCE_FILE10");
}

// --- the tool ----------------------------------------------------------------

struct ToolRun {
    // The tool's exit code, or -1 when the pipe could not be opened or the command did not exit
    // normally.
    int status;
    std::string output;
};

// Runs the tool through the shell and collects stdout and stderr in one string. The arguments are
// not quoted, so the paths passed in must be free of blanks and characters special to the shell.
ToolRun Vpack(const std::string& args) {
    const std::string command = std::string(VPACK_EXE) + " " + args + " 2>&1";
    ToolRun run{-1, {}};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    // Called once the output has been read to its end. Closing earlier could end the tool with a
    // broken pipe and give a false status.
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(VpackTool, CheckExitsNonZeroOnErrorsOnly) {
    const ScratchPackage warningsOnly("clean");
    // No "%OutFiles" entry names this file, which is a warning, so the package must still pass
    // with status 0.
    WriteBytes(warningsOnly.dir() / "files" / "unused.bin", "u");
    const struct {
        fs::path dir;
        int status;
    } cases[] = {{kFixtures / "clean", 0}, {warningsOnly.dir(), 0}, {kFixtures / "payload_names", 1}};
    for (const auto& c : cases) {
        // Adds the folder to a failure message, since all three cases fail on the same line.
        SCOPED_TRACE(c.dir);
        EXPECT_EQ(Vpack("check " + c.dir.string()).status, c.status);
    }
}

TEST(VpackTool, VerboseCheckShowsTheValuesInUtf8) {
    const ToolRun run = Vpack("check -v " + std::string(VP_SAMPLE_PACKAGE));
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find(U8(u8"caption: \"ルメリ物語（パッケージ版のみ） 修正プログラム ver 1.1\"\n")),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("RESOURCE_FILE3 \"version.sig\" <- files/version.sig (212 bytes)"), std::string::npos);
}

// A payload that is a link, and a folder on the way to one: both embedded
// from where they lead, and named, with that place, by `check -v` and
// `build`; a plain check lists problems only.
TEST(VpackTool, LinksInThePackageAreNamedWithWhereTheyLead) {
    const ScratchPackage package("clean");
    // A sibling of the scratch package, so the links really lead out of it. ScratchPackage does
    // not remove this folder; the end of the test does.
    const fs::path outside = package.dir().string() + "-outside";
    fs::create_directories(outside / "folder");
    WriteBytes(outside / "data.bin", "the payload behind the link");
    // The target folder must exist before the move. Afterwards the payload can be reached only
    // through the link to that folder.
    fs::rename(package.dir() / "files" / U8(u8"表示.txt"), outside / "folder" / U8(u8"表示.txt"));
    // create_symlink fails when the name is taken, so the real file has to go first.
    fs::remove(package.dir() / "files" / "data.bin");
    fs::create_symlink(outside / "data.bin", package.dir() / "files" / "data.bin");
    // A relative link is resolved from the folder it stands in: from files/, the first ".." is the
    // package and the second the folder that holds both. The link to data.bin is absolute, so both
    // kinds are covered.
    fs::create_directory_symlink(fs::path("..") / ".." / outside.filename() / "folder",
                                 package.dir() / "files" / "sub");
    std::vector<std::string> lines = CleanScriptLines();
    Set(lines, 21, "\tsub\\表示.txt");
    WriteBytes(package.dir() / "script.txt", JoinCrLf(lines));
    WriteBytes(outside / "stub", CraftStub().bytes);

    // canonical resolves links in the path of the temporary folder as well, so the expected text
    // names the real place on systems where that folder is itself a link.
    const std::string dataNote = "files/data.bin: note: a link to " + fs::canonical(outside / "data.bin").string();
    const std::string folderNote = "files/sub: note: a link to " + fs::canonical(outside / "folder").string();
    const std::string folderWarning = U8(
        u8R"(script.txt:21: warning: output name "sub\表示.txt" is inside the folder "sub": the installer creates no folders, so it must exist in the game's directory)");
    EXPECT_EQ(Diagnostics(package.dir()), (std::vector<std::string>{folderWarning, dataNote, folderNote}));
    const ToolRun plain = Vpack("check " + package.dir().string());
    EXPECT_EQ(plain.status, 0);
    // Compares the whole output: a plain check prints the warning and leaves out both notes.
    EXPECT_EQ(plain.output, folderWarning + "\n");
    const ToolRun verbose = Vpack("check -v " + package.dir().string());
    // rfind with position 0 can match only at the start, so this checks that the output begins
    // with these lines while allowing the verbose values after them.
    EXPECT_EQ(verbose.output.rfind(folderWarning + "\n" + dataNote + "\n" + folderNote + "\n", 0), 0u)
        << verbose.output;
    const ToolRun build = Vpack("build " + package.dir().string() + " -o " + (outside / "out.exe").string() +
                                " --stub " + (outside / "stub").string());
    EXPECT_EQ(build.status, 0) << build.output;
    EXPECT_NE(build.output.find(dataNote + "\n" + folderNote + "\n"), std::string::npos) << build.output;
    // Finding the target's text in the result shows that the contents were embedded, not the link.
    EXPECT_NE(ReadFileBytes(outside / "out.exe").find("the payload behind the link"), std::string::npos);
    fs::remove_all(outside);
}

TEST(VpackTool, RcRefusesABrokenPackageUnlessForced) {
    const fs::path out = fs::temp_directory_path() / ("vpack-test-" + std::to_string(::getpid()) + ".rc");
    // Leaves an older output in place, so the refusal below has to remove it and not merely write
    // nothing.
    WriteBytes(out, "stale");
    const ToolRun refused = Vpack("rc " + (kFixtures / "payload_names").string() + " " + out.string());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("script.txt:20: error: no payload for \"missing.bin\""), std::string::npos);
    EXPECT_FALSE(fs::exists(out)) << "a stale script would let the build go on";

    // The same package and output as above. With --force the errors no longer affect the status,
    // and the script is written.
    const ToolRun forced = Vpack("rc --force " + (kFixtures / "payload_names").string() + " " + out.string());
    EXPECT_EQ(forced.status, 0);
    const std::string rc = ReadFileBytes(out);
    EXPECT_NE(rc.find("RESOURCE_SCRIPT TEXT"), std::string::npos);
    EXPECT_NE(rc.find("RESOURCE_FILE5 BIN"), std::string::npos);  // sub\表示.txt
    EXPECT_NE(rc.find("RESOURCE_FILE7 BIN"), std::string::npos);  // dup.bin
    EXPECT_EQ(rc.find("RESOURCE_FILE0 "), std::string::npos);     // ..\evil.dll exists, but outside files/
    fs::remove(out);
}

TEST(VpackTool, RcEmbedsTheSampleInOutFilesOrder) {
    const fs::path out = fs::temp_directory_path() / ("vpack-sample-" + std::to_string(::getpid()) + ".rc");
    EXPECT_EQ(Vpack("rc " + std::string(VP_SAMPLE_PACKAGE) + " " + out.string()).status, 0);
    const std::string rc = ReadFileBytes(out);
    std::size_t at = 0;
    for (const char* line : {"RESOURCE_SCRIPT TEXT", "RESOURCE_BACKGROUND BMP", "RESOURCE_FILE0 BIN",
                             "RESOURCE_FILE1 BIN", "RESOURCE_FILE2 BIN", "RESOURCE_FILE3 BIN"}) {
        // Each search starts at the previous hit, so a resource that stands earlier in the script
        // than the one before it is not found.
        at = rc.find(line, at);
        // Stops at the first missing name; going on would use npos as the next starting position.
        ASSERT_NE(at, std::string::npos) << line;
    }
    fs::remove(out);
}

}  // namespace
