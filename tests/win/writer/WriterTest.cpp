// The writer on its own: a directory, its files, a planted state (leftovers,
// a journal left by a cut run), a fault, and what the directory holds after.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "tests/win/writer/WriterHarness.h"
#include "writer/Journal.h"
#include "writer/JournalKey.h"
#include "win/Owners.h"

using namespace writer_test;

namespace {

using Files = std::vector<std::pair<std::wstring, std::string>>;

constexpr DWORD kAnyError = ~DWORD{0};

// What an earlier run left: none, or that run (kPrevious over the planted
// files) cut before its commit mark, or after it, or cut and its journal then
// edited to name a file outside the directory (with a right sum).
enum class Planted { Nothing, CutBeforeCommitPoint, CutAfterCommitPoint, JournalNamingOutside };
const Files kPrevious = {{L"a.bin", "prev a"}, {L"n.bin", "prev n"}};

enum class Fault {
    None,
    ReadOnlyB,              // b.bin read-only
    HeldB,                  // b.bin held open without sharing
    TinyDrive,              // the directory on a 20 MiB drive; the payloads and the margin do not fit
    ThrowAfterFirstCommit,  // the progress throws once a target is in
    LinkedSub,              // "sub" a link to a folder outside the directory
};

struct Row {
    const char* what;
    Tree before;
    Planted planted = Planted::Nothing;
    Files files;
    Fault fault = Fault::None;
    WriteStep step = WriteStep::None;
    std::wstring failedFile = {};
    DWORD error = 0;
    Tree after;
};

const Tree kBase = {{L"game.exe", "MZ"}, {L"a.bin", "old a"}, {L"b.bin", "old b"}};
const Files kNext = {{L"a.bin", "next a"}, {L"b.bin", "next b"}};
const std::string kTooBig(5 << 20, 'x');
const Files kNextTooBig = {{L"a.bin", "next a"}, {L"b.bin", kTooBig}};

Tree With(Tree tree, const Tree& changes) {
    for (const auto& [name, bytes] : changes) tree[name] = bytes;
    return tree;
}

std::wstring ReadWide(const std::wstring& path) {
    unique_hfile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    std::wstring text(GetFileSize(file.get(), nullptr) / 2, L'\0');
    DWORD read = 0;
    ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size() * 2), &read, nullptr);
    return text;
}

void WriteWide(const std::wstring& path, std::wstring_view text) {
    WriteBytes(path, std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2));
}

JournalKey TheMachinesKey() {
    JournalKey key{};
    DWORD error = ERROR_SUCCESS;
    EXPECT_TRUE(MachineJournalKey(key, error)) << error;
    return key;
}

// A real journal changed by `change`, then signed again with `key` and
// written over the same file (which keeps its id): what only a run holding
// that key could have written.
template <typename Change>
void RewriteJournal(const std::wstring& journalPath, Change change, const JournalKey& key = TheMachinesKey()) {
    std::optional<Journal> journal = ParseJournal(ReadWide(journalPath), TheMachinesKey());
    ASSERT_TRUE(journal);
    change(*journal);
    WriteWide(journalPath, SerializeJournal(*journal, key));
}

void PlantCutRun(const Scratch& dir, Planted planted) {
    if (planted == Planted::Nothing) return;
    const wchar_t* label = planted == Planted::CutAfterCommitPoint ? L"delete backup" : L"journal: done";
    // Find the change number of that label in a run of kPrevious over a copy.
    int killAt = -1;
    {
        Scratch copy;
        copy.Plant(dir.Read());
        const auto labels = ChangesOf(ChildTask::Write, copy.Path(), kPrevious);
        for (std::size_t i = 0; i < labels.size() && killAt < 0; ++i)
            if (labels[i] == label) killAt = static_cast<int>(i);
    }
    ASSERT_GE(killAt, 0);
    ASSERT_TRUE(RunChildUntil(ChildTask::Write, dir.Path(), kPrevious, killAt));
    if (planted == Planted::JournalNamingOutside)
        RewriteJournal(dir.At(L"~vp~journal"), [](Journal& journal) {
            for (JournalEntry& entry : journal.entries)
                if (entry.name == L"n.bin") entry.name = L"..\\n.bin";
        });
}

class WriterTable : public testing::TestWithParam<Row> {};

