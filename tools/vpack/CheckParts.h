// What the checks of one package share: where a problem is reported, the
// package's own files, and a list key as the script reads it. One unit per
// concern: the script (CheckScript.cpp), the output names and their payloads
// (CheckOutputNames.cpp), the background picture (CheckPicture.cpp), links
// (CheckLinks.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/OutputName.h"
#include "tools/vpack/Check.h"

namespace check {

inline constexpr char kScript[] = "script.txt";
inline constexpr char kBackground[] = "background.bmp";

class Reporter {
public:
    explicit Reporter(std::vector<Diagnostic>& out) : out_(out) {}
    void Error(const std::string& file, int line, const std::string& what) {
        out_.push_back({file, line, Severity::Error, what});
    }
    void Warning(const std::string& file, int line, const std::string& what) {
        out_.push_back({file, line, Severity::Warning, what});
    }
    void Note(const std::string& file, const std::string& what) { out_.push_back({file, 0, Severity::Note, what}); }

private:
    std::vector<Diagnostic>& out_;
};

// A CP932 text in quotes, readable on the terminal.
std::string Quote(const std::string& cp932);
// "0xNN".
std::string Hex(unsigned char b);

// Where a list of the script stands; its entries are the model's.
struct List {
    const TStrings* entries = nullptr;  // PatchScript's list; null without the section
    int keyLine = 0;
    int firstEntryLine = 0;  // line of entry 0
    // Entries from a key line swallowed by the list on are not checked one by
    // one: the missing "%%" has been reported, their own faults would be noise.
    std::size_t checked = 0;
};

// script.txt: its bytes, key lines, scalars and lists; fills report.script.
// The "%OutFiles" list as read, or nullopt when there is no script.
std::optional<List> CheckScript(const std::filesystem::path& packageDir, PackageReport& report, Reporter& reporter);

// The "%OutFiles" names: usable inside the game's directory, each with its
// payload under files/; report.payloads gets one entry per checked name.
void CheckOutFiles(const std::filesystem::path& packageDir, const List& list, PackageReport& report,
                   Reporter& reporter);
// Files under files/ that no checked name embeds.
void CheckUnusedPayloads(const std::filesystem::path& packageDir, const PackageReport& report, Reporter& reporter);

// background.bmp, read by the installer's own picture reader.
void CheckBackground(const std::filesystem::path& packageDir, Reporter& report);

// What goes in through a link: the script, the picture, a payload or a folder
// on its way under files/ is embedded from where the link leads, which a
// note names.
void NoteLinks(const std::filesystem::path& packageDir, const PackageReport& report, Reporter& reporter);

}  // namespace check
