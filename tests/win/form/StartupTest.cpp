// Start-up, first phase: what the window holds after FormCreate, for fixture
// packages and for scripts built at run time.
#include <gtest/gtest.h>

#include <climits>
#include <algorithm>

#include "tests/win/form/FormHarness.h"

using namespace harness;
using ui::BoxKind;

namespace {

// Runs the form's start-up on fixture packages and on packages built in memory, then reads what
// the window and the form hold. Start-up loads the picture first and then the script, so the place
// where it ends shows in which values are still at their defaults. A BoxRecorder is set up before
// each form is created and collects the boxes start-up shows, which the tests then compare. The
// parameterised suites at the end feed small scripts through the same path to pin down how the
// patch type and the caption are read.
struct EarlyEnd {
    const char* package;
    const char* exceptionText;  // as the box shows it
};

class StartupEndsByException : public testing::TestWithParam<EarlyEnd> {};

TEST_P(StartupEndsByException, ShowsTheExceptionBoxAndStillOpensTheWindow) {
    const EarlyEnd& c = GetParam();
    auto package = LoadFixturePackage(c.package);
    BoxRecorder boxes;
    auto form = CreateMainForm(package.get());

    // Asserted, not just expected, because the lines below index the first box.
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].kind, BoxKind::Exception);
    EXPECT_EQ(boxes.boxes[0].caption, "vantroPatch");
    EXPECT_EQ(boxes.boxes[0].text, c.exceptionText);
    EXPECT_EQ(boxes.boxes[0].style, static_cast<UINT>(MB_OK | MB_ICONSTOP));

    // The window opens as far as start-up got.
    ASSERT_TRUE(IsWindow(form->Handle()));
    form->Show();
    EXPECT_TRUE(IsWindowVisible(form->Handle()));
    EXPECT_EQ(TextOf(form->Handle()), "FormMain");
    EXPECT_EQ(TextOf(form->edtTargetDir->Handle()), "");
    EXPECT_FALSE(IsWindowEnabled(form->btnStart->Handle()));
    EXPECT_TRUE(IsWindowEnabled(form->btnCancel->Handle()));
    ASSERT_NE(form->Background(), nullptr);
    // The picture object exists but is empty, while both lists are still null: start-up ended at
    // the picture, before the script was read.
    EXPECT_TRUE(form->Background()->Empty());
    EXPECT_EQ(form->CheckTargetFiles(), nullptr);
    EXPECT_EQ(form->OutFiles(), nullptr);
    EXPECT_EQ(form->PatchType(), 0);
}

// The closing dot is not part of the exception's own message; the box appends it. A picture of
// zero bytes is no error and has its own test below.
INSTANTIATE_TEST_SUITE_P(Packages, StartupEndsByException,
                         testing::Values(EarlyEnd{"no_background", "RESOURCE_BACKGROUND リソースが見つかりません."},
                                         EarlyEnd{"bare_dib_background", "ビットマップイメージが不正です."},
                                         EarlyEnd{"short_background", "ビットマップイメージが不正です."}));

TEST(Startup, MissingScriptResourceEndsStartUpAfterThePicture) {
    // The script is left out and the picture is valid, so the width of 4 below proves that the
    // picture was loaded before the script was looked for.
    BuiltPackage package({std::nullopt, SolidBmp(4, 4, RGB(1, 2, 3)), {}});
    BoxRecorder boxes;
    auto form = CreateMainForm(package.Module());
    EXPECT_EQ(boxes.Texts(BoxKind::Exception), std::vector<std::string>{"RESOURCE_SCRIPT リソースが見つかりません."});
    EXPECT_EQ(form->Background()->Width(), 4);
    EXPECT_EQ(TextOf(form->Handle()), "FormMain");
}

