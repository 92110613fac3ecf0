// The script model the installer and vpack share: which key each value comes
// from, the patch type's default, the output list's null versus empty, the
// pairing of entries with RESOURCE_FILE<i>, and the output-name rule.
#include <gtest/gtest.h>

#include "core/OutputName.h"
#include "script/PatchScript.h"

namespace {

using Strings = std::optional<TStrings>;

// One script and what each member must read back as. The optionals keep three answers apart:
// nullopt for a key that is absent, an empty list or string for a key with nothing under it, and a
// filled value.
struct ScriptCase {
    const char* what;
    std::string script;
    std::optional<std::string> caption, gameTitle;
    std::int32_t patchType;
    Strings checkTargets, linkPaths, outFiles;
};

// The patch type has two fallbacks: 0 when the key is missing, 1 when the key is there but its
// value is missing or no integer, while a written 0 stays 0. In the first case the blank line
// inside %OutFiles counts as an entry, so the list has three members, "x.bin", "" and "sub\y.bin";
// dropping it would shift the number of the last one.
const ScriptCase kScripts[] = {
    {"every key",
     "*Caption\r\n\tタイトル\r\n*GameTitle\r\n\tゲーム\r\n*PatchType\r\n\t1\r\n"
     "%CheckTargetFilename\r\n\tgame.exe\r\n%%\r\n%LinkPath\r\n\ta\\b.lnk\r\n%%\r\n"
     "%OutFiles\r\n\tx.bin\r\n\r\n\tsub\\y.bin\r\n%%\r\n",
     "タイトル", "ゲーム", 1, TStrings{"game.exe"}, TStrings{"a\\b.lnk"}, TStrings{"x.bin", "", "sub\\y.bin"}},
    {"no keys: all absent, patch type 0", "", {}, {}, 0, {}, {}, {}},
    {"a section without entries is an empty list, not an absent one",
     "%OutFiles\r\n%%\r\n%LinkPath\r\n%%\r\n",
     {},
     {},
     0,
     {},
     TStrings{},
     TStrings{}},
    {"patch type that is no integer reads as 1", "*PatchType\r\n\tabc\r\n", {}, {}, 1, {}, {}, {}},
    {"patch type without a value line reads as 1", "*PatchType", {}, {}, 1, {}, {}, {}},
    {"patch type in hexadecimal", "*PatchType\r\n\t$10\r\n", {}, {}, 16, {}, {}, {}},
    {"patch type 0 is kept", "*PatchType\r\n\t0\r\n", {}, {}, 0, {}, {}, {}},
    {"keys ignore case; values are decoded",
     "*caption\r\n&SPACE;a&TAB;\r\n%outfiles\r\n\t&PERCENT;x\r\n%%\r\n",
     " a\t",
     {},
     0,
     {},
     {},
     TStrings{"%x"}},
    {"an empty caption is present", "*Caption\r\n\r\n", "", {}, 0, {}, {}, {}},
};

// Comparing whole optionals makes a null list differ from an empty one, which checking sizes alone
// would miss.
TEST(PatchScript, ReadsEachValueFromItsKey) {
    for (const auto& c : kScripts) {
        const PatchScript s = ReadPatchScript(c.script);
        EXPECT_EQ(s.caption, c.caption) << c.what;
        EXPECT_EQ(s.gameTitle, c.gameTitle) << c.what;
        EXPECT_EQ(s.patchType, c.patchType) << c.what;
        EXPECT_EQ(s.checkTargets, c.checkTargets) << c.what;
        EXPECT_EQ(s.linkPaths, c.linkPaths) << c.what;
        EXPECT_EQ(s.outFiles, c.outFiles) << c.what;
    }
}

// Eleven entries with one empty give ten slots. A slot's place in the vector and its index part
// company after the gap: slots[1] is "b" with index 2, and slots[9] is "f10" with index 10. The
// resource name must be built from the index, not from the place.
TEST(PatchScript, EmptyEntriesUseUpTheirNumbers) {
    const TStrings outFiles{"a", "", "b", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10"};
    const std::vector<PayloadSlot> slots = PayloadSlots(outFiles);
    ASSERT_EQ(slots.size(), 10u);
    EXPECT_EQ(slots[0].index, 0u);
    EXPECT_EQ(slots[1].index, 2u);
    EXPECT_EQ(slots[1].name, "b");
    EXPECT_EQ(slots[9].index, 10u);
    // The number is plain decimal without padding, so two digits simply follow the prefix.
    EXPECT_EQ(PayloadResourceName(slots[9].index), "RESOURCE_FILE10");
    EXPECT_EQ(PayloadResourceName(0), "RESOURCE_FILE0");
    // Entries that are all empty leave no slot at all.
    EXPECT_TRUE(PayloadSlots({"", ""}).empty());
}

// A name and the verdict expected for it. The detail is the offending piece exactly as the name
// spells it, such as ":" or "LPT9", and stays empty for faults that concern the name's shape as a
// whole.
struct NameCase {
    std::string name;
    OutputNameFault fault;
    std::string detail;
};

// Similar names fall to different faults by position. A leading slash of either kind is Absolute,
// but '/' further in is a forbidden character; "c:x.bin" has its colon right after a single letter
// and is Drive, whereas in "ab:c" the colon is merely forbidden. Device names match without regard
// to case, up to the first dot and without trailing blanks, so "Nul .a.b" yields "Nul"; "COM0" and
// "console.txt" are no devices.
const NameCase kNames[] = {
    {"patch.dat", OutputNameFault::None, ""},
    {"sub\\patch.dat", OutputNameFault::None, ""},
    {"表.txt", OutputNameFault::None, ""},  // trail byte 0x5C: no folder separator
    {"ポ.txt", OutputNameFault::None, ""},  // trail byte 0x7C: no '|'
    {"COM0", OutputNameFault::None, ""},
    {"console.txt", OutputNameFault::None, ""},
    {".hidden", OutputNameFault::None, ""},
    {"", OutputNameFault::Empty, ""},
    {"\\root.bin", OutputNameFault::Absolute, ""},
    {"/root.bin", OutputNameFault::Absolute, ""},
    {"C:\\game\\x.bin", OutputNameFault::Drive, ""},
    {"c:x.bin", OutputNameFault::Drive, ""},
    {"ab:c", OutputNameFault::ForbiddenCharacter, ":"},  // an alternate data stream
    {"a<b.bin", OutputNameFault::ForbiddenCharacter, "<"},
    {"sub/x.bin", OutputNameFault::ForbiddenCharacter, "/"},
    {"a\tb", OutputNameFault::ControlCharacter, "\t"},
    // Characters before shapes: the later part's '?' wins over the earlier "..".
    {"..\\a?", OutputNameFault::ForbiddenCharacter, "?"},
    {"sub\\\\x.bin", OutputNameFault::EmptyFolderName, ""},
    {"sub\\", OutputNameFault::EmptyFolderName, ""},
    {"..\\evil.dll", OutputNameFault::ParentFolder, ""},
    {"a\\..\\..\\b", OutputNameFault::ParentFolder, ""},
    {".\\x", OutputNameFault::CurrentFolder, ""},
    {"name.", OutputNameFault::TrailingDotOrBlank, ""},
    {"sub \\x", OutputNameFault::TrailingDotOrBlank, ""},
    {"con.txt", OutputNameFault::DeviceName, "con"},
    {"sub\\LPT9", OutputNameFault::DeviceName, "LPT9"},
    {"Nul .a.b", OutputNameFault::DeviceName, "Nul"},
    // The installer's working files: its next start would delete or put back such a file.
    {"~vp~journal", OutputNameFault::WorkingFilePrefix, "~vp~"},
    {"sub\\~VP~0123456789abcdef_1.tmp", OutputNameFault::WorkingFilePrefix, "~VP~"},
    {"~Vp~a.bin.bak", OutputNameFault::WorkingFilePrefix, "~Vp~"},
    {"~vp~\\x.bin", OutputNameFault::None, ""},  // a folder: the installer makes none
    {"a~vp~.bin", OutputNameFault::None, ""},
    {"~vp.bin", OutputNameFault::None, ""},
    // Shapes first: a misshapen name is refused for its shape.
    {"~vp~a.", OutputNameFault::TrailingDotOrBlank, ""},
};

TEST(PatchScript, OutputNameRule) {
    for (const auto& c : kNames) {
        const OutputNameProblem problem = CheckOutputName(c.name);
        EXPECT_EQ(problem.fault, c.fault) << c.name;
        EXPECT_EQ(problem.detail, c.detail) << c.name;
        // The problem converts to true just when there is a fault, so callers can test it directly
        // in a condition.
        EXPECT_EQ(static_cast<bool>(problem), c.fault != OutputNameFault::None) << c.name;
    }
}

}  // namespace
