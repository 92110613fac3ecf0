// vpdrive: runs one end-to-end scenario against an installer exe.
//   vpdrive SCENARIO --exe INSTALLER [--package DIR] [--artifacts DIR] [--trap-dll DLL]
// Host paths may be given as Unix paths; they are read through Wine's Z: drive.
// Exit code: 0 every step held, 1 a step failed, 2 the scenario or the call is wrong.
#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <shlobj.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "tests/e2e/driver/Gui.h"
#include "tests/e2e/driver/Hardening.h"
#include "tests/e2e/driver/PictureMatch.h"
#include "tests/e2e/driver/Scenario.h"
#include "util/Owners.h"

namespace {

// Where the "ここ" label stands in the form's client area: it may be windowless.
constexpr int kHereLabelX = 304 + 10, kHereLabelY = 280 + 6;

void Print(const std::string& utf8) {
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    std::fflush(stdout);
}

std::wstring HostPath(const std::string& path) {
    std::string p = path;
    if (!p.empty() && p[0] == '/') p = "Z:" + p;
    for (char& c : p)
        if (c == '/') c = '\\';
    return Widen(p);
}

std::string ReadBytes(const std::wstring& file, bool* found = nullptr) {
    std::ifstream in(file.c_str(), std::ios::binary);
    if (found) *found = static_cast<bool>(in);
    if (!in) return {};
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteBytes(const std::wstring& file, const std::string& bytes) {
    std::ofstream out(file.c_str(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + Narrow(file));
}

std::wstring ParentOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }

void MakeDirs(const std::wstring& dir) {
    const int rc = SHCreateDirectoryExW(nullptr, dir.c_str(), nullptr);
    if (rc != ERROR_SUCCESS && rc != ERROR_ALREADY_EXISTS && rc != ERROR_FILE_EXISTS)
        throw std::runtime_error("cannot make folder " + Narrow(dir) + ": error " + std::to_string(rc));
}

// Removes what lies inside dir (read-only entries too), keeping dir itself.
void EmptyFolder(const std::wstring& dir) {
    WIN32_FIND_DATAW fd;
    unique_hfind find(FindFirstFileW((dir + L"\\*").c_str(), &fd));
    if (!find) return;
    do {
        const std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = dir + L"\\" + name;
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            EmptyFolder(path);
            if (!RemoveDirectoryW(path.c_str())) throw std::runtime_error("cannot remove " + Narrow(path));
        } else if (!Poll([&] { return DeleteFileW(path.c_str()) != FALSE; }, 5000)) {
            // A program of the previous run may still be on its way out: it had its chance.
            throw std::runtime_error("cannot remove " + Narrow(path) + " (is a program still holding it?)");
        }
    } while (FindNextFileW(find.get(), &fd));
}

std::wstring ProgramsFolder(bool common) {
    wchar_t path[MAX_PATH] = L"";
    if (FAILED(SHGetFolderPathW(nullptr, common ? CSIDL_COMMON_PROGRAMS : CSIDL_PROGRAMS, nullptr, 0, path)))
        throw std::runtime_error(std::string("no ") + (common ? "all-users" : "user") + " Programs folder");
    return path;
}

void MakeShortcut(const std::wstring& link, const std::wstring& target) {
    ComPtr<IShellLinkW> shellLink;
    HRESULT hr =
        CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, shellLink.put_void());
    if (FAILED(hr)) throw std::runtime_error("no shell link object");
    if (target == L"(computer)") {
        // A shell item without a file-system path.
        unique_itemlist computer;
        if (FAILED(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, computer.put())))
            throw std::runtime_error("no computer folder");
        shellLink->SetIDList(computer.get());
    } else {
        shellLink->SetPath(target.c_str());
    }
    ComPtr<IPersistFile> file;
    if (FAILED(shellLink.QueryTo(IID_IPersistFile, file)) || FAILED(file->Save(link.c_str(), TRUE)))
        throw std::runtime_error("cannot save shortcut " + Narrow(link));
}

