/*
 * Reads script.txt by the installer's rules, fills report.script and reports what the installer
 * would misread or stop at. The text is split into lines once; encoding and padded keys are
 * checked over those lines, then the scalars and lists are checked against the parsed PatchScript.
 * TTinyCnf finds keys by zero-based index, and the helpers turn these into 1-based line numbers.
 * Each List points into report.script, so the report must outlive it and its script must not be
 * replaced while a List is in use.
 */
#include "tools/vpack/CheckParts.h"

#include <algorithm>
#include <system_error>

#include "script/PatchScript.h"
#include "script/Ttinycnf.h"
#include "tools/vpack/Package.h"
#include "core/CodePage.h"

namespace fs = std::filesystem;

namespace check {

namespace {

// Tests the shape of the bytes: a lead byte followed by as many continuation bytes as it
// announces. Empty and pure ASCII text pass, so the caller also asks for high bytes.
bool IsValidUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The top bits of the lead byte give the count: 0xE3 >> 4 is 14, so two bytes follow. 0x82
        // matches no pattern and gives -1, as it can only continue a character.
        const int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        // A character cut off by the end of the text is invalid; this also keeps the loop below in
        // bounds.
        if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

bool HasHighBytes(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Control characters count as blank along with the space. Without the cast, the high bytes of
// CP932 text could be negative and pass as blanks.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Only the text is folded to lower case, so the suffix must be given in lower case: ".LNK" matches
// ".lnk", but not the other way round.
bool EndsWithAsciiNoCase(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = text[text.size() - suffix.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

// The line (1-based) on which a byte offset lies, by the installer's line rules.
int LineOfOffset(const std::string& text, std::size_t offset) {
    const std::string before = text.substr(0, offset);
    // Counts the lines in the text before the offset. When that text ends in a line break, the
    // offset is at the start of the next line, hence the extra 1.
    const int lines = static_cast<int>(SplitLines(before).size());
    if (before.empty()) return 1;
    const char last = before.back();
    return last == '\r' || last == '\n' ? lines + 1 : lines;
}

void CheckEncoding(const std::string& text, const TStrings& lines, Reporter& report) {
    const bool bom = text.rfind("\xEF\xBB\xBF", 0) == 0;
    if (bom) {
        report.Error(kScript, 1,
                     "starts with a UTF-8 byte-order mark, which the installer reads as part of line 1; "
                     "save the file as CP932 without it");
    }
    const std::size_t nul = text.find('\0');
    if (nul != std::string::npos) {
        report.Error(kScript, LineOfOffset(text, nul), "NUL byte: the installer reads nothing from here on");
    }
    // The UTF-8 test sees only what the installer reads: nothing from a NUL on, and no byte-order
    // mark, whose own high bytes would make an ASCII script look like UTF-8.
    const std::string body = bom ? text.substr(3) : text;
    const std::string read = body.substr(0, body.find('\0'));
    // Japanese in UTF-8 often happens to be valid CP932 too, just the wrong
    // characters; CP932 Japanese is almost never valid UTF-8.
    if (HasHighBytes(read) && IsValidUtf8(read)) {
        // One error, on the first line with high bytes, stands for the whole file. Returning there
        // avoids a CP932 error on line after line for the same cause.
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!HasHighBytes(i == 0 && bom ? lines[i].substr(3) : lines[i])) continue;
            report.Error(kScript, static_cast<int>(i) + 1,
                         "the file looks like UTF-8, not CP932: save it as CP932 (Shift_JIS)");
            return;
        }
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        if (i == 0 && bom) line.erase(0, 3);
        const std::size_t at = FirstInvalidCp932(line);
        if (at == std::string::npos) continue;
        report.Error(kScript, static_cast<int>(i) + 1,
                     "not valid CP932 at byte " + std::to_string(at + 1) + " (" +
                         Hex(static_cast<unsigned char>(line[at])) + ")");
    }
}

// A line that trims to a key the installer asks for is meant as that key's line.
bool IsKnownKey(const std::string& text) {
    for (const char* key : script_keys::kAll) {
        if (ActiveCodePage().SameText(text, key)) return true;
    }
    return false;
}

// Lines meant as a key line that the installer cannot match because of
// blanks or tabs around the key.
void CheckPaddedKeys(const TStrings& lines, Reporter& report) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::string key = Trim(line);
        // A key equal to its line had nothing trimmed and is matched as it stands. A key that is
        // not empty also means the line is not, so front() and back() below are valid.
        if (key == line || key.empty() || !IsKnownKey(key)) continue;
        std::string where;
        // Both ends are described: a blank before the key and a tab after it give "a leading blank
        // and a trailing tab".
        if (IsBlank(line.front())) where = line.front() == '\t' ? "a leading tab" : "a leading blank";
        if (IsBlank(line.back())) {
            if (!where.empty()) where += " and ";
            where += line.back() == '\t' ? "a trailing tab" : "a trailing blank";
        }
        const std::string what =
            key == "%%" ? "\"%%\" with " + where + " is a list entry, not the end of the list"
                        : Quote(key) + " with " + where + " is not a key line: the installer looks for the bare key";
        report.Error(kScript, static_cast<int>(i) + 1, what);
    }
}

// A scalar key's value line: its 1-based number, or 0 when the key is missing
// or has no line of its own for its value.
int CheckScalar(const TTinyCnf& cnf, const std::string& key, const std::string& whenMissing, Reporter& report) {
    const int index = cnf.IndexOfKey(key);
    if (index < 0) {
        report.Warning(kScript, 0, "no " + Quote(key) + " line: " + whenMissing);
        return 0;
    }
    const TStrings& lines = cnf.Lines();
    const int keyLine = index + 1;
    if (static_cast<std::size_t>(index) + 1 >= lines.size()) {
        report.Warning(kScript, keyLine, Quote(key) + " has no value line: it is the script's last line");
        return 0;
    }
    const std::string& next = lines[static_cast<std::size_t>(index) + 1];
    // A line starting with '*' or '%' is taken for the next key, a sign that the value was left
    // out. The installer would still use it as the value, so this is a warning. An empty line
    // passes as an empty value.
    if (!next.empty() && (next[0] == '*' || next[0] == '%')) {
        report.Warning(kScript, keyLine,
                       Quote(key) + " has no value line: the next line, " + Quote(next) + ", becomes its value");
        return 0;
    }
    return keyLine + 1;
}

// entries: the list as the installer reads it (PatchScript).
List CheckList(const TTinyCnf& cnf, const std::string& key, const std::optional<TStrings>& entries, Reporter& report) {
    List list;
    const int index = cnf.IndexOfKey(key);
    // The default List, with null entries, tells the caller that the section is absent.
    if (index < 0 || !entries) return list;
    // Keeps a pointer, not a copy, so the caller must pass a list that outlives the result, as
    // those in report.script do.
    list.entries = &*entries;
    list.keyLine = index + 1;
    list.firstEntryLine = index + 2;
    list.checked = entries->size();
    const TStrings& lines = cnf.Lines();
    const int end = cnf.IndexOfSectionEnd(index);
    // An end index equal to the line count means no "%%" was found after the key.
    if (end == static_cast<int>(lines.size())) {
        report.Error(kScript, list.keyLine,
                     Quote(key) + " has no \"%%\" end line: the list takes every later line of the script");
    }
    for (int i = index + 1; i < end; ++i) {
        const std::string& line = lines[static_cast<std::size_t>(i)];
        if (IsKnownKey(line)) {
            report.Error(kScript, i + 1,
                         "the key line " + Quote(line) + " stands inside the " + Quote(key) +
                             " list and is read as an entry: is a \"%%\" missing above it?");
            // Only the entries above the swallowed key count as checked: with the list's key at
            // index 4 and the stray one at index 7, that is 7 - 4 - 1 = 2. The first stray key
            // ends the search, so a missing "%%" is reported once.
            list.checked = static_cast<std::size_t>(i - index - 1);
            break;
        }
    }
    return list;
}

void CheckLinkPaths(const List& list, Reporter& report) {
    if (!list.entries) {
        report.Error(kScript, 0, "no \"%LinkPath\" section: start-up reports it and never looks for the game");
        return;
    }
    const TStrings& entries = *list.entries;
    if (entries.empty()) {
        report.Error(kScript, list.keyLine, "\"%LinkPath\" has no entries: the game is never found");
        return;
    }
    for (std::size_t i = 0; i < list.checked; ++i) {
        const int line = list.firstEntryLine + static_cast<int>(i);
        if (entries[i].empty()) {
            // Searches the whole list, beyond list.checked too, because the installer reads those
            // entries as well. In "a.lnk", "", "b.lnk" the empty entry blocks a later one; in
            // "a.lnk", "" it only changes how a failed search ends.
            const bool later = std::any_of(entries.begin() + static_cast<std::ptrdiff_t>(i) + 1, entries.end(),
                                           [](const std::string& e) { return !e.empty(); });
            report.Error(kScript, line,
                         later ? "empty \"%LinkPath\" entry: the installer stops here with a range error and "
                                 "never tries the entries after it"
                               : "empty \"%LinkPath\" entry: reached when no shortcut before it is found, it "
                                 "ends start-up with a range error instead of the not-found message");
        } else if (!EndsWithAsciiNoCase(entries[i], ".lnk")) {
            report.Warning(kScript, line, "\"%LinkPath\" entry " + Quote(entries[i]) + " does not end in \".lnk\"");
        }
    }
}

void CheckPatchType(const TTinyCnf& cnf, const PatchScript& script, Reporter& reporter) {
    const int valueLine =
        CheckScalar(cnf, script_keys::kPatchType, "the patch type is 0 and Start writes nothing", reporter);
    // CheckScalar returns 0 both for a missing key and for a missing value line, so the key is
    // looked up again. Without a key there is no value to judge; without a value line, problems
    // are reported on the key's own line.
    const int keyIndex = cnf.IndexOfKey(script_keys::kPatchType);
    if (keyIndex < 0) return;
    std::string value;
    cnf.GetString(script_keys::kPatchType, value);
    const int line = valueLine ? valueLine : keyIndex + 1;
    const std::int32_t read = script.patchType;
    // A value that reads differently with another default is no integer.
    if (read != StrToIntDef(value, 2)) {
        // Without a value line CheckScalar has already warned, so a second message is left out.
        if (valueLine) {
            reporter.Warning(
                kScript, line,
                "\"*PatchType\" value " + Quote(value) + " is not an integer: the installer reads it as 1");
        }
    } else if (read != 0 && read != 1) {
        reporter.Error(kScript, line,
                       "\"*PatchType\" reads as " + std::to_string(read) +
                           ": Start does nothing for a patch type other than 0 or 1");
    }
}

void CheckCheckTargets(const TTinyCnf& cnf, const PatchScript& script, Reporter& reporter) {
    const List checkTargets = CheckList(cnf, script_keys::kCheckTargets, script.checkTargets, reporter);
    if (!checkTargets.entries) {
        reporter.Error(kScript, 0, "no \"%CheckTargetFilename\" section: start-up reports it and stops");
    } else if (std::none_of(checkTargets.entries->begin(), checkTargets.entries->end(),
                            [](const std::string& e) { return !e.empty(); })) {
        reporter.Warning(kScript, checkTargets.keyLine,
                         "\"%CheckTargetFilename\" names no file: no directory the user chooses enables Start");
    }
}

}  // namespace

