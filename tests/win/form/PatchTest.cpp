// The patch run: messages, files on disk, buttons and caption afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "tests/win/form/FormHarness.h"

using namespace harness;
using ui::BoxKind;

namespace {

constexpr char kSuccess[] = "修正処理が正常に終了しました";
constexpr char kFailure[] = "修正に失敗しました";
constexpr char kExit[] = "終了(&X)";
constexpr char kCancel[] = "中止(&C)";

std::string Bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 7)) & 0xFF);
    return bytes;
}

std::vector<std::string> SortedNames(const std::string& dir) {
    auto names = ListDir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> TemporaryFiles(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& name : ListDir(dir))
        if (name.rfind("~vp", 0) == 0) found.push_back(name);
    return found;
}

// A target directory with game.exe, a shortcut to it, and a package whose
// script lists the given output names; the form started on it.
class PatchBench {
public:
    PatchBench(std::int32_t patchType, const std::vector<std::string>& outFiles, std::map<int, std::string> payloads,
               const std::string& subDir = "") {
        dir_ = scratch_.Path();
        if (!subDir.empty()) {
            scratch_.MakeDir(subDir);
            dir_ = scratch_.File(subDir);
        }
        Write("game.exe", "MZ");
        const std::string link = UniqueName("vp_patch_") + "\\game.lnk";
        shortcut_ = std::make_unique<ProgramsShortcut>(link, dir_ + "\\game.exe");
        std::string script = "*PatchType\r\n\t" + std::to_string(patchType) +
                             "\r\n%CheckTargetFilename\r\n\tgame.exe\r\n%%\r\n%LinkPath\r\n\t" + link +
                             "\r\n%%\r\n%OutFiles\r\n";
        for (const auto& name : outFiles) script += name + "\r\n";
        script += "%%\r\n";
        package_ = std::make_unique<BuiltPackage>(PackageContents{script, SolidBmp(2, 2, 0), std::move(payloads)});
    }

    void Write(const std::string& name, const std::string& bytes) const {
        unique_hfile file(CreateFileW(WideFromCp932((dir_ + "\\" + name)).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_ALWAYS, 0, nullptr));
        DWORD written = 0;
        WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }

    void Start() {
        form_ = CreateMainForm(package_->Module());
        ASSERT_TRUE(boxes_.boxes.empty()) << boxes_.boxes[0].text;
        ASSERT_EQ(form_->edtTargetDir->Text(), WideFromCp932(dir_ + "\\"));
    }

    // Presses Start; records both buttons' state while each message is open.
    void Press() {
        boxes_.onBox = [this](const RecordedBox&) {
            startDuringBox_.push_back(IsWindowEnabled(form_->btnStart->Handle()) != FALSE);
            cancelDuringBox_.push_back(IsWindowEnabled(form_->btnCancel->Handle()) != FALSE);
        };
        ASSERT_TRUE(IsWindowEnabled(form_->btnStart->Handle()));
        Click(form_->btnStart);
    }

    std::vector<std::string> Messages() const { return boxes_.Texts(BoxKind::Message); }

    void ExpectAfterRun(const char* caption) {
        EXPECT_FALSE(IsWindowEnabled(form_->btnStart->Handle()));
        EXPECT_TRUE(IsWindowEnabled(form_->btnCancel->Handle()));
        EXPECT_EQ(TextOf(form_->btnCancel->Handle()), caption);
        for (bool enabled : startDuringBox_) EXPECT_FALSE(enabled);
        for (bool enabled : cancelDuringBox_) EXPECT_FALSE(enabled);
        EXPECT_TRUE(TemporaryFiles(dir_).empty());
        EXPECT_TRUE(boxes_.Texts(BoxKind::Exception).empty());
    }

    std::optional<std::string> File(const std::string& name) const { return ReadFileBytes(dir_ + "\\" + name); }
    const std::string& Dir() const { return dir_; }
    TFormMain& Form() { return *form_; }

private:
    ScratchDir scratch_;
    std::string dir_;
    std::unique_ptr<ProgramsShortcut> shortcut_;
    std::unique_ptr<BuiltPackage> package_;
    BoxRecorder boxes_;
    ui::FormPtr<TFormMain> form_;
    std::vector<bool> startDuringBox_, cancelDuringBox_;
};

