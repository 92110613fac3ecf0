#include "tools/vpack/Check.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "script/Ttinycnf.h"
#include "tools/vpack/Package.h"
#include "util/BmpReader.h"
#include "util/CodePage.h"

namespace fs = std::filesystem;

namespace {

const char* const kScript = "script.txt";
const char* const kBackground = "background.bmp";

// The keys the installer asks for. A line that trims to one of them is meant
// as that key's line.
const char* const kKnownKeys[] = {"*Caption",  "*GameTitle", "*PatchType", "%CheckTargetFilename",
                                  "%LinkPath", "%OutFiles",  "%%"};

class Reporter {
public:
    explicit Reporter(std::vector<Diagnostic>& out) : out_(out) {}
    void Error(const std::string& file, int line, const std::string& what) {
        out_.push_back({file, line, Severity::Error, what});
    }
    void Warning(const std::string& file, int line, const std::string& what) {
        out_.push_back({file, line, Severity::Warning, what});
    }

private:
    std::vector<Diagnostic>& out_;
};

std::string Quote(const std::string& cp932) { return "\"" + Cp932ForDisplay(cp932) + "\""; }

std::string Hex(unsigned char b) {
    const char* digits = "0123456789ABCDEF";
    return std::string("0x") + digits[b >> 4] + digits[b & 15];
}

// 0-based offset of the first byte that does not start a valid CP932
// character, or npos when the whole text converts.
std::size_t FirstInvalidCp932(const std::string& text) {
    iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv: no CP932 converter");
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    std::size_t result = std::string::npos;
    while (inLeft > 0) {
        char buffer[256];
        char* out = buffer;
        std::size_t outLeft = sizeof buffer;
        if (iconv(cd, &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1) && errno != E2BIG) {
            result = static_cast<std::size_t>(in - text.data());
            break;
        }
    }
    iconv_close(cd);
    return result;
}

bool IsValidUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        const int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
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

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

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
    const std::string body = bom ? text.substr(3) : text;
    const std::string read = body.substr(0, body.find('\0'));
    // Japanese in UTF-8 often happens to be valid CP932 too, just the wrong
    // characters; CP932 Japanese is almost never valid UTF-8.
    if (HasHighBytes(read) && IsValidUtf8(read)) {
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

bool IsKnownKey(const std::string& text) {
    for (const char* key : kKnownKeys) {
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
        if (key == line || key.empty() || !IsKnownKey(key)) continue;
        std::string where;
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

struct Scalar {
    std::optional<std::string> value;
    int valueLine = 0;  // 0 when there is no value line
};

Scalar CheckScalar(const TTinyCnf& cnf, const std::string& key, const std::string& whenMissing, Reporter& report) {
    Scalar scalar;
    const int index = cnf.IndexOfKey(key);
    if (index < 0) {
        report.Warning(kScript, 0, "no " + Quote(key) + " line: " + whenMissing);
        return scalar;
    }
    std::string value;
    cnf.GetString(key, value);
    scalar.value = value;
    const TStrings& lines = cnf.Lines();
    const int keyLine = index + 1;
    if (static_cast<std::size_t>(index) + 1 >= lines.size()) {
        report.Warning(kScript, keyLine, Quote(key) + " has no value line: it is the script's last line");
        return scalar;
    }
    const std::string& next = lines[static_cast<std::size_t>(index) + 1];
    if (!next.empty() && (next[0] == '*' || next[0] == '%')) {
        report.Warning(kScript, keyLine,
                       Quote(key) + " has no value line: the next line, " + Quote(next) + ", becomes its value");
        return scalar;
    }
    scalar.valueLine = keyLine + 1;
    return scalar;
}

struct List {
    std::optional<TStrings> entries;
    int keyLine = 0;
    int firstEntryLine = 0;  // line of entry 0
    // Entries from a key line swallowed by the list on are not checked one by
    // one: the missing "%%" has been reported, their own faults would be noise.
    std::size_t checked = 0;
};

List CheckList(const TTinyCnf& cnf, const std::string& key, Reporter& report) {
    List list;
    const int index = cnf.IndexOfKey(key);
    if (index < 0) return list;
    TStrings entries;
    cnf.GetStrings(key, entries);
    list.entries = entries;
    list.keyLine = index + 1;
    list.firstEntryLine = index + 2;
    list.checked = entries.size();
    const TStrings& lines = cnf.Lines();
    const int end = cnf.IndexOfSectionEnd(index);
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

// The part of a name before its first dot when that is a device name
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any case); empty otherwise.
std::string ReservedDeviceName(const std::string& part) {
    std::string base = part.substr(0, part.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    std::string upper = base;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    const bool reserved = upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
                          (upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) &&
                           upper[3] >= '1' && upper[3] <= '9');
    return reserved ? base : std::string();
}

// Why an output name cannot be written inside the game's directory; empty when it can.
std::string NameProblem(const std::string& name) {
    if (name[0] == '\\' || name[0] == '/') return "is an absolute path: names are relative to the game's directory";
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return "names a drive: names are relative to the game's directory";
    const TStrings parts = SplitPath(name);
    for (const auto& part : parts) {
        for (std::size_t i = 0; i < part.size(); ++i) {
            if (ByteClassAt(part, i) != ByteClass::Single) continue;
            const auto b = static_cast<unsigned char>(part[i]);
            if (b < 0x20) return "holds the control character " + Hex(b) + ", which Windows file names cannot";
            if (std::strchr("<>:\"/|?*", b))
                return std::string("holds \"") + static_cast<char>(b) + "\", which Windows file names cannot";
        }
    }
    for (const auto& part : parts) {
        if (part.empty()) return "has an empty folder name (a doubled or final \"\\\")";
        if (part == "..") return "holds \"..\", which leaves the game's directory";
        if (part == ".") return "holds a \".\" folder";
        if (part.back() == '.' || part.back() == ' ') return "has a name ending in a dot or blank, which Windows drops";
        const std::string device = ReservedDeviceName(part);
        if (!device.empty()) return "uses the device name " + Quote(device) + ", which Windows reserves";
    }
    return {};
}

std::string Relative(const fs::path& packageDir, const fs::path& file) {
    return file.lexically_relative(packageDir).generic_string();
}

void CheckOutFiles(const fs::path& packageDir, const List& list, std::int32_t patchType, PackageReport& report,
                   Reporter& reporter) {
    if (!list.entries) {
        if (patchType == 1) {
            reporter.Error(kScript, 0,
                           "no \"%OutFiles\" section with patch type 1: start-up reports it and nothing is written");
        }
        return;
    }
    const TStrings& entries = *list.entries;
    const bool anyName = std::any_of(entries.begin(), entries.end(), [](const std::string& e) { return !e.empty(); });
    if (patchType == 1 && !anyName) {
        reporter.Warning(kScript, list.keyLine,
                         "\"%OutFiles\" names no file: Start writes nothing and reports success");
    }
    if (patchType == 0 && anyName) {
        reporter.Warning(kScript, list.keyLine, "patch type 0: Start writes none of the \"%OutFiles\" files");
    }
    for (std::size_t i = 0; i < list.checked; ++i) {
        const std::string& name = entries[i];
        if (name.empty()) continue;  // uses up its number, needs no payload
        const int line = list.firstEntryLine + static_cast<int>(i);
        PayloadEntry payload;
        payload.index = static_cast<int>(i);
        payload.name = name;
        const std::string problem = NameProblem(name);
        if (!problem.empty()) {
            reporter.Error(kScript, line, "output name " + Quote(name) + " " + problem);
            report.payloads.push_back(payload);
            continue;
        }
        for (std::size_t k = 0; k < i; ++k) {
            if (ActiveCodePage().SameText(entries[k], name)) {
                reporter.Warning(kScript, line,
                                 "output name " + Quote(name) + " is written twice: this payload replaces line " +
                                     std::to_string(list.firstEntryLine + static_cast<int>(k)) + "'s");
                break;
            }
        }
        const std::string folder = ExtractFilePath(name);
        if (!folder.empty()) {
            reporter.Warning(kScript, line,
                             "output name " + Quote(name) + " is inside the folder " +
                                 Quote(folder.substr(0, folder.size() - 1)) +
                                 ": the installer creates no folders, so it must exist in the game's directory");
        }
        try {
            payload.file = PayloadPath(packageDir, name);
        } catch (const std::exception&) {
            report.payloads.push_back(payload);
            continue;  // the encoding check has reported the line
        }
        std::error_code ec;
        payload.present = fs::is_regular_file(payload.file, ec);
        if (payload.present) {
            payload.size = fs::file_size(payload.file, ec);
        } else {
            reporter.Error(kScript, line,
                           "no payload for " + Quote(name) + ": " + Relative(packageDir, payload.file) + " is missing");
        }
        report.payloads.push_back(payload);
    }
}

void CheckUnusedPayloads(const fs::path& packageDir, const PackageReport& report, Reporter& reporter) {
    const fs::path files = packageDir / "files";
    std::error_code ec;
    if (!fs::is_directory(files, ec)) return;
    std::vector<fs::path> unused;
    for (auto it = fs::recursive_directory_iterator(files, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const fs::path file = it->path().lexically_normal();
        const bool named = std::any_of(report.payloads.begin(), report.payloads.end(), [&](const PayloadEntry& p) {
            return p.present && p.file.lexically_normal() == file;
        });
        if (!named) unused.push_back(file);
    }
    std::sort(unused.begin(), unused.end());
    for (const auto& file : unused) {
        reporter.Warning(Relative(packageDir, file), 0, "no \"%OutFiles\" entry names this file: it is not embedded");
    }
}

void CheckBackground(const fs::path& packageDir, Reporter& report) {
    const fs::path file = packageDir / kBackground;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        report.Error(kBackground, 0, "missing: start-up fails with a resource error");
        return;
    }
    const std::string b = ReadFileBytes(file);
    if (b.empty()) {
        report.Warning(kBackground, 0, "empty: the installer paints no background");
        return;
    }
    // The installer's own reader: what it refuses here, the installer refuses.
    const bmp::ReadResult read = bmp::Read(std::as_bytes(std::span<const char>(b)));
    const bmp::Facts& facts = read.picture.facts;
    if (!read) {
        const std::string what = facts.headerSize ? " (" + bmp::Describe(facts) + ")" : std::string();
        report.Error(kBackground, 0, read.refusal + what + ": the installer rejects it as an invalid picture");
        return;
    }
    const std::uint32_t sizeField = static_cast<unsigned char>(b[2]) | static_cast<unsigned char>(b[3]) << 8 |
                                    static_cast<unsigned char>(b[4]) << 16 |
                                    static_cast<std::uint32_t>(static_cast<unsigned char>(b[5])) << 24;
    if (sizeField != b.size()) {
        report.Warning(kBackground, 0,
                       "its file-size field says " + std::to_string(sizeField) + " bytes, the file has " +
                           std::to_string(b.size()));
    }
    if (read.picture.width != 600 || read.picture.height != 300) {
        report.Warning(kBackground, 0,
                       std::to_string(read.picture.width) + " x " + std::to_string(read.picture.height) +
                           " pixels: the window's client area is 600 x 300");
    }
}

int FileRank(const std::string& file) {
    if (file == kScript) return 0;
    if (file == kBackground) return 1;
    return 2;
}

}  // namespace

std::string FormatDiagnostic(const Diagnostic& d) {
    std::string text = d.file;
    if (d.line > 0) text += ":" + std::to_string(d.line);
    text += d.severity == Severity::Error ? ": error: " : ": warning: ";
    return text + d.what;
}

bool PackageReport::HasErrors() const {
    return std::any_of(diagnostics.begin(), diagnostics.end(),
                       [](const Diagnostic& d) { return d.severity == Severity::Error; });
}

std::string Cp932ForDisplay(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t width = Cp932CodePage().IsLeadByte(b) ? 2 : 1;
        const std::string one = text.substr(i, width);
        if (b >= 0x20 && b < 0x7F) {
            out += text[i];
        } else if (FirstInvalidCp932(one) == std::string::npos && b >= 0x80) {
            out += Cp932ToUtf8(one);
        } else {
            static const char* digits = "0123456789ABCDEF";
            out += std::string("\\x") + digits[b >> 4] + digits[b & 15];
            i += 1;
            continue;
        }
        i += width;
    }
    return out;
}

PackageReport CheckPackage(const fs::path& packageDir) {
    PackageReport report;
    Reporter reporter(report.diagnostics);

    const fs::path scriptFile = packageDir / kScript;
    std::error_code ec;
    if (!fs::is_regular_file(scriptFile, ec)) {
        reporter.Error(kScript, 0, "missing: the installer has no script to read");
    } else {
        const std::string text = ReadFileBytes(scriptFile);
        const TTinyCnf cnf(SplitLines(text));
        const TStrings& lines = cnf.Lines();
        CheckEncoding(text, lines, reporter);
        CheckPaddedKeys(lines, reporter);

        report.caption = CheckScalar(cnf, "*Caption", "the window is captioned \"FormMain\"", reporter).value;
        report.gameTitle = CheckScalar(cnf, "*GameTitle", "the folder browser's prompt names no game", reporter).value;
        const Scalar patchType =
            CheckScalar(cnf, "*PatchType", "the patch type is 0 and Start writes nothing", reporter);
        if (patchType.value) {
            const std::string& value = *patchType.value;
            const int line = patchType.valueLine ? patchType.valueLine : cnf.IndexOfKey("*PatchType") + 1;
            report.patchType = StrToIntDef(value, 1);
            if (StrToIntDef(value, 1) != StrToIntDef(value, 2)) {
                if (patchType.valueLine) {
                    reporter.Warning(
                        kScript, line,
                        "\"*PatchType\" value " + Quote(value) + " is not an integer: the installer reads it as 1");
                }
            } else if (report.patchType != 0 && report.patchType != 1) {
                reporter.Error(kScript, line,
                               "\"*PatchType\" reads as " + std::to_string(report.patchType) +
                                   ": Start does nothing for a patch type other than 0 or 1");
            }
        }

        const List checkTargets = CheckList(cnf, "%CheckTargetFilename", reporter);
        report.checkTargets = checkTargets.entries;
        if (!checkTargets.entries) {
            reporter.Error(kScript, 0, "no \"%CheckTargetFilename\" section: start-up reports it and stops");
        } else if (std::none_of(checkTargets.entries->begin(), checkTargets.entries->end(),
                                [](const std::string& e) { return !e.empty(); })) {
            reporter.Warning(kScript, checkTargets.keyLine,
                             "\"%CheckTargetFilename\" names no file: no directory the user chooses enables Start");
        }
        const List linkPaths = CheckList(cnf, "%LinkPath", reporter);
        report.linkPaths = linkPaths.entries;
        CheckLinkPaths(linkPaths, reporter);
        const List outFiles = CheckList(cnf, "%OutFiles", reporter);
        report.outFiles = outFiles.entries;
        CheckOutFiles(packageDir, outFiles, report.patchType, report, reporter);
    }
    CheckUnusedPayloads(packageDir, report, reporter);
    CheckBackground(packageDir, reporter);

    std::stable_sort(report.diagnostics.begin(), report.diagnostics.end(),
                     [](const Diagnostic& a, const Diagnostic& b) {
                         if (FileRank(a.file) != FileRank(b.file)) return FileRank(a.file) < FileRank(b.file);
                         if (a.file != b.file) return a.file < b.file;
                         return a.line < b.line;
                     });
    return report;
}
