// Recovery: what a run cut by a crash or a kill left in the game's
// directory, undone or finished from its trusted journal.
#pragma once
#include <string>
#include <vector>

#include "writer/Outcome.h"
#include "writer/Payload.h"
#include "writer/PinnedDirectory.h"

// Deals with what a cut run left in the directory, under its lock. Only a
// journal that proves itself is acted upon: signed with the machine's journal
// key (writer/JournalKey.h), naming its own file's id, with one name, read and
// deleted through one handle held without sharing. One that never reached its
// commit point is undone in reverse order: a backup goes back only while it
// is the old file (its id, size and one name as the journal records; a
// missing one was never set aside, one that is another file stops the undo
// with WriteFault::ReplacedBackup), and a created target is deleted only
// while it is still the file the run made (the same file id, or where the
// file system keeps no ids, the payload's size and bytes); a committed one has
// its backups deleted. Without a journal, in the directory and each folder
// `files` reaches, a backup whose target is missing is put back, every other
// backup is kept, and staged files are deleted. Every step gives the same
// result when run twice.
RecoveryOutcome RecoverInterruptedRun(PinnedDirectory& directory, const std::vector<FileToWrite>& files);
RecoveryOutcome RecoverInterruptedRun(const std::wstring& directory, const std::vector<FileToWrite>& files);

// The targets a trusted journal in the directory names (relative), read
// without its lock and changing nothing; none where there is no such journal
// or a run holds it. The installer asks it before recovering at start-up.
std::vector<std::wstring> TargetsOfTrustedJournal(PinnedDirectory& directory);

// Recovery with the directory's lock already held (by a run).
RecoveryOutcome RecoverLocked(PinnedDirectory& pin, const std::vector<FileToWrite>& files);
