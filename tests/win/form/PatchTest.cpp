// The patch run: messages, files on disk, buttons and caption afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "writer/AllOrNothingWrite.h"
#include "core/ZbinWriter.h"

#include "tests/win/form/FormHarness.h"
#include "tests/win/writer/WriterHarness.h"

using namespace harness;
using ui::BoxKind;

namespace {

// These literals are compared with narrow strings read back from windows and boxes. Other literals
// here, such as directory names, go through WideFromCp932, so the narrow literals of this file
// have to reach the compiled program as CP932 bytes.
constexpr char kSuccess[] = "修正処理が正常に終了しました";
constexpr char kFailure[] = "修正に失敗しました";
// The caption of btnCancel tells how the window's history went: it reads kExit once a run has
// succeeded and kCancel as long as none has. A later failure does not turn kExit back, which
// AFailureAfterASuccessKeepsTheExitCaption checks.
constexpr char kExit[] = "終了(&X)";
constexpr char kCancel[] = "中止(&C)";

// Makes repeatable test data from size and seed. With seed 1 the bytes start 17, 148, and byte 128
// is (16768 + 17 + 1) & 0xFF = 146. Since 17 is odd, two seeds below 256 differ at each position,
// so a payload written under the wrong name shows up in a comparison.
std::string Bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 7)) & 0xFF);
    return bytes;
}