std::optional<List> CheckScript(const fs::path& packageDir, PackageReport& report, Reporter& reporter) {
    const fs::path scriptFile = packageDir / kScript;
    std::error_code ec;
    if (!fs::is_regular_file(scriptFile, ec)) {
        reporter.Error(kScript, 0, "missing: the installer has no script to read");
        return std::nullopt;
    }
    std::string text;
    try {
        text = ReadScriptBytes(scriptFile);
    } catch (const ScriptEncodingError& e) {
        reporter.Error(kScript, e.line, e.what());
        // No list is returned and report.script keeps its defaults, so CheckPackage skips the
        // output names but still runs the remaining checks.
        return std::nullopt;
    }
    const TTinyCnf cnf(SplitLines(text));
    const TStrings& lines = cnf.Lines();
    CheckEncoding(text, lines, reporter);
    CheckPaddedKeys(lines, reporter);

    // Must come before the list checks, whose Lists point into the script stored here.
    report.script = ReadPatchScript(cnf);
    const PatchScript& script = report.script;
    // The returned line number is not needed for the caption and the title, as any text will do;
    // only the warnings matter.
    CheckScalar(cnf, script_keys::kCaption, "the window is captioned \"FormMain\"", reporter);
    CheckScalar(cnf, script_keys::kGameTitle, "the folder browser's prompt names no game", reporter);
    CheckPatchType(cnf, script, reporter);
    CheckCheckTargets(cnf, script, reporter);
    CheckLinkPaths(CheckList(cnf, script_keys::kLinkPaths, script.linkPaths, reporter), reporter);
    return CheckList(cnf, script_keys::kOutFiles, script.outFiles, reporter);
}

}  // namespace check