struct PatchCase {
    const char* what;
    std::int32_t patchType;
    std::vector<std::string> outFiles;
    std::map<int, std::string> payloads;
    std::map<std::string, std::string> before;  // existing files
    std::vector<std::string> readOnly;          // of those
    std::string subDir;                         // target folder below the scratch one
    bool typeWithoutBackslash;
    std::vector<std::string> messages;
    std::map<std::string, std::optional<std::string>> after;  // nullopt: absent
    const char* caption;
    std::vector<std::string> dirs = {};  // directories made beside the files
};

class PatchRun : public testing::TestWithParam<PatchCase> {};

TEST_P(PatchRun, EndsWithItsMessageFilesAndButtons) {
    const auto& c = GetParam();
    if (!ShellKeepsShortcutTarget(c.subDir)) GTEST_SKIP() << "Wine cannot keep this shortcut target in this locale";
    PatchBench bench(c.patchType, c.outFiles, c.payloads, c.subDir);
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
    for (const auto& name : c.readOnly)
        SetFileAttributesW(WideFromCp932((bench.Dir() + "\\" + name)).c_str(), FILE_ATTRIBUTE_NORMAL);
}

const std::string big = Bytes(36848, 1);
const std::string sig = Bytes(212, 2);

INSTANTIATE_TEST_SUITE_P(
    Runs, PatchRun,
    testing::Values(
        PatchCase{"four files into an empty directory",
                  1,
                  {"lumeri_patch.xp3", "lumeri_patch.xp3.sig", "version", "version.sig"},
                  {{0, big}, {1, sig}, {2, Bytes(70, 3)}, {3, Bytes(212, 4)}},
                  {},
                  {},
                  "",
                  false,
                  {kSuccess},
                  {{"lumeri_patch.xp3", big},
                   {"lumeri_patch.xp3.sig", sig},
                   {"version", Bytes(70, 3)},
                   {"version.sig", Bytes(212, 4)}},
                  kExit},
        PatchCase{"longer existing files leave no tail",
                  1,
                  {"a.bin", "b.bin"},
                  {{0, "new"}, {1, "1"}},
                  {{"a.bin", Bytes(5000, 9)}, {"b.bin", "old content"}},
                  {},
                  "",
                  false,
                  {kSuccess},
                  {{"a.bin", "new"}, {"b.bin", "1"}},
                  kExit},
        PatchCase{"an empty entry uses up its number",
                  1,
                  {"a.bin", "", "c.bin"},
                  {{0, "zero"}, {2, "two"}},
                  {},
                  {},
                  "",
                  false,
                  {kSuccess},
                  {{"a.bin", "zero"}, {"c.bin", "two"}},
                  kExit},
        // A failure anywhere leaves the directory exactly as it was: existing
        // files keep their bytes, absent ones stay absent.
        PatchCase{"third payload missing",
                  1,
                  {"a.bin", "b.bin", "c.bin"},
                  {{0, "zero"}, {1, "one"}},
                  {{"a.bin", "old a"}, {"c.bin", "kept"}},
                  {},
                  "",
                  false,
                  {kFailure},
                  {{"a.bin", "old a"}, {"b.bin", std::nullopt}, {"c.bin", "kept"}},
                  kCancel},
        PatchCase{"read-only target at position 1",
                  1,
                  {"a.bin", "b.bin", "c.bin"},
                  {{0, "zero"}, {1, "one"}, {2, "two"}},
                  {{"b.bin", "old"}},
                  {"b.bin"},
                  "",
                  false,
                  {kFailure},
                  {{"a.bin", std::nullopt}, {"b.bin", "old"}, {"c.bin", std::nullopt}},
                  kCancel},
        PatchCase{"read-only target at the last position",
                  1,
                  {"a.bin", "b.bin", "c.bin"},
                  {{0, "zero"}, {1, "one"}, {2, "two"}},
                  {{"a.bin", "old a"}, {"c.bin", "old c"}},
                  {"c.bin"},
                  "",
                  false,
                  {kFailure},
                  {{"a.bin", "old a"}, {"b.bin", std::nullopt}, {"c.bin", "old c"}},
                  kCancel},
        PatchCase{"missing sub-directory",
                  1,
                  {"a.bin", "missing\\x.bin", "c.bin"},
                  {{0, "zero"}, {1, "one"}, {2, "two"}},
                  {},
                  {},
                  "",
                  false,
                  {kFailure},
                  {{"a.bin", std::nullopt}, {"c.bin", std::nullopt}},
                  kCancel},
        PatchCase{"invalid file name",
                  1,
                  {"a.bin", "bad|name.bin", "c.bin"},
                  {{0, "zero"}, {1, "one"}, {2, "two"}},
                  {{"a.bin", "old a"}},
                  {},
                  "",
                  false,
                  {kFailure},
                  {{"a.bin", "old a"}, {"c.bin", std::nullopt}},
                  kCancel},
        PatchCase{"a target that is a directory",
                  1,
                  {"a.bin", "b.bin"},
                  {{0, "zero"}, {1, "one"}},
                  {},
                  {},
                  "",
                  false,
                  {kFailure},
                  {{"a.bin", std::nullopt}},
                  kCancel,
                  {"b.bin"}},
        PatchCase{"a name listed twice gets its last payload",
                  1,
                  {"a.bin", "b.bin", "a.bin"},
                  {{0, "first"}, {1, "one"}, {2, "last"}},
                  {{"a.bin", "old a"}},
                  {},
                  "",
                  false,
                  {kSuccess},
                  {{"a.bin", "last"}, {"b.bin", "one"}},
                  kExit},
        PatchCase{
            "empty output list", 1, {}, {{0, "unused"}}, {}, {}, "", false, {kSuccess}, {{"0", std::nullopt}}, kExit},
        PatchCase{"patch type 0 writes nothing",
                  0,
                  {"a.bin"},
                  {{0, "zero"}},
                  {},
                  {},
                  "",
                  false,
                  {},
                  {{"a.bin", std::nullopt}},
                  kCancel},
        PatchCase{"patch type 7 writes nothing",
                  7,
                  {"a.bin"},
                  {{0, "zero"}},
                  {},
                  {},
                  "",
                  false,
                  {},
                  {{"a.bin", std::nullopt}},
                  kCancel},
        PatchCase{"text without trailing backslash",
                  1,
                  {"a.bin"},
                  {{0, "zero"}},
                  {},
                  {},
                  "",
                  true,
                  {kSuccess},
                  {{"a.bin", "zero"}},
                  kExit},
        PatchCase{"directory ending in ソ, typed without backslash",
                  1,
                  {"a.bin"},
                  {{0, "zero"}},
                  {},
                  {},
                  "ソ",
                  true,
                  {kSuccess},
                  {{"a.bin", "zero"}},
                  kExit},
        PatchCase{"directory ending in ソ, as start-up found it",
                  1,
                  {"a.bin"},
                  {{0, "zero"}},
                  {},
                  {},
                  "ソ",
                  false,
                  {kSuccess},
                  {{"a.bin", "zero"}},
                  kExit}));