// The user's Programs folder, as Wine's shell reads it from the registry: a
// redirect keeps the values it replaced under kSavedPrograms until they are
// put back, so a run that died is undone by the next.
const wchar_t kShellFolders[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
const wchar_t kUserShellFolders[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
const wchar_t kSavedPrograms[] = L"Software\\vpdrive\\Programs";

// Copies HKCU\from!fromName to HKCU\to!toName; an absent value deletes the copy.
void CopyValue(const wchar_t* from, const wchar_t* fromName, const wchar_t* to, const wchar_t* toName) {
    DWORD type = 0, size = 0;
    std::vector<BYTE> data;
    if (RegGetValueW(HKEY_CURRENT_USER, from, fromName, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size) ==
        ERROR_SUCCESS) {
        data.resize(size);
        RegGetValueW(HKEY_CURRENT_USER, from, fromName, RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(), &size);
        RegSetKeyValueW(HKEY_CURRENT_USER, to, toName, type, data.data(), size);
    } else {
        RegDeleteKeyValueW(HKEY_CURRENT_USER, to, toName);
    }
}

bool ProgramsRedirected() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kSavedPrograms, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

void RedirectUserPrograms(const std::wstring& folder) {
    if (!ProgramsRedirected()) {
        HKEY saved = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, kSavedPrograms, 0, nullptr, 0, KEY_WRITE, nullptr, &saved, nullptr) !=
            ERROR_SUCCESS)
            throw std::runtime_error("cannot save the user's Programs folder");
        RegCloseKey(saved);
        CopyValue(kShellFolders, L"Programs", kSavedPrograms, L"Shell");
        CopyValue(kUserShellFolders, L"Programs", kSavedPrograms, L"User");
    }
    const DWORD size = static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t));
    RegSetKeyValueW(HKEY_CURRENT_USER, kShellFolders, L"Programs", REG_SZ, folder.c_str(), size);
    RegSetKeyValueW(HKEY_CURRENT_USER, kUserShellFolders, L"Programs", REG_EXPAND_SZ, folder.c_str(), size);
}

void RestoreUserPrograms() {
    if (!ProgramsRedirected()) return;
    CopyValue(kSavedPrograms, L"Shell", kShellFolders, L"Programs");
    CopyValue(kSavedPrograms, L"User", kUserShellFolders, L"Programs");
    RegDeleteKeyW(HKEY_CURRENT_USER, kSavedPrograms);
}

class Run {
public:
    Run(const Scenario& scenario, std::wstring exe, std::wstring package, std::wstring artifacts)
        : s_(scenario), exe_(std::move(exe)), package_(std::move(package)), artifacts_(std::move(artifacts)) {}

    std::string SourceBytes(const ByteSource& source, const std::string& path) {
        switch (source.kind) {
            case ByteSource::Kind::Text:
                return source.value;
            case ByteSource::Kind::Package: {
                bool found = false;
                const std::wstring file = package_ + L"\\" + HostPath(source.value);
                std::string bytes = ReadBytes(file, &found);
                if (!found) throw std::runtime_error("package file missing: " + Narrow(file));
                return bytes;
            }
            case ByteSource::Kind::Trap:
                return TrapBytes(trapDll_);
            case ByteSource::Kind::Same:
                break;
        }
        auto it = prepared_.find(path);
        if (it == prepared_.end()) throw std::runtime_error("'same' for a file the scenario did not prepare: " + path);
        return it->second;
    }

