/*
 * Turns the text of a scenario into a Scenario in one pass over its lines. ParseScenario takes
 * each line as a setting, a setup or expectation line with its own branch, or a step checked
 * against the StepRules table. Small helpers peel off leading words and split assignments, and the
 * first malformed line ends the parse with a ScenarioError that carries its number. Rules that
 * span several lines are checked after the last one. Paths are judged as text only; nothing here
 * touches the disk.
 */
#include "tests/e2e/driver/Scenario.h"

#include <cstdlib>
#include <sstream>

namespace {

std::string TrimBlanks(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r");
    // A string of blanks only has to leave here, as there are no positions to cut between.
    if (first == std::string::npos) return "";
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// Splits off the first blank-separated word; rest keeps its inner blanks.
std::string TakeWord(std::string& rest) {
    // From "stop Disk  full" this returns "stop" and leaves "Disk  full". When nothing is left it
    // returns an empty word, which callers use to detect a missing word or the end of a list.
    rest = TrimBlanks(rest);
    const auto end = rest.find_first_of(" \t");
    std::string word = rest.substr(0, end);
    rest = end == std::string::npos ? "" : TrimBlanks(rest.substr(end));
    return word;
}

// Being noreturn, it lets the code after a failed check count on the check having passed, as
// ParseScenario does when it uses rule after the null test.
[[noreturn]] void Fail(int line, const std::string& what) {
    throw ScenarioError("line " + std::to_string(line) + ": " + what);
}

// One row describes how a step's line is read: its name, the leading word it must have, and
// whether text has to follow. A new step without special rules needs only a Verb and a row.
struct VerbRule {
    const char* name;
    Verb verb;
    std::vector<std::string> firstWordChoices;  // empty: the verb takes no leading word
    bool textRequired;
};

// The steps a scenario may use; a leading word, when taken, must be one of its choices
// ("#" accepts a decimal number).
const std::vector<VerbRule>& StepRules() {
    // Built once and kept for the whole run, so the pointer to a row that ParseScenario takes
    // stays valid.
    static const std::vector<VerbRule> rules = {
        {"window", Verb::Window, {}, false},
        {"message", Verb::Message, {"none", "stop", "warning", "info", "question"}, true},
        {"message-shown", Verb::MessageShown, {"none", "stop", "warning", "info", "question"}, true},
        {"no-message", Verb::NoMessage, {}, false},
        {"caption", Verb::Caption, {}, false},
        {"edit", Verb::Edit, {}, false},
        {"start", Verb::Start, {"enabled", "disabled"}, false},
        {"second", Verb::Second, {"enabled", "disabled"}, false},
        {"focus", Verb::Focus, {"edit", "start", "second"}, false},
        {"type", Verb::Type, {}, false},
        {"key", Verb::Key, {}, true},
        {"click", Verb::Click, {"start", "second", "here", "close", "edit"}, false},
        {"browser-title", Verb::BrowserTitle, {}, false},
        {"browser-selection", Verb::BrowserSelection, {}, true},
        {"browser-choose", Verb::BrowserChoose, {}, true},
        {"browser-cancel", Verb::BrowserCancel, {}, false},
        {"screenshot", Verb::Screenshot, {}, true},
        {"client-matches", Verb::ClientMatches, {"exact", "within-1"}, true},
        {"drawn", Verb::Drawn, {"message", "prompt", "folder"}, false},
        {"taskbar", Verb::Taskbar, {}, true},
        {"progress", Verb::Progress, {"visible", "hidden"}, false},
        {"answers", Verb::Answers, {}, false},
        {"exit", Verb::Exit, {"#"}, false},
        {"kill", Verb::Kill, {"#"}, false},
        {"restart", Verb::Restart, {}, false},
        {"old-or-new", Verb::OldOrNew, {}, true},
    };
    return rules;
}

// Accepts decimal digits with at most one leading minus: "-1" passes, while "", "-" and "+1" do
// not.
bool IsNumber(const std::string& s) {
    if (s.empty()) return false;
    for (std::size_t i = (s[0] == '-' ? 1 : 0); i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return s != "-";
}

// A text may be empty, but package: needs a path after its 8 characters, and trap: must stand
// alone. The word same is accepted only where the caller allows it, which is for expect-file.
ByteSource ParseSource(int line, const std::string& written, bool sameAllowed) {
    ByteSource source;
    if (written.rfind("text:", 0) == 0) {
        source.kind = ByteSource::Kind::Text;
        source.value = DecodeLineBreaks(written.substr(5));
    } else if (written.rfind("package:", 0) == 0 && written.size() > 8) {
        source.kind = ByteSource::Kind::Package;
        source.value = written.substr(8);
    } else if (written == "trap:") {
        source.kind = ByteSource::Kind::Trap;
    } else if (written == "same" && sameAllowed) {
        source.kind = ByteSource::Kind::Same;
    } else {
        Fail(line, "byte source must be text:…, package:…" + std::string(sameAllowed ? " or same" : "") + ", not '" +
                       written + "'");
    }
    return source;
}

// "PATH = SOURCE": the path may hold blanks; the last " = " separates.
void SplitAssignment(int line, const std::string& rest, std::string& path, std::string& source) {
    // Searching from the end lets a path contain " = ", but a source cannot: "C:\e2e\f = text:a =
    // b" is split before "b", which ParseSource then refuses as a source.
    const auto eq = rest.rfind(" = ");
    if (eq == std::string::npos) Fail(line, "expected 'PATH = SOURCE'");
    path = TrimBlanks(rest.substr(0, eq));
    source = TrimBlanks(rest.substr(eq + 3));
    if (path.empty()) Fail(line, "missing path");
}

void RequireScenarioRoot(int line, const std::string& path) {
    if (!IsBelowScenarioRoot(path)) Fail(line, "path must lie below C:\\e2e\\: " + path);
}

}  // namespace

std::string DecodeLineBreaks(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has no partner and is kept. A doubled backslash is no
        // escape: of the characters \\n the first backslash stays and the other two become a line
        // break.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool IsBelowScenarioRoot(const std::string& path) {
    static const std::string root = "c:\\e2e\\";
    // The root itself is refused; at least one character must follow its last backslash.
    if (path.size() <= root.size()) return false;
    for (std::size_t i = 0; i < root.size(); ++i) {
        const char c = path[i] >= 'A' && path[i] <= 'Z' ? char(path[i] - 'A' + 'a') : path[i];
        if (c != root[i]) return false;
    }
    // Refuses a backslash followed by two dots wherever it occurs, so C:\e2e\a\..\b fails, and so
    // does a name that merely begins with two dots.
    return path.find("\\..") == std::string::npos;
}

Scenario ParseScenario(const std::string& text) {
    // A repeated single-valued setting replaces the earlier one, while setup items, steps and file
    // expectations are collected in the order of the file.
    Scenario scenario;
    std::istringstream in(text);
    std::string raw;
    int lineNo = 0;
    while (std::getline(in, raw)) {
        // Counted before blank lines and comments are skipped, so that reported numbers match the
        // file.
        ++lineNo;
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        const std::string line = TrimBlanks(raw);
        if (line.empty() || line[0] == '#') continue;

        // Settings: "name: value".
        const auto colon = line.find(':');
        const std::string head = line.substr(0, line.find_first_of(" \t"));
        // A line is a setting only if its first colon ends its first word. In "timeout: 30" the
        // head is "timeout:", 8 long with the colon at 7. In "dir C:\e2e\a" the colon comes after
        // the head "dir", so the line goes on to the verbs.
        if (colon != std::string::npos && colon + 1 == head.size()) {
            const std::string name = head.substr(0, colon);
            const std::string value = TrimBlanks(line.substr(colon + 1));
            if (name == "package")
                scenario.package = value;
            else if (name == "force") {
                if (value != "yes" && value != "no") Fail(lineNo, "force: takes yes or no");
                scenario.force = value == "yes";
            } else if (name == "generated-package")
                scenario.generatedPackage = value;
            else if (name == "program")
                scenario.program = value;
            else if (name == "args")
                scenario.args = value;
            else if (name == "timeout") {
                // IsNumber goes first because atoi stops at the first character that is no digit
                // and would read "20s" as 20.
                if (!IsNumber(value) || std::atoi(value.c_str()) <= 0) Fail(lineNo, "timeout: takes seconds");
                scenario.timeoutSeconds = std::atoi(value.c_str());
            } else if (name == "message-caption")
                scenario.messageCaption = value;
            else if (name == "expect-failure")
                scenario.expectFailure = value;
            else if (name == "locales")
                continue;  // read by the build: the locales the scenario runs under
            else if (name == "prefix") {
                // Read by the build: which prefix each locale's run takes.
                if (value != "per-locale") Fail(lineNo, "prefix: takes per-locale");
                continue;
            } else
                Fail(lineNo, "unknown setting '" + name + "'");
            continue;
        }

        std::string rest = line;
        // TakeWord leaves rest trimmed, so a branch that uses rest directly gets the whole
        // remainder of the line, inner blanks included, and paths need no quotes.
        const std::string verb = TakeWord(rest);

        if (verb == "shortcut") {
            SetupItem item;
            item.kind = SetupItem::Kind::Shortcut;
            item.line = lineNo;
            const std::string scope = TakeWord(rest);
            if (scope != "user" && scope != "common") Fail(lineNo, "shortcut takes user or common first");
            item.common = scope == "common";
            // The last arrow separates, so the link's path may contain " -> " but the target may
            // not.
            const auto arrow = rest.rfind(" -> ");
            if (arrow == std::string::npos) Fail(lineNo, "expected 'shortcut user|common LINK -> TARGET'");
            item.path = TrimBlanks(rest.substr(0, arrow));
            item.target = TrimBlanks(rest.substr(arrow + 4));
            // A leading backslash or a colon would make the path absolute.
            if (item.path.empty() || item.path[0] == '\\' || item.path.find(':') != std::string::npos)
                Fail(lineNo, "the shortcut's path is relative to the Programs folder");
            scenario.setup.push_back(item);
        } else if (verb == "programs") {
            if (TakeWord(rest) != "user") Fail(lineNo, "expected 'programs user PATH'");
            RequireScenarioRoot(lineNo, rest);
            scenario.userPrograms = rest;
        } else if (verb == "dir") {
            SetupItem item;
            item.kind = SetupItem::Kind::Dir;
            item.line = lineNo;
            item.path = rest;
            RequireScenarioRoot(lineNo, item.path);
            scenario.setup.push_back(item);
        } else if (verb == "run-from") {
            RequireScenarioRoot(lineNo, rest);
            scenario.runFrom = rest;
        } else if (verb == "dll-override") {
            scenario.dllOverrideMode = TakeWord(rest);
            for (std::string w = TakeWord(rest); !w.empty(); w = TakeWord(rest)) scenario.dllOverrides.push_back(w);
            // This also catches a missing mode, because without a mode there are no names either.
            if (scenario.dllOverrides.empty()) Fail(lineNo, "expected 'dll-override MODE NAME…'");
        } else if (verb == "expect-nothing-else") {
            FileExpectation expect;
            expect.line = lineNo;
            // The check below appends "\x" so that the root's own folder passes: C:\e2e becomes
            // C:\e2e\x, which lies below the root. A path that fails even so also fails as
            // written, and RequireScenarioRoot then reports it unaltered.
            expect.path = rest;
            // The whole scenario area may be named too.
            if (!IsBelowScenarioRoot(expect.path + "\\x")) RequireScenarioRoot(lineNo, expect.path);
            scenario.nothingElse.push_back(expect);
        } else if (verb == "file" || verb == "readonly" || verb == "locked") {
            SetupItem item;
            // The three verbs share one syntax and differ only in the kind recorded.
            item.kind = verb == "file"       ? SetupItem::Kind::File
                        : verb == "readonly" ? SetupItem::Kind::ReadOnlyFile
                                             : SetupItem::Kind::LockedFile;
            item.line = lineNo;
            std::string source;
            SplitAssignment(lineNo, rest, item.path, source);
            RequireScenarioRoot(lineNo, item.path);
            item.source = ParseSource(lineNo, source, false);
            scenario.setup.push_back(item);
        } else if (verb == "expect-file") {
            FileExpectation expect;
            expect.line = lineNo;
            SplitAssignment(lineNo, rest, expect.path, expect.sourceText);
            RequireScenarioRoot(lineNo, expect.path);
            expect.source = ParseSource(lineNo, expect.sourceText, true);
            scenario.files.push_back(expect);
        } else if (verb == "expect-absent") {
            FileExpectation expect;
            expect.line = lineNo;
            expect.path = rest;
            // Absent files share the list with expected ones, and their source keeps its default
            // of an empty text, so absent has to be looked at before source.
            expect.absent = true;
            RequireScenarioRoot(lineNo, expect.path);
            scenario.files.push_back(expect);
        } else {
            const VerbRule* rule = nullptr;
            for (const auto& r : StepRules())
                if (verb == r.name) rule = &r;
            if (!rule) Fail(lineNo, "unknown step '" + verb + "'");
            Step step;
            step.line = lineNo;
            step.verb = rule->verb;
            // Stored whole, since rest has already lost the verb and may lose a leading word too.
            step.source = line;
            if (!rule->firstWordChoices.empty()) {
                // A missing word comes back empty and matches no choice, so a verb that has
                // choices cannot go without one.
                const std::string word = TakeWord(rest);
                bool ok = false;
                for (const auto& choice : rule->firstWordChoices)
                    ok = ok || word == choice || (choice == "#" && IsNumber(word));
                if (!ok) {
                    std::string choices;
                    // Joins the choices for the message, as in "enabled|disabled"; a lone "#" is
                    // reported as "a number" instead.
                    for (const auto& c : rule->firstWordChoices) choices += (choices.empty() ? "" : "|") + c;
                    Fail(lineNo, verb + " takes " + (choices == "#" ? "a number" : choices) + ", not '" + word + "'");
                }
                step.words.push_back(word);
            }
            step.text = rest;
            if (rule->textRequired && step.text.empty()) Fail(lineNo, verb + " needs a text");
            if (step.verb == Verb::OldOrNew) RequireScenarioRoot(lineNo, step.text);
            // Comparing the two conditions catches both mistakes at once: "drawn folder" without a
            // name gives true == true, and "drawn prompt abc" gives false == false. The correct
            // forms give unequal sides.
            if (step.verb == Verb::Drawn && (step.words[0] == "folder") == step.text.empty())
                Fail(lineNo, step.words[0] == "folder" ? "drawn folder needs the folder's name"
                                                       : "drawn " + step.words[0] + " takes no text");
            scenario.steps.push_back(step);
        }
    }
    // Counts the settings that have a value, so an empty "package:" is the same as none; zero
    // fails just as two or three do.
    const int installers =
        int(!scenario.package.empty()) + int(!scenario.generatedPackage.empty()) + int(!scenario.program.empty());
    if (installers != 1) throw ScenarioError("a scenario names one of package:, generated-package: and program:");
    if (!scenario.expectFailure.empty() && scenario.program.empty())
        throw ScenarioError("expect-failure: is for self tests (program:) only");
    return scenario;
}