TEST(Startup, MissingCheckTargetSectionShowsOneMessageAndNothingElse) {
    auto package = LoadFixturePackage("no_check_target");
    BoxRecorder boxes;
    auto form = CreateMainForm(package.get());

    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].kind, BoxKind::Message);
    EXPECT_EQ(boxes.boxes[0].caption, "vantroPatch");
    EXPECT_EQ(boxes.boxes[0].text, "初期化に失敗しました\n\"CheckTargetFilename\"セクションが見つかりません");
    EXPECT_EQ(boxes.boxes[0].style, static_cast<UINT>(MB_OK));

    // The scalar keys were read before; nothing after the message happened.
    EXPECT_EQ(TextOf(form->Handle()), "チェック無し");
    EXPECT_EQ(form->GameTitle(), "ゲーム");
    EXPECT_EQ(form->PatchType(), 1);
    // The list object is there but holds nothing, whereas OutFiles is still null. Start-up thus
    // stopped between making the first list and making the second.
    ASSERT_NE(form->CheckTargetFiles(), nullptr);
    EXPECT_TRUE(form->CheckTargetFiles()->empty());
    EXPECT_EQ(form->OutFiles(), nullptr);
    EXPECT_EQ(TextOf(form->edtTargetDir->Handle()), "");
    // The start button stays disabled after a failed start-up, just as it does after an exception.
    EXPECT_FALSE(IsWindowEnabled(form->btnStart->Handle()));
}

TEST(Startup, ScriptWithoutScalarKeysKeepsTheDefaults) {
    auto package = LoadFixturePackage("no_scalars");
    BoxRecorder boxes;
    auto form = CreateMainForm(package.get());
    // A missing scalar key is no error: caption, title and type keep their defaults, and the
    // sections are still read, as the file list shows.
    EXPECT_TRUE(boxes.Texts(BoxKind::Exception).empty());
    EXPECT_EQ(TextOf(form->Handle()), "FormMain");
    EXPECT_EQ(form->GameTitle(), "");
    EXPECT_EQ(form->PatchType(), 0);
    ASSERT_NE(form->CheckTargetFiles(), nullptr);
    EXPECT_EQ(*form->CheckTargetFiles(), TStrings{"game.exe"});
}

TEST(Startup, FullScriptGivesCaptionTitleTypeListAndPicture) {
    auto package = LoadFixturePackage("full");
    BoxRecorder boxes;
    auto form = CreateMainForm(package.get());
    EXPECT_TRUE(boxes.Texts(BoxKind::Exception).empty());
    EXPECT_EQ(TextOf(form->Handle()), "フィクスチャ修正 ver 1.0");
    EXPECT_EQ(form->GameTitle(), "フィクスチャ物語");
    EXPECT_EQ(form->PatchType(), 1);
    EXPECT_EQ(*form->CheckTargetFiles(), TStrings{"game.exe"});
    EXPECT_EQ(form->Background()->Width(), 40);
    EXPECT_EQ(form->Background()->Height(), 30);
}

TEST(Startup, ZeroByteBackgroundIsAnEmptyPictureAndNoError) {
    auto package = LoadFixturePackage("empty_background");
    BoxRecorder boxes;
    auto form = CreateMainForm(package.get());
    EXPECT_TRUE(boxes.Texts(BoxKind::Exception).empty());
    // Unlike the broken pictures above, this one does not stop start-up; the caption read from the
    // script proves that it went on.
    EXPECT_TRUE(form->Background()->Empty());
    EXPECT_EQ(TextOf(form->Handle()), "空の背景");
}

// Patch-type readings through the whole start-up.
struct PatchTypeCase {
    std::string scriptTail;  // lines after the sections, CR LF each
    std::int32_t expected;
};

class PatchTypeReading : public testing::TestWithParam<PatchTypeCase> {};

