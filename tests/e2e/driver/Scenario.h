// One end-to-end scenario as read from its text file (format: tests/e2e/README.md).
// Portable: no <windows.h>; texts stay UTF-8 as written.
#pragma once
#include <stdexcept>
#include <string>
#include <vector>

// A malformed scenario file; the message names the line.
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the bytes of a prepared or expected file come from.
struct ByteSource {
    enum class Kind { Text, Package, Same, Trap };  // Trap: the DLL given with --trap-dll
    Kind kind = Kind::Text;
    std::string value;  // Text: the bytes; Package: path relative to the package folder
};

struct SetupItem {
    // LockedFile: written, then held open without sharing by the driver while the installer runs.
    enum class Kind { Shortcut, Dir, File, ReadOnlyFile, LockedFile };
    Kind kind = Kind::File;
    int line = 0;
    bool common = false;  // Shortcut: all-users Programs folder instead of the user's
    std::string path;     // Shortcut: relative to the Programs folder; others: C:\e2e\…
    std::string target;   // Shortcut: the path it points to
    ByteSource source;    // File, ReadOnlyFile
};

// The steps a scenario may take, one per step name of the format.
enum class Verb {
    Window,
    Message,
    MessageShown,
    NoMessage,
    Caption,
    Edit,
    Start,
    Second,
    Focus,
    Type,
    Key,
    Click,
    BrowserTitle,
    BrowserSelection,
    BrowserChoose,
    BrowserCancel,
    Screenshot,
    ClientMatches,
    Drawn,  // a text the system draws for the installer shows whole, in a font with its glyphs
    Taskbar,
    Progress,
    Answers,
    Exit,
    Kill,      // the installer ended from outside (TerminateProcess), as End Task or a crash would
    Restart,   // the installer started again, its recovery box (if any) answered
    OldOrNew,  // a folder holds exactly its prepared files or exactly its expected ones
};

struct Step {
    int line = 0;
    Verb verb = Verb::Window;
    std::vector<std::string> words;  // leading words the verb takes (icon, state)
    std::string text;                // the rest of the line
    std::string source;              // the line as written, for reports
};

struct FileExpectation {
    int line = 0;
    std::string path;
    bool absent = false;
    ByteSource source;
    std::string sourceText;  // as written
};

struct Scenario {
    std::string package;  // folder relative to the source root
    bool force = false;
    // Arguments of bench/gen_package.py: the build writes the package into its
    // own tree (instead of package:).
    std::string generatedPackage;
    std::string program;  // a build target run instead of a package's installer
    std::string args;     // command line after the program name
    int timeoutSeconds = 20;
    std::string messageCaption = "vantroPatch";
    std::string expectFailure;  // for self tests of the driver: the failure text expected
    std::vector<SetupItem> setup;
    // The user's Programs folder redirected there for the run (a C:\e2e\ folder).
    std::string userPrograms;
    std::vector<Step> steps;
    std::vector<FileExpectation> files;
    // Hardening (driver/Hardening.h): the installer runs from a copy in runFrom
    // (a C:\e2e\ folder), Wine loads the named DLLs dllOverrideMode-first for that
    // exe, and each nothingElse folder may hold only files the scenario names.
    std::string runFrom;
    std::string dllOverrideMode;
    std::vector<std::string> dllOverrides;
    std::vector<FileExpectation> nothingElse;
};

// Parses a whole scenario file (UTF-8). Throws ScenarioError("line N: …").
Scenario ParseScenario(const std::string& text);

// "\n" in a message text stands for a line break; other backslashes are literal.
std::string DecodeLineBreaks(const std::string& text);

// True when path lies below C:\e2e\ (any case), the area the driver wipes before each run.
bool IsBelowScenarioRoot(const std::string& path);