// Sorts by byte value, so expected lists can be written down whatever order the file system
// returns. '~' (0x7E) comes after the ASCII letters, which is why names such as "~vp~notes.txt"
// stand last in those lists.
std::vector<std::string> SortedNames(const std::string& dir) {
    auto names = ListDir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Looks at one directory level, so tests that write into a sub-folder ask for that folder
// separately. The prefix "~vp" takes in staged files, backups, the journal and the lock alike.
std::vector<std::string> TemporaryFiles(const std::string& dir) {
    std::vector<std::string> found;
    // rfind with start position 0 can match at the beginning of the name and nowhere else, so it
    // works as a starts-with test.
    for (const auto& name : ListDir(dir))
        if (name.rfind("~vp", 0) == 0) found.push_back(name);
    return found;
}

// A target directory with game.exe, a shortcut to it, and a package whose
// script lists the given output names; the form started on it.
class PatchBench {
public:
    // The position of a name in outFiles is the number of its payload: entry i is filled from
    // payloads[i] or compressedPayloads[i]. Leaving an index out of both maps makes a package
    // whose payload is missing. The game file exists before the shortcut to it is made, and the
    // same link name goes into the shortcut and the script, so that discovery can find the
    // directory.
    PatchBench(std::int32_t patchType, const std::vector<std::string>& outFiles, std::map<int, std::string> payloads,
               const std::string& subDir = "", std::map<int, std::string> compressedPayloads = {}) {
        dir_ = scratch_.Path();
        // With a subDir the whole bench moves one level down: Write, File and Dir then refer to
        // that folder and not to the scratch directory itself.
        if (!subDir.empty()) {
            scratch_.MakeDir(subDir);
            dir_ = scratch_.File(subDir);
        }
        Write("game.exe", "MZ");
        const std::string link = UniqueName("vp_patch_") + "\\game.lnk";
        shortcut_ = std::make_unique<ProgramsShortcut>(link, dir_ + "\\game.exe");
        shortcutName_ = link;
        shown_ = dir_;
        // For patch type 1 and the names a.bin and b.bin the script holds *PatchType with 1, the
        // check target game.exe, the link path, and then %OutFiles, a.bin, b.bin, %%, each on its
        // own CRLF line. An empty name leaves an empty line inside the section, and that line
        // still has a number.
        std::string script = "*PatchType\r\n\t" + std::to_string(patchType) +
                             "\r\n%CheckTargetFilename\r\n\tgame.exe\r\n%%\r\n%LinkPath\r\n\t" + link +
                             "\r\n%%\r\n%OutFiles\r\n";
        for (const auto& name : outFiles) script += name + "\r\n";
        script += "%%\r\n";
        package_ = std::make_unique<BuiltPackage>(
            PackageContents{script, SolidBmp(2, 2, 0), std::move(payloads), std::move(compressedPayloads)});
    }

    // CREATE_ALWAYS cuts an existing file to nothing first, so tests can overwrite with shorter
    // bytes. The name may contain a sub-folder, but that folder must exist because CreateFileW
    // makes none. Write before setting the read-only attribute: Windows refuses to open a
    // read-only file for writing. The handle closes on return, so the run can open the file
    // afterwards.
    void Write(const std::string& name, const std::string& bytes) const {
        unique_hfile file(CreateFileW(WideFromCp932((dir_ + "\\" + name)).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_ALWAYS, 0, nullptr));
        DWORD written = 0;
        WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }

    // The shortcut leads to the game through `through`, a link to the
    // directory (as a game moved with a junction).
    void LeadThrough(const std::string& through) {
        // The old shortcut has to go before the new one is made under the same name. A plain
        // assignment from make_unique would build the new object first and destroy the old one
        // after it.
        shortcut_.reset();
        shortcut_ = std::make_unique<ProgramsShortcut>(shortcutName_, through + "\\game.exe");
        // Start compares the edit box with shown_, so it has to follow the shortcut. dir_ stays
        // the real directory, through which the tests read and write files.
        shown_ = through;
    }

    // quiet: start-up shows no box (recovery found nothing to tell).
    void Start(bool quiet = true) {
        // Creating the form is what runs discovery and recovery, so files, links and shortcuts
        // that start-up should see must be in place before this call. The fatal assertions below
        // leave only this function; the calling test goes on.
        form_ = CreateMainForm(package_->Module());
        if (quiet) {
            // The text after << is evaluated only when the assertion fails, so boxes[0] is not
            // touched while the list is empty.
            ASSERT_TRUE(boxes_.boxes.empty()) << boxes_.boxes[0].text;
        }
        // Discovery adds one trailing backslash to the directory, and shown_ is kept without it,
        // so the backslash is added here for the comparison.
        ASSERT_EQ(form_->edtTargetDir->Text(), WideFromCp932(shown_ + "\\"));
    }

    // Presses Start; records both buttons' state while each message is open,
    // then runs duringBox there.
    void Press(std::function<void(const RecordedBox&)> duringBox = {}) {
        // The callback captures this, so the bench must stay at one address from here on.
        // duringBox is captured by value because the callback stays installed after Press returns.
        // The button states are recorded before duringBox runs, so what a test does there cannot
        // change them.
        boxes_.onBox = [this, duringBox](const RecordedBox& box) {
            startDuringBox_.push_back(IsWindowEnabled(form_->btnStart->Handle()) != FALSE);
            cancelDuringBox_.push_back(IsWindowEnabled(form_->btnCancel->Handle()) != FALSE);
            if (duringBox) duringBox(box);
        };
        // A click on a disabled button would do nothing and the test would then read the results
        // of no run, so the button is checked first.
        ASSERT_TRUE(IsWindowEnabled(form_->btnStart->Handle()));
        Click(form_->btnStart);
    }

    // Texts of message boxes in the order they were shown, over the whole life of the bench:
    // start-up and earlier presses count too. Exceptions are a kind of their own, which
    // ExpectAfterRun checks.
    std::vector<std::string> Messages() const { return boxes_.Texts(BoxKind::Message); }
    // Sets which button a box returns, for example IDRETRY for a box whose style is
    // MB_RETRYCANCEL. It must be set before Press, because the boxes open while Press is still
    // running.
    void Answer(std::function<int(const RecordedBox&)> answer) { boxes_.answer = std::move(answer); }

    // Holds after success and failure alike: Start is off until the text changes, Cancel is on,
    // and both were off while a message stood open. The recorded states add up over several
    // presses, so one call after the last run covers the earlier ones. With no box, as for patch
    // type 0, the two loops have nothing to check. Not for tests that leave "~vp" files on purpose
    // or close the window.
    void ExpectAfterRun(const char* caption) {
        EXPECT_FALSE(IsWindowEnabled(form_->btnStart->Handle()));
        EXPECT_TRUE(IsWindowEnabled(form_->btnCancel->Handle()));
        EXPECT_EQ(TextOf(form_->btnCancel->Handle()), caption);
        for (bool enabled : startDuringBox_) EXPECT_FALSE(enabled);
        for (bool enabled : cancelDuringBox_) EXPECT_FALSE(enabled);
        EXPECT_TRUE(TemporaryFiles(dir_).empty());
        EXPECT_TRUE(boxes_.Texts(BoxKind::Exception).empty());
    }

    // Gives nullopt for a file that is not there and an empty string for a file of zero bytes, so
    // tests can tell the two apart. The name may contain a sub-folder.
    std::optional<std::string> File(const std::string& name) const { return ReadFileBytes(dir_ + "\\" + name); }
    const std::string& Dir() const { return dir_; }
    TFormMain& Form() { return *form_; }

private:
    // Members are destroyed in reverse order of declaration: the form goes before the box
    // recorder, the package whose module it was created on, and the shortcut, and the scratch
    // directory goes last. Keep this order when adding members.
    ScratchDir scratch_;
    std::string dir_;
    std::string shown_;  // what discovery puts in the edit box, without its '\\'
    std::string shortcutName_;
    std::unique_ptr<ProgramsShortcut> shortcut_;
    std::unique_ptr<BuiltPackage> package_;
    BoxRecorder boxes_;
    ui::FormPtr<TFormMain> form_;
    std::vector<bool> startDuringBox_, cancelDuringBox_;
};

// The rows use designated initializers, which C++ accepts only in the order of declaration, so a
// new field has to be named in the rows at the same place as here. A row that leaves out a field
// with a default gets that default.
struct PatchCase {
    const char* what;
    std::int32_t patchType;
    std::vector<std::string> outFiles;
    // Keyed by position in outFiles. A key that is left out gives a package without that payload,
    // as in the row "third payload missing".
    std::map<int, std::string> payloads;
    std::map<std::string, std::string> before = {};  // existing files
    std::vector<std::string> readOnly = {};          // of those
    std::string subDir = {};                         // target folder below the scratch one
    // Replaces the discovered text, which ends in a backslash, by the same directory without one.
    // The typed text must still lead to the same files.
    bool typeWithoutBackslash = false;
    std::vector<std::string> messages = {};
    std::map<std::string, std::optional<std::string>> after;  // nullopt: absent
    const char* caption;
    std::vector<std::string> dirs = {};  // directories made beside the files
};

class PatchRun : public testing::TestWithParam<PatchCase> {};

// Runs one row in a fixed order: directories, then files, then read-only attributes, and only then
// the window. Setting an attribute before the file is written would leave it with the wrong
// content. The checks after the run are non-fatal, so the clean-up at the end is reached when they
// fail too.
TEST_P(PatchRun, EndsWithItsMessageFilesAndButtons) {
    const auto& c = GetParam();
    PatchBench bench(c.patchType, c.outFiles, c.payloads, c.subDir);
    // A directory may carry the name of an output file. The row "a target that is a directory"
    // uses this to make the target b.bin impossible to replace.
    for (const auto& name : c.dirs) CreateDirectoryW(WideFromCp932(bench.Dir() + "\\" + name).c_str(), nullptr);
    for (const auto& [name, bytes] : c.before) bench.Write(name, bytes);
    for (const auto& name : c.readOnly)
        SetFileAttributesW(WideFromCp932((bench.Dir() + "\\" + name)).c_str(), FILE_ATTRIBUTE_READONLY);
    bench.Start();
    if (c.typeWithoutBackslash) TypeText(bench.Form().edtTargetDir, bench.Dir());
    bench.Press();

    EXPECT_EQ(bench.Messages(), c.messages) << c.what;
    for (const auto& [name, bytes] : c.after) EXPECT_EQ(bench.File(name), bytes) << c.what << ": " << name;
    bench.ExpectAfterRun(c.caption);
    // Windows does not delete a file that is read-only, so the attribute is cleared before the
    // bench goes and its directory is removed.
    for (const auto& name : c.readOnly)
        SetFileAttributesW(WideFromCp932((bench.Dir() + "\\" + name)).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The sizes 36848 and 212 are those of the first two files in the sample package, which
// TheSamplePackageWritesItsFourPayloads writes for real.
const std::string big = Bytes(36848, 1);
const std::string sig = Bytes(212, 2);

// In the empty-entry row the list a.bin, "", c.bin takes payload 0 for a.bin and 2 for c.bin;
// closing the gap would ask for a payload 1 that does not exist. In CP932 the second byte of ソ is
// 0x5C, the same as a backslash, so code that looked at the last byte alone would think the
// separator already there. The failing rows put the obstacle at different positions, so that
// entries before and after it are both checked.
INSTANTIATE_TEST_SUITE_P(
    Runs, PatchRun,
    testing::Values(
        PatchCase{.what = "four files into an empty directory",
                  .patchType = 1,
                  .outFiles = {"lumeri_patch.xp3", "lumeri_patch.xp3.sig", "version", "version.sig"},
                  .payloads = {{0, big}, {1, sig}, {2, Bytes(70, 3)}, {3, Bytes(212, 4)}},
                  .messages = {kSuccess},
                  .after = {{"lumeri_patch.xp3", big},
                            {"lumeri_patch.xp3.sig", sig},
                            {"version", Bytes(70, 3)},
                            {"version.sig", Bytes(212, 4)}},
                  .caption = kExit},
        PatchCase{.what = "longer existing files leave no tail",
                  .patchType = 1,
                  .outFiles = {"a.bin", "b.bin"},
                  .payloads = {{0, "new"}, {1, "1"}},
                  .before = {{"a.bin", Bytes(5000, 9)}, {"b.bin", "old content"}},
                  .messages = {kSuccess},
                  .after = {{"a.bin", "new"}, {"b.bin", "1"}},
                  .caption = kExit},
        PatchCase{.what = "an empty entry uses up its number",
                  .patchType = 1,
                  .outFiles = {"a.bin", "", "c.bin"},
                  .payloads = {{0, "zero"}, {2, "two"}},
                  .messages = {kSuccess},
                  .after = {{"a.bin", "zero"}, {"c.bin", "two"}},
                  .caption = kExit},
        // A failure anywhere leaves the directory exactly as it was: existing
        // files keep their bytes, absent ones stay absent.
        PatchCase{.what = "third payload missing",
                  .patchType = 1,
                  .outFiles = {"a.bin", "b.bin", "c.bin"},
                  .payloads = {{0, "zero"}, {1, "one"}},
                  .before = {{"a.bin", "old a"}, {"c.bin", "kept"}},
                  .messages = {"修正に失敗しました\n修正データ c.bin がこの修正プログラムにありません。"},
                  .after = {{"a.bin", "old a"}, {"b.bin", std::nullopt}, {"c.bin", "kept"}},
                  .caption = kCancel},
        PatchCase{
            .what = "read-only target at position 1",
            .patchType = 1,
            .outFiles = {"a.bin", "b.bin", "c.bin"},
            .payloads = {{0, "zero"}, {1, "one"}, {2, "two"}},
            .before = {{"b.bin", "old"}},
            .readOnly = {"b.bin"},
            .messages =
                {"修正に失敗しました\nb.bin は読み取り専用です。「読み取り専用」を外してから再試行してください。"},
            .after = {{"a.bin", std::nullopt}, {"b.bin", "old"}, {"c.bin", std::nullopt}},
            .caption = kCancel},
        PatchCase{
            .what = "read-only target at the last position",
            .patchType = 1,
            .outFiles = {"a.bin", "b.bin", "c.bin"},
            .payloads = {{0, "zero"}, {1, "one"}, {2, "two"}},
            .before = {{"a.bin", "old a"}, {"c.bin", "old c"}},
            .readOnly = {"c.bin"},
            .messages =
                {"修正に失敗しました\nc.bin は読み取り専用です。「読み取り専用」を外してから再試行してください。"},
            .after = {{"a.bin", "old a"}, {"b.bin", std::nullopt}, {"c.bin", "old c"}},
            .caption = kCancel},
        PatchCase{.what = "missing sub-directory",
                  .patchType = 1,
                  .outFiles = {"a.bin", "missing\\x.bin", "c.bin"},
                  .payloads = {{0, "zero"}, {1, "one"}, {2, "two"}},
                  .messages = {"修正に失敗しました\nフォルダ missing がありません。"},
                  .after = {{"a.bin", std::nullopt}, {"c.bin", std::nullopt}},
                  .caption = kCancel},
        PatchCase{.what = "invalid file name",
                  .patchType = 1,
                  .outFiles = {"a.bin", "bad|name.bin", "c.bin"},
                  .payloads = {{0, "zero"}, {1, "one"}, {2, "two"}},
                  .before = {{"a.bin", "old a"}},
                  .messages = {kFailure},
                  .after = {{"a.bin", "old a"}, {"c.bin", std::nullopt}},
                  .caption = kCancel},
        PatchCase{.what = "a target that is a directory",
                  .patchType = 1,
                  .outFiles = {"a.bin", "b.bin"},
                  .payloads = {{0, "zero"}, {1, "one"}},
                  .messages = {kFailure},
                  .after = {{"a.bin", std::nullopt}},
                  .caption = kCancel,
                  .dirs = {"b.bin"}},
        PatchCase{.what = "a name listed twice gets its last payload",
                  .patchType = 1,
                  .outFiles = {"a.bin", "b.bin", "a.bin"},
                  .payloads = {{0, "first"}, {1, "one"}, {2, "last"}},
                  .before = {{"a.bin", "old a"}},
                  .messages = {kSuccess},
                  .after = {{"a.bin", "last"}, {"b.bin", "one"}},
                  .caption = kExit},
        PatchCase{.what = "empty output list",
                  .patchType = 1,
                  .outFiles = {},
                  .payloads = {{0, "unused"}},
                  .messages = {kSuccess},
                  .after = {{"0", std::nullopt}},
                  .caption = kExit},
        PatchCase{.what = "patch type 0 writes nothing",
                  .patchType = 0,
                  .outFiles = {"a.bin"},
                  .payloads = {{0, "zero"}},
                  .messages = {},
                  .after = {{"a.bin", std::nullopt}},
                  .caption = kCancel},
        PatchCase{.what = "patch type 7 writes nothing",
                  .patchType = 7,
                  .outFiles = {"a.bin"},
                  .payloads = {{0, "zero"}},
                  .messages = {},
                  .after = {{"a.bin", std::nullopt}},
                  .caption = kCancel},
        PatchCase{.what = "text without trailing backslash",
                  .patchType = 1,
                  .outFiles = {"a.bin"},
                  .payloads = {{0, "zero"}},
                  .typeWithoutBackslash = true,
                  .messages = {kSuccess},
                  .after = {{"a.bin", "zero"}},
                  .caption = kExit},
        PatchCase{.what = "directory ending in ソ, typed without backslash",
                  .patchType = 1,
                  .outFiles = {"a.bin"},
                  .payloads = {{0, "zero"}},
                  .subDir = "ソ",
                  .typeWithoutBackslash = true,
                  .messages = {kSuccess},
                  .after = {{"a.bin", "zero"}},
                  .caption = kExit},
        PatchCase{.what = "directory ending in ソ, as start-up found it",
                  .patchType = 1,
                  .outFiles = {"a.bin"},
                  .payloads = {{0, "zero"}},
                  .subDir = "ソ",
                  .messages = {kSuccess},
                  .after = {{"a.bin", "zero"}},
                  .caption = kExit}));

// The counterpart of the "missing sub-directory" row: an output in a sub-folder works as long as
// the folder is there. Nothing in these tests expects the run to create one.
TEST(PatchRuns, ASubDirectoryThatExistsTakesItsFile) {
    PatchBench bench(1, {"sub\\b.bin"}, {{0, "one"}});
    CreateDirectoryW(WideFromCp932((bench.Dir() + "\\sub")).c_str(), nullptr);
    bench.Start();
    bench.Press();
    EXPECT_EQ(bench.Messages(), std::vector<std::string>{kSuccess});
    EXPECT_EQ(bench.File("sub\\b.bin"), "one");
    // ExpectAfterRun would look at the top directory, and TemporaryFiles does not descend, so the
    // sub-folder is checked here.
    EXPECT_TRUE(TemporaryFiles(bench.Dir() + "\\sub").empty());
}

TEST(PatchRuns, ASecondRunAfterSuccessWritesAgainAndKeepsTheCaption) {
    PatchBench bench(1, {"a.bin"}, {{0, "zero"}});
    bench.Start();
    bench.Press();
    // Makes the second run visible. If it wrote nothing, these bytes would still be in the file
    // and the comparison with "zero" would fail.
    bench.Write("a.bin", "changed since");
    // Start comes back only through a change of the text.
    TypeText(bench.Form().edtTargetDir, bench.Dir());
    bench.Press();
    EXPECT_EQ(bench.Messages(), (std::vector<std::string>{kSuccess, kSuccess}));
    EXPECT_EQ(bench.File("a.bin"), "zero");
    bench.ExpectAfterRun(kExit);
}

TEST(PatchRuns, AFailureAfterASuccessKeepsTheExitCaption) {
    PatchBench bench(1, {"a.bin"}, {{0, "zero"}});
    bench.Start();
    bench.Press();
    // Set after the first press, because that run has to succeed to bring up the exit caption. It
    // is cleared again right after the second press so that the directory can be removed.
    SetFileAttributesW(WideFromCp932((bench.Dir() + "\\a.bin")).c_str(), FILE_ATTRIBUTE_READONLY);
    TypeText(bench.Form().edtTargetDir, bench.Dir());
    bench.Press();
    SetFileAttributesW(WideFromCp932((bench.Dir() + "\\a.bin")).c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(bench.Messages(),
              (std::vector<std::string>{
                  kSuccess,
                  "修正に失敗しました\na.bin は読み取り専用です。「読み取り専用」を外してから再試行してください。"}));
    bench.ExpectAfterRun(kExit);
}

// A share mode of 0 makes later opens of the file for reading or writing fail with a sharing
// violation for as long as the handle lives, which is how a running game looks to the installer.
// a.bin comes first in the list and is free, so its old content shows that nothing went in before
// b.bin stopped the run.
TEST(PatchRuns, ATargetHeldOpenWithoutSharingFailsAndNothingChanges) {
    PatchBench bench(1, {"a.bin", "b.bin"}, {{0, "zero"}, {1, "one"}});
    bench.Write("a.bin", "old a");
    bench.Write("b.bin", "held");
    bench.Start();
    {
        unique_hfile held(CreateFileW(WideFromCp932(bench.Dir() + "\\b.bin").c_str(), GENERIC_READ, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
        // Without this a failed open would leave b.bin free and the run would succeed, and the
        // later checks would point at the wrong cause.
        ASSERT_TRUE(held);
        bench.Press();
    }
    // The held handle is closed by now. While it was open the reads below could not have opened
    // b.bin either.
    EXPECT_EQ(bench.Messages(),
              std::vector<std::string>{"修正に失敗しました\nb.bin を他のプログラムが使用しています。"});
    EXPECT_EQ(bench.File("a.bin"), "old a");
    EXPECT_EQ(bench.File("b.bin"), "held");
    bench.ExpectAfterRun(kCancel);
}

TEST(PatchRuns, AFailedReplacementPutsBackWhatWasAlreadyReplaced) {
    // Another program takes b.bin without sharing after the check, so its
    // replacement fails after a.bin's went in and c.bin was created.
    PatchBench bench(1, {"a.bin", "c.bin", "b.bin"}, {{0, "zero"}, {1, "two"}, {2, "one"}});
    bench.Write("a.bin", "old a");
    bench.Write("b.bin", "old b");
    bench.Start();
    unique_hfile held;
    // The hook is called with a label before each change. The list order is a.bin, c.bin, b.bin,
    // so the third "commit" belongs to b.bin, by which time a.bin has been replaced and c.bin
    // created.
    int commits = 0;
    const ChangeHook previous = SetChangeHook([&](const wchar_t* change) {
        if (std::wstring_view(change) == L"commit" && ++commits == 3)
            held.reset(CreateFileW(WideFromCp932(bench.Dir() + "\\b.bin").c_str(), GENERIC_READ, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
    });
    bench.Press();
    // The hook refers to locals of this test, so the previous one must be back before they go out
    // of scope.
    SetChangeHook(previous);
    // Shows that the third commit was reached and the file really was taken. Only then does the
    // rest of the test say something about a rollback.
    ASSERT_TRUE(held);
    held.reset();
    EXPECT_EQ(bench.Messages(),
              std::vector<std::string>{"修正に失敗しました\nb.bin を他のプログラムが使用しています。"});
    EXPECT_EQ(bench.File("a.bin"), "old a");
    EXPECT_EQ(bench.File("b.bin"), "old b");
    EXPECT_EQ(bench.File("c.bin"), std::nullopt);
    // The full list proves two things at once: the newly created c.bin was removed again, and no
    // backup, staged file or journal stayed behind.
    EXPECT_EQ(SortedNames(bench.Dir()), (std::vector<std::string>{"a.bin", "b.bin", "game.exe"}));
}

TEST(PatchRuns, LeftoversOfAKilledRunAreRecoveredFirst) {
    PatchBench bench(1, {"a.bin", "sub\\b.bin"}, {{0, "zero"}, {1, "one"}});
    CreateDirectoryW(WideFromCp932(bench.Dir() + "\\sub").c_str(), nullptr);
    // Left without a journal: other.bin was renamed to its backup and never
    // came back; a.bin's backup may be the only copy of an older a.bin (no
    // journal says it is not), so it stays; a staged file never went in.
    // Names of other programs are left alone.
    bench.Write("~vp~other.bin.bak", "only copy");
    bench.Write("a.bin", "old a");
    bench.Write("~vp~a.bin.bak", "stale");
    bench.Write("sub\\~vp~123_4.tmp", "half");
    bench.Write("~vp~notes.txt", "not ours");
    // Start is called in its quiet form, so leftovers without a journal must not bring up a box at
    // start-up.
    bench.Start();
    bench.Press();
    EXPECT_EQ(bench.Messages(), std::vector<std::string>{kSuccess});
    EXPECT_EQ(bench.File("other.bin"), "only copy");
    EXPECT_EQ(bench.File("a.bin"), "zero");
    EXPECT_EQ(bench.File("sub\\b.bin"), "one");
    // ExpectAfterRun does not fit here because it demands that no "~vp" name is left, and two must
    // survive: the backup of a.bin, although a.bin itself has been patched, and the foreign notes
    // file.
    EXPECT_EQ(SortedNames(bench.Dir()),
              (std::vector<std::string>{"a.bin", "game.exe", "other.bin", "sub", "~vp~a.bin.bak", "~vp~notes.txt"}));
    EXPECT_EQ(ListDir(bench.Dir() + "\\sub"), std::vector<std::string>{"b.bin"});
}

// The run finds a.bin only under its backup name and then fails on the read-only b.bin. Afterwards
// a.bin must be there with the old bytes: had recovery been undone together with the run, it would
// be missing again, and had the payload stayed, it would read "zero".
TEST(PatchRuns, ALeftoverBackupIsPutBackAlsoWhenTheRunThenFails) {
    PatchBench bench(1, {"a.bin", "b.bin"}, {{0, "zero"}, {1, "one"}});
    bench.Write("~vp~a.bin.bak", "only copy");
    bench.Write("b.bin", "read-only");
    SetFileAttributesW(WideFromCp932(bench.Dir() + "\\b.bin").c_str(), FILE_ATTRIBUTE_READONLY);
    bench.Start();
    bench.Press();
    SetFileAttributesW(WideFromCp932(bench.Dir() + "\\b.bin").c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(bench.Messages(),
              std::vector<std::string>{
                  "修正に失敗しました\nb.bin は読み取り専用です。「読み取り専用」を外してから再試行してください。"});
    EXPECT_EQ(bench.File("a.bin"), "only copy");
    EXPECT_EQ(bench.File("b.bin"), "read-only");
    bench.ExpectAfterRun(kCancel);
}

// ---- What a failure says ----

// What stands in a run's way, taken away when it goes: files held open
// without sharing (at once, or when the run reaches a change), read-only files.
class Obstacles {
public:
    // Copies the directory name, so the object keeps no reference to the bench.
    explicit Obstacles(const PatchBench& bench) : dir_(bench.Dir()) {}
    // The hook goes first, since it captures this and must not be called on an object that is
    // being taken apart. Clearing the read-only attributes lets the run, on a retry, or the
    // directory clean-up touch the files again.
    ~Obstacles() {
        if (hooked_) SetChangeHook(previous_);
        held_.clear();
        for (const std::wstring& path : readOnly_) SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    // The installed hook points at this very object, and a copy would restore the hook and the
    // attributes a second time.
    Obstacles(const Obstacles&) = delete;
    Obstacles& operator=(const Obstacles&) = delete;

    // The file must already exist, and nobody else may have it open in a conflicting way. The
    // handle stays in held_ until the object goes. Called from the hook, the assertion ends only
    // this function, and the run goes on.
    void Hold(const std::string& name) {
        held_.emplace_back(CreateFileW(Path(name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(held_.back()) << name;
    }
    void ReadOnly(const std::string& name) {
        readOnly_.push_back(Path(name));
        SetFileAttributesW(readOnly_.back().c_str(), FILE_ATTRIBUTE_READONLY);
    }
    // Holds `name` just before the run's `nth` change labelled `label`.
    void HoldAt(const wchar_t* label, int nth, const std::string& name) {
        // Added on each call, while the hook below is installed once and walks through the whole
        // list, so several files can be taken in one run.
        atChange_.push_back({label, nth, name});
        // A second installation would return this object's own hook as the previous one, and the
        // destructor would then put back a hook into a dead object.
        if (hooked_) return;
        hooked_ = true;
        previous_ = SetChangeHook([this](const wchar_t* change) {
            // Each label has its own count, starting at 1. With ("commit", 2, b.bin) and
            // ("rollback: restore backup", 1, a.bin), b.bin is taken at the second commit and
            // a.bin at the first restore, whatever other changes come between.
            const int seen = ++counts_[change];
            for (const auto& at : atChange_)
                if (at.label == change && at.nth == seen) Hold(at.name);
        });
    }
    void Release() { held_.clear(); }

private:
    std::wstring Path(const std::string& name) const { return WideFromCp932(dir_ + "\\" + name); }
    struct At {
        std::wstring label;
        int nth;
        std::string name;
    };
    std::string dir_;
    std::vector<unique_hfile> held_;
    std::vector<std::wstring> readOnly_;
    std::vector<At> atChange_;
    std::map<std::wstring, int> counts_;
    ChangeHook previous_;
    bool hooked_ = false;
};

// The rows are filled by position, so a new field belongs at the end with a default. lines begins
// with its own line break, because it is joined directly to kFailure.
struct CauseCase {
    const char* what;
    std::vector<std::string> outFiles;
    std::map<int, std::string> payloads;
    std::function<void(PatchBench&, Obstacles&)> provoke;
    std::string lines;        // after the first line
    std::string keptLeafEnd;  // a third line naming a backup "~vp~<run>_" + this
    UINT style = MB_OK;       // a held file offers to try again
    // Put in place before the window starts (so part of the state that must stay).
    std::function<void(PatchBench&, std::vector<std::unique_ptr<writer_test::PlantedLink>>&)> plant = {};
};

class FailureCause : public testing::TestWithParam<CauseCase> {};

// Runs one cause and checks the text, the box style and the files. There are two outcomes: with
// keptLeafEnd empty the folder must be exactly as before, otherwise one backup could not go back
// and the message has to name it.
TEST_P(FailureCause, SaysWhatAndWhyAndChangesNothing) {
    const CauseCase& c = GetParam();
    PatchBench bench(1, c.outFiles, c.payloads);
    CreateDirectoryW(WideFromCp932(bench.Dir() + "\\sub").c_str(), nullptr);
    bench.Write("a.bin", "old a");
    bench.Write("b.bin", "old b");
    bench.Write("sub\\b.bin", "old sub b");
    writer_test::Scratch outside;
    std::vector<std::unique_ptr<writer_test::PlantedLink>> links;
    // Links are planted before the list of names is taken, so they count as part of the state that
    // must not change. The vector keeps them alive until the test ends.
    if (c.plant) c.plant(bench, links);
    for (const auto& link : links) ASSERT_TRUE(link->Made()) << c.what;
    const auto before = SortedNames(bench.Dir());
    bench.Start();
    std::vector<UINT> styles;
    {
        Obstacles obstacles(bench);
        c.provoke(bench, obstacles);
        // The box style is noted while the message is open; it decides whether the player is
        // offered another try. The obstacles go at the end of this block, so the files can be read
        // again below.
        bench.Press([&](const RecordedBox& box) { styles.push_back(box.style); });
    }
    ASSERT_EQ(bench.Messages().size(), 1u) << c.what;
    const std::string text = bench.Messages()[0];
    EXPECT_EQ(styles, std::vector<UINT>{c.style}) << c.what;
    if (c.keptLeafEnd.empty()) {
        EXPECT_EQ(text, kFailure + c.lines) << c.what;
        EXPECT_EQ(bench.File("a.bin"), "old a") << c.what;
        EXPECT_EQ(bench.File("b.bin"), "old b") << c.what;
        EXPECT_EQ(SortedNames(bench.Dir()), before) << c.what;
        bench.ExpectAfterRun(kCancel);
        return;
    }
    // "<target> の元の内容は ~vp~<16 hex digits>_<leaf> に残っています。"
    const std::string head = kFailure + c.lines + "\n" + "a.bin の元の内容は ~vp~";
    const std::string tail = "_" + c.keptLeafEnd + " に残っています。";
    // The 16 digits differ from run to run, so the text is checked in three parts: the length, the
    // head before the digits and the tail after them. This assertion is fatal because the substr
    // calls below rely on the length.
    ASSERT_EQ(text.size(), head.size() + 16 + tail.size()) << text;
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(head.size() + 16), tail);
    // Steps back 4 characters into head to take in "~vp~", then takes 16 digits, the underscore
    // and the leaf. For "a.bin.bak" that is 4 + 16 + 1 + 9 = 30 characters, which is the whole
    // name of the backup.
    const std::string backup = text.substr(head.size() - 4, 4 + 16 + 1 + c.keptLeafEnd.size());
    // The old content must really be in the file that the message names, since a.bin itself could
    // not be restored.
    EXPECT_EQ(bench.File(backup), "old a") << backup;
}

// Causes that the player can clear, a held or a read-only file, expect MB_RETRYCANCEL; a missing
// folder, a missing payload and a link expect the default MB_OK. For gone\deeper\c.bin the message
// names the folder gone\deeper and not the file.
INSTANTIATE_TEST_SUITE_P(
    Causes, FailureCause,
    testing::Values(CauseCase{"a file another program holds",
                              {"a.bin", "b.bin"},
                              {{0, "new a"}, {1, "new b"}},
                              [](PatchBench&, Obstacles& o) { o.Hold("b.bin"); },
                              "\nb.bin を他のプログラムが使用しています。",
                              {},
                              MB_RETRYCANCEL},
                    CauseCase{"a held file in a sub-folder is named with its folder",
                              {"a.bin", "sub\\b.bin"},
                              {{0, "new a"}, {1, "new b"}},
                              [](PatchBench&, Obstacles& o) { o.Hold("sub\\b.bin"); },
                              "\nsub\\b.bin を他のプログラムが使用しています。",
                              {},
                              MB_RETRYCANCEL},
                    CauseCase{"a file taken by another program during the commit",
                              {"a.bin", "b.bin"},
                              {{0, "new a"}, {1, "new b"}},
                              [](PatchBench&, Obstacles& o) { o.HoldAt(L"commit", 2, "b.bin"); },
                              "\nb.bin を他のプログラムが使用しています。",
                              {},
                              MB_RETRYCANCEL},
                    CauseCase{"a read-only file",
                              {"a.bin", "b.bin"},
                              {{0, "new a"}, {1, "new b"}},
                              [](PatchBench&, Obstacles& o) { o.ReadOnly("b.bin"); },
                              "\nb.bin は読み取り専用です。「読み取り専用」を外してから再試行してください。",
                              {},
                              MB_RETRYCANCEL},
                    CauseCase{"a missing folder",
                              {"a.bin", "gone\\deeper\\c.bin"},
                              {{0, "new a"}, {1, "new c"}},
                              [](PatchBench&, Obstacles&) {},
                              "\nフォルダ gone\\deeper がありません。",
                              {}},
                    CauseCase{"a missing payload",
                              {"a.bin", "b.bin", "c.bin"},
                              {{0, "new a"}, {2, "new c"}},
                              [](PatchBench&, Obstacles&) {},
                              "\n修正データ b.bin がこの修正プログラムにありません。",
                              {}},
                    CauseCase{"a sub-folder that is a link to another place",
                              {"a.bin", "linked\\c.bin"},
                              {{0, "new a"}, {1, "new c"}},
                              [](PatchBench&, Obstacles&) {},
                              "\nlinked はリンクのため書き換えません。",
                              {},
                              MB_OK,
                              [](PatchBench& b, auto& links) {
                                  // The link leads to a folder inside the same bench, so the row
                                  // shows that a linked sub-folder is refused even when its target
                                  // is close by.
                                  links.push_back(std::make_unique<writer_test::PlantedLink>(
                                      WideFromCp932(b.Dir() + "\\linked"), WideFromCp932(b.Dir() + "\\sub")));
                              }},
                    CauseCase{"a backup that cannot go back: the game took the file during the rollback",
                              {"a.bin", "b.bin"},
                              {{0, "new a"}, {1, "new b"}},
                              [](PatchBench&, Obstacles& o) {
                                  // The first hold makes the second commit fail after a.bin has
                                  // been replaced, which starts the rollback. The second hold then
                                  // blocks the restore of a.bin, so its old content stays under
                                  // the backup name.
                                  o.HoldAt(L"commit", 2, "b.bin");
                                  o.HoldAt(L"rollback: restore backup", 1, "a.bin");
                              },
                              "\nb.bin を他のプログラムが使用しています。",
                              "a.bin.bak",
                              MB_RETRYCANCEL}));

// A cause the player can clear: the box offers 再試行, and once it is
// cleared the retry runs the whole check again and patches the game.
TEST(PatchRuns, ACauseClearedThenRetriedIsPatched) {
    const struct {
        const char* what;
        std::function<void(Obstacles&)> provoke;
        std::string line;
    } cases[] = {
        {"a file another program holds, then let go", [](Obstacles& o) { o.Hold("b.bin"); },
         "b.bin を他のプログラムが使用しています。"},
        {"a read-only file, then its attribute cleared", [](Obstacles& o) { o.ReadOnly("b.bin"); },
         "b.bin は読み取り専用です。「読み取り専用」を外してから再試行してください。"},
    };
    for (const auto& c : cases) {
        PatchBench bench(1, {"a.bin", "b.bin"}, {{0, "new a"}, {1, "new b"}});
        bench.Write("a.bin", "old a");
        bench.Write("b.bin", "in the way");
        bench.Start();
        // Held by pointer so that the box callback below can end it in the middle of the run.
        auto obstacles = std::make_unique<Obstacles>(bench);
        c.provoke(*obstacles);
        std::optional<std::string> aDuringBox;
        // Retry is answered only to the box that offers it. The success box that follows gets OK,
        // so the run ends there.
        bench.Answer([](const RecordedBox& box) { return box.style == MB_RETRYCANCEL ? IDRETRY : IDOK; });
        bench.Press([&](const RecordedBox& box) {
            if (box.style == MB_RETRYCANCEL) {
                // Read while the failure box is open: a.bin, which was free to be replaced, must
                // have its old content at that moment and not only after the player has chosen.
                aDuringBox = bench.File("a.bin");
                obstacles.reset();  // the player clears the cause
            }
        });
        // The inner parentheses make a std::string first. Without them the expression would add
        // two character pointers, which does not compile.
        EXPECT_EQ(bench.Messages(), (std::vector<std::string>{kFailure + ("\n" + c.line), kSuccess})) << c.what;
        EXPECT_EQ(aDuringBox, "old a") << c.what;
        EXPECT_EQ(bench.File("a.bin"), "new a") << c.what;
        EXPECT_EQ(bench.File("b.bin"), "new b") << c.what;
        bench.ExpectAfterRun(kExit);
    }
}

// VP_TINY_DRIVE names a drive on a 20 MiB file system (set by the CTest
// wrapper when it may mount one).
TEST(PatchRuns, TooLittleRoomOnTheDriveIsFoundBeforeAnythingIsStaged) {
    const char* drive = std::getenv("VP_TINY_DRIVE");
    // Skipped and not failed when the variable is unset or empty, so the suite also runs on
    // machines where no such drive can be mounted.
    if (!drive || !*drive) GTEST_SKIP() << "no small drive mounted (VP_TINY_DRIVE unset)";
    const std::string dir = std::string(drive) + "\\" + UniqueName("full_");
    ASSERT_TRUE(CreateDirectoryW(WideFromCp932(dir).c_str(), nullptr)) << dir;
    {
        // Both handles have to close before the form starts, which the block sees to: with a share
        // mode of 0 the run could not open these files. The game file may stay empty, as it only
        // has to exist.
        unique_hfile file(CreateFileW(WideFromCp932((dir + "\\game.exe")).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_ALWAYS, 0, nullptr));
        unique_hfile old(CreateFileW(WideFromCp932((dir + "\\a.bin")).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     0, nullptr));
        DWORD written = 0;
        WriteFile(old.get(), "old bytes", 9, &written, nullptr);
    }
    const std::string link = UniqueName("vp_full_") + "\\game.lnk";
    ProgramsShortcut shortcut(link, dir + "\\game.exe");
    BuiltPackage package({"*PatchType\r\n1\r\n%CheckTargetFilename\r\ngame.exe\r\n%%\r\n%LinkPath\r\n" + link +
                              "\r\n%%\r\n%OutFiles\r\na.bin\r\nb.bin\r\nc.bin\r\n%%\r\n",
                          SolidBmp(2, 2, 0),
                          {{0, "new a"}, {1, "new b"}, {2, Bytes(5 << 20, 5)}}});
    BoxRecorder boxes;
    auto form = CreateMainForm(package.Module());
    ASSERT_TRUE(form->actStart->Enabled());
    // Start is offered in spite of the full drive; the room is checked once it is pressed. 16 MiB
    // to spare and 5 MiB + 10 bytes make a little over 21 MiB, against slightly less than 20 MiB
    // free. What is lacking is a bit more than 1 MiB, which the message rounds up to 2.
    Click(form->btnStart);
    // 16 MiB to spare and 5 MiB and 10 bytes of payloads, on a drive of 20 MiB
    // of which a few KiB are taken.
    EXPECT_EQ(boxes.Texts(BoxKind::Message),
              std::vector<std::string>{"修正に失敗しました\nディスクの空き容量が足りません（あと 2 MB 必要です）。"});
    EXPECT_EQ(ReadFileBytes(dir + "\\a.bin"), "old bytes");
    EXPECT_EQ(SortedNames(dir), (std::vector<std::string>{"a.bin", "game.exe"}));
    EXPECT_EQ(TextOf(form->btnCancel->Handle()), kCancel);
    // This directory was made by hand on the small drive, so no ScratchDir removes it.
    RemoveTree(dir);
}

// Start-up finds no shortcut; the user types a directory that holds the
// check-target file. With "%OutFiles" in the script it is patched like a
// discovered one; without it nothing can be written and the run fails.
TEST(PatchRuns, AfterNoFindATypedDirectoryIsPatchedWhenTheScriptListsItsFiles) {
    // The second row leaves the section out altogether. That is not the same as the "empty output
    // list" row of PatchRun, where the section is there without names and the run succeeds.
    const struct {
        const char* what;
        std::string outFiles;
        bool listed;
        const char* message;
        std::vector<std::string> names;  // in the directory afterwards, sorted
        const char* caption;
    } cases[] = {
        {"with %OutFiles", "%OutFiles\r\na.bin\r\n%%\r\n", true, kSuccess, {"a.bin", "game.exe"}, kExit},
        {"without %OutFiles", "", false, kFailure, {"game.exe"}, kCancel},
    };
    for (const auto& c : cases) {
        ScratchDir scratch;
        scratch.Write("game.exe", "MZ");
        BuiltPackage package({"*PatchType\r\n1\r\n%CheckTargetFilename\r\ngame.exe\r\n%%\r\n%LinkPath\r\n" +
                                  UniqueName("nowhere_") + "\\none.lnk\r\n%%\r\n" + c.outFiles,
                              SolidBmp(2, 2, 0),
                              {{0, "zero"}}});
        BoxRecorder boxes;
        auto form = CreateMainForm(package.Module());
        // OutFiles() is null when the script has no such section. Checking it first makes sure the
        // row really tests the case it names.
        ASSERT_EQ(form->OutFiles() != nullptr, c.listed) << c.what;
        TypeText(form->edtTargetDir, scratch.Path());
        ASSERT_TRUE(IsWindowEnabled(form->btnStart->Handle())) << c.what;
        Click(form->btnStart);
        // Two boxes in total: the last one is the result of the run, and the one before it is
        // counted but not compared.
        ASSERT_EQ(boxes.boxes.size(), 2u) << c.what;
        EXPECT_EQ(boxes.boxes[1].text, c.message) << c.what;
        EXPECT_EQ(SortedNames(scratch.Path()), c.names) << c.what;
        if (c.listed) {
            EXPECT_EQ(ReadFileBytes(scratch.File("a.bin")), "zero");
        }
        EXPECT_FALSE(IsWindowEnabled(form->btnStart->Handle())) << c.what;
        EXPECT_TRUE(IsWindowEnabled(form->btnCancel->Handle())) << c.what;
        EXPECT_EQ(TextOf(form->btnCancel->Handle()), c.caption) << c.what;
    }
}

// Uses a ready-made package because the package builder cannot store a resource of zero bytes. Its
// script is fixed, so here the shortcut has to be made at the path the package looks for, where
// PatchBench writes the script to suit its shortcut.
TEST(PatchRuns, AZeroBytePayloadEmptiesAnExistingFile) {
    auto package = LoadFixturePackage("empty_payload");
    ScratchDir scratch;
    scratch.Write("game.exe", "MZ");
    scratch.Write("a.bin", Bytes(3000, 7));
    scratch.Write("empty.bin", "old content");
    ProgramsShortcut shortcut("vp_form_fixture\\empty_payload.lnk", scratch.File("game.exe"));
    BoxRecorder boxes;
    auto form = CreateMainForm(package.get());
    ASSERT_TRUE(form->actStart->Enabled());
    Click(form->btnStart);
    EXPECT_EQ(boxes.Texts(BoxKind::Message), std::vector<std::string>{kSuccess});
    EXPECT_EQ(ReadFileBytes(scratch.File("a.bin")), "new");
    // Comparing with "" and not with nullopt means the file must still exist and be empty. A run
    // that deleted it would fail here.
    EXPECT_EQ(ReadFileBytes(scratch.File("empty.bin")), "");
    EXPECT_TRUE(TemporaryFiles(scratch.Path()).empty());
}

TEST(PatchRuns, TheSamplePackageWritesItsFourPayloads) {
    auto package = LoadFixturePackage("sample");
    ScratchDir scratch;
    scratch.Write("lumeri.exe", "MZ");
    ProgramsShortcut shortcut("ペルノア\\ルメリ物語 特別編\\ルメリ物語 特別編.lnk", scratch.File("lumeri.exe"));
    BoxRecorder boxes;
    auto form = CreateMainForm(package.get());
    ASSERT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(TextOf(form->Handle()), "ルメリ物語（パッケージ版のみ） 修正プログラム ver 1.1");
    Click(form->btnStart);
    EXPECT_EQ(boxes.Texts(BoxKind::Message), std::vector<std::string>{kSuccess});
    // The sizes are written down and the bytes come from the package, so the test notices a
    // damaged fixture as well as a wrong write.
    const struct {
        const char* name;
        std::size_t size;
    } files[] = {{"lumeri_patch.xp3", 36848}, {"lumeri_patch.xp3.sig", 212}, {"version", 70}, {"version.sig", 212}};
    for (std::size_t i = 0; i < 4; ++i) {
        // Payload i is the BIN resource RESOURCE_FILE followed by i, in the order of the output
        // list. RESOURCE_FILE2, for example, must end up in the file version with 70 bytes.
        const ui::ResourceStream payload(package.get(), "RESOURCE_FILE" + std::to_string(i), "BIN");
        const auto written = ReadFileBytes(scratch.File(files[i].name));
        ASSERT_TRUE(written) << files[i].name;
        EXPECT_EQ(written->size(), files[i].size);
        EXPECT_EQ(*written, payload.Text());
    }
    EXPECT_EQ(TextOf(form->btnCancel->Handle()), kExit);
}

// ---- Long runs: pieces, a window that answers, progress ----

constexpr std::size_t kPiece = kWritePieceBytes;

TEST(PatchRuns, PayloadsAroundThePieceSizeArriveWhole) {
    // Sizes at each edge of a piece, and one past a flush in the middle of a
    // file. Zero bytes: AZeroBytePayloadEmptiesAnExistingFile (UpdateResource
    // cannot write a resource of zero bytes; it deletes it).
    const std::size_t sizes[] = {1, kPiece - 1, kPiece, kPiece + 1, 3 * kPiece + 5, kFlushEveryBytes + kPiece + 1};
    std::vector<std::string> names;
    std::map<int, std::string> payloads;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        // Appended, not concatenated: GCC 12 -O3 misreads "f" + … as an overlapping copy.
        std::string name = std::to_string(i);
        // Gives f0.bin to f5.bin, the number being the payload index as well.
        name.insert(0, 1, 'f');
        name += ".bin";
        names.push_back(name);
        // Each file has its own seed, 20 to 25, so two payloads that were exchanged would not
        // compare equal even where the sizes are close.
        payloads[static_cast<int>(i)] = Bytes(sizes[i], static_cast<unsigned>(i) + 20);
    }
    // The map is passed by copy, because the loop at the end still compares the files with it.
    PatchBench bench(1, names, payloads);
    bench.Write("f3.bin", Bytes(2 * kPiece + 7, 99));  // an existing longer one leaves no tail
    bench.Start();
    bench.Press();
    EXPECT_EQ(bench.Messages(), std::vector<std::string>{kSuccess});
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        const auto written = bench.File(names[i]);
        ASSERT_TRUE(written) << names[i];
        EXPECT_EQ(written->size(), sizes[i]) << names[i];
        // EXPECT_TRUE on the comparison keeps a mismatch from printing whole buffers, which
        // EXPECT_EQ would do. The size is compared separately and tells a file cut short from
        // wrong content.
        EXPECT_TRUE(*written == payloads[static_cast<int>(i)]) << names[i];
    }
    bench.ExpectAfterRun(kExit);
}

// Slows every piece, as a slow disk would, for one test.
class SlowPieces {
public:
    // Calls each with the number of the piece, counting from 0 across all files of the run. The
    // work is done inside the run, so a Sleep there delays it and an exception leaves through the
    // hook into the run's own failure handling.
    explicit SlowPieces(std::function<void(int piece)> each) : each_(std::move(each)) {
        // The number is raised before each_ runs, so Pieces() already counts the current piece
        // when read from inside the callback, and a piece whose callback throws counts too.
        previous_ = SetPieceHook([this] { each_(pieces_++); });
    }
    ~SlowPieces() { SetPieceHook(std::move(previous_)); }
    SlowPieces(const SlowPieces&) = delete;
    SlowPieces& operator=(const SlowPieces&) = delete;
    int Pieces() const { return pieces_; }

private:
    std::function<void(int)> each_;
    PieceHook previous_;
    int pieces_ = 0;
};

// Shown by its own style: the form of these tests is never shown on screen.
bool Showing(HWND window) { return window && (GetWindowLongPtrA(window, GWL_STYLE) & WS_VISIBLE); }

// Two files of four pieces and a bit: eight pieces and two short ones.
PatchBench LongRunBench() {
    // Each file gives four full pieces and one of 3 bytes, so a.bin has the numbers 0 to 4 and
    // b.bin 5 to 9, ten in total. Returning the bench by value is allowed although it must not
    // move: the object is built directly in the caller's variable.
    return PatchBench(1, {"a.bin", "b.bin"}, {{0, Bytes(4 * kPiece + 3, 31)}, {1, Bytes(4 * kPiece + 3, 32)}});
}

// A message sent from another thread is handled only when the thread that owns the window looks at
// its queue. An answer in time therefore proves that the run lets messages through between pieces.
TEST(LongRuns, AMessageSentFromAnotherThreadIsAnsweredDuringTheRun) {
    PatchBench bench = LongRunBench();
    bench.Start();
    // Lives on the stack of the test and is written by the second thread, so the test must wait
    // for that thread before it returns. Both events are manual-reset and stay set once signalled.
    struct Probe {
        HWND window;
        unique_handle sending{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
        unique_handle answered{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
        char caption[256] = {};
    } probe{bench.Form().Handle()};
    unique_handle thread;
    SlowPieces slow([&](int piece) {
        if (piece == 0) {
            thread.reset(CreateThread(
                nullptr, 0,
                [](void* p) -> DWORD {
                    auto& probe = *static_cast<Probe*>(p);
                    SetEvent(probe.sending.get());
                    DWORD_PTR result = 0;
                    if (SendMessageTimeoutA(probe.window, WM_GETTEXT, sizeof probe.caption,
                                            reinterpret_cast<LPARAM>(probe.caption), SMTO_NORMAL, 30000, &result))
                        SetEvent(probe.answered.get());
                    return 0;
                },
                &probe, 0, nullptr));
            // Holds the run until the thread is about to send. Otherwise the run might be over
            // before the thread has started.
            WaitForSingleObject(probe.sending.get(), 5000);
        }
        // Ten pieces of at least 60 ms keep the run going for about 600 ms, which leaves time for
        // the answer to arrive.
        Sleep(60);
    });
    bool answeredBeforeTheMessage = false;
    bench.Press([&](const RecordedBox&) {
        // A wait of 0 ms only asks for the present state. It is read at the moment the result box
        // opens, because an answer given after that would say nothing about the run itself.
        answeredBeforeTheMessage = WaitForSingleObject(probe.answered.get(), 0) == WAIT_OBJECT_0;
    });
    // Waits as long as the send may last, 30000 ms, so that the thread is done with probe before
    // it is destroyed and before its caption is read.
    WaitForSingleObject(thread.get(), 30000);
    EXPECT_TRUE(answeredBeforeTheMessage);
    EXPECT_EQ(std::string(probe.caption), TextOf(bench.Form().Handle()));
    EXPECT_EQ(bench.Messages(), std::vector<std::string>{kSuccess});
    bench.ExpectAfterRun(kExit);
}

TEST(LongRuns, TheEndOfTheSessionIsRefusedDuringTheRunOnly) {
    PatchBench bench = LongRunBench();
    bench.Start();
    // Windows asks top-level windows one by one whether the session may end, and a FALSE from one
    // is a refusal. The form and the application have a window each, so both must answer the same
    // way.
    const HWND windows[] = {bench.Form().Handle(), ui::Application::Get().Handle()};
    std::vector<LRESULT> during;
    SlowPieces slow([&](int piece) {
        if (piece == 1)
            for (HWND window : windows) during.push_back(SendMessageW(window, WM_QUERYENDSESSION, 0, 0));
    });
    bench.Press();
    EXPECT_EQ(during, (std::vector<LRESULT>{FALSE, FALSE}));
    // The refusal must end with the run, or the window would keep the player from logging off for
    // as long as it is open.
    for (HWND window : windows) EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, 0), TRUE);
    EXPECT_EQ(bench.Messages(), std::vector<std::string>{kSuccess});
}

struct CloseCase {
    const char* what;
    std::function<void(TFormMain&)> request;
};

class CloseDuringRun : public testing::TestWithParam<CloseCase> {};

// A request to close in the middle of a run is kept and carried out later: the files are finished,
// the result is shown, and only then does the window go.
TEST_P(CloseDuringRun, ClosesOnlyAfterTheResultMessage) {
    PatchBench bench = LongRunBench();
    bench.Start();
    TFormMain& form = bench.Form();
    SlowPieces slow([&](int piece) {
        if (piece == 1) GetParam().request(form);
    });
    bool openDuringMessage = false;
    // Asks both whether the form still has a handle and whether Windows still knows it. The flag
    // starts as false, so the test also fails when no box appears.
    bench.Press([&](const RecordedBox&) { openDuringMessage = form.Handle() && IsWindow(form.Handle()); });
    EXPECT_EQ(bench.Messages(), std::vector<std::string>{kSuccess});
    EXPECT_TRUE(openDuringMessage);
    // Only the window is gone. The form object belongs to the bench, so the reference is still
    // good to use.
    EXPECT_EQ(form.Handle(), nullptr) << "the close request was lost";
    EXPECT_EQ(bench.File("a.bin"), Bytes(4 * kPiece + 3, 31));
    EXPECT_EQ(bench.File("b.bin"), Bytes(4 * kPiece + 3, 32));
    // Checked directly and not through ExpectAfterRun, which needs the windows of the two buttons.
    EXPECT_TRUE(TemporaryFiles(bench.Dir()).empty());
}

INSTANTIATE_TEST_SUITE_P(Requests, CloseDuringRun,
                         testing::Values(CloseCase{"close box",
                                                   [](TFormMain& f) { PostMessageA(f.Handle(), WM_CLOSE, 0, 0); }},
                                         CloseCase{"Alt+F4",
                                                   [](TFormMain& f) {
                                                       // Bit 29 of the message parameter says that Alt is
                                                       // held down; without it the message would not stand
                                                       // for Alt+F4. It goes to the button because key
                                                       // messages arrive at the control with the focus.
                                                       PostMessageA(f.btnStart->Handle(), WM_SYSKEYDOWN, VK_F4,
                                                                    LPARAM{1} << 29);
                                                   }},
                                         CloseCase{"two requests", [](TFormMain& f) {
                                                       // The second request arrives while the first is
                                                       // still waiting. Both together must close the window
                                                       // once, after the message.
                                                       PostMessageA(f.Handle(), WM_CLOSE, 0, 0);
                                                       PostMessageA(f.Handle(), WM_CLOSE, 0, 0);
                                                   }}));

TEST(LongRuns, TheUsersInputDuringTheRunIsIgnoredAndNothingStartsItAgain) {
    PatchBench bench = LongRunBench();
    bench.Start();
    TFormMain& form = bench.Form();
    int browserOpened = 0;
    // Replaces the real handler, so a click that got through would raise the counter and not open
    // anything that waits for an answer.
    form.actChangePath->OnExecute = [&](ui::Object*) { ++browserOpened; };
    SlowPieces slow([&](int piece) {
        if (piece != 1) return;
        // A text sent to the box (not input) is taken, and still enables nothing.
        SendMessageA(form.edtTargetDir->Handle(), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(bench.Dir().c_str()));
        // From here on the messages are posted, so they are handled when the run next looks at the
        // queue, the same way real key presses and clicks arrive.
        PostMessageA(form.edtTargetDir->Handle(), WM_CHAR, 'x', 1);
        PostMessageA(form.lblChangePath->Handle(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 2));
        PostMessageA(form.lblChangePath->Handle(), WM_LBUTTONUP, 0, MAKELPARAM(2, 2));
        PostMessageA(form.btnStart->Handle(), WM_KEYDOWN, VK_RETURN, 1);
        PostMessageA(form.btnStart->Handle(), WM_KEYUP, VK_RETURN, 1);
        PostMessageA(form.btnCancel->Handle(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 2));
        PostMessageA(form.btnCancel->Handle(), WM_LBUTTONUP, 0, MAKELPARAM(2, 2));
        // Calls the handler of Start directly, past the disabled button. A call while a run is
        // going on must do nothing.
        form.actStartExecute(nullptr);
    });
    bench.Press();
    EXPECT_EQ(bench.Messages(), std::vector<std::string>{kSuccess});
    EXPECT_EQ(browserOpened, 0);
    // The text without the trailing backslash shows that WM_SETTEXT was taken, and the missing 'x'
    // shows that the typed character was not.
    EXPECT_EQ(form.edtTargetDir->Text(), WideFromCp932(bench.Dir()));
    EXPECT_NE(form.Handle(), nullptr);
    // Two files of five pieces each. A second run started by one of the messages would have raised
    // the count beyond ten.
    EXPECT_EQ(slow.Pieces(), 10) << "each piece written once";
    bench.ExpectAfterRun(kExit);
}

TEST(LongRuns, ProgressShowsAfterAMomentReachesItsEndAndGoes) {
    PatchBench bench = LongRunBench();
    bench.Start();
    TFormMain& form = bench.Form();
    std::vector<int> positions;
    SlowPieces slow([&](int) {
        // Makes the run last more than a second, long enough for the bar to come up. A run that
        // ends at once need not show it.
        Sleep(120);
        positions.push_back(form.barProgress->Position());
    });
    // The starting values are the opposite of what is expected where that is possible, so the
    // checks below fail if no box ever opens.
    bool barDuringMessage = false, labelDuringMessage = true;
    int positionDuringMessage = 0;
    bench.Press([&](const RecordedBox&) {
        barDuringMessage = Showing(form.barProgress->Handle());
        positionDuringMessage = form.barProgress->Position();
        labelDuringMessage = Showing(form.Label1->Handle());
    });
    EXPECT_EQ(bench.Messages(), std::vector<std::string>{kSuccess});
    EXPECT_TRUE(barDuringMessage);
    EXPECT_EQ(positionDuringMessage, ui::ProgressBar::kRange);
    EXPECT_FALSE(labelDuringMessage) << "the bar stands over the line under the edit box";
    // Equal neighbours are allowed: the bar may stand still between two pieces but must not go
    // back.
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_GT(positions.back(), 0);
    // After the last piece the bar must still have a way to go, and by the time of the success
    // message it stands at its end.
    EXPECT_LT(positions.back(), ui::ProgressBar::kRange) << "the flushes and the commit come last";
    EXPECT_FALSE(form.barProgress->Visible());
    // The labels that the bar covered must come back once it goes, which the check during the
    // message alone would not show.
    for (ui::Label* label : std::initializer_list<ui::Label*>{form.Label1, form.lblChangePath, form.Label3})
        EXPECT_TRUE(Showing(label->Handle())) << label->Caption();
    bench.ExpectAfterRun(kExit);
}

TEST(LongRuns, AFailureInTheMiddleOfAFileClearsTheProgressAndChangesNothing) {
    PatchBench bench = LongRunBench();
    bench.Write("a.bin", "old a");
    bench.Start();
    TFormMain& form = bench.Form();
    SlowPieces slow([&](int piece) {
        Sleep(120);
        // The third piece of the second file.
        if (piece == 7) throw std::runtime_error("the disk went away");
    });
    bool barDuringMessage = true;
    bench.Press([&](const RecordedBox&) { barDuringMessage = form.barProgress->Visible(); });
    // The message is the bare first line. The text of an exception like this one is not shown to
    // the player.
    EXPECT_EQ(bench.Messages(), std::vector<std::string>{kFailure});
    EXPECT_FALSE(barDuringMessage);
    EXPECT_EQ(bench.File("a.bin"), "old a");
    EXPECT_EQ(bench.File("b.bin"), std::nullopt);
    EXPECT_EQ(SortedNames(bench.Dir()), (std::vector<std::string>{"a.bin", "game.exe"}));
    EXPECT_TRUE(Showing(form.Label1->Handle()));
    bench.ExpectAfterRun(kCancel);
}

// ---- A run cut short, found at the next start ----

// The change number at which a run of `files` over the bench's directory
// reaches `label`, counted on a copy of it.
int ChangeNumberOf(const std::wstring& label, const writer_test::Tree& before,
                   const std::vector<std::pair<std::wstring, std::string>>& files) {
    // The counting run really writes, so it works on a copy and leaves the bench as it is.
    writer_test::Scratch copy;
    copy.Plant(before);
    const auto changes = writer_test::ChangesOf(writer_test::ChildTask::Write, copy.Path(), files);
    // Numbers start at 0, and the first change with that label counts. If changes were x, y, z,
    // the label z would give 2. A label that does not occur gives the size of the list, one past
    // the last number.
    return static_cast<int>(std::find(changes.begin(), changes.end(), label) - changes.begin());
}

using NamedBytes = std::vector<std::pair<std::wstring, std::string>>;
// The same names and bytes as in the packages of the tests that use it, so the cut run is one that
// the form itself could have made.
const NamedBytes kCutFiles = {{L"a.bin", "zero"}, {L"b.bin", "one"}};

// A run of `files` over the bench's directory (game.exe and a.bin "old a"),
// ended in a child process before its change `label`.
::testing::AssertionResult CutARun(const PatchBench& bench, const wchar_t* label, const NamedBytes& files = kCutFiles) {
    // The tree given here must match what the bench holds at this moment. With other files the run
    // would make other changes, and the number would point to a different place.
    const int cut = ChangeNumberOf(label, {{L"game.exe", "MZ"}, {L"a.bin", "old a"}}, files);
    if (writer_test::RunChildUntil(writer_test::ChildTask::Write, WideFromCp932(bench.Dir()), files, cut))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the run ended before it was cut";
}

struct CutCase {
    const char* what;
    const wchar_t* cutAt;  // the change before which the earlier run was ended
    bool holdA;            // the game holds a.bin at start-up
    std::vector<std::string> messages;
    std::optional<std::string> a, b;  // afterwards
    bool startOffered;
};

class CutRun : public testing::TestWithParam<CutCase> {};

// The earlier run is cut before the window exists, so recovery happens inside Start. That call is
// not the quiet form, since some rows expect a message from it.
TEST_P(CutRun, IsRecoveredBeforeStartIsOffered) {
    const CutCase& c = GetParam();
    PatchBench bench(1, {"a.bin", "b.bin"}, {{0, "zero"}, {1, "one"}});
    bench.Write("a.bin", "old a");
    ASSERT_TRUE(CutARun(bench, c.cutAt));
    {
        // Held during start-up only. The block closes the handle before the files are read.
        unique_hfile held;
        if (c.holdA)
            held.reset(CreateFileW(WideFromCp932(bench.Dir() + "\\a.bin").c_str(), GENERIC_READ, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
        bench.Start(false);
    }
    EXPECT_EQ(bench.Messages(), c.messages) << c.what;
    EXPECT_EQ(bench.File("a.bin"), c.a) << c.what;
    EXPECT_EQ(bench.File("b.bin"), c.b) << c.what;
    EXPECT_EQ(bench.Form().actStart->Enabled(), c.startOffered) << c.what;
    if (c.startOffered) {
        EXPECT_TRUE(TemporaryFiles(bench.Dir()).empty()) << c.what;
        return;
    }
    // Only a new start of the program offers Start again.
    TypeText(bench.Form().edtTargetDir, bench.Dir());
    // Typing normally brings Start back, as the tests with a second run rely on. After a recovery
    // that failed it must not, even though the program that held the file has let go by now.
    EXPECT_FALSE(bench.Form().actStart->Enabled()) << c.what;
}

// The row "journal: done" is cut after a.bin was replaced but before the run counted as finished,
// so a.bin returns to "old a" and b.bin, which did not exist, goes away. One step later, at
// "delete backup", the new files stay and only the leftovers are removed, so there is nothing to
// tell the player.
INSTANTIATE_TEST_SUITE_P(
    StartUp, CutRun,
    testing::Values(
        CutCase{"cut before its commit point: undone, and said so",
                L"journal: done",
                false,
                {"前回の修正が途中で中断されていたため、元の状態に戻しました。"},
                "old a",
                std::nullopt,
                true},
        CutCase{"cut after its commit point: finished quietly", L"delete backup", false, {}, "zero", "one", true},
        CutCase{"the game holds a file the undo must put back",
                L"journal: done",
                true,
                {"前回中断された修正を元に戻せませんでした。a.bin "
                 "を使用しているプログラムを終了してから、もう一度起動してください。"},
                "zero",
                std::nullopt,  // the new file went first: the undo runs in reverse
                false}));

// Another installer holds the folder: start-up passes it by, Start fails
// its check and says why, and nothing of the other run is touched.
TEST(PatchRuns, ASecondInstallerOnTheFolderFailsItsCheck) {
    PatchBench bench(1, {"a.bin"}, {{0, "zero"}});
    bench.Write("a.bin", "old a");
    // Looks just like a leftover that recovery would clear away. It has to survive here because
    // the lock shows that its owner is still at work.
    bench.Write("~vp~0123456789abcdef_1.tmp", "the other run's");
    // CREATE_NEW fails if a lock is already there, and a share mode of 0 keeps others from opening
    // it. With FILE_FLAG_DELETE_ON_CLOSE Windows removes the file when its handle closes, also
    // when the process dies, so a killed run leaves no lock behind.
    unique_hfile lock(CreateFileW(WideFromCp932(bench.Dir() + "\\~vp~lock").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                  nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    ASSERT_TRUE(lock);
    bench.Start();
    bench.Press();
    EXPECT_EQ(bench.Messages(),
              std::vector<std::string>{"修正に失敗しました\n別の修正プログラムがこのディレクトリを修正しています。"});
    EXPECT_EQ(bench.File("a.bin"), "old a");
    EXPECT_EQ(bench.File("~vp~0123456789abcdef_1.tmp"), "the other run's");
}

// The check-target file went between the check of the typed text and Start:
// the run does not start, and the message says which file is missing.
TEST(PatchRuns, ACheckTargetGoneBeforeStartStopsTheRun) {
    PatchBench bench(1, {"a.bin"}, {{0, "zero"}});
    bench.Write("a.bin", "old a");
    bench.Start();
    // Deleted after start-up has accepted the directory. Start is therefore still enabled, and the
    // run itself has to look for the file again.
    ASSERT_TRUE(DeleteFileW(WideFromCp932(bench.Dir() + "\\game.exe").c_str()));
    bench.Press();
    EXPECT_EQ(bench.Messages(), std::vector<std::string>{"修正に失敗しました\ngame.exe が見つかりません。"});
    EXPECT_EQ(bench.File("a.bin"), "old a");
    bench.ExpectAfterRun(kCancel);
}

// The typed directory leads somewhere else (a link to the game's folder, as
// a game moved with a junction; under Wine a Unix link, whose final path is
// where it leads): the player is shown where and asked; No returns to the
// window with nothing changed and Start offered again, Yes patches the real
// place.
TEST(PatchRuns, ADirectoryThatLeadsElsewhereIsShownAndAskedAbout) {
    const struct {
        int answer;
        std::vector<std::string> afterQuestion;
        std::optional<std::string> a;
        bool startOffered;
    } cases[] = {{IDNO, {}, "old a", true}, {IDYES, {kSuccess}, "zero", false}};
    for (const auto& c : cases) {
        PatchBench bench(1, {"a.bin"}, {{0, "zero"}});
        bench.Write("a.bin", "old a");
        bench.Start();
        const writer_test::Scratch elsewhere;
        // Declared after the bench, so it goes before the directory it leads to is removed.
        const writer_test::PlantedLink link(elsewhere.At(L"game"), WideFromCp932(bench.Dir()));
        if (!link.Made()) GTEST_SKIP() << "no link can be made here";
        TypeText(bench.Form().edtTargetDir, elsewhere.At(L"game"));
        // Only the question has the style MB_YESNO, so the chosen answer goes to it and the result
        // message gets OK.
        bench.Answer([&](const RecordedBox& box) { return box.style == MB_YESNO ? c.answer : IDOK; });
        bench.Press();
        const std::vector<std::string> messages = bench.Messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0], "選択されたディレクトリの実際の場所は次のとおりです。\n" + bench.Dir() +
                                   "\nこの場所に修正を適用しますか？");
        // Everything after the question: nothing for No, since a refusal is not a failure, and the
        // success message for Yes.
        EXPECT_EQ(std::vector<std::string>(messages.begin() + 1, messages.end()), c.afterQuestion);
        EXPECT_EQ(bench.File("a.bin"), c.a);
        // The opposite of the usual state after a run: No does not count as one, so Start stays
        // on. After Yes it is off, as after other successful runs.
        EXPECT_EQ(IsWindowEnabled(bench.Form().btnStart->Handle()) != FALSE, c.startOffered);
        EXPECT_TRUE(TemporaryFiles(bench.Dir()).empty());
    }
}

// A journal that is no run's of this machine: no run starts, and the message names it.
TEST(PatchRuns, AnUntrustedJournalStopsTheRunAndIsNamed) {
    PatchBench bench(1, {"a.bin"}, {{0, "zero"}});
    bench.Write("a.bin", "old a");
    bench.Write("~vp~journal", "not a journal");
    bench.Start();
    bench.Press();
    EXPECT_EQ(bench.Messages(),
              std::vector<std::string>{"修正に失敗しました\n~vp~journal が信頼できないため、修正を始めません。"});
    EXPECT_EQ(bench.File("a.bin"), "old a");
    // The file must still have its bytes: the run neither acts on a journal it does not accept nor
    // removes it.
    EXPECT_EQ(bench.File("~vp~journal"), "not a journal");
}

// A run cut in a folder that the shortcut reaches through a link (another
// user could have planted the link, and the journal where it leads): start-up
// recovers nothing; Start asks about the real place, and only after Yes
// recovers and patches it.
TEST(PatchRuns, ACutRunReachedThroughALinkWaitsForStartsQuestion) {
    PatchBench bench(1, {"a.bin", "b.bin"}, {{0, "zero"}, {1, "one"}});
    bench.Write("a.bin", "old a");
    ASSERT_TRUE(CutARun(bench, L"journal: done"));
    // Taken right after the cut, with the journal and the backup in the list, so the comparison
    // after start-up notices any step of a recovery.
    const std::vector<std::string> cutState = SortedNames(bench.Dir());
    const writer_test::Scratch elsewhere;
    const writer_test::PlantedLink link(elsewhere.At(L"game"), WideFromCp932(bench.Dir()));
    if (!link.Made()) GTEST_SKIP() << "no link can be made here";
    bench.LeadThrough(Cp932FromWide(elsewhere.At(L"game")));
    bench.Start(true);
    EXPECT_EQ(SortedNames(bench.Dir()), cutState) << "nothing recovered at start-up";
    // The first file had been replaced when the run was cut. An undo at start-up would have made
    // it "old a" again.
    EXPECT_EQ(bench.File("a.bin"), "zero");
    bench.Answer([](const RecordedBox& box) { return box.style == MB_YESNO ? IDYES : IDOK; });
    bench.Press();
    const std::vector<std::string> messages = bench.Messages();
    // Just the question and the result: the recovery that happens in between adds no message of
    // its own here.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].rfind("選択されたディレクトリの実際の場所は次のとおりです。", 0), 0u);
    EXPECT_EQ(messages[1], kSuccess);
    EXPECT_EQ(bench.File("a.bin"), "zero");
    EXPECT_EQ(bench.File("b.bin"), "one");
    // Covers both runs: the journal and backup of the one that was cut and the files of the one
    // just finished.
    EXPECT_TRUE(TemporaryFiles(bench.Dir()).empty());
}

// The undo at start-up finds another file at a backup's name: it says the
// backup was replaced (not that a program holds a file), keeps the journal,
// and Start stays off.
TEST(PatchRuns, ABackupReplacedBeforeStartUpIsNamed) {
    PatchBench bench(1, {"a.bin", "b.bin"}, {{0, "zero"}, {1, "one"}});
    bench.Write("a.bin", "old a");
    ASSERT_TRUE(CutARun(bench, L"journal: done"));
    std::string backup;
    // The cut run replaced a.bin and created b.bin, so a.bin alone had old content to keep and
    // there is one backup to find. Its name contains digits that change from run to run, hence the
    // search by ending.
    for (const std::string& name : ListDir(bench.Dir()))
        if (name.size() > 4 && name.substr(name.size() - 4) == ".bak") backup = name;
    ASSERT_FALSE(backup.empty());
    // Another file with the same bytes, made before the backup goes so that it cannot take its id.
    const std::wstring path = WideFromCp932(bench.Dir() + "\\" + backup);
    // The content stays the same and only the identity of the file changes, so a check that
    // compared bytes alone would not notice the exchange.
    ASSERT_TRUE(CopyFileW(path.c_str(), (path + L".copy").c_str(), TRUE));
    ASSERT_TRUE(DeleteFileW(path.c_str()));
    ASSERT_TRUE(MoveFileW((path + L".copy").c_str(), path.c_str()));
    bench.Start(false);
    EXPECT_EQ(bench.Messages(), std::vector<std::string>{"前回中断された修正を元に戻せませんでした。a.bin "
                                                         "の控えが別のファイルに置き換えられています。"});
    // The journal is the record of what is still to be undone, so it has to outlast a recovery
    // that could not be completed.
    EXPECT_EQ(bench.File("~vp~journal").has_value(), true);
    EXPECT_FALSE(bench.Form().actStart->Enabled());
}

// A run cut while it replaced the check-target file itself left it under its
// backup name only: start-up finds no game, but the trusted journal names the
// file, so recovery puts it back and Start is offered.
TEST(PatchRuns, ARunCutWhileReplacingTheCheckTargetIsRecoveredAtStartUp) {
    PatchBench bench(1, {"game.exe", "a.bin"}, {{0, "new game"}, {1, "zero"}});
    bench.Write("a.bin", "old a");
    // The first change with this label belongs to game.exe, the first file in the list. The old
    // file has already been moved to its backup name by then and the new one has not yet taken its
    // place.
    ASSERT_TRUE(CutARun(bench, L"commit: rename in", {{L"game.exe", "new game"}, {L"a.bin", "zero"}}));
    ASSERT_EQ(bench.File("game.exe"), std::nullopt) << "the check-target file is under its backup name";
    bench.Start(false);
    EXPECT_EQ(bench.Messages(),
              std::vector<std::string>{"前回の修正が途中で中断されていたため、元の状態に戻しました。"});
    EXPECT_EQ(bench.File("game.exe"), "MZ");
    EXPECT_EQ(bench.File("a.bin"), "old a");
    EXPECT_TRUE(TemporaryFiles(bench.Dir()).empty());
    EXPECT_TRUE(bench.Form().actStart->Enabled());
}

}  // namespace

// ---- Compressed payloads ----

namespace {

// A ZBIN resource of `payload`, compressed by the package tool's packer
// (forced: the form's tests use small payloads).
std::string ZbinOf(const std::string& payload) {
    // Collects the compressed stream on its own, because the header is known only when Pack
    // returns although it stands first in the resource.
    std::string stream;
    const zbin::PayloadReader read = [&](std::uint64_t offset, std::span<std::byte> out) {
        // Hands out what is left, at most the size asked for. For a payload of 12 bytes, offset 0
        // and room for 4096 it returns 12; at offset 12 it returns 0, the end. The offset must not
        // be greater than the size, or the unsigned subtraction would wrap around.
        const std::size_t n = std::min<std::size_t>(out.size(), payload.size() - static_cast<std::size_t>(offset));
        std::memcpy(out.data(), payload.data() + offset, n);
        return n;
    };
    const zbin::Packed packed =
        zbin::Pack(payload.size(), read, {zbin::kDefaultLevel, true}, [&](std::span<const std::byte> piece) {
            stream.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        });
    return std::string(reinterpret_cast<const char*>(packed.header.data()), packed.header.size()) + stream;
}

}  // namespace

// BIN and ZBIN payloads side by side; an index with both is read from BIN.
TEST(CompressedPayloads, AreWrittenBesideStoredOnesAndBinWinsForAnIndexWithBoth) {
    // Large enough to be inflated over many steps, while the payload for c.bin is tiny. Index 1
    // exists only compressed and index 2 in both forms with different texts, so the content of
    // c.bin tells which of the two was read.
    const std::string text = Bytes(3 << 20, 5);
    PatchBench bench(1, {"a.bin", "b.bin", "c.bin"}, {{0, "stored a"}, {2, "stored c"}}, "",
                     {{1, ZbinOf(text)}, {2, ZbinOf("compressed c")}});
    bench.Write("b.bin", "old b");
    bench.Start();
    bench.Press();
    EXPECT_EQ(bench.Messages(), std::vector<std::string>{kSuccess});
    EXPECT_EQ(bench.File("a.bin"), "stored a");
    EXPECT_TRUE(bench.File("b.bin") == text);
    EXPECT_EQ(bench.File("c.bin"), "stored c");
    bench.ExpectAfterRun(kExit);
}

// A broken compressed payload, found by the check (its header) or while it is
// inflated (its stream): the run fails naming it, and the folder is as it was.
struct BrokenZbinCase {
    const char* what;
    std::string resource;
};

class BrokenZbin : public testing::TestWithParam<BrokenZbinCase> {};

// The first payload is good and the second is broken, so the old content of a.bin shows that a
// fault found late still leaves earlier files alone. The message gives the name with its folder
// and is the same for both rows.
TEST_P(BrokenZbin, FailsTheRunNamingThePayload) {
    PatchBench bench(1, {"a.bin", "data\\b.bin"}, {{0, "new a"}}, "", {{1, GetParam().resource}});
    CreateDirectoryW(WideFromCp932(bench.Dir() + "\\data").c_str(), nullptr);
    bench.Write("a.bin", "old a");
    bench.Write("data\\b.bin", "old b");
    bench.Start();
    bench.Press();
    EXPECT_EQ(bench.Messages(),
              std::vector<std::string>{"修正に失敗しました\n修正データ data\\b.bin が壊れています。"});
    EXPECT_EQ(bench.File("a.bin"), "old a");
    EXPECT_EQ(bench.File("data\\b.bin"), "old b");
    EXPECT_EQ(SortedNames(bench.Dir()), (std::vector<std::string>{"a.bin", "data", "game.exe"}));
    bench.ExpectAfterRun(kCancel);
}

INSTANTIATE_TEST_SUITE_P(PatchRuns, BrokenZbin,
                         testing::Values(BrokenZbinCase{"a header cut short", "ZLIB\x01"},
                                         BrokenZbinCase{"a wrong Adler-32",
                                                        [] {
                                                            std::string r = ZbinOf(Bytes(3 << 20, 9));
                                                            // A zlib stream ends with its Adler-32 checksum.
                                                            // Changing one bit of the last byte leaves the
                                                            // compressed data itself intact, so it inflates to
                                                            // the end and only the final comparison fails, after
                                                            // 3 MiB have been produced.
                                                            r.back() ^= 1;
                                                            return r;
                                                        }()}),
                         [](const testing::TestParamInfo<BrokenZbinCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so the descriptions with their spaces cannot be used. The
                             // rows become row0 and row1.
                             return "row" + std::to_string(info.index);
                         });
