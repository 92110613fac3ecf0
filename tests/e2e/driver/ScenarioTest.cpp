/*
 * The tests hand scenario texts to ParseScenario and compare the Scenario it returns, or the
 * ScenarioError it throws, with what the driver builds on. Well-formed texts are read back field
 * by field: settings, setup items, steps and file expectations each land in a place of their own,
 * in the order written. Malformed texts must be refused with a message that gives the line at
 * fault, unless the fault lies in the scenario as a whole. DecodeLineBreaks is tested apart from
 * the parser.
 */
#include "tests/e2e/driver/Scenario.h"

#include <gtest/gtest.h>

namespace {

TEST(ScenarioTest, ReadsSettingsSetupStepsAndFileChecks) {
    // The first two lines end in CRLF and the others in LF, so a carriage return must not stay on
    // the end of the package path.
    const Scenario s = ParseScenario(
        "# comment\r\n"
        "package: tests/fixtures/packages/e2e/x\r\n"
        "force: yes\n"
        "timeout: 7\n"
        "prefix: per-locale\n"
        "\n"
        "shortcut common Maker\\Game Folder\\Game.lnk -> C:\\e2e\\game\\game.exe\n"
        "readonly C:\\e2e\\game\\a b.txt = text:old\\nline\n"
        "message stop RESOURCE_BACKGROUND リソースが見つかりません.\n"
        "edit\n"
        "start disabled 修正開始(&S)\n"
        "drawn folder 別の 場所\n"
        "exit 0\n"
        "expect-file C:\\e2e\\game\\a b.txt = same\n"
        "expect-absent C:\\e2e\\game\\b\n");
    EXPECT_EQ(s.package, "tests/fixtures/packages/e2e/x");
    EXPECT_TRUE(s.force);
    EXPECT_EQ(s.timeoutSeconds, 7);
    ASSERT_EQ(s.setup.size(), 2u);
    EXPECT_TRUE(s.setup[0].common);
    // The path holds a blank, so it cannot end at the first one: the arrow is what parts it from
    // the target.
    EXPECT_EQ(s.setup[0].path, "Maker\\Game Folder\\Game.lnk");
    EXPECT_EQ(s.setup[0].target, "C:\\e2e\\game\\game.exe");
    EXPECT_EQ(s.setup[1].kind, SetupItem::Kind::ReadOnlyFile);
    EXPECT_EQ(s.setup[1].path, "C:\\e2e\\game\\a b.txt");
    // The backslash and n of a text: source have become one line feed by the time parsing is done.
    EXPECT_EQ(s.setup[1].source.value, "old\nline");
    ASSERT_EQ(s.steps.size(), 5u);
    EXPECT_EQ(s.steps[0].verb, Verb::Message);
    // Only the icon is split off as a word. The rest of the line stays whole as the text, blanks
    // and final period included.
    EXPECT_EQ(s.steps[0].words, (std::vector<std::string>{"stop"}));
    EXPECT_EQ(s.steps[0].text, "RESOURCE_BACKGROUND リソースが見つかりません.");
    EXPECT_EQ(s.steps[0].line, 9);
    EXPECT_EQ(s.steps[1].verb, Verb::Edit);
    EXPECT_EQ(s.steps[1].text, "");
    EXPECT_EQ(s.steps[2].verb, Verb::Start);
    EXPECT_EQ(s.steps[2].text, "修正開始(&S)");
    EXPECT_EQ(s.steps[3].verb, Verb::Drawn);
    EXPECT_EQ(s.steps[3].words, (std::vector<std::string>{"folder"}));
    EXPECT_EQ(s.steps[3].text, "別の 場所");
    EXPECT_EQ(s.steps[4].verb, Verb::Exit);
    ASSERT_EQ(s.files.size(), 2u);
    EXPECT_EQ(s.files[0].source.kind, ByteSource::Kind::Same);
    EXPECT_TRUE(s.files[1].absent);
}

// Each malformed file is refused with the number of the line at fault.
TEST(ScenarioTest, RefusesMalformedLines) {
    // The message is searched for inside what(), so an entry may give just its start. Entries
    // beginning with program: have their fault on the second line, which shows that counting
    // starts at 1.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"program: fixture\nfrobnicate\n", "line 2: unknown step 'frobnicate'"},
        {"program: fixture\nmessage loud hi\n", "line 2: message takes none|stop|warning|info|question, not 'loud'"},
        {"program: fixture\nmessage stop\n", "line 2: message needs a text"},
        {"program: fixture\nexit zero\n", "line 2: exit takes a number, not 'zero'"},
        {"program: fixture\nkill soon\n", "line 2: kill takes a number, not 'soon'"},
        {"program: fixture\nold-or-new\n", "line 2: old-or-new needs a text"},
        {"program: fixture\nold-or-new C:\\Windows\n", "line 2: path must lie below C:\\e2e\\"},
        {"program: fixture\nclient-matches x.bmp\n", "line 2: client-matches takes exact|within-1, not 'x.bmp'"},
        {"program: fixture\nclient-matches exact\n", "line 2: client-matches needs a text"},
        {"program: fixture\nfile C:\\Windows\\x = text:a\n", "line 2: path must lie below C:\\e2e\\"},
        {"program: fixture\nfile C:\\e2e\\..\\x = text:a\n", "line 2: path must lie below C:\\e2e\\"},
        {"program: fixture\nfile C:\\e2e\\x = bytes:a\n", "line 2: byte source must be"},
        {"program: fixture\nfile C:\\e2e\\x = same\n", "line 2: byte source must be"},
        {"program: fixture\nshortcut user C:\\x.lnk -> C:\\y\n", "line 2: the shortcut's path is relative"},
        {"program: fixture\nshortcut desktop x.lnk -> C:\\y\n", "line 2: shortcut takes user or common"},
        {"program: fixture\ncolour: red\n", "line 2: unknown setting 'colour'"},
        {"program: fixture\ntimeout: 0\n", "line 2: timeout: takes seconds"},
        {"program: fixture\nprogress shown\n", "line 2: progress takes visible|hidden, not 'shown'"},
        {"program: fixture\nprefix: own\n", "line 2: prefix: takes per-locale"},
        {"program: fixture\ndrawn window\n", "line 2: drawn takes message|prompt|folder, not 'window'"},
        {"program: fixture\ndrawn folder\n", "line 2: drawn folder needs the folder's name"},
        {"program: fixture\ndrawn message OK\n", "line 2: drawn message takes no text"},
        {"program: fixture\nrun-from C:\\Windows\n", "line 2: path must lie below C:\\e2e\\"},
        {"program: fixture\ndll-override native,builtin\n", "line 2: expected 'dll-override MODE NAME"},
        {"program: fixture\nlocked C:\\Windows\\x = text:a\n", "line 2: path must lie below C:\\e2e\\"},
        {"program: fixture\nexpect-nothing-else C:\\\n", "line 2: path must lie below C:\\e2e\\"},
        {"program: fixture\nexpect-nothing-else C:\\e2e\\..\n", "line 2: path must lie below C:\\e2e\\"},
        {"window\n", "a scenario names one of package:, generated-package: and program:"},
        {"package: resources\ngenerated-package: --payloads 1\n", "a scenario names one of package:"},
        {"package: resources\nexpect-failure: x\n", "expect-failure: is for self tests"},
    };
    // Failures are recorded and the loop goes on, so one wrongly accepted text does not hide the
    // entries after it.
    for (const auto& c : cases) {
        try {
            ParseScenario(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ScenarioError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(ScenarioTest, LineBreaksOnlyAsBackslashN) {
    // Here a backslash followed by n turns into a line feed; the path below has no such pair and
    // keeps its backslashes, even the last one.
    EXPECT_EQ(DecodeLineBreaks("a\\nb"), "a\nb");
    EXPECT_EQ(DecodeLineBreaks("C:\\e2e\\x\\"), "C:\\e2e\\x\\");
}

TEST(ScenarioTest, ReadsHardeningLines) {
    const Scenario s = ParseScenario(
        "program: vp_trap_control\n"
        "run-from C:\\e2e\\app\n"
        "dll-override native,builtin uxtheme dwmapi\n"
        "file C:\\e2e\\app\\uxtheme.dll = trap:\n"
        "locked C:\\e2e\\game\\version = text:old\n"
        "expect-nothing-else C:\\e2e\n"
        "expect-nothing-else C:\\e2e\\game\n");
    EXPECT_EQ(s.runFrom, "C:\\e2e\\app");
    EXPECT_EQ(s.dllOverrideMode, "native,builtin");
    EXPECT_EQ(s.dllOverrides, (std::vector<std::string>{"uxtheme", "dwmapi"}));
    ASSERT_EQ(s.setup.size(), 2u);
    // The trap: source names no bytes itself; Run::SourceBytes takes them from the DLL given with
    // --trap-dll.
    EXPECT_EQ(s.setup[0].source.kind, ByteSource::Kind::Trap);
    EXPECT_EQ(s.setup[1].kind, SetupItem::Kind::LockedFile);
    EXPECT_EQ(s.setup[1].source.value, "old");
    ASSERT_EQ(s.nothingElse.size(), 2u);
    EXPECT_EQ(s.nothingElse[1].path, "C:\\e2e\\game");
}

}  // namespace