TEST_P(PatchTypeReading, GivesTheValue) {
    const auto& c = GetParam();
    // The tail is appended as it stands, without passing through Script, so that a case can end
    // without a value line or even without a line break.
    const std::string script =
        Script({"%CheckTargetFilename", "game.exe", "%%", "%LinkPath", "%%", "%OutFiles", "%%"}) + c.scriptTail;
    BuiltPackage package({script, SolidBmp(2, 2, RGB(0, 0, 0)), {}});
    BoxRecorder boxes;
    auto form = CreateMainForm(package.Module());
    EXPECT_TRUE(boxes.Texts(BoxKind::Exception).empty());
    EXPECT_EQ(form->PatchType(), c.expected) << c.scriptTail;
}

// Three outcomes are told apart. A readable number gives its value: a sign, leading spaces and the
// prefixes $, 0x and X are accepted, and $FFFFFFFF wraps to -1. An unreadable or missing value
// gives 1; 2147483648 is one above the 32-bit maximum and so falls here, as does -$10, although
// $10 alone reads as 16. Without the key the type stays 0.
INSTANTIATE_TEST_SUITE_P(
    Values, PatchTypeReading,
    testing::Values(PatchTypeCase{"*PatchType\r\n1\r\n", 1}, PatchTypeCase{"*PatchType\r\n0\r\n", 0},
                    PatchTypeCase{"*PatchType\r\n2\r\n", 2}, PatchTypeCase{"*PatchType\r\n-1\r\n", -1},
                    PatchTypeCase{"*PatchType\r\n$10\r\n", 16}, PatchTypeCase{"*PatchType\r\n0x1F\r\n", 31},
                    PatchTypeCase{"*PatchType\r\nX1f\r\n", 31}, PatchTypeCase{"*PatchType\r\n$FFFFFFFF\r\n", -1},
                    PatchTypeCase{"*PatchType\r\n  7\r\n", 7}, PatchTypeCase{"*PatchType\r\n+5\r\n", 5},
                    PatchTypeCase{"*PatchType\r\n-2147483648\r\n", INT_MIN},
                    PatchTypeCase{"*PatchType\r\n2147483648\r\n", 1}, PatchTypeCase{"*PatchType\r\n-$10\r\n", 1},
                    PatchTypeCase{"*PatchType\r\n7&SPACE;\r\n", 1}, PatchTypeCase{"*PatchType\r\nabc\r\n", 1},
                    PatchTypeCase{"*PatchType\r\n1.0\r\n", 1}, PatchTypeCase{"*PatchType\r\n\r\n", 1},
                    PatchTypeCase{"*PatchType\r\n", 1},  // last line, no value line
                    PatchTypeCase{"*PatchType", 1},      // last line, no break
                    PatchTypeCase{"", 0}));              // no key

struct CaptionCase {
    std::string script;
    std::string expected;
};

class CaptionFromScript : public testing::TestWithParam<CaptionCase> {};

TEST_P(CaptionFromScript, BecomesTheWindowCaption) {
    const auto& c = GetParam();
    // The caption lines come first and the sections after them.
    BuiltPackage package(
        {c.script + Script({"%CheckTargetFilename", "%%", "%LinkPath", "%%"}), SolidBmp(2, 2, RGB(0, 0, 0)), {}});
    BoxRecorder boxes;
    auto form = CreateMainForm(package.Module());
    // The window's own text and the value the form keeps are both checked, since either could go
    // stale alone.
    EXPECT_EQ(TextOf(form->Handle()), c.expected);
    EXPECT_EQ(form->Caption(), c.expected);
}

// An empty value line gives an empty caption, not the default one. In code page 932 the second
// byte of both ソ and 表 equals the backslash, so handling single bytes as characters would spoil
// that case. A key with a space before it is not recognised, and the caption stays FormMain.
INSTANTIATE_TEST_SUITE_P(
    Scripts, CaptionFromScript,
    testing::Values(CaptionCase{Script({"*Caption", "日本語の表題 ver 1.1"}), "日本語の表題 ver 1.1"},
                    CaptionCase{Script({"*Caption", ""}), ""}, CaptionCase{Script({"*Caption", "ソ\\表"}), "ソ\\表"},
                    CaptionCase{Script({" *Caption", "ずれたキー"}), "FormMain"}));

}  // namespace