TEST_P(WriterTable, LeavesTheDirectoryAsTheRowSays) {
    const Row& row = GetParam();
    std::optional<Scratch> dir;
    if (row.fault == Fault::TinyDrive) {
        const char* drive = std::getenv("VP_TINY_DRIVE");
        if (!drive || !*drive) GTEST_SKIP() << "no small drive mounted (VP_TINY_DRIVE unset)";
        dir.emplace(std::wstring(drive, drive + std::strlen(drive)) + L"\\");
    } else {
        dir.emplace();
    }
    dir->Plant(row.before);
    PlantCutRun(*dir, row.planted);
    // Read through the link, what "sub" holds is what reached the outside.
    Scratch outside;
    std::optional<PlantedLink> link;
    if (row.fault == Fault::LinkedSub) {
        link.emplace(dir->At(L"sub"), outside.Path());
        ASSERT_TRUE(link->Made());
    }
    if (row.fault == Fault::ReadOnlyB) SetFileAttributesW(dir->At(L"b.bin").c_str(), FILE_ATTRIBUTE_READONLY);
    unique_hfile held;
    if (row.fault == Fault::HeldB)
        held.reset(CreateFileW(dir->At(L"b.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));

    const Payloads payloads(row.files);
    WriteOutcome outcome;
    if (row.fault == Fault::ThrowAfterFirstCommit) {
        int commits = 0;
        const ChangeHook previous = SetChangeHook([&](const wchar_t* change) {
            if (std::wstring_view(change) == L"commit") ++commits;
        });
        EXPECT_THROW(WriteAllOrNothing(dir->Path(), payloads.Files(),
                                       [&](std::uint64_t, std::uint64_t) {
                                           if (commits > 0) throw std::runtime_error("the window went away");
                                       }),
                     std::runtime_error);
        SetChangeHook(previous);
    } else {
        outcome = WriteAllOrNothing(dir->Path(), payloads.Files());
        EXPECT_EQ(outcome.step, row.step) << row.what;
        EXPECT_EQ(outcome.file, row.failedFile) << row.what;
        if (row.error != kAnyError) {
            EXPECT_EQ(outcome.systemError, row.error) << row.what;
        }
        EXPECT_TRUE(outcome.everyOldFileBack) << row.what;
        // The drive holds 20 MiB, a little of it taken: short by a little over 1 MiB.
        if (row.fault == Fault::TinyDrive) {
            EXPECT_GT(outcome.bytesShort, kFreeSpaceMarginBytes + kTooBig.size() - (20 << 20)) << row.what;
            EXPECT_LT(outcome.bytesShort, kFreeSpaceMarginBytes + kTooBig.size() - (19 << 20)) << row.what;
        } else {
            EXPECT_EQ(outcome.bytesShort, 0u) << row.what;
        }
    }
    held.reset();
    SetFileAttributesW(dir->At(L"b.bin").c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(dir->Read(), row.after) << row.what;
}

// Leftovers without a journal, in the directory and a sub-folder the list reaches.
const Tree kLeftovers = {
    {L"game.exe", "MZ"},
    {L"a.bin", "old a"},
    {L"~vp~a.bin.bak", "older a"},                    // its target is there: kept
    {L"~vp~gone.bin.bak", "only copy"},               // its target is missing: put back
    {L"~vp~0123456789abcdef_gone2.bin.bak", "only"},  // the same, named by a run
    {L"~vp~123_4.tmp", "staged"},                     // staged by an earlier version: deleted
    {L"~vp~0123456789abcdef_2.tmp", "staged"},        // staged by a run: deleted
    {L"~vp~x.tmp", "not a run's"},                    // kept
    {L"~vp~notes.txt", "not ours"},                   // kept
    {L"sub\\", ""},
    {L"sub\\~vp~b.bin.bak", "only copy of b"},
    {L"sub\\~vp~9_9.tmp", "staged"},
};
const Tree kLeftoversRecovered = {
    {L"game.exe", "MZ"},
    {L"a.bin", "old a"},
    {L"~vp~a.bin.bak", "older a"},
    {L"gone.bin", "only copy"},
    {L"gone2.bin", "only"},
    {L"~vp~x.tmp", "not a run's"},
    {L"~vp~notes.txt", "not ours"},
    {L"sub\\", ""},
    {L"sub\\b.bin", "only copy of b"},
};

std::string Utf16(std::wstring_view text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}
const std::string kUnknownFormat = Utf16(L"vantroPatch journal 9\nrun 0123456789abcdef\nstate COMMITTING\n");

// The earlier run's outcome as the next start sees it.
const Tree kPreviousUndone = kBase;
const Tree kPreviousDone = With(kBase, {{L"a.bin", "prev a"}, {L"n.bin", "prev n"}});

INSTANTIATE_TEST_SUITE_P(
    Rows, WriterTable,
    testing::Values(Row{.what = "leftovers without a journal, then a run",
                        .before = kLeftovers,
                        .files = {{L"a.bin", "new a"}, {L"sub\\c.bin", "new c"}},
                        .after = With(kLeftoversRecovered, {{L"a.bin", "new a"}, {L"sub\\c.bin", "new c"}})},
                    Row{.what = "leftovers without a journal, then a run that fails its check",
                        .before = With(kLeftovers, {{L"b.bin", "old b"}}),
                        .files = {{L"a.bin", "new a"}, {L"b.bin", "new b"}, {L"sub\\c.bin", "new c"}},
                        .fault = Fault::ReadOnlyB,
                        .step = WriteStep::Check,
                        .failedFile = L"b.bin",
                        .error = ERROR_ACCESS_DENIED,
                        .after = With(kLeftoversRecovered, {{L"b.bin", "old b"}})},
                    Row{.what = "cut before its commit point, then a run",
                        .before = kBase,
                        .planted = Planted::CutBeforeCommitPoint,
                        .files = kNext,
                        .after = With(kBase, {{L"a.bin", "next a"}, {L"b.bin", "next b"}})},
                    Row{.what = "cut before its commit point, then a run that fails its check",
                        .before = kBase,
                        .planted = Planted::CutBeforeCommitPoint,
                        .files = kNext,
                        .fault = Fault::ReadOnlyB,
                        .step = WriteStep::Check,
                        .failedFile = L"b.bin",
                        .error = ERROR_ACCESS_DENIED,
                        .after = kPreviousUndone},
                    Row{.what = "cut before its commit point, then a run held by another program",
                        .before = kBase,
                        .planted = Planted::CutBeforeCommitPoint,
                        .files = kNext,
                        .fault = Fault::HeldB,
                        .step = WriteStep::Check,
                        .failedFile = L"b.bin",
                        .error = ERROR_SHARING_VIOLATION,
                        .after = kPreviousUndone},
                    Row{.what = "cut before its commit point, then a run the drive has no room for",
                        .before = kBase,
                        .planted = Planted::CutBeforeCommitPoint,
                        .files = kNextTooBig,
                        .fault = Fault::TinyDrive,
                        .step = WriteStep::Check,
                        .error = ERROR_DISK_FULL,
                        .after = kPreviousUndone},
                    Row{.what = "cut after its commit point, then a run",
                        .before = kBase,
                        .planted = Planted::CutAfterCommitPoint,
                        .files = kNext,
                        .after = With(kPreviousDone, {{L"a.bin", "next a"}, {L"b.bin", "next b"}})},
                    Row{.what = "cut after its commit point, then a run that fails its check",
                        .before = kBase,
                        .planted = Planted::CutAfterCommitPoint,
                        .files = kNext,
                        .fault = Fault::ReadOnlyB,
                        .step = WriteStep::Check,
                        .failedFile = L"b.bin",
                        .error = ERROR_ACCESS_DENIED,
                        .after = kPreviousDone},
                    Row{.what = "cut after its commit point, then a run the drive has no room for",
                        .before = kBase,
                        .planted = Planted::CutAfterCommitPoint,
                        .files = kNextTooBig,
                        .fault = Fault::TinyDrive,
                        .step = WriteStep::Check,
                        .error = ERROR_DISK_FULL,
                        .after = kPreviousDone},
                    Row{.what = "a corrupt journal is left alone and no run starts",
                        .before = With(kBase, {{L"~vp~journal", "not a journal"}, {L"~vp~123_4.tmp", "staged"}}),
                        .files = kNext,
                        .step = WriteStep::Recover,
                        .failedFile = L"~vp~journal",
                        .error = ERROR_INVALID_DATA,
                        .after = With(kBase, {{L"~vp~journal", "not a journal"}, {L"~vp~123_4.tmp", "staged"}})},
                    Row{.what = "a journal of an unknown format is left alone",
                        .before = With(kBase, {{L"~vp~journal", kUnknownFormat}}),
                        .files = kNext,
                        .step = WriteStep::Recover,
                        .failedFile = L"~vp~journal",
                        .error = ERROR_INVALID_DATA,
                        .after = With(kBase, {{L"~vp~journal", kUnknownFormat}})},
                    Row{.what = "a name listed in two spellings is one target",
                        .before = {{L"game.exe", "MZ"}, {L"sub\\", ""}, {L"sub\\a.bin", "old"}},
                        .files = {{L"sub/a.bin", "first"}, {L"SUB\\A.BIN", "last"}},
                        .after = {{L"game.exe", "MZ"}, {L"sub\\", ""}, {L"sub\\a.bin", "last"}}},
                    Row{.what = "a name outside the directory is refused before anything changes",
                        .before = kBase,
                        .files = {{L"a.bin", "new"}, {L"..\\b.bin", "out"}},
                        .step = WriteStep::Name,
                        .failedFile = L"..\\b.bin",
                        .after = kBase},
                    Row{.what = "a missing folder fails the check",
                        .before = kBase,
                        .files = {{L"a.bin", "new"}, {L"missing\\x.bin", "x"}},
                        .step = WriteStep::Check,
                        .failedFile = L"missing",
                        .error = ERROR_PATH_NOT_FOUND,
                        .after = kBase},
                    Row{.what = "a sub-folder that is a link to a folder outside stops the run",
                        .before = kBase,
                        .files = {{L"a.bin", "new a"}, {L"sub\\c.bin", "new c"}},
                        .fault = Fault::LinkedSub,
                        .step = WriteStep::Check,
                        .failedFile = L"sub",
                        .error = ERROR_CANT_ACCESS_FILE,
                        .after = With(kBase, {{L"sub\\", ""}})},
                    Row{.what = "a sub-folder that is a link, with leftovers of a cut run to recover first",
                        .before = kBase,
                        .planted = Planted::CutBeforeCommitPoint,
                        .files = {{L"a.bin", "new a"}, {L"sub\\c.bin", "new c"}},
                        .fault = Fault::LinkedSub,
                        .step = WriteStep::Check,
                        .failedFile = L"sub",
                        .error = ERROR_CANT_ACCESS_FILE,
                        .after = With(kPreviousUndone, {{L"sub\\", ""}})},
                    Row{.what = "the progress throws after the first commit",
                        .before = kBase,
                        .files = {{L"a.bin", "new a"}, {L"c.bin", "new c"}, {L"b.bin", "new b"}},
                        .fault = Fault::ThrowAfterFirstCommit,
                        .after = kBase}));

// The journal the earlier run left names a file outside the directory (its
// sum right): left alone, nothing inside or outside is touched.
TEST(Journal, OneNamingAFileOutsideTheDirectoryIsRefused) {
    Scratch parent;
    Scratch dir(parent.Path());
    dir.Plant(kBase);
    PlantCutRun(dir, Planted::JournalNamingOutside);
    WriteBytes(parent.At(L"n.bin"), "outside");
    const Tree before = dir.Read();
    ASSERT_TRUE(before.count(L"~vp~journal"));
    const Payloads payloads(kPrevious);
    const RecoveryOutcome recovered = RecoverInterruptedRun(dir.Path(), payloads.Files());
    EXPECT_EQ(recovered.result, RecoveryResult::Refused);
    EXPECT_EQ(recovered.fault, WriteFault::Untrusted);
    EXPECT_EQ(recovered.file, L"~vp~journal");
    const WriteOutcome outcome = WriteAllOrNothing(dir.Path(), payloads.Files());
    EXPECT_EQ(outcome.step, WriteStep::Recover);
    EXPECT_EQ(dir.Read(), before);
    EXPECT_EQ(parent.Read().at(L"n.bin"), "outside");
}

// An 8.3 alias of an existing target opens the same file: one target.
TEST(Aliases, AShortNameOfATargetIsThatTarget) {
    Scratch dir;
    dir.Plant({{L"a long file name.bin", "old"}});
    wchar_t shortPath[MAX_PATH] = {};
    GetShortPathNameW(dir.At(L"a long file name.bin").c_str(), shortPath, MAX_PATH);
    std::wstring shortName = shortPath;
    shortName = shortName.substr(shortName.find_last_of(L'\\') + 1);
    if (shortName.empty() || shortName == L"a long file name.bin") GTEST_SKIP() << "no short names here";
    const Payloads payloads({{L"a long file name.bin", "first"}, {shortName, "last"}});
    EXPECT_TRUE(WriteAllOrNothing(dir.Path(), payloads.Files()).Succeeded());
    EXPECT_EQ(dir.Read(), (Tree{{L"a long file name.bin", "last"}}));
}

// A second writer on the folder of a running one fails at once and touches
// nothing; recovery passes the folder by; another folder is written meanwhile.
TEST(TwoWriters, TheSecondOnOneFolderFailsAndOneOnAnotherFolderRuns) {
    Scratch dir, other;
    dir.Plant(kBase);
    const Payloads first({{L"a.bin", "first a"}, {L"b.bin", "first b"}});
    const Payloads second({{L"a.bin", "second a"}});
    std::optional<WriteOutcome> onSameFolder, onOtherFolder;
    std::optional<RecoveryOutcome> recovery;
    Tree duringRun, afterSecond;
    const PieceHook previous = SetPieceHook([&] {
        if (onSameFolder) return;
        const PieceHook self = SetPieceHook({});
        duringRun = dir.Read();
        onSameFolder = WriteAllOrNothing(dir.Path(), second.Files());
        recovery = RecoverInterruptedRun(dir.Path(), second.Files());
        afterSecond = dir.Read();
        onOtherFolder = WriteAllOrNothing(other.Path(), second.Files());
        SetPieceHook(self);
    });
    const WriteOutcome outcome = WriteAllOrNothing(dir.Path(), first.Files());
    SetPieceHook(previous);
    ASSERT_TRUE(onSameFolder);
    EXPECT_EQ(onSameFolder->step, WriteStep::Lock);
    EXPECT_EQ(recovery->result, RecoveryResult::Locked);
    EXPECT_TRUE(onOtherFolder->Succeeded());
    EXPECT_EQ(afterSecond, duringRun) << "the second writer left the first's files alone";
    EXPECT_TRUE(outcome.Succeeded());
    EXPECT_EQ(dir.Read(), With(kBase, {{L"a.bin", "first a"}, {L"b.bin", "first b"}}));
    EXPECT_EQ(other.Read(), (Tree{{L"a.bin", "second a"}}));
}

// A run that hands its tidying aside returns with the new files in; the old
// ones' backups go meanwhile, and the folder stays held until they are gone.
TEST(DeferredTidy, TheNewFilesAreInAndTheFolderHeldUntilTheBackupsAreGone) {
    Scratch dir;
    dir.Plant(kBase);
    const unique_handle reached(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const unique_handle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const DWORD runThread = GetCurrentThreadId();
    std::vector<DWORD> deletingThreads;
    const ChangeHook previous = SetChangeHook([&](const wchar_t* change) {
        if (std::wstring_view(change) != L"delete backup") return;
        deletingThreads.push_back(GetCurrentThreadId());
        SetEvent(reached.get());
        WaitForSingleObject(release.get(), 10000);
    });
    DWORD error = ERROR_SUCCESS;
    PinnedDirectory pin = PinnedDirectory::Open(dir.Path(), error);
    ASSERT_TRUE(pin);
    DeferredTidy tidy;
    const Payloads payloads(kNext);
    const WriteOutcome outcome = WriteAllOrNothing(pin, payloads.Files(), {}, &tidy);
    ASSERT_EQ(WaitForSingleObject(reached.get(), 10000), WAIT_OBJECT_0);
    Tree during = dir.Read();
    const std::vector<std::wstring> leftDuring = RunFiles(during);
    for (const std::wstring& name : leftDuring) during.erase(name);
    const Payloads second({{L"a.bin", "second a"}});
    const WriteOutcome onSameFolder = WriteAllOrNothing(dir.Path(), second.Files());
    SetEvent(release.get());
    tidy.Wait();
    SetChangeHook(previous);

    const Tree after = With(kBase, Tree(kNext.begin(), kNext.end()));
    EXPECT_TRUE(outcome.Succeeded());
    EXPECT_EQ(during, after) << "the new files are in when the run returns";
    EXPECT_FALSE(leftDuring.empty()) << "the backups were still there";
    EXPECT_EQ(onSameFolder.step, WriteStep::Lock);
    EXPECT_EQ(deletingThreads.size(), 2u);
    EXPECT_EQ(std::count(deletingThreads.begin(), deletingThreads.end(), runThread), 0);
    EXPECT_EQ(dir.Read(), after) << "no backup, journal or lock left";
    EXPECT_TRUE(WriteAllOrNothing(dir.Path(), second.Files()).Succeeded()) << "the lock was let go";
}

// A run that fails hands nothing aside: its undo is done when it returns.
TEST(DeferredTidy, AFailedRunIsUndoneBeforeItReturns) {
    Scratch dir;
    dir.Plant(kBase);
    int commits = 0;
    const ChangeHook previous = SetChangeHook([&](const wchar_t* change) {
        if (std::wstring_view(change) == L"commit") ++commits;
    });
    DWORD error = ERROR_SUCCESS;
    PinnedDirectory pin = PinnedDirectory::Open(dir.Path(), error);
    ASSERT_TRUE(pin);
    DeferredTidy tidy;
    const Payloads payloads(kNext);
    bool thrown = false;
    try {
        WriteAllOrNothing(
            pin, payloads.Files(),
            [&](std::uint64_t, std::uint64_t) {
                if (commits > 0) throw std::runtime_error("after the first commit");
            },
            &tidy);
    } catch (const std::runtime_error&) {
        thrown = true;
    }
    const Tree afterReturn = dir.Read();
    tidy.Wait();
    SetChangeHook(previous);
    EXPECT_TRUE(thrown);
    EXPECT_GT(commits, 0);
    EXPECT_EQ(afterReturn, kBase);
}

// The run's own names, read from the directory while it runs.
std::wstring RunIdIn(const Scratch& dir) {
    for (const auto& [name, bytes] : dir.Read())
        if (name.rfind(L"~vp~", 0) == 0 && name.size() > 21 && name[20] == L'_') return name.substr(4, 16);
    return {};
}

TEST(Planted, AFileAtTheNextStagedNameStaysAndTheRunTakesAnother) {
    Scratch dir;
    dir.Plant(kBase);
    int stages = 0;
    std::wstring planted;
    const ChangeHook previous = SetChangeHook([&](const wchar_t* change) {
        if (std::wstring_view(change) != L"stage" || ++stages != 2) return;
        planted = L"~vp~" + RunIdIn(dir) + L"_2.tmp";
        WriteBytes(dir.At(planted), "planted");
    });
    const Payloads payloads({{L"a.bin", "new a"}, {L"b.bin", "new b"}});
    const WriteOutcome outcome = WriteAllOrNothing(dir.Path(), payloads.Files());
    SetChangeHook(previous);
    EXPECT_TRUE(outcome.Succeeded());
    EXPECT_EQ(dir.Read(), With(kBase, {{L"a.bin", "new a"}, {L"b.bin", "new b"}, {planted, "planted"}}));
}

TEST(Planted, AFileAtABackupNameStaysAndTheRunIsUndone) {
    Scratch dir;
    dir.Plant(kBase);
    int commits = 0;
    std::wstring planted;
    const ChangeHook previous = SetChangeHook([&](const wchar_t* change) {
        if (std::wstring_view(change) != L"commit" || ++commits != 2) return;
        planted = L"~vp~" + RunIdIn(dir) + L"_b.bin.bak";
        WriteBytes(dir.At(planted), "planted");
    });
    const Payloads payloads({{L"a.bin", "new a"}, {L"b.bin", "new b"}});
    const WriteOutcome outcome = WriteAllOrNothing(dir.Path(), payloads.Files());
    SetChangeHook(previous);
    EXPECT_EQ(outcome.step, WriteStep::Commit);
    EXPECT_EQ(outcome.file, planted);
    EXPECT_EQ(outcome.systemError, static_cast<unsigned long>(ERROR_FILE_EXISTS));
    EXPECT_TRUE(outcome.everyOldFileBack);
    EXPECT_EQ(dir.Read(), With(kBase, {{planted, "planted"}}));
}

// A target another program takes during the rollback cannot get its old
// content back: the run says so and keeps the journal; the next start
// finishes the undo once the program has let go.
TEST(RollBack, ABackupThatCannotGoBackIsKeptAndTheNextStartPutsItBack) {
    Scratch dir;
    dir.Plant(kBase);
    int commits = 0;
    unique_hfile heldA, heldB;
    const ChangeHook previous = SetChangeHook([&](const wchar_t* change) {
        const std::wstring_view what(change);
        if (what == L"commit" && ++commits == 2)
            heldB.reset(CreateFileW(dir.At(L"b.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (what == L"rollback: restore backup")
            heldA.reset(CreateFileW(dir.At(L"a.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    });
    const Payloads payloads({{L"a.bin", "new a"}, {L"b.bin", "new b"}});
    const WriteOutcome outcome = WriteAllOrNothing(dir.Path(), payloads.Files());
    SetChangeHook(previous);
    ASSERT_TRUE(heldA && heldB);
    heldA.reset();
    heldB.reset();
    EXPECT_EQ(outcome.step, WriteStep::Commit);
    EXPECT_EQ(outcome.file, L"b.bin");
    EXPECT_EQ(outcome.systemError, static_cast<unsigned long>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(outcome.everyOldFileBack);
    ASSERT_EQ(outcome.keptBackup.rfind(L"~vp~", 0), 0u);
    const Tree left = dir.Read();
    EXPECT_EQ(left.at(L"a.bin"), "new a");
    EXPECT_EQ(left.at(outcome.keptBackup), "old a");
    EXPECT_TRUE(left.count(L"~vp~journal"));
    const RecoveryOutcome recovered = RecoverInterruptedRun(dir.Path(), payloads.Files());
    EXPECT_EQ(recovered.result, RecoveryResult::Undone);
    EXPECT_EQ(dir.Read(), kBase);
}

// The undo at start-up meets a target the game holds: it says which, keeps
// the journal, and finishes once the game has let go.
TEST(Recovery, AHeldTargetStopsTheUndoUntilItIsLetGo) {
    Scratch dir;
    dir.Plant(kBase);
    PlantCutRun(dir, Planted::CutBeforeCommitPoint);
    const Payloads payloads(kPrevious);
    {
        unique_hfile held(CreateFileW(dir.At(L"a.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(held);
        const RecoveryOutcome recovered = RecoverInterruptedRun(dir.Path(), payloads.Files());
        EXPECT_EQ(recovered.result, RecoveryResult::Incomplete);
        EXPECT_EQ(recovered.file, L"a.bin");
        EXPECT_TRUE(dir.Read().count(L"~vp~journal"));
        const WriteOutcome outcome = WriteAllOrNothing(dir.Path(), payloads.Files());
        EXPECT_EQ(outcome.step, WriteStep::Recover);
        EXPECT_EQ(outcome.file, L"a.bin");
    }
    EXPECT_EQ(RecoverInterruptedRun(dir.Path(), payloads.Files()).result, RecoveryResult::Undone);
    EXPECT_EQ(dir.Read(), kBase);
}

// A sub-folder swapped for a link while the run stages its files: the run's
// folders are held without sharing deletes, so the swap cannot happen, and the
// run's files reach the folder it checked, never the link's.
TEST(Planted, ASubFolderSwappedForALinkDuringStagingIsNotFollowed) {
    Scratch dir, outside;
    dir.Plant(With(kBase, {{L"sub\\", ""}, {L"sub\\b.bin", "old sub b"}}));
    std::optional<PlantedLink> link;
    bool renamed = false;
    int stages = 0;
    const ChangeHook previous = SetChangeHook([&](const wchar_t* change) {
        if (std::wstring_view(change) != L"stage" || ++stages != 2) return;
        renamed = MoveFileW(dir.At(L"sub").c_str(), dir.At(L"sub.moved").c_str()) != FALSE;
        if (renamed) link.emplace(dir.At(L"sub"), outside.Path());
    });
    const Payloads payloads({{L"a.bin", "new a"}, {L"sub\\b.bin", "new sub b"}, {L"sub\\c.bin", "new c"}});
    const WriteOutcome outcome = WriteAllOrNothing(dir.Path(), payloads.Files());
    SetChangeHook(previous);
    link.reset();
    EXPECT_FALSE(renamed) << "a folder the run holds was renamed";
    EXPECT_TRUE(outcome.Succeeded());
    EXPECT_EQ(outside.Read(), Tree{});
    EXPECT_EQ(
        dir.Read(),
        With(kBase, {{L"a.bin", "new a"}, {L"sub\\", ""}, {L"sub\\b.bin", "new sub b"}, {L"sub\\c.bin", "new c"}}));
}

// The directory itself is held from the start of the run to its end: it
// cannot be renamed away (and a link put in its place) meanwhile.
TEST(Planted, TheDirectoryCannotBeRenamedDuringTheRun) {
    Scratch parent;
    Scratch dir(parent.Path());
    dir.Plant(kBase);
    std::wstring folder = dir.Path();
    folder.pop_back();
    bool renamed = false;
    const ChangeHook previous = SetChangeHook([&](const wchar_t* change) {
        if (std::wstring_view(change) == L"stage" && !renamed)
            renamed = MoveFileW(folder.c_str(), (folder + L".moved").c_str()) != FALSE;
    });
    const Payloads payloads({{L"a.bin", "new a"}});
    const WriteOutcome outcome = WriteAllOrNothing(dir.Path(), payloads.Files());
    SetChangeHook(previous);
    if (renamed) MoveFileW((folder + L".moved").c_str(), folder.c_str());
    EXPECT_FALSE(renamed);
    EXPECT_TRUE(outcome.Succeeded());
    EXPECT_EQ(dir.Read(), With(kBase, {{L"a.bin", "new a"}}));
}

// The staged and backup names carry a random part: two runs on the same
// folder name their files differently, so nobody can plant a file at the
// next run's name in advance. (Recovery of such names: the kill-point tests.)
TEST(Planted, TwoRunsNameTheirFilesDifferently) {
    std::vector<std::wstring> runs;
    for (int i = 0; i < 2; ++i) {
        Scratch dir;
        dir.Plant(kBase);
        std::wstring run;
        const ChangeHook previous = SetChangeHook([&](const wchar_t* change) {
            if (std::wstring_view(change) == L"commit" && run.empty()) run = RunIdIn(dir);
        });
        const Payloads payloads({{L"a.bin", "new a"}});
        EXPECT_TRUE(WriteAllOrNothing(dir.Path(), payloads.Files()).Succeeded());
        SetChangeHook(previous);
        ASSERT_EQ(run.size(), 16u);
        runs.push_back(run);
    }
    EXPECT_NE(runs[0], runs[1]);
}

// The replacement keeps what the system's replace would: the old file's
// attributes (and, on Windows, its permissions and creation time).
TEST(Metadata, AReplacedFileKeepsItsAttributes) {
    Scratch dir;
    dir.Plant(kBase);
    ASSERT_TRUE(SetFileAttributesW(dir.At(L"a.bin").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    const DWORD before = GetFileAttributesW(dir.At(L"a.bin").c_str());
    if (!(before & FILE_ATTRIBUTE_HIDDEN)) GTEST_SKIP() << "this file system keeps no hidden attribute";
    const Payloads payloads({{L"a.bin", "new a"}});
    EXPECT_TRUE(WriteAllOrNothing(dir.Path(), payloads.Files()).Succeeded());
    const DWORD after = GetFileAttributesW(dir.At(L"a.bin").c_str());
    EXPECT_EQ(after & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
              before & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    SetFileAttributesW(dir.At(L"a.bin").c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(dir.Read(), With(kBase, {{L"a.bin", "new a"}}));
}

// The pin asks the volume once and each file only for its index: its answer
// must be the system's own for everything it reaches, and a stable identity
// must survive a rename, since the journal checks files by it.
TEST(Identity, ThePinsIsTheSystemsAndSurvivesARename) {
    Scratch dir;
    dir.Plant({{L"a.bin", "a"}, {L"sub\\", ""}, {L"sub\\c.bin", "c"}});
    DWORD error = ERROR_SUCCESS;
    PinnedDirectory pin = PinnedDirectory::Open(dir.Path(), error);
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin.Identity(pin.Handle()), IdentityOf(pin.Handle())) << "the directory";
    const HANDLE sub = pin.Folder(L"sub", error);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(pin.Identity(sub), IdentityOf(sub)) << "a folder";
    for (const std::wstring name : {L"a.bin", L"sub\\c.bin"}) {
        unique_hfile file = pin.OpenFile(name, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                                         PinnedDirectory::Disposition::OpenExisting, error);
        ASSERT_TRUE(file) << error;
        const std::wstring system = IdentityOf(file.get());
        ASSERT_FALSE(system.empty());
        EXPECT_EQ(pin.Identity(file.get()), system);
        EXPECT_EQ(pin.StableIdentity(file.get()), system);
        const std::optional<PinnedDirectory::Entry> entry = pin.Look(name, error);
        ASSERT_TRUE(entry) << error;
        EXPECT_EQ(entry->identity, system);
        const std::wstring moved = name + L".moved";
        ASSERT_EQ(pin.Rename(file.get(), moved, false), static_cast<DWORD>(ERROR_SUCCESS));
        file.reset();
        file = pin.OpenFile(moved, FILE_READ_ATTRIBUTES, FILE_SHARE_READ, PinnedDirectory::Disposition::OpenExisting,
                            error);
        ASSERT_TRUE(file) << error;
        EXPECT_EQ(pin.StableIdentity(file.get()), system) << "after the rename";
    }
}

}  // namespace

// ---- Another user of the machine, planting files in the game's folder ----

namespace {

// The file at `path` replaced by a copy of its bytes: another file, made
// while the first still exists so that it cannot get the first one's id.
void ReplaceWithACopy(const std::wstring& path) {
    const std::wstring copy = path + L".copy";
    ASSERT_TRUE(CopyFileW(path.c_str(), copy.c_str(), TRUE));
    ASSERT_TRUE(DeleteFileW(path.c_str()));
    ASSERT_TRUE(MoveFileW(copy.c_str(), path.c_str()));
}

enum class Plant {
    ForgedJournal,          // a cut run's journal signed again with a key not this machine's
    JournalWithSecondName,  // a cut run's trusted journal given a second name outside
    CopiedJournal,          // a cut run's trusted journal copied into a new file (a replay)
    OldFormatJournal,       // a journal of the format before signatures
    LockHeld,               // "~vp~lock" held open without sharing by another program
    LockWithSecondName,     // "~vp~lock" a second name of a file outside
};

struct PlantRow {
    const char* what;
    Plant plant;
    RecoveryResult recovered;
    WriteStep step;
    std::wstring file;
    WriteFault fault;
};

class Steering : public testing::TestWithParam<PlantRow> {};

// Recovery and a run, one after the other, on the planted state: neither
// changes a byte inside the directory or outside it.
TEST_P(Steering, APlantedStateIsLeftAloneAndNothingStarts) {
    const PlantRow& row = GetParam();
    Scratch dir, outside;
    dir.Plant(kBase);
    WriteBytes(outside.At(L"victim.dll"), "the outside file");
    if (row.plant != Plant::LockHeld && row.plant != Plant::LockWithSecondName)
        PlantCutRun(dir, Planted::CutBeforeCommitPoint);
    const std::wstring journal = dir.At(L"~vp~journal");
    unique_hfile held;
    switch (row.plant) {
        case Plant::ForgedJournal: {
            JournalKey other{};
            other.fill(0x5a);
            RewriteJournal(
                journal, [](Journal&) {}, other);
            break;
        }
        case Plant::JournalWithSecondName:
            ASSERT_TRUE(CreateHardLinkW(outside.At(L"kept").c_str(), journal.c_str(), nullptr));
            break;
        case Plant::CopiedJournal:
            ReplaceWithACopy(journal);
            break;
        case Plant::OldFormatJournal:
            WriteWide(journal, L"vantroPatch journal 1\nrun 0123456789abcdef\nstate COMMITTING\nsum 00000000\n");
            break;
        case Plant::LockHeld:
            held.reset(CreateFileW(dir.At(L"~vp~lock").c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr));
            ASSERT_TRUE(held);
            break;
        case Plant::LockWithSecondName:
            ASSERT_TRUE(CreateHardLinkW(dir.At(L"~vp~lock").c_str(), outside.At(L"victim.dll").c_str(), nullptr));
            break;
    }
    const Tree before = dir.Read();
    const Tree outsideBefore = outside.Read();
    const Payloads payloads(kNext);
    const RecoveryOutcome recovered = RecoverInterruptedRun(dir.Path(), payloads.Files());
    EXPECT_EQ(recovered.result, row.recovered) << row.what;
    EXPECT_EQ(dir.Read(), before) << row.what << ": after the recovery";
    const WriteOutcome outcome = WriteAllOrNothing(dir.Path(), payloads.Files());
    EXPECT_EQ(outcome.step, row.step) << row.what;
    EXPECT_EQ(outcome.file, row.file) << row.what;
    EXPECT_EQ(outcome.fault, row.fault) << row.what;
    EXPECT_EQ(dir.Read(), before) << row.what << ": after the run";
    EXPECT_EQ(outside.Read(), outsideBefore) << row.what;
}

INSTANTIATE_TEST_SUITE_P(
    Plants, Steering,
    testing::Values(PlantRow{"a journal no run of this machine signed", Plant::ForgedJournal, RecoveryResult::Refused,
                             WriteStep::Recover, L"~vp~journal", WriteFault::Untrusted},
                    PlantRow{"a trusted journal with a second name", Plant::JournalWithSecondName,
                             RecoveryResult::Refused, WriteStep::Recover, L"~vp~journal", WriteFault::Untrusted},
                    PlantRow{"a copy of a trusted journal", Plant::CopiedJournal, RecoveryResult::Refused,
                             WriteStep::Recover, L"~vp~journal", WriteFault::Untrusted},
                    PlantRow{"a journal of the unsigned format", Plant::OldFormatJournal, RecoveryResult::Refused,
                             WriteStep::Recover, L"~vp~journal", WriteFault::Untrusted},
                    PlantRow{"a lock another program holds", Plant::LockHeld, RecoveryResult::Locked, WriteStep::Lock,
                             L"~vp~lock", WriteFault::None},
                    PlantRow{"a lock that is a second name of a file outside", Plant::LockWithSecondName,
                             RecoveryResult::NothingToDo, WriteStep::Check, L"~vp~lock", WriteFault::Untrusted}));

// A journal is believed after a cut as it was written: the recovery of the
// same cut run, unchanged, is the control for the rows above.
TEST(Steering, TheUnchangedJournalOfACutRunIsBelievedAndUndone) {
    Scratch dir;
    dir.Plant(kBase);
    PlantCutRun(dir, Planted::CutBeforeCommitPoint);
    const Payloads payloads(kNext);
    EXPECT_EQ(RecoverInterruptedRun(dir.Path(), payloads.Files()).result, RecoveryResult::Undone);
    EXPECT_EQ(dir.Read(), kBase);
}

// While the run commits, another program may neither open a staged file for
// writing nor put a second name of an outside file in the journal's place:
// the run's bytes are the staged ones and the outside file keeps its own.
TEST(Steering, StagedFilesAndTheJournalCannotBeTakenDuringTheCommit) {
    Scratch dir, outside;
    dir.Plant(kBase);
    WriteBytes(outside.At(L"victim.dll"), "the outside file");
    bool stagedOpened = true, journalMoved = true, linked = true;
    int commits = 0;
    const ChangeHook previous = SetChangeHook([&](const wchar_t* change) {
        if (std::wstring_view(change) != L"commit" || ++commits != 1) return;
        const std::wstring run = RunIdIn(dir);
        const unique_hfile staged(CreateFileW(dir.At(L"~vp~" + run + L"_2.tmp").c_str(), GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
        stagedOpened = static_cast<bool>(staged);
        journalMoved = MoveFileW(dir.At(L"~vp~journal").c_str(), dir.At(L"journal.moved").c_str()) != FALSE;
        linked = CreateHardLinkW(dir.At(L"~vp~journal").c_str(), outside.At(L"victim.dll").c_str(), nullptr) != FALSE;
    });
    const Payloads payloads(kNext);
    const WriteOutcome outcome = WriteAllOrNothing(dir.Path(), payloads.Files());
    SetChangeHook(previous);
    EXPECT_FALSE(stagedOpened) << "a staged file was opened for writing";
    EXPECT_FALSE(journalMoved) << "the journal was renamed away";
    EXPECT_FALSE(linked);
    EXPECT_TRUE(outcome.Succeeded());
    EXPECT_EQ(dir.Read(), With(kBase, Tree(kNext.begin(), kNext.end())));
    EXPECT_EQ(outside.Read(), (Tree{{L"victim.dll", "the outside file"}}));
}

// A directory's flush the system does not offer: a network drive goes on
// with its file flushes; on a local drive, and for any other error, the run
// fails with the directory as it was.
TEST(NetworkDrives, AFolderFlushNotOfferedThereIsNoFailure) {
    const struct {
        const char* what;
        DWORD error;
        bool remote;
        bool succeeds;
    } cases[] = {
        {"not offered on a network drive", ERROR_INVALID_FUNCTION, true, true},
        {"not supported on a network drive", ERROR_NOT_SUPPORTED, true, true},
        {"not offered on a local drive", ERROR_INVALID_FUNCTION, false, false},
        {"another error on a network drive", ERROR_ACCESS_DENIED, true, false},
    };
    for (const auto& c : cases) {
        Scratch dir;
        dir.Plant(kBase);
        const FolderFlushHook previous = SetFolderFlushHook([&](bool& remote) {
            remote = c.remote;
            return c.error;
        });
        const Payloads payloads(kNext);
        const WriteOutcome outcome = WriteAllOrNothing(dir.Path(), payloads.Files());
        SetFolderFlushHook(previous);
        EXPECT_EQ(outcome.Succeeded(), c.succeeds) << c.what;
        if (!c.succeeds) {
            EXPECT_EQ(outcome.systemError, c.error) << c.what;
        }
        EXPECT_EQ(dir.Read(), c.succeeds ? With(kBase, Tree(kNext.begin(), kNext.end())) : kBase) << c.what;
    }
}

// The undo finds another file at a backup's name (the old file deleted and a
// file of the same name made): it cannot prove the old content, so it says
// so and the journal stays; a missing backup is no fault.
TEST(Recovery, ABackupReplacedByAnotherFileStopsTheUndo) {
    Scratch dir;
    dir.Plant(kBase);
    // Cut after the first target was set aside and replaced, before the commit mark.
    PlantCutRun(dir, Planted::CutBeforeCommitPoint);
    std::wstring backup;
    for (const auto& [name, bytes] : dir.Read())
        if (name.size() > 4 && name.substr(name.size() - 4) == L".bak" && bytes == "old a") backup = name;
    ASSERT_FALSE(backup.empty());
    ReplaceWithACopy(dir.At(backup));
    const Tree before = dir.Read();
    const Payloads payloads(kPrevious);
    const RecoveryOutcome recovered = RecoverInterruptedRun(dir.Path(), payloads.Files());
    EXPECT_EQ(recovered.result, RecoveryResult::Incomplete);
    EXPECT_EQ(recovered.fault, WriteFault::ReplacedBackup);
    EXPECT_EQ(recovered.file, L"a.bin");
    EXPECT_TRUE(dir.Read().count(L"~vp~journal"));
    EXPECT_EQ(dir.Read().at(backup), before.at(backup));
}

}  // namespace
