/*
 * Turns a run's journal into signed text and back. Serializing lays the lines out with a blank
 * state field, signs everything but that field, appends the signature as the last line and then
 * fills the field in. The state can therefore be overwritten in place later without touching the
 * body's signature. Parsing goes the other way and checks both signatures before it splits a line
 * or uses a name. After that it still checks the form of every id, number and name, and one bad
 * entry refuses the whole journal.
 */
#include "writer/Journal.h"

#include <span>

#include "writer/RunFiles.h"
#include "core/Sha256.h"

namespace {

constexpr wchar_t kTag[] = L"vantroPatch journal 2\n";
constexpr wchar_t kCommitting[] = L"COMMITTING";
constexpr wchar_t kDone[] = L"DONE      ";  // as long as kCommitting
constexpr std::size_t kWordLength = 10;
constexpr std::size_t kSignatureLength = 64;
// The word, a space, the state's signature.
constexpr std::size_t kStateLength = kWordLength + 1 + kSignatureLength;
// The tag's 22 units, "run ", the 16 digits of the run id, a newline and "state " put the field at
// unit 49. A change to the tag or the id's length stops the build here until the header's offset
// follows.
static_assert(kJournalStateOffset == (sizeof(kTag) / sizeof(wchar_t) - 1) + 4 + kRunIdLength + 1 + 6);

std::wstring HexOf(const Sha256Digest& digest) {
    std::wstring text;
    for (std::uint8_t b : digest) text += Hex(b, 2);
    return text;
}

// Signs the UTF-16 units as they lie in memory, so one changed unit, even a space or a newline,
// gives another signature.
std::wstring Sign(std::wstring_view text, const JournalKey& key) {
    return HexOf(HmacSha256(std::as_bytes(std::span(key)), std::as_bytes(std::span(text.data(), text.size()))));
}

// The text without its state field: what the body's signature covers.
std::wstring WithoutState(std::wstring_view text) {
    return std::wstring(text.substr(0, kJournalStateOffset)) +
           std::wstring(text.substr(kJournalStateOffset + kStateLength));
}

// Both words are 10 units long, so the field is 75 units for either state and an overwrite never
// shifts what follows it.
std::wstring StateField(bool done, const std::wstring& bodySignature, const JournalKey& key) {
    const std::wstring word = done ? kDone : kCommitting;
    return word + L" " + Sign(word + bodySignature, key);
}

// The body's signature as the "sum" line gives it; empty when there is none.
std::wstring_view SumOf(std::wstring_view text) {
    // Searched from the end, because a target's name may itself hold "sum ". The exact length
    // asked for below makes this the last line, with nothing after it.
    const std::size_t sumAt = text.rfind(L"sum ");
    if (sumAt == std::wstring_view::npos || text.size() != sumAt + 4 + kSignatureLength + 1 || text.back() != L'\n')
        return {};
    return text.substr(sumAt + 4, kSignatureLength);
}

std::vector<std::wstring> Split(std::wstring_view text, wchar_t separator) {
    std::vector<std::wstring> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end == std::wstring_view::npos ? std::wstring_view::npos : end - start));
        if (end == std::wstring_view::npos) return parts;
        start = end + 1;
    }
}

std::optional<std::uint64_t> NumberOf(const std::wstring& text) {
    // Nineteen digits at most: 9999999999999999999 still fits in 64 bits, so the sum below cannot
    // overflow.
    if (text.empty() || text.size() > 19 || text.find_first_not_of(L"0123456789") != std::wstring::npos)
        return std::nullopt;
    std::uint64_t number = 0;
    for (wchar_t c : text) number = number * 10 + static_cast<std::uint64_t>(c - L'0');
    return number;
}

// An id as the writer writes them: "-", or "<8 hex>:<16 hex>".
bool IsId(const std::wstring& id) {
    return id == kNoStableId || (id.size() == 25 && id[8] == L':' && IsHex(id.substr(0, 8)) && IsHex(id.substr(9)));
}

bool SameSignature(std::wstring_view a, std::wstring_view b) {
    // Every unit compared, whatever differs first.
    wchar_t difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) difference |= a[i] ^ b[i];
    return difference == 0;
}

}  // namespace

