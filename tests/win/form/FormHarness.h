// In-process harness for the main form under Wine: package modules (fixture
// DLLs and packages built at run time), a recorder for message boxes, scratch
// directories, and small drivers for the controls. Paths and texts are CP932
// test texts (UTF-16 where a test needs characters outside CP932); the
// harness speaks to Windows in UTF-16 only, so it runs under any locale.
#pragma once
#include <windows.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/uFormMain.h"
#include "ui/Ui.h"
#include "win/Owners.h"
#include "win/WideText.h"

namespace harness {

struct RecordedBox {
    ui::BoxKind kind;
    std::string caption;
    std::string text;
    UINT style;
};

// Records every message and exception box instead of showing it; restores the
// previous sink when it goes. onBox runs inside the box call (a modal point).
class BoxRecorder {
public:
    BoxRecorder();
    ~BoxRecorder();
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    std::vector<RecordedBox> boxes;
    std::function<void(const RecordedBox&)> onBox;
    // The button the box answers with; IDOK where unset.
    std::function<int(const RecordedBox&)> answer;

    std::vector<std::string> Texts(ui::BoxKind kind) const;

private:
    ui::BoxSink previous_;
};

// A fixture DLL built from tests/fixtures/packages/form/<name> (form_pkg_<name>.dll).
unique_hmodule LoadFixturePackage(const std::string& name);

// A package put together by a test: written into a copy of the base DLL with
// UpdateResource, then loaded.
struct PackageContents {
    std::optional<std::string> script;
    std::optional<std::string> background;
    std::map<int, std::string> payloads;                 // RESOURCE_FILE<i>, type BIN
    std::map<int, std::string> compressedPayloads = {};  // RESOURCE_FILE<i>, type ZBIN: whole resources
};

class BuiltPackage {
public:
    explicit BuiltPackage(const PackageContents& contents);
    ~BuiltPackage();
    BuiltPackage(const BuiltPackage&) = delete;
    BuiltPackage& operator=(const BuiltPackage&) = delete;
    HMODULE Module() const { return module_.get(); }

private:
    std::string path_;
    unique_hmodule module_;
};

// A whole 24-bit BMP file of one colour.
std::string SolidBmp(int width, int height, COLORREF colour);

// Script text from lines, each ended by CR LF.
std::string Script(std::initializer_list<std::string> lines);

// A new empty directory under the temp folder, removed with all it holds.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    // Path without a trailing backslash.
    const std::string& Path() const { return path_; }
    std::wstring WidePath() const;
    std::string File(const std::string& name) const { return path_ + "\\" + name; }
    void Write(const std::string& name, const std::string& bytes) const;
    void MakeDir(const std::string& name) const;

private:
    std::string path_;
};

std::optional<std::string> ReadFileBytes(const std::string& path);
std::optional<std::string> ReadFileBytes(const std::wstring& path);
void RemoveTree(const std::string& path);
void RemoveTree(const std::wstring& path);
// Names of the entries of a directory (no "." and "..").
std::vector<std::string> ListDir(const std::string& path);
std::vector<std::wstring> ListDir(const std::wstring& path);

// A shortcut file under the user's (or the all-users) Programs folder,
// removed with the folders it had to create. Kinds: to a target path; to the
// "My Computer" folder (a target with no file-system path); or a file that is
// no shortcut at all.
class ProgramsShortcut {
public:
    enum class Kind { ToPath, ToNonFileItem, NotAShortcut };
    ProgramsShortcut(const std::string& relativePath, const std::string& target, bool allUsers = false,
                     Kind kind = Kind::ToPath);
    ~ProgramsShortcut();
    ProgramsShortcut(const ProgramsShortcut&) = delete;
    ProgramsShortcut& operator=(const ProgramsShortcut&) = delete;
    const std::wstring& Path() const { return path_; }

private:
    std::wstring path_;
    std::vector<std::wstring> createdDirs_;
};

// A name no other test (or run) uses.
std::string UniqueName(const char* prefix);

// Constructs the form as WinMain does: creation handler, then hidden window.
ui::FormPtr<TFormMain> CreateMainForm(HMODULE package);

// Runs `open` on this thread, which blocks in a modal dialog's loop, while a
// watcher thread waits for a visible dialog (class #32770) of this thread and
// runs `act` on it; act must end the dialog. False when none came up (then
// act does not run).
bool DriveModalDialog(const std::function<void()>& open, const std::function<void(HWND dialog)>& act);

// Drivers: what a user does, through the windows. TextOf reads the window's
// UTF-16 text and gives it as CP932, to compare with the tests' texts.
std::wstring WideTextOf(HWND window);
std::string TextOf(HWND window);
void Click(ui::Button* button);                          // BM_CLICK
void ClickLabel(ui::Label* label);                       // button down and up inside
void TypeText(ui::Edit* edit, const std::string& text);  // WM_SETTEXT → EN_CHANGE
void TypeText(ui::Edit* edit, const std::wstring& text);
void PumpMessages();

}  // namespace harness
