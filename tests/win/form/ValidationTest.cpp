// Validation of the directory text: Start follows the check-target files.
#include <gtest/gtest.h>

#include "tests/win/form/FormHarness.h"

using namespace harness;

namespace {

// Puts each name on its own tab-indented CRLF line between the section key and its closing %%. An
// empty list leaves the section present without entries, and %LinkPath has none either, so the
// script names no shortcut.
std::string ScriptWithCheckTargets(const std::vector<std::string>& names) {
    std::string script = "%CheckTargetFilename\r\n";
    for (const auto& n : names) script += "\t" + n + "\r\n";
    return script + "%%\r\n%LinkPath\r\n%%\r\n";
}

struct ValidationCase {
    const char* what;
    std::vector<std::string> names;
    // Made in the order given, so a folder must come before the files in it: "data\\" before
    // "data\\game.dat".
    std::vector<std::string> files;  // created in the directory ("x\\" makes a folder)
    std::string subDir;              // the directory is this folder below the scratch one
    std::function<std::string(const std::string& dir)> text;
    bool enabled;
};

std::string Plain(const std::string& dir) { return dir; }
std::string Slash(const std::string& dir) { return dir + "\\"; }

class Validation : public testing::TestWithParam<ValidationCase> {};

TEST_P(Validation, StartFollowsTheCheckTargetFiles) {
    const auto& c = GetParam();
    ScratchDir scratch;
    std::string dir = scratch.Path();
    // In CP932 ソ is the bytes 83 5C, so its last byte equals a backslash. For a directory with
    // this name, a byte-wise look at the end of the text would find a separator that is not there.
    if (!c.subDir.empty()) {
        scratch.MakeDir(c.subDir);
        dir = scratch.File(c.subDir);
    }
    for (const auto& f : c.files) {
        const std::string path = dir + "\\" + f;
        if (!f.empty() && f.back() == '\\') {
            CreateDirectoryW(WideFromCp932(path).c_str(), nullptr);
        } else {
            // The file stays empty, since only its existence matters. The handle closes at the end
            // of this block, before a form looks for the file.
            unique_hfile file(
                CreateFileW(WideFromCp932(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
            ASSERT_TRUE(file) << path;
        }
    }
    BuiltPackage package({ScriptWithCheckTargets(c.names), SolidBmp(2, 2, 0), {}});
    BoxRecorder boxes;
    auto form = CreateMainForm(package.Module());

    // Typed by the user, and set by the program before the window exists.
    TypeText(form->edtTargetDir, c.text(dir));
    // IsWindowEnabled returns a BOOL whose nonzero values all mean true, so it is reduced to a
    // bool before the comparison.
    EXPECT_EQ(IsWindowEnabled(form->btnStart->Handle()) != FALSE, c.enabled) << c.what;
    EXPECT_EQ(form->actStart->Enabled(), c.enabled) << c.what;

    auto early = CreateMainForm(package.Module());
    early->edtTargetDir->SetText(WideFromCp932(c.text(dir)));
    EXPECT_EQ(early->actStart->Enabled(), c.enabled) << c.what << " (program)";
}

// One existing file is enough: with a.exe and b.exe listed and only b.exe created, Start is
// enabled. A folder with the listed name does not count, an empty list keeps Start disabled even
// with game.exe present, and *.exe is not expanded.
INSTANTIATE_TEST_SUITE_P(
    Texts, Validation,
    testing::Values(
        ValidationCase{"file, no trailing backslash", {"game.exe"}, {"game.exe"}, "", Plain, true},
        ValidationCase{"file, trailing backslash", {"game.exe"}, {"game.exe"}, "", Slash, true},
        ValidationCase{"no such file", {"game.exe"}, {"other.exe"}, "", Plain, false},
        ValidationCase{"a directory named like the file", {"game.exe"}, {"game.exe\\"}, "", Slash, false},
        ValidationCase{"second of two names exists", {"a.exe", "b.exe"}, {"b.exe"}, "", Plain, true},
        ValidationCase{"first of two names exists", {"a.exe", "b.exe"}, {"a.exe"}, "", Plain, true},
        ValidationCase{"empty list", {}, {"game.exe"}, "", Plain, false},
        ValidationCase{
            "empty text", {"game.exe"}, {"game.exe"}, "", [](const std::string&) { return std::string(); }, false},
        ValidationCase{"directory missing",
                       {"game.exe"},
                       {"game.exe"},
                       "",
                       [](const std::string& d) { return d + "\\nowhere"; },
                       false},
        ValidationCase{"text ending in ソ gets its backslash", {"game.exe"}, {"game.exe"}, "ソ", Plain, true},
        ValidationCase{"ソ with its backslash", {"game.exe"}, {"game.exe"}, "ソ", Slash, true},
        ValidationCase{"name with a sub-path", {"data\\game.dat"}, {"data\\", "data\\game.dat"}, "", Plain, true},
        ValidationCase{"a wildcard names no file", {"*.exe"}, {"game.exe"}, "", Plain, false}));

TEST(ValidationSteps, TypingACharacterThenDeletingItAndEmptyingTheBox) {
    ScratchDir scratch;
    scratch.Write("game.exe", "MZ");
    BuiltPackage package({ScriptWithCheckTargets({"game.exe"}), SolidBmp(2, 2, 0), {}});
    BoxRecorder boxes;
    auto form = CreateMainForm(package.Module());
    const HWND edit = form->edtTargetDir->Handle();
    const HWND start = form->btnStart->Handle();
    // Counts CP932 bytes while EM_SETSEL counts UTF-16 units, so the two agree only for a path of
    // single-byte characters.
    const int length = static_cast<int>(scratch.Path().size());

    TypeText(form->edtTargetDir, scratch.Path());
    EXPECT_TRUE(IsWindowEnabled(start));
    // Equal start and end put the caret after the last character, so the x is appended and the
    // text names a directory that does not exist.
    SendMessageW(edit, EM_SETSEL, length, length);
    SendMessageW(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(L"x"));
    EXPECT_FALSE(IsWindowEnabled(start));
    // Selects just the x, from length to length + 1; replacing it with an empty string deletes it.
    SendMessageW(edit, EM_SETSEL, length, length + 1);
    SendMessageW(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(L""));
    EXPECT_EQ(form->edtTargetDir->Text(), WideFromCp932(scratch.Path()));
    EXPECT_TRUE(IsWindowEnabled(start));
    SendMessageW(edit, EM_SETSEL, 0, -1);
    SendMessageW(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(L""));
    EXPECT_FALSE(IsWindowEnabled(start));
}

TEST(ValidationSteps, StartUpThatEndedBeforeTheListNeverEnablesStart) {
    ScratchDir scratch;
    scratch.Write("game.exe", "MZ");
    auto package = LoadFixturePackage("no_background");
    BoxRecorder boxes;
    auto form = CreateMainForm(package.get());
    // Without a list, validation has to cope with a null pointer. The typed directory exists and
    // holds game.exe, so the text is not what keeps Start disabled.
    ASSERT_EQ(form->CheckTargetFiles(), nullptr);
    TypeText(form->edtTargetDir, scratch.Path());
    EXPECT_FALSE(IsWindowEnabled(form->btnStart->Handle()));
    EXPECT_EQ(boxes.boxes.size(), 1u);  // only start-up's exception box
}

TEST(ValidationSteps, AMissingCheckTargetSectionNeverEnablesStart) {
    ScratchDir scratch;
    scratch.Write("game.exe", "MZ");
    auto package = LoadFixturePackage("no_check_target");
    BoxRecorder boxes;
    auto form = CreateMainForm(package.get());
    // A real directory again, so only the package can keep Start disabled.
    TypeText(form->edtTargetDir, scratch.Path());
    EXPECT_FALSE(form->actStart->Enabled());
}

}  // namespace