std::wstring SerializeJournal(const Journal& journal, const JournalKey& key) {
    std::wstring text = kTag;
    text += L"run " + journal.run + L"\nstate " + std::wstring(kStateLength, L' ') + L"\n";
    text += L"self " + journal.self + L"\n";
    for (const JournalEntry& entry : journal.entries) {
        // Tabs part the names and spaces the rest, so a name may hold spaces. A target that did
        // not exist has an empty backup, but its tab stays and the field count is the same.
        text += std::wstring(L"target ") + (entry.existed ? L"1 " : L"0 ") + entry.fileId + L" " + entry.oldId + L" " +
                Digits(entry.newSize) + L" " + Digits(entry.oldSize) + L"\t" + entry.name + L"\t" + entry.backup +
                L"\t" + entry.staged + L"\n";
    }
    // Signed before the "sum" line is added; ParseJournal cuts that line off again to check the
    // same text.
    const std::wstring body = Sign(WithoutState(text), key);
    text += L"sum " + body + L"\n";
    return text.replace(kJournalStateOffset, kStateLength, StateField(journal.done, body, key));
}

std::wstring JournalStateField(std::wstring_view serialized, bool done, const JournalKey& key) {
    return StateField(done, std::wstring(SumOf(serialized)), key);
}

std::optional<Journal> ParseJournal(std::wstring_view text, const JournalKey& key) {
    if (text.size() < kJournalStateOffset + kStateLength || !StartsWith(text, kTag)) return std::nullopt;
    const std::wstring_view sum = SumOf(text);
    // Cannot wrap below zero: the text has at least 124 units by now, and the "sum" line takes 69.
    const std::size_t sumAt = text.size() - (4 + kSignatureLength + 1);
    if (sum.empty() || sumAt < kJournalStateOffset + kStateLength ||
        !SameSignature(sum, Sign(WithoutState(text.substr(0, sumAt)), key)))
        return std::nullopt;
    const std::wstring_view state = text.substr(kJournalStateOffset, kStateLength);
    Journal journal;
    // Any word but DONE is taken as COMMITTING here; a word that is neither fails the comparison
    // below, which rebuilds the whole field.
    journal.done = state.substr(0, kWordLength) == kDone;
    if (!SameSignature(state, StateField(journal.done, std::wstring(sum), key))) return std::nullopt;
    std::vector<std::wstring> lines = Split(text.substr(0, sumAt), L'\n');
    // The text before "sum" ends in a newline, so the last part must be empty. With the tag, run,
    // state and self lines that makes five, and a journal without targets passes.
    if (lines.size() < 5 || !lines.back().empty()) return std::nullopt;
    lines.pop_back();
    if (!StartsWith(lines[1], L"run ") || !StartsWith(lines[3], L"self ")) return std::nullopt;
    journal.run = lines[1].substr(4);
    journal.self = lines[3].substr(5);
    // `self` is checked for its form only; whether it is the id of the file the text was read from
    // is left to the caller.
    if (journal.run.size() != kRunIdLength || !IsHex(journal.run) || !IsId(journal.self)) return std::nullopt;
    for (std::size_t i = 4; i < lines.size(); ++i) {
        const std::wstring& line = lines[i];
        if (!StartsWith(line, L"target ")) return std::nullopt;
        const std::vector<std::wstring> fields = Split(std::wstring_view(line).substr(7), L'\t');
        if (fields.size() != 4) return std::nullopt;
        const std::vector<std::wstring> numbers = Split(fields[0], L' ');
        if (numbers.size() != 5 || (numbers[0] != L"0" && numbers[0] != L"1")) return std::nullopt;
        const std::optional<std::uint64_t> newSize = NumberOf(numbers[3]), oldSize = NumberOf(numbers[4]);
        if (!IsId(numbers[1]) || !IsId(numbers[2]) || !newSize || !oldSize) return std::nullopt;
        JournalEntry entry{numbers[0] == L"1", numbers[1], numbers[2], *newSize,
                           *oldSize,           fields[1],  fields[2],  fields[3]};
        // Signed or not, nothing in a journal may reach outside its folder.
        if (!PassesNameRule(entry.name) || !IsRunFileOf(entry.staged, entry.name, journal.run) ||
            (entry.existed && !IsRunFileOf(entry.backup, entry.name, journal.run)) ||
            (!entry.existed && !entry.backup.empty()))
            return std::nullopt;
        journal.entries.push_back(std::move(entry));
    }
    return journal;
}
