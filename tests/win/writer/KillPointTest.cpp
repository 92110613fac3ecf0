// A child process runs the real writer and is ended with TerminateProcess
// before its k-th change of the directory, for every k; then a start that only
// recovers must leave exactly the old set of files, or exactly the new one
// where the run had passed its commit point, and no "~vp~" file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/win/writer/WriterHarness.h"

using namespace writer_test;

namespace {

// Existing and new files, in the directory and in a sub-folder.
const Tree kOld = {{L"game.exe", "MZ"}, {L"a.bin", "old a"}, {L"sub\\", ""}, {L"sub\\b.bin", "old b"}};
const std::vector<std::pair<std::wstring, std::string>> kFiles = {
    {L"a.bin", "new a"}, {L"c.bin", "new c"}, {L"sub\\b.bin", "new b"}, {L"sub\\d.bin", "new d"}};
const Tree kNew = {{L"game.exe", "MZ"}, {L"a.bin", "new a"},      {L"c.bin", "new c"},
                   {L"sub\\", ""},      {L"sub\\b.bin", "new b"}, {L"sub\\d.bin", "new d"}};

int gKillPoints = 0;

std::size_t IndexOf(const std::vector<std::wstring>& changes, std::wstring_view label) {
    return static_cast<std::size_t>(std::find(changes.begin(), changes.end(), label) - changes.begin());
}

// Recovery only, twice: the second finds nothing more to do and changes nothing.
void ExpectRecoveredTo(const Scratch& dir, const Tree& expected, const std::string& where) {
    const Payloads payloads(kFiles);
    const RecoveryOutcome first = RecoverInterruptedRun(dir.Path(), payloads.Files());
    EXPECT_NE(first.result, RecoveryResult::Incomplete) << where;
    EXPECT_NE(first.result, RecoveryResult::Refused) << where;
    EXPECT_EQ(dir.Read(), expected) << where;
    const RecoveryOutcome second = RecoverInterruptedRun(dir.Path(), payloads.Files());
    EXPECT_EQ(second.result, RecoveryResult::NothingToDo) << where;
    EXPECT_EQ(dir.Read(), expected) << where;
}

std::string Where(const char* phase, int k, const std::vector<std::wstring>& changes) {
    const std::wstring& label = changes[static_cast<std::size_t>(k)];
    return std::string(phase) + " killed before change " + std::to_string(k) + " (" +
           std::string(label.begin(), label.end()) + ")";
}

// The run's tidying after its commit point done before it returns, or on a
// thread of its own after it.
TEST(KillPoints, ARunEndedAtEachChangeRecoversToTheOldOrTheNewSet) {
    for (const auto& [task, phase] :
         {std::pair{ChildTask::Write, "run"}, std::pair{ChildTask::WriteTidyingAside, "run tidying aside"}}) {
        std::vector<std::wstring> changes;
        {
            Scratch dir;
            dir.Plant(kOld);
            changes = ChangesOf(task, dir.Path(), kFiles);
            ASSERT_EQ(dir.Read(), kNew) << phase;
        }
        const std::size_t done = IndexOf(changes, L"journal: done");
        ASSERT_LT(done, changes.size()) << phase;
        for (int k = 0; k < static_cast<int>(changes.size()); ++k) {
            Scratch dir;
            dir.Plant(kOld);
            ASSERT_TRUE(RunChildUntil(task, dir.Path(), kFiles, k)) << phase << " " << k;
            ++gKillPoints;
            // Killed before the commit mark was written: the old set; after it: the new.
            ExpectRecoveredTo(dir, static_cast<std::size_t>(k) > done ? kNew : kOld, Where(phase, k, changes));
        }
    }
}

TEST(KillPoints, ARollBackEndedAtEachChangeRecoversToTheOldSet) {
    std::vector<std::wstring> changes;
    {
        Scratch dir;
        dir.Plant(kOld);
        changes = ChangesOf(ChildTask::WriteThenRollBack, dir.Path(), kFiles);
        ASSERT_EQ(dir.Read(), kOld);
    }
    const std::size_t first = IndexOf(changes, L"rollback: restore backup");
    ASSERT_LT(first, changes.size());
    for (int k = static_cast<int>(first); k < static_cast<int>(changes.size()); ++k) {
        Scratch dir;
        dir.Plant(kOld);
        ASSERT_TRUE(RunChildUntil(ChildTask::WriteThenRollBack, dir.Path(), kFiles, k)) << k;
        ++gKillPoints;
        ExpectRecoveredTo(dir, kOld, Where("rollback", k, changes));
    }
}

// A run cut at `cutAt`, then a recovery cut at each of its changes, then a
// recovery that runs to its end.
void RecoveryEndedAtEachChange(std::wstring_view cutAt, int occurrence, const Tree& expected) {
    std::vector<std::wstring> runChanges;
    {
        Scratch dir;
        dir.Plant(kOld);
        runChanges = ChangesOf(ChildTask::Write, dir.Path(), kFiles);
    }
    std::size_t cut = IndexOf(runChanges, cutAt);
    for (int i = 1; i < occurrence; ++i)
        cut = static_cast<std::size_t>(
            std::find(runChanges.begin() + static_cast<std::ptrdiff_t>(cut) + 1, runChanges.end(), cutAt) -
            runChanges.begin());
    ASSERT_LT(cut, runChanges.size());
    std::vector<std::wstring> changes;
    {
        Scratch dir;
        dir.Plant(kOld);
        ASSERT_TRUE(RunChildUntil(ChildTask::Write, dir.Path(), kFiles, static_cast<int>(cut)));
        changes = ChangesOf(ChildTask::Recover, dir.Path(), kFiles);
        ASSERT_EQ(dir.Read(), expected);
    }
    ASSERT_GT(changes.size(), 2u);
    for (int k = 0; k < static_cast<int>(changes.size()); ++k) {
        Scratch dir;
        dir.Plant(kOld);
        ASSERT_TRUE(RunChildUntil(ChildTask::Write, dir.Path(), kFiles, static_cast<int>(cut)));
        ASSERT_TRUE(RunChildUntil(ChildTask::Recover, dir.Path(), kFiles, k)) << k;
        ++gKillPoints;
        ExpectRecoveredTo(dir, expected, Where("recovery", k, changes));
    }
}

TEST(KillPoints, AnUndoEndedAtEachChangeIsFinishedByTheNextRecovery) {
    // Cut at its third rename: two targets (one existing, one new) are in.
    RecoveryEndedAtEachChange(L"commit", 3, kOld);
}

TEST(KillPoints, AFinishEndedAtEachChangeIsFinishedByTheNextRecovery) {
    RecoveryEndedAtEachChange(L"delete backup", 1, kNew);
}

// The closing figure of the harness.
class KillPointCount : public testing::Environment {
public:
    void TearDown() override { std::printf("kill points: %d\n", gKillPoints); }
};
const auto* const gCount = testing::AddGlobalTestEnvironment(new KillPointCount);

}  // namespace