    // A fresh prefix state: the scenario's areas emptied, then filled as written.
    void Prepare() {
        RestoreUserPrograms();
        MakeDirs(L"C:\\e2e");
        EmptyFolder(L"C:\\e2e");
        if (!s_.userPrograms.empty()) {
            MakeDirs(Widen(s_.userPrograms));
            RedirectUserPrograms(Widen(s_.userPrograms));
        }
        EmptyFolder(ProgramsFolder(false));
        EmptyFolder(ProgramsFolder(true));
        for (const auto& item : s_.setup) {
            const std::wstring path = Widen(item.path);
            switch (item.kind) {
                case SetupItem::Kind::Shortcut: {
                    const std::wstring link = ProgramsFolder(item.common) + L"\\" + path;
                    MakeDirs(ParentOf(link));
                    MakeShortcut(link, Widen(item.target));
                    break;
                }
                case SetupItem::Kind::Dir:
                    MakeDirs(path);
                    break;
                case SetupItem::Kind::File:
                case SetupItem::Kind::LockedFile:
                case SetupItem::Kind::ReadOnlyFile: {
                    const std::string bytes = SourceBytes(item.source, item.path);
                    MakeDirs(ParentOf(path));
                    WriteBytes(path, bytes);
                    prepared_[item.path] = bytes;
                    if (item.kind == SetupItem::Kind::ReadOnlyFile)
                        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
                    break;
                }
            }
        }
    }

    void Step(const ::Step& step, Installer& app) {
        const std::string& v = step.verb;
        const std::wstring text = Widen(step.text);
        if (v == "window") {
            WaitUntilStill(app.Main());
        } else if (v == "message" || v == "message-shown") {
            Message(step, app, v == "message");
        } else if (v == "no-message") {
            app.Settle();
            if (HWND box = app.Find(WindowKind::Message))
                throw StepFailure("no message box", "message box " + Quote(ReadMessageBox(box).text));
        } else if (v == "caption") {
            ExpectText(
                "window caption", text, [&] { return WindowText(app.Main()); }, app);
        } else if (v == "edit") {
            ExpectText(
                "edit box text", text, [&] { return WindowText(app.Edit()); }, app);
        } else if (v == "start" || v == "second") {
            ExpectButton(v == "start" ? 0 : 1, step.words[0] == "enabled", text, app);
        } else if (v == "focus") {
            ExpectFocus(step.words[0], app);
        } else if (v == "type") {
            HWND edit = app.Edit();
            ClickCentre(edit);
            app.Settle();
            PressKeys(edit, text.empty() ? "home shift+end delete" : "home shift+end");
            TypeText(edit, text);
            app.Settle();
            ExpectText(
                "edit box text after typing", text, [&] { return WindowText(edit); }, app);
        } else if (v == "key") {
            HWND front = app.Find(WindowKind::Message);
            if (!front) front = app.Find(WindowKind::Browser);
            PressKeys(front ? front : app.Main(), step.text);
            app.Settle();
        } else if (v == "click") {
            Click(step.words[0], app);
            app.Settle();
        } else if (v == "browser-title") {
            HWND browser = app.WaitFor(WindowKind::Browser, "the folder browser");
            ExpectText(
                "folder browser prompt", text, [&] { return BrowserPrompt(browser); }, app);
        } else if (v == "browser-selection") {
            HWND browser = app.WaitFor(WindowKind::Browser, "the folder browser");
            std::wstring chain;
            if (!Poll([&] { return BrowserSelection(app.Process(), browser, &chain) == text; }, app.TimeoutMs()))
                throw StepFailure("selected folder " + Quote(text), "selected " + Quote(chain));
        } else if (v == "browser-choose" || v == "browser-cancel") {
            HWND browser = app.WaitFor(WindowKind::Browser, "the folder browser");
            if (v == "browser-choose") {
                BrowserSelectPath(app.Process(), browser, text);
                app.Settle();
            }
            HWND button = GetDlgItem(browser, v == "browser-choose" ? IDOK : IDCANCEL);
            if (!button) throw StepFailure("an OK and a Cancel button in the browser", "none");
            ClickCentre(button);
            app.WaitGone(browser, "the folder browser");
            app.Settle();
        } else if (v == "screenshot") {
            Screenshot(app, text);
        } else if (v == "client-matches") {
            ClientMatches(app, step.text, step.words[0] == "within-1" ? 1 : 0);
        } else if (v == "taskbar") {
            std::string seen;
            const bool one = Poll(
                [&] {
                    const std::vector<HWND> entries = app.TaskbarWindows();
                    seen.clear();
                    for (HWND hwnd : entries) seen += (seen.empty() ? "" : ", ") + Quote(WindowText(hwnd));
                    return entries.size() == 1 && WindowText(entries[0]) == text;
                },
                app.TimeoutMs());
            if (!one)
                throw StepFailure("one task-bar entry " + Quote(text),
                                  seen.empty() ? std::string("none") : "entries " + seen);
        } else if (v == "exit") {
            const DWORD code = app.ExitCode("the installer's end");
            if (static_cast<long>(code) != std::stol(step.words[0]))
                throw StepFailure("exit code " + step.words[0], "exit code " + std::to_string(static_cast<long>(code)));
        }
    }

