// The run's journal, "~vp~journal": what a run is about to change, written
// before its first rename, so that the next start can undo or finish it.
//
// UTF-16 lines. The state stands at a fixed place so that the commit point is
// one small write over it. Everything is signed with the machine's journal key
// (writer/JournalKey.h): the body by the "sum" line, the state by a signature of
// its own over the state and the body's, so that neither can be forged nor a
// COMMITTING journal turned DONE. The journal names its own file's id, so that
// a copy of a real journal (a replay) is no journal.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "writer/JournalKey.h"

// A file id where the file system keeps none across renames (FAT).
inline constexpr wchar_t kNoStableId[] = L"-";

struct JournalEntry {
    bool existed = false;
    std::wstring fileId = kNoStableId;  // the staged file's, which its rename keeps
    std::wstring oldId = kNoStableId;   // an existing target's, which its backup keeps
    std::uint64_t newSize = 0;          // the staged file's
    std::uint64_t oldSize = 0;          // an existing target's, which its backup keeps
    std::wstring name, backup, staged;  // relative to the directory
    bool operator==(const JournalEntry&) const = default;
};

struct Journal {
    std::wstring run;
    std::wstring self = kNoStableId;  // the journal file's own id
    bool done = false;
    std::vector<JournalEntry> entries;
    bool operator==(const Journal&) const = default;
};

// The whole text, signed.
std::wstring SerializeJournal(const Journal& journal, const JournalKey& key);

// The state field of a serialized journal, as the commit point writes it:
// where it stands (in UTF-16 units) and its text for `done`.
inline constexpr std::size_t kJournalStateOffset = 22 + 4 + 16 + 1 + 6;
std::wstring JournalStateField(std::wstring_view serialized, bool done, const JournalKey& key);

// The journal a text holds, or nothing where it is of another format, its
// signatures do not hold under `key`, or a name in it could reach outside
// its folder or is none of the run's own files.
std::optional<Journal> ParseJournal(std::wstring_view text, const JournalKey& key);
