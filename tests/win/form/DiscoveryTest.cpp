// Start-up, second phase: finding the game's directory through Programs-menu
// shortcuts, and how each ending leaves the window.
#include <gtest/gtest.h>

#include "tests/win/form/FormHarness.h"

using namespace harness;
using ui::BoxKind;

namespace {

// Each row of a table describes a package script and the shortcuts and files around it, and says
// how start-up must leave the form. The test creates the files and shortcuts first, then builds
// the package, starts recording message boxes and creates the form, which does its whole search
// while being created. What is left to compare is the boxes shown, the directory box, the Start
// button and the output list. Placeholders in the rows stand for paths that exist only once the
// test runs. A last test does the same with a fixed path on drive C:.
constexpr char kNoLinkPath[] = "初期化に失敗しました\n\"LinkPath\"セクションが見つかりません";
constexpr char kNotFound[] =
    "プログラムメニュー内に対象ソフトが見つかりません\n対象ソフトがインストールされていない可能性があります";
constexpr char kNoOutFiles[] = "初期化に失敗しました\n\"OutFiles\"セクションが見つかりません";

using Kind = ProgramsShortcut::Kind;

// A shortcut to create before start-up. A slot named in the script but given no Link stays a
// missing shortcut, which is how the rows make an entry that is not found.
struct Link {
    int slot;            // {L<slot>} in the script
    // Left empty for the kinds that have no file as their target.
    std::string target;  // {D}, {E} stand for two scratch directories
    bool allUsers = false;
    Kind kind = Kind::ToPath;
};

// Placeholders are replaced in script, link targets, files and editText, but not in messages or
// exception, which are compared as written.
struct DiscoveryCase {
    const char* what;
    std::string script;
    std::vector<Link> links;
    std::vector<std::string> files;  // created: "{D}\\game.exe", …
    std::vector<std::string> messages;
    // Text of the one exception box expected; empty means that none may appear.
    std::string exception;
    std::string editText;
    bool startEnabled;
    // nullopt means that the form has no list at all, an empty TStrings that it has one without
    // lines. Rows without %OutFiles tell the two apart: nullopt when no directory was found, an
    // empty list when one was.
    std::optional<TStrings> outFiles;
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    // Going on behind the inserted text keeps a replacement that contains from from being replaced
    // again. from must not be empty, as an empty string is found at every position and the loop
    // would not end.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

class Discovery : public testing::TestWithParam<DiscoveryCase> {};

TEST_P(Discovery, EndsAsTheTableSays) {
    const auto& c = GetParam();
    ScratchDir d, e;
    // CreateFileW makes no directories, so the folder for the row with ソ has to be there before
    // the files are created.
    d.MakeDir("ソフト");
    std::vector<std::string> rels;
    // One path per slot, 0 to 2, each in a folder name of its own. A row that needs a fourth slot
    // needs a larger count here and in expand.
    for (int i = 0; i < 3; ++i) rels.push_back(UniqueName("vp_disc_") + "\\ゲーム" + std::to_string(i) + ".lnk");
    // Turns "{D}\\game.exe" into the first scratch directory's path followed by \game.exe, and
    // {L1} into the second shortcut's path as a script writes it.
    auto expand = [&](std::string text) {
        text = Replace(text, "{D}", d.Path());
        text = Replace(text, "{E}", e.Path());
        for (int i = 0; i < 3; ++i) text = Replace(text, "{L" + std::to_string(i) + "}", rels[i]);
        return text;
    };
    for (const auto& f : c.files) {
        // An empty file will do, since the rows depend on its being there. The handle closes at
        // the end of each round, before the form looks for the file.
        unique_hfile file(
            CreateFileW(WideFromCp932(expand(f)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        // Stops the test here, as a missing file would otherwise show up later as a wrong Start
        // button.
        ASSERT_TRUE(file) << expand(f);
    }
    // Held until the test ends, so that the shortcut objects outlive the form's search.
    std::vector<std::unique_ptr<ProgramsShortcut>> shortcuts;
    for (const auto& link : c.links)
        shortcuts.push_back(std::make_unique<ProgramsShortcut>(rels[static_cast<std::size_t>(link.slot)],
                                                               expand(link.target), link.allUsers, link.kind));
    BuiltPackage package({expand(c.script), SolidBmp(2, 2, 0), {}});
    // Has to exist before the form is created, because the boxes come up during that call.
    BoxRecorder boxes;
    auto form = CreateMainForm(package.Module());

    // Compares the whole list, so an additional box or another order fails too.
    EXPECT_EQ(boxes.Texts(BoxKind::Message), c.messages) << c.what;
    EXPECT_EQ(boxes.Texts(BoxKind::Exception),
              c.exception.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.exception})
        << c.what;
    // Reads the text from the window itself, not from the form's own copy of it.
    EXPECT_EQ(TextOf(form->edtTargetDir->Handle()), expand(c.editText)) << c.what;
    // IsWindowEnabled promises nonzero, not 1, so it is made a bool before the comparison.
    EXPECT_EQ(IsWindowEnabled(form->btnStart->Handle()) != FALSE, c.startEnabled) << c.what;
    // An assertion, because the comparison below dereferences the list.
    ASSERT_EQ(form->OutFiles() != nullptr, c.outFiles.has_value()) << c.what;
    if (c.outFiles) {
        EXPECT_EQ(*form->OutFiles(), *c.outFiles) << c.what;
    }
}

// Gives patch type 1, with which a missing %OutFiles section is reported once a directory is
// found; the rows without a patch type leave this out and expect no box.
const std::string kHead = "*PatchType\r\n\t1\r\n%CheckTargetFilename\r\n\tgame.exe\r\n%%\r\n";
const std::string kOut = "%OutFiles\r\na.bin\r\n%%\r\n";
// Puts each entry on a line of its own: {"\t{L0}"} gives %LinkPath, the indented entry and %%. No
// entries give an empty section, whereas an entry "" gives a blank line inside it, and the rows
// expect different endings for these two.
std::string LinkPaths(std::initializer_list<const char*> entries) {
    std::string text = "%LinkPath\r\n";
    for (const char* e : entries) text += std::string(e) + "\r\n";
    return text + "%%\r\n";
}

// Entries are tried in order and the first that yields a directory wins; a missing shortcut, an
// unloadable one or one without a file path is passed over. The directory box then ends in a
// backslash, and Start follows the check-target file alone, even where %OutFiles is reported
// missing. Without a find the box stays empty and Start disabled. A blank entry breaks off
// start-up instead: the range error appears, the valid entry after it is not reached, and no
// output list exists although the script has one.
INSTANTIATE_TEST_SUITE_P(
    Endings, Discovery,
    testing::Values(
        // Without a find, the output list is still read: a directory the user
        // types or browses to is patched like a discovered one.
        DiscoveryCase{"no %LinkPath section", kHead + kOut, {}, {}, {kNoLinkPath}, "", "", false, TStrings{"a.bin"}},
        DiscoveryCase{"no %LinkPath and no %OutFiles section", kHead, {}, {}, {kNoLinkPath}, "", "", false,
                      std::nullopt},
        DiscoveryCase{"no entry found", kHead + LinkPaths({"\t{L0}"}) + kOut, {}, {}, {kNotFound}, "", "", false,
                      TStrings{"a.bin"}},
        DiscoveryCase{"no entry found, no %OutFiles section", kHead + LinkPaths({"\t{L0}"}), {}, {}, {kNotFound}, "",
                      "", false, std::nullopt},
        DiscoveryCase{"empty %LinkPath section", kHead + LinkPaths({}) + kOut, {}, {}, {kNotFound}, "", "", false,
                      TStrings{"a.bin"}},
        DiscoveryCase{"resolved, %OutFiles found",
                      kHead + LinkPaths({"\t{L0}"}) + kOut,
                      {{0, "{D}\\game.exe"}},
                      {"{D}\\game.exe"},
                      {},
                      "",
                      "{D}\\",
                      true,
                      TStrings{"a.bin"}},
        DiscoveryCase{"resolved, %OutFiles found, no check-target file: Start stays disabled",
                      kHead + LinkPaths({"\t{L0}"}) + kOut,
                      {{0, "{D}\\game.exe"}},
                      {},
                      {},
                      "",
                      "{D}\\",
                      false,
                      TStrings{"a.bin"}},
        DiscoveryCase{"resolved, no %OutFiles, no patch type, check-target file there",
                      "%CheckTargetFilename\r\ngame.exe\r\n%%\r\n" + LinkPaths({"{L0}"}),
                      {{0, "{D}\\game.exe"}},
                      {"{D}\\game.exe"},
                      {},
                      "",
                      "{D}\\",
                      true,
                      TStrings{}},
        DiscoveryCase{"resolved, no %OutFiles, no patch type, no check-target file",
                      "%CheckTargetFilename\r\ngame.exe\r\n%%\r\n" + LinkPaths({"{L0}"}),
                      {{0, "{D}\\game.exe"}},
                      {},
                      {},
                      "",
                      "{D}\\",
                      false,
                      TStrings{}},
        DiscoveryCase{"resolved, no %OutFiles, patch type 1, check-target file there",
                      kHead + LinkPaths({"{L0}"}),
                      {{0, "{D}\\game.exe"}},
                      {"{D}\\game.exe"},
                      {kNoOutFiles},
                      "",
                      "{D}\\",
                      true,
                      TStrings{}},
        DiscoveryCase{"resolved, no %OutFiles, patch type 1, no check-target file",
                      kHead + LinkPaths({"{L0}"}),
                      {{0, "{D}\\game.exe"}},
                      {},
                      {kNoOutFiles},
                      "",
                      "{D}\\",
                      false,
                      TStrings{}},
        DiscoveryCase{"first entry missing, second resolved",
                      kHead + LinkPaths({"\t{L0}", "\t{L1}"}) + kOut,
                      {{1, "{D}\\game.exe"}},
                      {"{D}\\game.exe"},
                      {},
                      "",
                      "{D}\\",
                      true,
                      TStrings{"a.bin"}},
        DiscoveryCase{"first entry resolved, second never looked at",
                      kHead + LinkPaths({"\t{L0}", "\t{L1}"}) + kOut,
                      {{0, "{D}\\game.exe"}, {1, "{E}\\game.exe"}},
                      {"{D}\\game.exe", "{E}\\game.exe"},
                      {},
                      "",
                      "{D}\\",
                      true,
                      TStrings{"a.bin"}},
        DiscoveryCase{"found but not loadable, passed over",
                      kHead + LinkPaths({"\t{L0}", "\t{L1}"}) + kOut,
                      {{0, "", false, Kind::NotAShortcut}, {1, "{E}\\game.exe"}},
                      {"{E}\\game.exe"},
                      {},
                      "",
                      "{E}\\",
                      true,
                      TStrings{"a.bin"}},
        DiscoveryCase{"empty line before the resolving entry",
                      kHead + LinkPaths({"", "\t{L0}"}) + kOut,
                      {{0, "{D}\\game.exe"}},
                      {"{D}\\game.exe"},
                      {},
                      "範囲チェックエラー.",
                      "",
                      false,
                      std::nullopt},
        DiscoveryCase{"only under the all-users Programs folder",
                      kHead + LinkPaths({"\t{L0}"}) + kOut,
                      {{0, "{D}\\game.exe", true}},
                      {"{D}\\game.exe"},
                      {},
                      "",
                      "{D}\\",
                      true,
                      TStrings{"a.bin"}},
        DiscoveryCase{"a folder name with ソ keeps its 0x5C",
                      kHead + LinkPaths({"\t{L0}"}) + kOut,
                      {{0, "{D}\\ソフト\\game.exe"}},
                      {"{D}\\ソフト\\game.exe"},
                      {},
                      "",
                      "{D}\\ソフト\\",
                      true,
                      TStrings{"a.bin"}},
        // A shortcut to a shell item is no find: never "\\", the current drive's root.
        DiscoveryCase{"target without a file-system path",
                      kHead + LinkPaths({"\t{L0}"}) + kOut,
                      {{0, "", false, Kind::ToNonFileItem}},
                      {},
                      {kNotFound},
                      "",
                      "",
                      false,
                      TStrings{"a.bin"}},
        DiscoveryCase{"target without a file-system path, then one with",
                      kHead + LinkPaths({"\t{L0}", "\t{L1}"}) + kOut,
                      {{0, "", false, Kind::ToNonFileItem}, {1, "{E}\\game.exe"}},
                      {"{E}\\game.exe"},
                      {},
                      "",
                      "{E}\\",
                      true,
                      TStrings{"a.bin"}}));

// Uses a real path outside the scratch directories, so it notes what it had to create and removes
// just that, leaving an existing C:\Games alone.
TEST(DiscoveryPaths, ATargetUnderCGamesGivesItsDirectory) {
    // The example path itself, made on the prefix's C: drive for the test.
    const bool madeGames = CreateDirectoryW(L"C:\\Games", nullptr);
    const bool madeGame = CreateDirectoryW(L"C:\\Games\\Game", nullptr);
    // Asked before the file is created, as the answer decides both whether to create it and
    // whether to delete it at the end.
    const bool madeExe = GetFileAttributesW(L"C:\\Games\\Game\\game.exe") == INVALID_FILE_ATTRIBUTES;
    if (madeExe) {
        unique_hfile file(CreateFileW(L"C:\\Games\\Game\\game.exe", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    }
    {
        // The inner block ends the form, package and shortcut before the files they refer to are
        // deleted.
        const std::string rel = UniqueName("vp_disc_") + "\\game.lnk";
        ProgramsShortcut shortcut(rel, "C:\\Games\\Game\\game.exe");
        BuiltPackage package({kHead + "%LinkPath\r\n" + rel + "\r\n%%\r\n" + kOut, SolidBmp(2, 2, 0), {}});
        BoxRecorder boxes;
        auto form = CreateMainForm(package.Module());
        // A find with a readable %OutFiles section shows no box of either kind.
        EXPECT_TRUE(boxes.boxes.empty());
        EXPECT_EQ(form->edtTargetDir->Text(), WideFromCp932("C:\\Games\\Game\\"));
        EXPECT_TRUE(form->actStart->Enabled());
    }
    // The file goes first, then the inner and the outer directory, because RemoveDirectoryW
    // removes only empty ones.
    if (madeExe) DeleteFileW(L"C:\\Games\\Game\\game.exe");
    if (madeGame) RemoveDirectoryW(L"C:\\Games\\Game");
    if (madeGames) RemoveDirectoryW(L"C:\\Games");
}

}  // namespace
