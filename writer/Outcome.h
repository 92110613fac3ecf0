// What a run or a recovery reports: the step or result, the file to blame,
// the system's error and a fault the system's error does not say.
#pragma once
#include <cstdint>
#include <string>

// The part of a run that failed.
enum class WriteStep {
    None,     // nothing failed
    Name,     // a name the output-name rule refuses, or an empty set of a name
    Lock,     // another run holds the directory
    Recover,  // a journal or leftover of an earlier run that could not be dealt with
    Check,    // a target that would stop the commit
    Payload,  // a compressed payload that cannot be inflated (a bad header, a broken stream)
    Stage,    // writing a staged file
    Journal,  // writing the journal
    Commit,   // a target taking its staged file's place
    Flush,    // making the commit durable
};

// What a run or a recovery found that the system's error does not say.
enum class WriteFault {
    None,
    Untrusted,       // a journal that is no proof of an administrator's run on this machine (its
                     // signature, its format, a second name, a name reaching outside), or a lock
                     // that is a second name of another file: left alone, nothing starts
    ReplacedBackup,  // a backup that is there but is not the old file its journal names
    ReadOnly,        // a target with the read-only attribute (ERROR_ACCESS_DENIED beside it)
};

// What the check reports, besides the system's own errors: a missing folder
// gives ERROR_PATH_NOT_FOUND with `file` the folder ("" for the directory
// itself); too little room gives ERROR_DISK_FULL with `bytesShort`; a target
// or its folder that is a link or junction gives ERROR_CANT_ACCESS_FILE.
struct WriteOutcome {
    WriteStep step = WriteStep::None;
    std::wstring file;              // relative to the game's directory; empty when none is to blame
    unsigned long systemError = 0;  // the system's error code, 0 when the system gave none
    bool everyOldFileBack = true;   // false: the journal stays and the next start undoes the rest
    std::wstring keptBackup;        // where an old content that could not go back stays (relative)
    std::wstring keptBackupOf;      // the target whose old content that is (relative)
    std::uint64_t bytesShort = 0;   // with a full disk: how many more bytes the run needs there
    WriteFault fault = WriteFault::None;
    bool Succeeded() const { return step == WriteStep::None; }
};

enum class RecoveryResult {
    NothingToDo,  // no journal (leftovers without one are dealt with all the same)
    Undone,       // a run cut before its commit point was undone: the old files are back
    Finished,     // a run cut after its commit point had its backups removed
    Locked,       // another run holds the directory: nothing was touched
    Incomplete,   // the undo could not finish (a file is held, or with WriteFault::ReplacedBackup a
                  // backup is not the old file): `file` names the target; the journal stays
    Refused,      // the journal cannot be read, or (WriteFault::Untrusted) is not to be
                  // believed: left alone, `file` names it; no run may start here
};

struct RecoveryOutcome {
    RecoveryResult result = RecoveryResult::NothingToDo;
    std::wstring file;  // relative to the directory
    unsigned long systemError = 0;
    WriteFault fault = WriteFault::None;
};