    // Compares the files afterwards; returns the number of mismatches, reported.
    int CheckFiles() {
        int failures = 0;
        for (const auto& expect : s_.files) {
            const std::wstring path = Widen(expect.path);
            bool found = false;
            const std::string actual = ReadBytes(path, &found);
            const DWORD attributes = GetFileAttributesW(path.c_str());
            found = found && attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
            std::string problem, wanted;
            if (expect.absent) {
                wanted = "no file";
                if (found) problem = "a file of " + std::to_string(actual.size()) + " bytes";
            } else {
                const std::string bytes = SourceBytes(expect.source, expect.path);
                wanted = std::to_string(bytes.size()) + " bytes from " + expect.sourceText;
                if (!found)
                    problem = "no file";
                else if (actual != bytes) {
                    size_t at = 0;
                    while (at < actual.size() && at < bytes.size() && actual[at] == bytes[at]) ++at;
                    problem =
                        std::to_string(actual.size()) + " bytes, first difference at offset " + std::to_string(at);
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
    // Figures of the last step, for its report line.
    std::string note_;

private:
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
        const std::uint32_t faceRgb = (face & 0xFF) << 16 | (face & 0xFF00) | (face >> 16 & 0xFF);
        PictureMatch m;
        std::string front;
        const bool held = Poll(
            [&] {
                const std::vector<HWND> windows = app.TopWindows();
                if (windows.empty() || windows.front() != main) {
                    front = windows.empty() ? "no window" : "a window in front: " + Quote(WindowText(windows.front()));
                    return false;
                }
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
            if (!front.empty()) throw StepFailure(expected, front);
            throw StepFailure(expected, std::to_string(m.mismatches) + " pixels differ, the first at (" +
                                            std::to_string(m.firstX) + ", " + std::to_string(m.firstY) +
                                            "): expected " + (m.expectedUndrawn ? "not drawn, button face " : "") +
                                            HexColour(m.expected) + ", shown " + HexColour(m.actual));
        }
        note_ = counts + ", all match (largest channel difference " + std::to_string(m.maxDifference) + ")";
    }

    // Checks the box in front; presses its OK button when asked to.
    void Message(const ::Step& step, Installer& app, bool pressOk) {
        HWND box = app.WaitFor(WindowKind::Message, "a message box");
        MessageBoxView view;
        const std::wstring caption = Widen(s_.messageCaption);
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
        if (!pressOk) return;
        HWND ok = GetDlgItem(box, IDOK);
        if (!ok) ok = FirstDescendantOfClass(box, L"Button");
        if (!ok) throw StepFailure("an OK button in the message box", "none");
        ClickCentre(ok);
        app.WaitGone(box, "the message box");
        app.Settle();
    }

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
                if (buttons.size() <= index) return false;
                const auto& b = buttons[index];
                actual = std::string(b.enabled ? "enabled" : "disabled") + " " + Quote(b.caption);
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
                return focus && focus == target;
            },
            app.TimeoutMs());
        if (!held) throw StepFailure("keyboard focus on " + which, "focus on " + actual);
    }

    void Click(const std::string& what, Installer& app) {
        if (what == "edit") return ClickCentre(app.Edit());
        if (what == "close") return ClickCloseButton(app.Main());
        if (what == "here") {
            HWND main = app.Main();
            for (HWND child : Descendants(main))
                if (WindowText(child) == L"ここ" && IsWindowVisible(child)) return ClickCentre(child);
            return ClickClient(main, kHereLabelX, kHereLabelY);
        }
        const auto buttons = app.Buttons();
        const size_t i = what == "start" ? 0 : 1;
        if (buttons.size() <= i)
            throw StepFailure("two push buttons in the main window", std::to_string(buttons.size()));
        ClickCentre(buttons[i].hwnd);
    }

    const Scenario& s_;
    std::wstring exe_, package_, artifacts_;
    std::map<std::string, std::string> prepared_;
};

int Usage() {
    Print("usage: vpdrive SCENARIO --exe INSTALLER [--package DIR] [--artifacts DIR] [--trap-dll DLL]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    std::string scenarioFile, exe, package, artifacts, trapDll;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--exe" || a == "--package" || a == "--artifacts" || a == "--trap-dll") && i + 1 < argc) {
            (a == "--exe" ? exe : a == "--package" ? package : a == "--artifacts" ? artifacts : trapDll) = argv[++i];
        } else if (scenarioFile.empty() && a.rfind("--", 0) != 0) {
            scenarioFile = a;
        } else {
            return Usage();
        }
    }
    if (scenarioFile.empty() || exe.empty()) return Usage();

    const std::string name = scenarioFile.substr(scenarioFile.find_last_of("/\\") + 1);
    Scenario scenario;
    try {
        bool found = false;
        const std::string text = ReadBytes(HostPath(scenarioFile), &found);
        if (!found) throw ScenarioError("cannot read the file");
        scenario = ParseScenario(text);
    } catch (const ScenarioError& e) {
        Print("scenario " + name + ": " + e.what() + "\n");
        return 2;
    }

    CoInitialize(nullptr);
    Run run(scenario, HostPath(exe), HostPath(package), HostPath(artifacts));
    run.scenarioName_ = name;
    {
        const std::wstring path = HostPath(scenarioFile);
        run.scenarioDir_ = path.substr(0, path.find_last_of(L'\\'));
    }
    run.trapDll_ = HostPath(trapDll);
    Print("scenario " + name + ": " + std::to_string(scenario.steps.size()) + " steps, " +
          std::to_string(scenario.files.size()) + " file checks\n");
    try {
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
    {
        Installer app(hardened->Exe(), Widen(scenario.args), static_cast<DWORD>(scenario.timeoutSeconds) * 1000);
        if (!app.Started()) {
            Print("FAIL " + name + ": " + app.StartError() + "\n");
            return 1;
        }
        for (size_t i = 0; i < scenario.steps.size(); ++i) {
            const Step& step = scenario.steps[i];
            const std::string head = "line " + std::to_string(step.line) + ": " + step.source;
            try {
                const ULONGLONG begin = GetTickCount64();
                run.note_.clear();
                run.Step(step, app);
                const ULONGLONG ms = GetTickCount64() - begin;
                Print("ok   " + head + "  (" + std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) +
                      " s)\n");
                if (!run.note_.empty()) Print("     " + run.note_ + "\n");
            } catch (const std::exception& e) {
                Print("FAIL " + name + " step " + std::to_string(i + 1) + ", " + head + "\n");
                const auto* failure = dynamic_cast<const StepFailure*>(&e);
                if (failure)
                    Print("  expected: " + failure->Expected() + "\n  actual:   " + failure->Actual() + "\n");
                else
                    Print(std::string("  error: ") + e.what() + "\n");
                DWORD code = 0;
                if (app.Exited(&code)) Print("  (the installer has ended, exit code " + std::to_string(code) + ")\n");
                try {
                    run.Screenshot(app, L"fail-line" + std::to_wstring(step.line));
                } catch (const std::exception&) {
                }
                Print("  (" + std::to_string(scenario.steps.size() - i - 1) + " later steps not run)\n");
                ++failures;
                break;
            }
        }
        // The installer does not outlive its scenario: the next one starts from a clean prefix.
        app.Terminate();
    }
    hardened.reset();
    RestoreUserPrograms();
    if (failures == 0) failures += run.CheckFiles() + CheckNothingElse(scenario, HostPath(exe), name, Print);
    CoUninitialize();
    Print(std::string(failures ? "FAILED " : "PASSED ") + name + "\n");
    return failures ? 1 : 0;
}
