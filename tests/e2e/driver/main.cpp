// vpdrive: runs one end-to-end scenario against an installer exe.
//   vpdrive SCENARIO --exe INSTALLER [--package DIR] [--artifacts DIR] [--trap-dll DLL] [--probe-dll DLL]
// Host paths may be given as Unix paths; they are read through Wine's Z: drive.
// Exit code: 0 every step held, 1 a step failed, 2 the scenario or the call is wrong.
#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <shlobj.h>
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "tests/drive/Gui.h"
#include "tests/drive/Shell.h"
#include "tests/e2e/driver/Drawn.h"
#include "tests/e2e/driver/Hardening.h"
#include "tests/e2e/driver/PictureMatch.h"
#include "tests/e2e/driver/Scenario.h"
#include "tests/e2e/driver/UserRegistry.h"
#include "win/Owners.h"

namespace {

// Writes the bytes as they are; main has put stdout into binary mode, so a line feed stays a
// single byte. The flush makes each report line visible while a long step is still running.
void Print(const std::string& utf8) {
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    std::fflush(stdout);
}

// Turns /home/x into Z:\home\x; a relative path only has its slashes turned. An empty path stays
// empty, which Screenshot relies on to see that no --artifacts was given.
std::wstring HostPath(const std::string& path) {
    std::string p = path;
    if (!p.empty() && p[0] == '/') p = "Z:" + p;
    for (char& c : p)
        if (c == '/') c = '\\';
    return Widen(p);
}

// A file that cannot be opened yields an empty string, the same as an empty file. Callers who must
// tell the two apart pass found or check the path first, as PackageFile does.
std::string ReadBytes(const std::wstring& file, bool* found = nullptr) {
    std::ifstream in(file.c_str(), std::ios::binary);
    // Taken before the read, so that it tells only whether the file could be opened.
    if (found) *found = static_cast<bool>(in);
    if (!in) return {};
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteBytes(const std::wstring& file, const std::string& bytes) {
    std::ofstream out(file.c_str(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in its error state, so this test reports that case too.
    if (!out) throw std::runtime_error("cannot write " + Narrow(file));
}

// C:\e2e\game\a.txt gives C:\e2e\game. A path without a backslash comes back whole, since substr
// then gets npos as its length.
std::wstring ParentOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }

// Removes what lies inside dir (read-only entries too), keeping dir itself.
void EmptyFolder(const std::wstring& dir) {
    WIN32_FIND_DATAW fd;
    unique_hfind find(FindFirstFileW((dir + L"\\*").c_str(), &fd));
    // A folder that is missing has nothing to remove and is no error.
    if (!find) return;
    do {
        const std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = dir + L"\\" + name;
        // DeleteFileW refuses a read-only file, and a readonly setup line leaves such files
        // behind, so the attribute goes first.
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // RemoveDirectoryW takes only an empty folder, so the contents must go before the
            // folder itself.
            EmptyFolder(path);
            if (!RemoveDirectoryW(path.c_str())) throw std::runtime_error("cannot remove " + Narrow(path));
        } else if (!Poll([&] { return DeleteFileW(path.c_str()) != FALSE; }, 5000)) {
            // A program of the previous run may still be on its way out: it had its chance.
            throw std::runtime_error("cannot remove " + Narrow(path) + " (is a program still holding it?)");
        }
    } while (FindNextFileW(find.get(), &fd));
}

// The user's Programs folder, as Wine's shell reads it from the registry: a
// redirect keeps the values it replaced under kSavedPrograms until they are
// put back, so a run that died is undone by the next.
const wchar_t kShellFolders[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
const wchar_t kUserShellFolders[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
// The mere existence of this key marks a redirect in force; see ProgramsRedirected. Its values
// Shell and User hold what Programs was under the two keys above.
const wchar_t kSavedPrograms[] = L"Software\\vpdrive\\Programs";

// Copies HKCU\from!fromName to HKCU\to!toName; an absent value deletes the copy.
void CopyValue(const wchar_t* from, const wchar_t* fromName, const wchar_t* to, const wchar_t* toName) {
    DWORD type = 0, size = 0;
    std::vector<BYTE> data;
    // The first call asks only for the size. RRF_NOEXPAND keeps a REG_EXPAND_SZ value with its
    // %variables% and its type; without it the copy put back later would hold an expanded path.
    if (RegGetValueW(HKEY_CURRENT_USER, from, fromName, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size) ==
        ERROR_SUCCESS) {
        data.resize(size);
        // This call sets size again to the bytes really delivered, and that figure is what gets
        // written.
        RegGetValueW(HKEY_CURRENT_USER, from, fromName, RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(), &size);
        SetUserValue(to, toName, type, data.data(), size);
    } else {
        // Deleting the copy carries "there was no value" across as well. On the way back it
        // removes a redirected value that had no predecessor.
        DeleteUserValue(to, toName);
    }
}

// Tests for the key and not for its values, because both values may have been absent when they
// were saved.
bool ProgramsRedirected() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kSavedPrograms, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

void RedirectUserPrograms(const std::wstring& folder) {
    // Saves only once. A second redirect would otherwise store the redirected folder as if it were
    // the user's own, and the real one would be lost.
    if (!ProgramsRedirected()) {
        // The key is made explicitly: when neither value exists, CopyValue writes nothing, and no
        // key would be left to mark the redirect.
        CreateUserKey(kSavedPrograms);
        CopyValue(kShellFolders, L"Programs", kSavedPrograms, L"Shell");
        CopyValue(kUserShellFolders, L"Programs", kSavedPrograms, L"User");
    }
    SetUserString(kShellFolders, L"Programs", folder);
    SetUserString(kUserShellFolders, L"Programs", folder, REG_EXPAND_SZ);
}

// Does nothing without a redirect, so it can run both at the start of Prepare, for a run that
// died, and at the end of main.
void RestoreUserPrograms() {
    if (!ProgramsRedirected()) return;
    CopyValue(kSavedPrograms, L"Shell", kShellFolders, L"Programs");
    CopyValue(kSavedPrograms, L"User", kUserShellFolders, L"Programs");
    // Comes last, because deleting the key destroys the saved values and the mark that they exist.
    RegDeleteKeyW(HKEY_CURRENT_USER, kSavedPrograms);
}

// The bytes of a file, or of memory, read piece by piece: a payload of
// hundreds of MiB is compared without ever being held whole.
class PieceReader {
public:
    // size_ may be read from bytes_ here because bytes_ is declared first and so already holds the
    // moved string; the parameter has been emptied by then.
    explicit PieceReader(std::string bytes) : bytes_(std::move(bytes)), found_(true), size_(bytes_.size()) {}
    // A folder or a file that cannot be opened counts as not found.
    explicit PieceReader(const std::wstring& file)
        : file_(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr)),
          found_(static_cast<bool>(file_)) {
        // CreateFileW is called without FILE_FLAG_BACKUP_SEMANTICS, so a folder fails to open and
        // size_ stays 0.
        LARGE_INTEGER size{};
        if (found_ && GetFileSizeEx(file_.get(), &size)) size_ = static_cast<ULONGLONG>(size.QuadPart);
    }

    bool Found() const { return found_; }
    ULONGLONG Size() const { return size_; }

    // Up to n bytes from where the last read ended; fewer only at the end.
    std::size_t Read(char* out, std::size_t n) {
        // No open file means reading from memory. A file that was not found also comes this way
        // and, with its empty bytes_, reads as zero bytes.
        if (!file_) {
            const std::size_t count = std::min<std::size_t>(n, bytes_.size() - offset_);
            std::copy_n(bytes_.data() + offset_, count, out);
            offset_ += count;
            return count;
        }
        std::size_t got = 0;
        DWORD read = 0;
        // ReadFile may deliver less than it was asked for. Looping until n bytes are there or
        // nothing more comes lets FirstDifference treat a short piece as the end.
        while (got < n && ReadFile(file_.get(), out + got, static_cast<DWORD>(n - got), &read, nullptr) && read)
            got += read;
        return got;
    }

private:
    // The order of these members matters to the constructors: found_ is worked out from file_, and
    // size_ from bytes_.
    unique_hfile file_;
    std::string bytes_;
    std::size_t offset_ = 0;
    bool found_ = false;
    ULONGLONG size_ = 0;
};

// The offset of the first byte where a and b differ (the shorter one's end
// when one holds the other's start); none when they are equal.
std::optional<ULONGLONG> FirstDifference(PieceReader& a, PieceReader& b) {
    // Two buffers of 1 MiB are all the memory a comparison needs, whatever the size of the files.
    constexpr std::size_t kPiece = 1 << 20;
    std::vector<char> x(kPiece), y(kPiece);
    for (ULONGLONG at = 0;;) {
        // Both sides are read in equal steps, so x and y cover the same offsets. With sizes 2 and
        // 4 and equal starts, m is 2, n is 4 and same is 2: the lengths differ, so the answer is
        // offset 2.
        const std::size_t m = a.Read(x.data(), kPiece), n = b.Read(y.data(), kPiece);
        const std::size_t same =
            static_cast<std::size_t>(std::mismatch(x.begin(), x.begin() + std::min(m, n), y.begin()).first - x.begin());
        if (same < std::min(m, n) || m != n) return at + same;
        // Reached only when both pieces are equal in length and content, so zero bytes means that
        // both inputs ended together.
        if (m == 0) return std::nullopt;
        at += m;
    }
}

// Carries out one scenario: Prepare fills the prefix, Step performs one step at a time and
// CheckFiles compares the files at the end. A step fails by throwing. A StepFailure carries the
// expected and the actual state, while other exceptions report something that kept the step from
// being judged. The public fields are set by main after construction, and the DLL paths and the
// scenario's folder must be there before the steps that use them.
class Run {
public:
    Run(const Scenario& scenario, std::wstring exe, std::wstring package, std::wstring artifacts)
        : s_(scenario), exe_(std::move(exe)), package_(std::move(package)), artifacts_(std::move(artifacts)) {}

    // The check comes before the reading because ReadBytes and PieceReader do not throw for a
    // missing file: a mistyped name in a scenario would otherwise pass for empty contents.
    std::wstring PackageFile(const std::string& relative) const {
        const std::wstring file = package_ + L"\\" + HostPath(relative);
        const DWORD attributes = GetFileAttributesW(file.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
            throw std::runtime_error("package file missing: " + Narrow(file));
        return file;
    }

    std::string SourceBytes(const ByteSource& source, const std::string& path) {
        switch (source.kind) {
            case ByteSource::Kind::Text:
                return source.value;
            case ByteSource::Kind::Package:
                return ReadBytes(PackageFile(source.value));
            case ByteSource::Kind::Trap:
                return TrapBytes(trapDll_);
            // Leaves the switch for the lookup below, which works only for files that Prepare has
            // written.
            case ByteSource::Kind::Same:
                break;
        }
        // The key is the path exactly as the setup line spells it, so same must be written with
        // the same upper and lower case.
        auto it = prepared_.find(path);
        if (it == prepared_.end()) throw std::runtime_error("'same' for a file the scenario did not prepare: " + path);
        return it->second;
    }

    // A fresh prefix state: the scenario's areas emptied, then filled as written.
    void Prepare() {
        // Undoes a redirect left by a run that died, before anything is emptied or a new redirect
        // saves the current values.
        RestoreUserPrograms();
        MakeDirs(L"C:\\e2e");
        EmptyFolder(L"C:\\e2e");
        if (!s_.userPrograms.empty()) {
            // Made after C:\e2e has been emptied, so a Programs folder lying there is not deleted
            // again. The redirect precedes the uses of ProgramsFolder below, so that emptying and
            // shortcuts are meant for the new place.
            MakeDirs(Widen(s_.userPrograms));
            RedirectUserPrograms(Widen(s_.userPrograms));
        }
        EmptyFolder(ProgramsFolder(false));
        EmptyFolder(ProgramsFolder(true));
        for (const auto& item : s_.setup) {
            const std::wstring path = Widen(item.path);
            switch (item.kind) {
                case SetupItem::Kind::Shortcut:
                    MakeShortcut(ProgramsFolder(item.common) + L"\\" + path, Widen(item.target));
                    break;
                case SetupItem::Kind::Dir:
                    MakeDirs(path);
                    break;
                case SetupItem::Kind::File:
                case SetupItem::Kind::LockedFile:
                // All three kinds are written alike here. A locked file is not locked at this
                // point; it only gets its contents.
                case SetupItem::Kind::ReadOnlyFile: {
                    const std::string bytes = SourceBytes(item.source, item.path);
                    MakeDirs(ParentOf(path));
                    WriteBytes(path, bytes);
                    // Kept for same in expect-file lines and for the old set of OldOrNew, which
                    // both compare with what was prepared.
                    prepared_[item.path] = bytes;
                    if (item.kind == SetupItem::Kind::ReadOnlyFile)
                        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
                    break;
                }
            }
        }
    }

    // Returns when the step held and throws when it did not. The owner is passed by reference
    // because a restart step puts a new Installer into it; the caller's later steps then work with
    // the new process.
    void Step(const ::Step& step, std::unique_ptr<Installer>& owner) {
        // Restart destroys the object behind this reference, so its case must return without
        // touching app again.
        Installer& app = *owner;
        const std::wstring text = Widen(step.text);
        switch (step.verb) {
            case Verb::Window:
                WaitUntilStill(app.Main());
                return;
            case Verb::Message:
            case Verb::MessageShown:
                return Message(step, app, step.verb == Verb::Message);
            case Verb::NoMessage:
                // Looks once after settling and does not poll: a poll for absence would succeed at
                // the first look, before a late box could open.
                app.Settle();
                if (HWND box = app.Find(WindowKind::Message))
                    throw StepFailure("no message box", "message box " + Quote(ReadMessageBox(box).text));
                return;
            case Verb::Caption:
                return ExpectText(
                    "window caption", text, [&] { return WindowText(app.Main()); }, app);
            case Verb::Edit:
                return ExpectText(
                    "edit box text", text, [&] { return WindowText(app.Edit()); }, app);
            case Verb::Start:
            case Verb::Second:
                // Start is the button with index 0 and the second one index 1, in the order of
                // app.Buttons(). An empty text leaves the caption unchecked.
                return ExpectButton(step.verb == Verb::Start ? 0 : 1, step.words[0] == "enabled", text, app);
            case Verb::Focus:
                return ExpectFocus(step.words[0], app);
            case Verb::Type: {
                HWND edit = app.Edit();
                ClickCentre(edit);
                app.Settle();
                // Home and Shift+End select the old text, and typing replaces the selection. With
                // an empty text nothing is typed, so Delete has to clear the box.
                PressKeys(edit, text.empty() ? "home shift+end delete" : "home shift+end");
                TypeText(edit, text);
                app.Settle();
                return ExpectText(
                    "edit box text after typing", text, [&] { return WindowText(edit); }, app);
            }
            case Verb::Key: {
                // Keys go to the message box if there is one, then to the folder browser, and to
                // the main window only when neither is open.
                HWND front = app.Find(WindowKind::Message);
                if (!front) front = app.Find(WindowKind::Browser);
                PressKeys(front ? front : app.Main(), step.text);
                app.Settle();
                return;
            }
            case Verb::Click:
                Click(step.words[0], app);
                app.Settle();
                return;
            case Verb::BrowserTitle: {
                HWND browser = app.WaitFor(WindowKind::Browser, "the folder browser");
                return ExpectText(
                    "folder browser prompt", text, [&] { return BrowserPrompt(browser); }, app);
            }
            case Verb::BrowserSelection: {
                HWND browser = app.WaitFor(WindowKind::Browser, "the folder browser");
                std::wstring chain;
                // The selection is polled because it may change after the browser opens. The last
                // chain read is kept for the failure line.
                if (!Poll([&] { return BrowserSelection(app.Process(), browser, &chain) == text; }, app.TimeoutMs()))
                    throw StepFailure("selected folder " + Quote(text), "selected " + Quote(chain));
                return;
            }
            case Verb::BrowserChoose:
            case Verb::BrowserCancel: {
                HWND browser = app.WaitFor(WindowKind::Browser, "the folder browser");
                const bool choose = step.verb == Verb::BrowserChoose;
                // Only choosing uses the step's path; cancelling shares the button search and the
                // wait for the browser to go.
                if (choose) {
                    BrowserSelectPath(app.Process(), browser, text);
                    app.Settle();
                }
                HWND button = GetDlgItem(browser, choose ? IDOK : IDCANCEL);
                if (!button) throw StepFailure("an OK and a Cancel button in the browser", "none");
                ClickCentre(button);
                app.WaitGone(browser, "the folder browser");
                app.Settle();
                return;
            }
            case Verb::Screenshot:
                return Screenshot(app, text);
            case Verb::ClientMatches:
                // exact allows no difference in a colour channel, within-1 a difference of one.
                return ClientMatches(app, step.text, step.words[0] == "within-1" ? 1 : 0);
            case Verb::Drawn:
                return Drawn(step, app);
            case Verb::Taskbar:
                return ExpectTaskbar(text, app);
            case Verb::Progress:
                return ExpectProgress(step.words[0] == "visible", app);
            case Verb::Answers:
                return KeepsAnswering(app);
            case Verb::Exit: {
                const DWORD code = app.ExitCode("the installer's end");
                // The exit code is an unsigned DWORD. Cast to long, which has 32 bits on Windows,
                // 0xFFFFFFFF compares and prints as -1.
                if (static_cast<long>(code) != std::stol(step.words[0]))
                    throw StepFailure("exit code " + step.words[0],
                                      "exit code " + std::to_string(static_cast<long>(code)));
                return;
            }
            case Verb::Kill:
                return Kill(std::stoul(step.words[0]), app);
            case Verb::Restart:
                return Restart(owner);
            case Verb::OldOrNew:
                return OldOrNew(step.text);
        }
    }

    // Compares the files afterwards; returns the number of mismatches, reported.
    int CheckFiles() {
        int failures = 0;
        for (const auto& expect : s_.files) {
            const std::wstring path = Widen(expect.path);
            PieceReader actual(path);
            std::string problem, wanted;
            if (expect.absent) {
                wanted = "no file";
                if (actual.Found()) problem = "a file of " + std::to_string(actual.Size()) + " bytes";
            } else {
                // Package files are opened as files and read in pieces; other sources are held in
                // memory as strings.
                PieceReader bytes = expect.source.kind == ByteSource::Kind::Package
                                        ? PieceReader(PackageFile(expect.source.value))
                                        : PieceReader(SourceBytes(expect.source, expect.path));
                wanted = std::to_string(bytes.Size()) + " bytes from " + expect.sourceText;
                if (!actual.Found()) {
                    problem = "no file";
                } else if (const auto at = FirstDifference(actual, bytes); at) {
                    problem =
                        std::to_string(actual.Size()) + " bytes, first difference at offset " + std::to_string(*at);
                }
            }
            const std::string head = "line " + std::to_string(expect.line) + ": " + expect.path;
            if (problem.empty()) {
                Print("ok   " + head + "\n");
            } else {
                ++failures;
                Print("FAIL " + scenarioName_ + " " + head + "\n  expected: " + wanted + "\n  actual:   " + problem +
                      "\n");
            }
        }
        return failures;
    }

    void Screenshot(Installer& app, const std::wstring& name) {
        // Without an artifacts folder, or without a window to show, nothing is saved and a
        // screenshot step still passes.
        if (artifacts_.empty()) return;
        std::vector<HWND> windows = app.TopWindows();
        if (windows.empty()) return;
        MakeDirs(artifacts_);
        // The first window is the topmost: a box in front of the main window when there is one.
        SaveScreenshot(windows.front(), artifacts_ + L"\\" + name + L".bmp");
    }

    std::string scenarioName_;
    std::wstring scenarioDir_;
    std::wstring trapDll_;
    std::wstring probeDll_;
    // Figures of the last step, for its report line.
    std::string note_;

private:
    void Kill(unsigned long afterMs, Installer& app) {
        Sleep(afterMs);
        DWORD code = 0;
        // The kill has to hit a running process. If the installer was faster than the delay, the
        // step fails, since nothing was interrupted.
        if (app.Exited(&code))
            throw StepFailure("the installer running " + std::to_string(afterMs) + " ms later, to be ended",
                              "it had ended, exit code " + std::to_string(code));
        app.Terminate();
        if (!app.Exited()) throw StepFailure("the installer ended by TerminateProcess", "still running after 5 s");
        note_ = "ended from outside " + std::to_string(afterMs) + " ms after the previous step";
    }

    // A new process of the same exe, as a player starting it again. Recovery may
    // precede the window with its information box, which is answered here: the
    // box depends on the moment of the kill, which the scenario does not know.
    void Restart(std::unique_ptr<Installer>& owner) {
        // Read before the old Installer is destroyed, as the new one gets the same timeout.
        const DWORD timeoutMs = owner->TimeoutMs();
        owner->Terminate();
        // Destroyed before the next line builds the new one. Assignment alone would construct the
        // new Installer first and drop the old one after it.
        owner.reset();
        owner = std::make_unique<Installer>(restartExe_, Widen(s_.args), timeoutMs);
        if (!owner->Started()) throw StepFailure("the installer started again", owner->StartError());
        Installer& app = *owner;
        // Either window ends the wait, as nobody knows beforehand which comes first. The message
        // box is asked for first below, because it must be answered before the main window is
        // usable.
        if (!Poll([&] { return app.Find(WindowKind::Message) || app.Find(WindowKind::Main); }, timeoutMs))
            throw StepFailure("a window of the restarted installer", "none");
        if (app.Find(WindowKind::Message)) {
            ::Step box;
            box.verb = Verb::Message;
            box.words = {"none"};  // ShowMessage's box: no icon
            // UTF-8, as a scenario's texts are (narrow literals here are CP932).
            box.text = Narrow(L"前回の修正が途中で中断されていたため、元の状態に戻しました。");
            // Sent through the same check as a message step, so caption, icon and text of the
            // recovery box are verified and not just clicked away.
            Message(box, app, true);
            note_ = "the recovery box was shown and answered";
        } else {
            note_ = "no recovery box";
        }
        WaitUntilStill(app.Main());
    }

    // Exactly the prepared files below folder, or exactly the expected ones
    // (expect-file lines below it; `same` keeps a prepared file), and no ~vp~ file.
    void OldOrNew(const std::string& folder) {
        std::wstring dir = Widen(folder);
        while (!dir.empty() && dir.back() == L'\\') dir.pop_back();
        const std::string prefix = Narrow(dir) + "\\";
        // The path must be longer than the prefix, so the folder itself is not below itself.
        // Letter case is ignored, as in Windows paths.
        auto below = [&](const std::string& path) {
            return path.size() > prefix.size() && _strnicmp(path.c_str(), prefix.c_str(), prefix.size()) == 0;
        };
        std::map<std::string, std::string> oldSet, newSet;  // lower-case path -> the path as written
        for (const auto& item : s_.setup)
            if (item.kind != SetupItem::Kind::Shortcut && item.kind != SetupItem::Kind::Dir && below(item.path))
                oldSet[LowerPath(item.path)] = item.path;
        // Points into s_.files, whose entries stay put while the step runs. Lines with
        // expect-absent are left out: such a file is missing from the new set and so must not be
        // present.
        std::map<std::string, const FileExpectation*> expected;
        for (const auto& expect : s_.files)
            if (!expect.absent && below(expect.path)) expected[LowerPath(expect.path)] = &expect;
        for (const auto& [key, expect] : expected) newSet[key] = expect->path;

        std::vector<std::wstring> files;
        ListFiles(dir, files);
        std::set<std::string> present;
        for (const auto& file : files) {
            const std::string path = Narrow(file);
            // rfind with position 0 can match only at the start of the name. A leftover fails at
            // once, before either set is tried, so the report names it.
            if (Narrow(file.substr(file.find_last_of(L'\\') + 1)).rfind("~vp~", 0) == 0)
                throw StepFailure("no ~vp~ file in " + folder, "a leftover " + path);
            present.insert(LowerPath(path));
        }
        auto sameNames = [&](const std::map<std::string, std::string>& set) {
            // Equal counts plus every entry found make the two sets equal. With a and b expected
            // and a, b and c present, 2 against 3 fails here.
            if (set.size() != present.size()) return false;
            for (const auto& entry : set)
                if (!present.count(entry.first)) return false;
            return true;
        };
        auto sameBytes = [&](const std::map<std::string, std::string>& set, bool isNew) {
            for (const auto& [key, path] : set) {
                const ByteSource same{ByteSource::Kind::Same, {}};
                // Each key of the new set was taken from expected, so the lookup with [] finds an
                // entry and adds none. The old set is compared with the bytes that Prepare stored.
                const ByteSource& source = isNew ? expected[key]->source : same;
                PieceReader actual(Widen(path));
                PieceReader bytes = source.kind == ByteSource::Kind::Package ? PieceReader(PackageFile(source.value))
                                                                             : PieceReader(SourceBytes(source, path));
                if (!actual.Found() || FirstDifference(actual, bytes)) return false;
            }
            return true;
        };
        std::string listed;
        for (const auto& key : present) listed += (listed.empty() ? "" : ", ") + key;
        // Names are compared before bytes, so files are read only when the listing already fits.
        // If both sets hold the same files and bytes, the result is reported as the old set.
        if (sameNames(oldSet) && sameBytes(oldSet, false)) {
            note_ = "the old set: " + std::to_string(oldSet.size()) + " files";
        } else if (sameNames(newSet) && sameBytes(newSet, true)) {
            note_ = "the new set: " + std::to_string(newSet.size()) + " files";
        } else {
            throw StepFailure("exactly the old set (" + std::to_string(oldSet.size()) +
                                  " files) or exactly the new one (" + std::to_string(newSet.size()) + " files) in " +
                                  folder,
                              std::to_string(present.size()) + " files, not either set byte for byte: " + listed);
        }
    }

    // Lowers only A to Z. The bytes of other characters in UTF-8 lie outside that range and stay
    // as they are, so names that differ in the case of such letters count as different.
    static std::string LowerPath(std::string path) {
        for (char& c : path)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return path;
    }

    // The main window's client area against a reference decoding (REF: relative to
    // the scenario's folder), polled until it holds: the window may still paint.
    void ClientMatches(Installer& app, const std::string& refName, int tolerance) {
        bool found = false;
        const std::string bytes = ReadBytes(scenarioDir_ + L"\\" + HostPath(refName), &found);
        if (!found) throw std::runtime_error("cannot read the reference " + refName);
        const Reference ref = ParseReference(bytes);
        HWND main = app.Main();
        WaitUntilStill(main);
        const std::uint32_t face = GetSysColor(COLOR_BTNFACE);
        // GetSysColor returns 0x00BBGGRR, while the comparison takes 0xRRGGBB: 0x00C8D0D4 becomes
        // 0xD40000 | 0x00D000 | 0x0000C8 = 0xD4D0C8.
        const std::uint32_t faceRgb = (face & 0xFF) << 16 | (face & 0xFF00) | (face >> 16 & 0xFF);
        PictureMatch m;
        std::string front;
        const bool held = Poll(
            [&] {
                const std::vector<HWND> windows = app.TopWindows();
                // The comparison counts only with the main window topmost. Otherwise this round
                // fails and remembers what was in front, for the report.
                if (windows.empty() || windows.front() != main) {
                    front = windows.empty() ? "no window" : "a window in front: " + Quote(WindowText(windows.front()));
                    return false;
                }
                // Clears what an earlier round noted, or a window long gone would be blamed
                // instead of the pixels that differ.
                front.clear();
                int w = 0, h = 0;
                const std::vector<std::uint32_t> shot = CaptureClient(main, &w, &h);
                m = ComparePicture(ref, shot, w, h, faceRgb, tolerance);
                return m.mismatches == 0;
            },
            app.TimeoutMs());
        const std::string counts = std::to_string(ref.width) + " x " + std::to_string(ref.height) + ": " +
                                   std::to_string(m.drawn) + " drawn, " + std::to_string(m.undrawn) + " not drawn";
        if (!held) {
            const std::string expected =
                "client area as " + refName + " (" + counts + (tolerance ? ", channels within 1" : "") + ")";
            // A window in front at the last round explains the failure better than the figures in
            // m, which then come from an earlier round or from none.
            if (!front.empty()) throw StepFailure(expected, front);
            throw StepFailure(expected, std::to_string(m.mismatches) + " pixels differ, the first at (" +
                                            std::to_string(m.firstX) + ", " + std::to_string(m.firstY) +
                                            "): expected " + (m.expectedUndrawn ? "not drawn, button face " : "") +
                                            HexColour(m.expected) + ", shown " + HexColour(m.actual));
        }
        note_ = counts + ", all match (largest channel difference " + std::to_string(m.maxDifference) + ")";
    }

    // Waits for the box or the browser to appear and come to rest, gathers the parts of text to
    // look at and lets CheckDrawn judge them. prompt and folder both look at the folder browser;
    // only folder uses the step's text.
    void Drawn(const ::Step& step, Installer& app) {
        const std::string& what = step.words[0];
        const HWND window = what == "message" ? app.WaitFor(WindowKind::Message, "a message box")
                                              : app.WaitFor(WindowKind::Browser, "the folder browser");
        WaitUntilStill(window);
        std::vector<TextPart> parts;
        if (what == "message")
            parts = MessageBoxParts(window);
        else if (what == "prompt")
            parts = {BrowserPromptPart(window)};
        else
            parts = {BrowserFolderPart(app.Process(), window, Widen(step.text))};
        note_ = CheckDrawn(probeDll_, window, parts, app.TimeoutMs());
    }

    void ExpectTaskbar(const std::wstring& caption, Installer& app) {
        std::string seen;
        const bool one = Poll(
            [&] {
                const std::vector<HWND> entries = app.TaskbarWindows();
                // Rebuilt in each round, so a failure lists the entries of the last look only.
                seen.clear();
                for (HWND hwnd : entries) seen += (seen.empty() ? "" : ", ") + Quote(WindowText(hwnd));
                // Exactly one entry is wanted: a second one fails the step even when the right
                // caption is among them.
                return entries.size() == 1 && WindowText(entries[0]) == caption;
            },
            app.TimeoutMs());
        if (!one)
            throw StepFailure("one task-bar entry " + Quote(caption),
                              seen.empty() ? std::string("none") : "entries " + seen);
    }

    // The run's bar: a visible progress control in the main window.
    void ExpectProgress(bool visible, Installer& app) {
        const HWND main = app.Main();
        HWND bar = nullptr;
        const bool held = Poll(
            [&] {
                // Reset in each round, so a bar that has been hidden since the last look is not
                // remembered.
                bar = nullptr;
                for (HWND child : Descendants(main))
                    if (IsWindowVisible(child) && _wcsicmp(ClassName(child).c_str(), PROGRESS_CLASSW) == 0) bar = child;
                // Holds as soon as the state matches. For hidden, that is the first look without a
                // visible bar; for visible, the first with one.
                return (bar != nullptr) == visible;
            },
            app.TimeoutMs());
        const std::string shown = bar ? "a progress bar at " + BarPercent(bar) : std::string("none");
        if (!held)
            throw StepFailure(visible ? "a progress bar in the main window within " + Seconds(app)
                                      : "no progress bar in the main window within " + Seconds(app),
                              shown);
        if (bar) note_ = shown;
    }

    // The window keeps answering while the run goes on, and Windows never
    // counts it as hung: checked again and again until the run's result box
    // opens, the installer ends or the timeout passes.
    void KeepsAnswering(Installer& app) {
        constexpr DWORD kAnswerMs = 1000;
        const HWND main = app.Main();
        const ULONGLONG deadline = GetTickCount64() + app.TimeoutMs();
        int checks = 0;
        ULONGLONG slowest = 0;
        for (;;) {
            const ULONGLONG sent = GetTickCount64();
            if (!Answers(main, kAnswerMs)) {
                // A process that ended during the call cannot answer, and that is a normal end of
                // the watch, not a hang.
                if (app.Exited()) break;
                throw StepFailure("the main window answering a sent message within 1 s",
                                  "no answer at check " + std::to_string(checks + 1));
            }
            // Only answered checks are counted towards the slowest time.
            slowest = std::max(slowest, GetTickCount64() - sent);
            if (IsHungAppWindow(main))
                throw StepFailure("the main window never counted as hung",
                                  "hung at check " + std::to_string(checks + 1));
            ++checks;
            // Looked at after the check, so a window that answers is tested at least once.
            // Reaching the deadline is a pass too: it bounds how long the step watches, not how
            // long the run may take.
            if (app.Find(WindowKind::Message) || app.Exited() || GetTickCount64() >= deadline) break;
            Sleep(100);
        }
        note_ = std::to_string(checks) + " checks, the slowest answer " + std::to_string(slowest) + " ms";
    }

    static std::string BarPercent(HWND bar) {
        DWORD_PTR position = 0, top = 0;
        // The timeout keeps a busy installer from blocking the driver. If the call fails, the
        // value stays 0.
        SendMessageTimeoutW(bar, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, 1000, &position);
        SendMessageTimeoutW(bar, PBM_GETRANGE, FALSE, 0, SMTO_ABORTIFHUNG, 1000, &top);
        // A position of 30 with an upper limit of 120 gives 3000 / 120 = 25 %. An upper limit of
        // 0, also left by a failed call, prints 0 % and avoids the division.
        return std::to_string(top ? position * 100 / top : 0) + " %";
    }

    static std::string Seconds(const Installer& app) { return std::to_string(app.TimeoutMs() / 1000) + " s"; }

    // Checks the box in front; presses its OK button when asked to.
    void Message(const ::Step& step, Installer& app, bool pressOk) {
        HWND box = app.WaitFor(WindowKind::Message, "a message box");
        MessageBoxView view;
        const std::wstring caption = Widen(s_.messageCaption);
        // Line breaks are decoded here because the step keeps its text as written in the scenario.
        const std::wstring text = Widen(DecodeLineBreaks(step.text));
        const std::string& icon = step.words[0];
        // The box paints after it appears: give its icon and text the time to show.
        Poll(
            [&] {
                view = ReadMessageBox(box);
                return view.caption == caption && view.text == text && view.icon == icon;
            },
            2000);
        if (view.caption != caption || view.text != text || view.icon != icon)
            throw StepFailure("a box " + Quote(caption) + " icon " + icon + " text " + Quote(text),
                              "a box " + Quote(view.caption) + " icon " + view.icon + " text " + Quote(view.text));
        // message-shown ends here and leaves the box open for later key or click steps.
        if (!pressOk) return;
        // A retry box has no OK: Cancel ends it without trying again.
        HWND ok = GetDlgItem(box, IDOK);
        if (!ok) ok = GetDlgItem(box, IDCANCEL);
        if (!ok) ok = FirstDescendantOfClass(box, L"Button");
        if (!ok) throw StepFailure("an OK button in the message box", "none");
        ClickCentre(ok);
        // Waiting for the box to go keeps the next step from finding this same box again.
        app.WaitGone(box, "the message box");
        app.Settle();
    }

    // Calls read anew in each round until the text fits or the timeout passes, so read must fetch
    // the live text and not return a stored one. The failure shows the last text read.
    void ExpectText(const std::string& what, const std::wstring& expected, const std::function<std::wstring()>& read,
                    Installer& app) {
        std::wstring actual;
        if (!Poll([&] { return (actual = read()) == expected; }, app.TimeoutMs()))
            throw StepFailure(what + " " + Quote(expected), Quote(actual));
    }

    void ExpectButton(size_t index, bool enabled, const std::wstring& caption, Installer& app) {
        const char* name = index == 0 ? "Start" : "the second button";
        std::string actual = "no such button";
        const bool held = Poll(
            [&] {
                const auto buttons = app.Buttons();
                // With too few buttons, actual keeps its earlier wording, at first "no such
                // button".
                if (buttons.size() <= index) return false;
                const auto& b = buttons[index];
                actual = std::string(b.enabled ? "enabled" : "disabled") + " " + Quote(b.caption);
                // An empty caption is not compared, so a step may ask for the state alone.
                return b.enabled == enabled && (caption.empty() || b.caption == caption);
            },
            app.TimeoutMs());
        if (!held)
            throw StepFailure(std::string(name) + " " + (enabled ? "enabled" : "disabled") +
                                  (caption.empty() ? "" : " " + Quote(caption)),
                              actual);
    }

    void ExpectFocus(const std::string& which, Installer& app) {
        std::string actual;
        const bool held = Poll(
            [&] {
                HWND target = which == "edit" ? app.Edit() : nullptr;
                if (!target) {
                    const auto buttons = app.Buttons();
                    const size_t i = which == "start" ? 0 : 1;
                    if (buttons.size() > i) target = buttons[i].hwnd;
                }
                HWND focus = app.Focus();
                actual = focus ? Narrow(ClassName(focus)) + " " + Quote(WindowText(focus)) : "no focus";
                // The first test rules out a match between no focus and no target, which would
                // both be null.
                return focus && focus == target;
            },
            app.TimeoutMs());
        if (!held) throw StepFailure("keyboard focus on " + which, "focus on " + actual);
    }

    // edit, close and here are handled first and do not depend on the push buttons. start then
    // means the button with index 0, and what remains means the one with index 1.
    void Click(const std::string& what, Installer& app) {
        if (what == "edit") return ClickCentre(app.Edit());
        if (what == "close") return ClickCloseButton(app.Main());
        if (what == "here") {
            // The label is a window of its own: found by its text, wherever the form puts it.
            const HWND label = VisibleDescendantWithText(app.Main(), L"ここ");
            if (!label) throw StepFailure("the \"ここ\" label in the main window", "no visible window with that text");
            return ClickCentre(label);
        }
        const auto buttons = app.Buttons();
        const size_t i = what == "start" ? 0 : 1;
        if (buttons.size() <= i)
            throw StepFailure("two push buttons in the main window", std::to_string(buttons.size()));
        ClickCentre(buttons[i].hwnd);
    }

public:
    std::wstring restartExe_;  // the exe a restart starts: the run-from copy or the given one

private:
    // A reference and not a copy: the Scenario must outlive the Run, as the one in main does.
    const Scenario& s_;
    std::wstring exe_, package_, artifacts_;
    // Path as spelled in the scenario to the bytes written there; filled by Prepare and read by
    // SourceBytes. If a path is set up twice, the later bytes count, as they do on disk.
    std::map<std::string, std::string> prepared_;
};

int Usage() {
    Print(
        "usage: vpdrive SCENARIO --exe INSTALLER [--package DIR] [--artifacts DIR] [--trap-dll DLL] "
        "[--probe-dll DLL]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Reports are UTF-8 with plain line feeds; text mode would turn each one into CRLF.
    _setmode(_fileno(stdout), _O_BINARY);
    std::string scenarioFile, exe, package, artifacts, trapDll, probeDll;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option needs a value after it. As the last argument it fails this test, is not taken
        // for a scenario because of its dashes, and so ends in Usage. An option given twice keeps
        // its last value.
        if ((a == "--exe" || a == "--package" || a == "--artifacts" || a == "--trap-dll" || a == "--probe-dll") &&
            i + 1 < argc) {
            (a == "--exe"         ? exe
             : a == "--package"   ? package
             : a == "--artifacts" ? artifacts
             : a == "--trap-dll"  ? trapDll
                                  : probeDll) = argv[++i];
        } else if (scenarioFile.empty() && a.rfind("--", 0) != 0) {
            scenarioFile = a;
        } else {
            return Usage();
        }
    }
    if (scenarioFile.empty() || exe.empty()) return Usage();

    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is
    // the name.
    const std::string name = scenarioFile.substr(scenarioFile.find_last_of("/\\") + 1);
    Scenario scenario;
    try {
        bool found = false;
        const std::string text = ReadBytes(HostPath(scenarioFile), &found);
        // Thrown as a ScenarioError so that an unreadable scenario ends with code 2, like a
        // malformed one.
        if (!found) throw ScenarioError("cannot read the file");
        scenario = ParseScenario(text);
    } catch (const ScenarioError& e) {
        Print("scenario " + name + ": " + e.what() + "\n");
        return 2;
    }

    // COM has to be ready before Prepare, which makes shell shortcuts.
    CoInitialize(nullptr);
    Run run(scenario, HostPath(exe), HostPath(package), HostPath(artifacts));
    run.scenarioName_ = name;
    {
        const std::wstring path = HostPath(scenarioFile);
        run.scenarioDir_ = path.substr(0, path.find_last_of(L'\\'));
    }
    run.trapDll_ = HostPath(trapDll);
    run.probeDll_ = HostPath(probeDll);
    Print("scenario " + name + ": " + std::to_string(scenario.steps.size()) + " steps, " +
          std::to_string(scenario.files.size()) + " file checks\n");
    try {
        // Must come before HardenedRun: Prepare empties C:\e2e, and a run-from folder lies below
        // it.
        run.Prepare();
    } catch (const std::exception& e) {
        Print("FAIL " + name + ": preparing the prefix: " + e.what() + "\n");
        return 1;
    }

    int failures = 0;
    std::unique_ptr<HardenedRun> hardened;
    try {
        hardened = std::make_unique<HardenedRun>(scenario, HostPath(exe));
    } catch (const std::exception& e) {
        Print("FAIL " + name + ": preparing the prefix: " + e.what() + "\n");
        return 1;
    }
    // A restart step must start the same exe as the first start below, which may be the run-from
    // copy.
    run.restartExe_ = hardened->Exe();
    {
        auto owner = std::make_unique<Installer>(hardened->Exe(), Widen(scenario.args),
                                                 static_cast<DWORD>(scenario.timeoutSeconds) * 1000);
        if (!owner->Started()) {
            Print("FAIL " + name + ": " + owner->StartError() + "\n");
            return 1;
        }
        for (size_t i = 0; i < scenario.steps.size(); ++i) {
            const Step& step = scenario.steps[i];
            const std::string head = "line " + std::to_string(step.line) + ": " + step.source;
            try {
                const ULONGLONG begin = GetTickCount64();
                // Cleared before each step, so a step without figures does not repeat those of the
                // one before.
                run.note_.clear();
                run.Step(step, owner);
                const ULONGLONG ms = GetTickCount64() - begin;
                // Shows seconds with one decimal, cut and not rounded: 1260 ms gives 1260 / 1000 =
                // 1 and 260 / 100 = 2, so 1.2 s.
                Print("ok   " + head + "  (" + std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) +
                      " s)\n");
                for (std::size_t at = 0; at < run.note_.size();) {
                    // A note may have several lines, and each is indented on its own. For the last
                    // one find returns npos, which min turns into the end of the note.
                    const std::size_t end = std::min(run.note_.find('\n', at), run.note_.size());
                    Print("     " + run.note_.substr(at, end - at) + "\n");
                    at = end + 1;
                }
            } catch (const std::exception& e) {
                Print("FAIL " + name + " step " + std::to_string(i + 1) + ", " + head + "\n");
                // Only a StepFailure knows an expected and an actual state; anything else is
                // printed as a plain error.
                const auto* failure = dynamic_cast<const StepFailure*>(&e);
                if (failure)
                    Print("  expected: " + failure->Expected() + "\n  actual:   " + failure->Actual() + "\n");
                else
                    Print(std::string("  error: ") + e.what() + "\n");
                DWORD code = 0;
                if (owner->Exited(&code))
                    Print("  (the installer has ended, exit code " + std::to_string(code) + ")\n");
                // The picture is an extra. If taking it fails, the step's own failure, already
                // printed, must remain the result.
                try {
                    run.Screenshot(*owner, L"fail-line" + std::to_wstring(step.line));
                } catch (const std::exception&) {
                }
                Print("  (" + std::to_string(scenario.steps.size() - i - 1) + " later steps not run)\n");
                ++failures;
                // Later steps build on the state this one should have reached, so they are not
                // tried.
                break;
            }
        }
        // The installer does not outlive its scenario: the next one starts from a clean prefix.
        owner->Terminate();
    }
    // Dropped after the installer has been ended and before the files are compared.
    hardened.reset();
    RestoreUserPrograms();
    // After a failed step the files would differ as a consequence, so they are checked only when
    // the steps all held.
    if (failures == 0) {
        try {
            // Both checks return a count, so a mismatch in one does not keep the other from
            // running.
            failures += run.CheckFiles() + CheckNothingElse(scenario, HostPath(exe), name, Print);
        } catch (const std::exception& e) {
            Print("FAIL " + name + ": checking the files: " + e.what() + "\n");
            ++failures;
        }
    }
    CoUninitialize();
    Print(std::string(failures ? "FAILED " : "PASSED ") + name + "\n");
    // The count is reduced to 1, so that several mismatches are not read as the code 2 for a wrong
    // scenario.
    return failures ? 1 : 0;
}