TEST(PatchRuns, ASubDirectoryThatExistsTakesItsFile) {
    PatchBench bench(1, {"sub\\b.bin"}, {{0, "one"}});
    CreateDirectoryW(WideFromCp932((bench.Dir() + "\\sub")).c_str(), nullptr);
    bench.Start();
    bench.Press();
    EXPECT_EQ(bench.Messages(), std::vector<std::string>{kSuccess});
    EXPECT_EQ(bench.File("sub\\b.bin"), "one");
    EXPECT_TRUE(TemporaryFiles(bench.Dir() + "\\sub").empty());
}

TEST(PatchRuns, ASecondRunAfterSuccessWritesAgainAndKeepsTheCaption) {
    PatchBench bench(1, {"a.bin"}, {{0, "zero"}});
    bench.Start();
    bench.Press();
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
    SetFileAttributesW(WideFromCp932((bench.Dir() + "\\a.bin")).c_str(), FILE_ATTRIBUTE_READONLY);
    TypeText(bench.Form().edtTargetDir, bench.Dir());
    bench.Press();
    SetFileAttributesW(WideFromCp932((bench.Dir() + "\\a.bin")).c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(bench.Messages(), (std::vector<std::string>{kSuccess, kFailure}));
    bench.ExpectAfterRun(kExit);
}

TEST(PatchRuns, ATargetHeldOpenWithoutSharingFailsAndNothingChanges) {
    PatchBench bench(1, {"a.bin", "b.bin"}, {{0, "zero"}, {1, "one"}});
    bench.Write("a.bin", "old a");
    bench.Write("b.bin", "held");
    bench.Start();
    {
        unique_hfile held(CreateFileW(WideFromCp932(bench.Dir() + "\\b.bin").c_str(), GENERIC_READ, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(held);
        bench.Press();
    }
    EXPECT_EQ(bench.Messages(), std::vector<std::string>{kFailure});
    EXPECT_EQ(bench.File("a.bin"), "old a");
    EXPECT_EQ(bench.File("b.bin"), "held");
    bench.ExpectAfterRun(kCancel);
}

TEST(PatchRuns, AFailedReplacementPutsBackWhatWasAlreadyReplaced) {
    // b.bin's backup name is taken by a directory, so its replacement fails
    // after a.bin's went in and c.bin was created.
    PatchBench bench(1, {"a.bin", "c.bin", "b.bin"}, {{0, "zero"}, {1, "two"}, {2, "one"}});
    bench.Write("a.bin", "old a");
    bench.Write("b.bin", "old b");
    const std::string blocker = bench.Dir() + "\\~vp~b.bin.bak";
    ASSERT_TRUE(CreateDirectoryW(WideFromCp932(blocker).c_str(), nullptr));
    bench.Start();
    bench.Press();
    EXPECT_EQ(bench.Messages(), std::vector<std::string>{kFailure});
    EXPECT_EQ(bench.File("a.bin"), "old a");
    EXPECT_EQ(bench.File("b.bin"), "old b");
    EXPECT_EQ(bench.File("c.bin"), std::nullopt);
    EXPECT_EQ(SortedNames(bench.Dir()), (std::vector<std::string>{"a.bin", "b.bin", "game.exe", "~vp~b.bin.bak"}));
    RemoveDirectoryW(WideFromCp932(blocker).c_str());
}

TEST(PatchRuns, LeftoversOfAKilledRunAreRecoveredFirst) {
    PatchBench bench(1, {"a.bin", "sub\\b.bin"}, {{0, "zero"}, {1, "one"}});
    CreateDirectoryW(WideFromCp932(bench.Dir() + "\\sub").c_str(), nullptr);
    // Killed while committing: other.bin was renamed to its backup and never
    // came back; a.bin's backup is stale (a.bin is there); a staged file
    // never went in. Names of other programs are left alone.
    bench.Write("~vp~other.bin.bak", "only copy");
    bench.Write("a.bin", "old a");
    bench.Write("~vp~a.bin.bak", "stale");
    bench.Write("sub\\~vp~123_4.tmp", "half");
    bench.Write("~vp~notes.txt", "not ours");
    bench.Start();
    bench.Press();
    EXPECT_EQ(bench.Messages(), std::vector<std::string>{kSuccess});
    EXPECT_EQ(bench.File("other.bin"), "only copy");
    EXPECT_EQ(bench.File("a.bin"), "zero");
    EXPECT_EQ(bench.File("sub\\b.bin"), "one");
    EXPECT_EQ(SortedNames(bench.Dir()),
              (std::vector<std::string>{"a.bin", "game.exe", "other.bin", "sub", "~vp~notes.txt"}));
    EXPECT_EQ(ListDir(bench.Dir() + "\\sub"), std::vector<std::string>{"b.bin"});
}

TEST(PatchRuns, ALeftoverBackupIsPutBackAlsoWhenTheRunThenFails) {
    PatchBench bench(1, {"a.bin", "b.bin"}, {{0, "zero"}, {1, "one"}});
    bench.Write("~vp~a.bin.bak", "only copy");
    bench.Write("b.bin", "read-only");
    SetFileAttributesW(WideFromCp932(bench.Dir() + "\\b.bin").c_str(), FILE_ATTRIBUTE_READONLY);
    bench.Start();
    bench.Press();
    SetFileAttributesW(WideFromCp932(bench.Dir() + "\\b.bin").c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(bench.Messages(), std::vector<std::string>{kFailure});
    EXPECT_EQ(bench.File("a.bin"), "only copy");
    EXPECT_EQ(bench.File("b.bin"), "read-only");
    bench.ExpectAfterRun(kCancel);
}

// VP_TINY_DRIVE names a drive on a 64 KiB file system (set by the CTest
// wrapper when it may mount one).
TEST(PatchRuns, DiskFullAtTheLastFileLeavesTheDriveAsItWas) {
    const char* drive = std::getenv("VP_TINY_DRIVE");
    if (!drive || !*drive) GTEST_SKIP() << "no small drive mounted (VP_TINY_DRIVE unset)";
    const std::string dir = std::string(drive) + "\\" + UniqueName("full_");
    ASSERT_TRUE(CreateDirectoryW(WideFromCp932(dir).c_str(), nullptr)) << dir;
    {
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
                          {{0, "new a"}, {1, "new b"}, {2, Bytes(256 * 1024, 5)}}});
    BoxRecorder boxes;
    auto form = CreateMainForm(package.Module());
    ASSERT_TRUE(form->actStart->Enabled());
    Click(form->btnStart);
    EXPECT_EQ(boxes.Texts(BoxKind::Message), std::vector<std::string>{kFailure});
    EXPECT_EQ(ReadFileBytes(dir + "\\a.bin"), "old bytes");
    EXPECT_EQ(SortedNames(dir), (std::vector<std::string>{"a.bin", "game.exe"}));
    EXPECT_EQ(TextOf(form->btnCancel->Handle()), kCancel);
    RemoveTree(dir);
}

TEST(PatchRuns, AfterNoFindATypedDirectoryIsPatched) {
    ScratchDir scratch;
    scratch.Write("game.exe", "MZ");
    BuiltPackage package({"*PatchType\r\n1\r\n%CheckTargetFilename\r\ngame.exe\r\n%%\r\n%LinkPath\r\n" +
                              UniqueName("nowhere_") + "\\none.lnk\r\n%%\r\n%OutFiles\r\na.bin\r\n%%\r\n",
                          SolidBmp(2, 2, 0),
                          {{0, "zero"}}});
    BoxRecorder boxes;
    auto form = CreateMainForm(package.Module());
    ASSERT_NE(form->OutFiles(), nullptr);
    TypeText(form->edtTargetDir, scratch.Path());
    ASSERT_TRUE(IsWindowEnabled(form->btnStart->Handle()));
    Click(form->btnStart);
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(boxes.boxes[1].text, kSuccess);
    EXPECT_EQ(ReadFileBytes(scratch.File("a.bin")), "zero");
    EXPECT_EQ(TextOf(form->btnCancel->Handle()), kExit);
}

TEST(PatchRuns, WithoutAnOutputListNothingIsWrittenAndTheRunFails) {
    // Start-up finds no shortcut and the script has no "%OutFiles"; the user
    // types a valid directory.
    ScratchDir scratch;
    scratch.Write("game.exe", "MZ");
    BuiltPackage package({"*PatchType\r\n1\r\n%CheckTargetFilename\r\ngame.exe\r\n%%\r\n%LinkPath\r\n" +
                              UniqueName("nowhere_") + "\\none.lnk\r\n%%\r\n",
                          SolidBmp(2, 2, 0),
                          {{0, "zero"}}});
    BoxRecorder boxes;
    auto form = CreateMainForm(package.Module());
    ASSERT_EQ(form->OutFiles(), nullptr);
    TypeText(form->edtTargetDir, scratch.Path());
    ASSERT_TRUE(IsWindowEnabled(form->btnStart->Handle()));
    Click(form->btnStart);
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(boxes.boxes[1].text, kFailure);
    EXPECT_EQ(ListDir(scratch.Path()), std::vector<std::string>{"game.exe"});
    EXPECT_FALSE(IsWindowEnabled(form->btnStart->Handle()));
    EXPECT_TRUE(IsWindowEnabled(form->btnCancel->Handle()));
}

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
    const struct {
        const char* name;
        std::size_t size;
    } files[] = {{"lumeri_patch.xp3", 36848}, {"lumeri_patch.xp3.sig", 212}, {"version", 70}, {"version.sig", 212}};
    for (std::size_t i = 0; i < 4; ++i) {
        const ui::ResourceStream payload(package.get(), "RESOURCE_FILE" + std::to_string(i), "BIN");
        const auto written = ReadFileBytes(scratch.File(files[i].name));
        ASSERT_TRUE(written) << files[i].name;
        EXPECT_EQ(written->size(), files[i].size);
        EXPECT_EQ(*written, payload.Text());
    }
    EXPECT_EQ(TextOf(form->btnCancel->Handle()), kExit);
}

}  // namespace
