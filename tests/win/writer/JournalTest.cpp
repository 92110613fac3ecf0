// The journal's format on its own: what it writes reads back the same, and a
// text changed anywhere (a name, the state, a signature, the format) is no
// journal; a name that reaches outside is refused even when signed.
#include <gtest/gtest.h>

#include <functional>

#include "writer/Journal.h"

namespace {

JournalKey KeyOf(std::uint8_t fill) {
    JournalKey key{};
    key.fill(fill);
    return key;
}

const JournalKey kKey = KeyOf(0x11);

Journal Sample(bool done = false) {
    return {L"0123456789abcdef",
            L"0000abcd:0000000000000042",
            done,
            {{true, L"0000abcd:0000000000000043", L"0000abcd:0000000000000044", 6, 5, L"a.bin",
              L"~vp~0123456789abcdef_a.bin.bak", L"~vp~0123456789abcdef_1.tmp"},
             {false, L"-", L"-", 0, 0, L"sub\\n.bin", L"", L"sub\\~vp~0123456789abcdef_2.tmp"}}};
}

TEST(Journal, ReadsBackWhatItWrote) {
    for (bool done : {false, true}) {
        const std::optional<Journal> read = ParseJournal(SerializeJournal(Sample(done), kKey), kKey);
        ASSERT_TRUE(read) << done;
        EXPECT_EQ(*read, Sample(done));
    }
}

// The commit mark writes the state field alone, over the journal as written.
TEST(Journal, TheCommitMarkMakesItDone) {
    std::wstring text = SerializeJournal(Sample(), kKey);
    const std::wstring state = JournalStateField(text, true, kKey);
    text.replace(kJournalStateOffset, state.size(), state);
    const std::optional<Journal> read = ParseJournal(text, kKey);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->done);
    EXPECT_EQ(text, SerializeJournal(Sample(true), kKey));
}

using Change = std::function<void(std::wstring&)>;

void Replace(std::wstring& text, std::wstring_view from, std::wstring_view to) {
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::wstring::npos) << std::wstring(from).c_str();
    text.replace(at, from.size(), to);
}

TEST(Journal, AChangedTextIsNoJournal) {
    const struct {
        const char* what;
        Change change;
    } cases[] = {
        {"a name changed", [](std::wstring& t) { Replace(t, L"\ta.bin\t", L"\tb.bin\t"); }},
        {"a size changed", [](std::wstring& t) { Replace(t, L" 6 5\t", L" 6 4\t"); }},
        {"its own id changed", [](std::wstring& t) { Replace(t, L"self 0000abcd:0000000000000042", L"self -"); }},
        {"the state turned DONE without its signature",
         [](std::wstring& t) { Replace(t, L"COMMITTING", L"DONE      "); }},
        {"the body's signature changed",
         [](std::wstring& t) { t[t.size() - 2] = t[t.size() - 2] == L'0' ? L'1' : L'0'; }},
        {"the format before signatures", [](std::wstring& t) { Replace(t, L"journal 2", L"journal 1"); }},
        {"cut short", [](std::wstring& t) { t.resize(t.size() - 10); }},
        {"empty", [](std::wstring& t) { t.clear(); }},
    };
    for (const auto& c : cases) {
        std::wstring text = SerializeJournal(Sample(), kKey);
        c.change(text);
        EXPECT_FALSE(ParseJournal(text, kKey)) << c.what;
    }
    EXPECT_FALSE(ParseJournal(SerializeJournal(Sample(), KeyOf(0x22)), kKey)) << "signed with another key";
}

// Signed or not: nothing in a journal may reach outside its folder, and its
// backup and staged names must be the run's own beside the target.
TEST(Journal, ASignedJournalNamingOutsideIsRefused) {
    const std::function<void(JournalEntry&)> changes[] = {
        [](JournalEntry& e) { e.name = L"..\\a.bin"; },
        [](JournalEntry& e) { e.name = L"C:\\Windows\\a.bin"; },
        [](JournalEntry& e) { e.staged = L"~vp~fedcba9876543210_1.tmp"; },
        [](JournalEntry& e) { e.backup = L"sub\\~vp~0123456789abcdef_a.bin.bak"; },
        [](JournalEntry& e) { e.backup = L"a.bin"; },
        [](JournalEntry& e) { e.fileId = L"not an id"; },
    };
    for (const auto& change : changes) {
        Journal journal = Sample();
        change(journal.entries[0]);
        EXPECT_FALSE(ParseJournal(SerializeJournal(journal, kKey), kKey))
            << journal.entries[0].name.size() << " " << journal.entries[0].backup.size();
    }
}

}  // namespace
