/*
 * Sets up what a form test needs and takes it down again: packages, scratch folders, shortcuts and
 * recorded message boxes, plus drivers that work the controls through window messages. The helper
 * objects change the disk or the process when constructed and undo it when destroyed, so they must
 * outlive the code that relies on them. A test gets a package module first, hands it to
 * CreateMainForm, then clicks, types and reads through the window handles. Narrow paths pass
 * through W on their way to Windows.
 */
#include "tests/win/form/FormHarness.h"

#include <shlobj.h>
#include <shobjidl.h>

#include <atomic>
#include <stdexcept>

#include "core/TextRules.h"
#include "win/WideText.h"

namespace harness {

// SetBoxSink hands back the sink in place before, which previous_ keeps for the destructor. The
// new sink captures this, so the recorder must stay at one address while installed.
BoxRecorder::BoxRecorder() {
    previous_ = ui::SetBoxSink([this](const ui::BoxRequest& r) {
        boxes.push_back({r.kind, r.caption, r.text, r.style});
        if (onBox) onBox(boxes.back());
        return answer ? answer(boxes.back()) : IDOK;
    });
}

// Nested recorders must go in the reverse order of their construction, because each one puts back
// the sink it found.
BoxRecorder::~BoxRecorder() { ui::SetBoxSink(std::move(previous_)); }

std::vector<std::string> BoxRecorder::Texts(ui::BoxKind kind) const {
    std::vector<std::string> texts;
    for (const auto& b : boxes)
        if (b.kind == kind) texts.push_back(b.text);
    return texts;
}

namespace {

// The harness's paths are CP932 test texts; Windows sees them as UTF-16, so
// the tests run the same under any system locale.
std::wstring W(const std::string& text) { return WideFromCp932(text); }

// Keeps the closing backslash: C:\t\a.exe has its last one at index 4, so the first 5 characters,
// C:\t\, remain. The search runs on UTF-16, because in CP932 the backslash byte can also be the
// second half of a character.
std::string ModuleDir() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    return Cp932FromWide(dir.substr(0, dir.find_last_of(L'\\') + 1));
}

std::string TempRoot() {
    wchar_t path[MAX_PATH];
    GetTempPathW(MAX_PATH, path);
    return Cp932FromWide(path);
}

}  // namespace

// With prefix vp_dir_, process 40 and a first call at tick 7654321, the first name is
// vp_dir_40_654321_1 and the next one ends in _2.
std::string UniqueName(const char* prefix) {
    static std::atomic<int> counter{0};
    // Wine reuses process ids from run to run, and a run that died leaves its
    // folders behind: the start time keeps names apart across runs.
    static const unsigned long long started = GetTickCount64();
    return std::string(prefix) + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(started % 1000000) + "_" +
           std::to_string(++counter);
}

ProgramsShortcut::ProgramsShortcut(const std::string& relativePath, const std::string& target, bool allUsers,
                                   Kind kind) {
    wchar_t folder[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, folder, allUsers ? CSIDL_COMMON_PROGRAMS : CSIDL_PROGRAMS, TRUE))
        throw std::runtime_error("no Programs folder");
    const std::wstring path = folder;
    // Create the folders of the relative path one by one (single-byte backslashes only).
    for (std::size_t i = 0; i < relativePath.size(); ++i) {
        // In CP932 the byte of a backslash can be the trail byte of a two-byte character; cutting
        // there would split the character and create a wrong folder.
        if (relativePath[i] == '\\' && ByteClassAt(relativePath, i) == ByteClass::Single) {
            // For A\B\x.lnk this makes A at index 1, then A\B at index 3, so a parent is there
            // before its child.
            const std::wstring dir = path + L"\\" + W(relativePath.substr(0, i));
            // Creation fails for a folder that already exists, so only folders made here are
            // listed and later removed.
            if (CreateDirectoryW(dir.c_str(), nullptr)) createdDirs_.push_back(dir);
        }
    }
    path_ = path + L"\\" + W(relativePath);
    if (kind == Kind::NotAShortcut) {
        unique_hfile file(CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        DWORD written = 0;
        WriteFile(file.get(), "not a shortcut", 14, &written, nullptr);
        return;
    }
    // A successful CoInitialize, even on a thread where COM is already set up, needs its own
    // CoUninitialize; a failed one must have none. The inner block releases the COM pointers
    // before that.
    const HRESULT init = CoInitialize(nullptr);
    {
        ComPtr<IShellLinkW> link;
        if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void())))
            throw std::runtime_error("no shell link object");
        if (kind == Kind::ToPath) {
            link->SetPath(W(target).c_str());
        } else {
            unique_itemlist computer;
            // The drives folder has no path for SetPath, so the link gets its item list instead;
            // target is not used for this kind.
            SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, computer.put());
            link->SetIDList(computer.get());
        }
        ComPtr<IPersistFile> file;
        link.QueryTo(IID_IPersistFile, file);
        if (!file || FAILED(file->Save(path_.c_str(), TRUE)))
            throw std::runtime_error("cannot save " + Cp932FromWide(path_));
    }
    if (SUCCEEDED(init)) CoUninitialize();
}

ProgramsShortcut::~ProgramsShortcut() {
    DeleteFileW(path_.c_str());
    // Deepest folder first, since RemoveDirectoryW takes only empty folders. One that meanwhile
    // holds something else stays.
    for (auto it = createdDirs_.rbegin(); it != createdDirs_.rend(); ++it) RemoveDirectoryW(it->c_str());
}

unique_hmodule LoadFixturePackage(const std::string& name) {
    const std::string path = ModuleDir() + "form_pkg_" + name + ".dll";
    unique_hmodule module(LoadLibraryW(W(path).c_str()));
    if (!module) throw std::runtime_error("cannot load " + path);
    return module;
}

BuiltPackage::BuiltPackage(const PackageContents& contents) {
    path_ = TempRoot() + UniqueName("vp_pkg_") + ".dll";
    if (!CopyFileW(W(ModuleDir() + "form_pkg_base.dll").c_str(), W(path_).c_str(), FALSE))
        throw std::runtime_error("cannot copy the base package");
    // TRUE drops the resources the copy brought along, so the package holds just what contents
    // names.
    const HANDLE update = BeginUpdateResourceW(W(path_).c_str(), TRUE);
    if (!update) throw std::runtime_error("BeginUpdateResource failed");
    const WORD neutral = MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL);
    auto put = [&](const char* type, const std::string& name, const std::string& bytes) {
        if (!UpdateResourceW(update, W(type).c_str(), W(name).c_str(), neutral, const_cast<char*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())))
            throw std::runtime_error("UpdateResource failed for " + name + " (error " + std::to_string(GetLastError()) +
                                     ")");
    };
    if (contents.script) put("TEXT", "RESOURCE_SCRIPT", *contents.script);
    if (contents.background) put("BMP", "RESOURCE_BACKGROUND", *contents.background);
    for (const auto& [i, bytes] : contents.payloads) put("BIN", "RESOURCE_FILE" + std::to_string(i), bytes);
    // The same RESOURCE_FILE name may appear under BIN and ZBIN, because the type is part of a
    // resource's key.
    for (const auto& [i, bytes] : contents.compressedPayloads) put("ZBIN", "RESOURCE_FILE" + std::to_string(i), bytes);
    // FALSE writes the collected updates into the file. This has to come before LoadLibraryW, as
    // the DLL does not hold them until then.
    if (!EndUpdateResourceW(update, FALSE)) throw std::runtime_error("EndUpdateResource failed");
    module_.reset(LoadLibraryW(W(path_).c_str()));
    if (!module_) throw std::runtime_error("cannot load " + path_);
}

BuiltPackage::~BuiltPackage() {
    // Unload first: Windows refuses to delete a DLL that is still mapped.
    module_.reset();
    DeleteFileW(W(path_).c_str());
}

std::string SolidBmp(int width, int height, COLORREF colour) {
    // A BMP row is padded to a multiple of 4 bytes: width 2 gives 6 bytes and a stride of 8, width
    // 600 gives 1800 and no padding.
    const int stride = (width * 3 + 3) / 4 * 4;
    std::string pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            pixels += static_cast<char>(GetBValue(colour));
            pixels += static_cast<char>(GetGValue(colour));
            pixels += static_cast<char>(GetRValue(colour));
        }
        pixels.append(static_cast<std::size_t>(stride - width * 3), '\0');
    }
    BITMAPFILEHEADER file{};
    BITMAPINFOHEADER info{};
    info.biSize = sizeof(info);
    info.biWidth = width;
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biSizeImage = static_cast<DWORD>(pixels.size());
    file.bfType = 0x4D42;
    // The pixels follow both headers directly, at 14 + 40 = 54. A 2×2 picture has 16 pixel bytes,
    // so its file size is 70.
    file.bfOffBits = sizeof(file) + sizeof(info);
    file.bfSize = static_cast<DWORD>(file.bfOffBits + pixels.size());
    std::string bytes(reinterpret_cast<const char*>(&file), sizeof(file));
    bytes.append(reinterpret_cast<const char*>(&info), sizeof(info));
    return bytes + pixels;
}

std::string Script(std::initializer_list<std::string> lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\r\n";
    return text;
}

ScratchDir::ScratchDir() {
    path_ = TempRoot() + UniqueName("vp_dir_");
    if (!CreateDirectoryW(W(path_).c_str(), nullptr)) throw std::runtime_error("cannot create " + path_);
}

ScratchDir::~ScratchDir() { RemoveTree(path_); }

std::wstring ScratchDir::WidePath() const { return W(path_); }

void ScratchDir::Write(const std::string& name, const std::string& bytes) const {
    unique_hfile file(CreateFileW(W(File(name)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (!file) throw std::runtime_error("cannot write " + File(name));
    DWORD written = 0;
    WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void ScratchDir::MakeDir(const std::string& name) const { CreateDirectoryW(W(File(name)).c_str(), nullptr); }

std::optional<std::string> ReadFileBytes(const std::string& path) { return ReadFileBytes(W(path)); }

std::optional<std::string> ReadFileBytes(const std::wstring& path) {
    unique_hfile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    if (!file) return std::nullopt;
    std::string bytes(GetFileSize(file.get(), nullptr), '\0');
    DWORD read = 0;
    if (!bytes.empty()) ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    // Cuts the buffer to what was really read, which is 0 for an empty file because the read is
    // skipped.
    bytes.resize(read);
    return bytes;
}

std::vector<std::wstring> ListDir(const std::wstring& path) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    unique_hfind find(FindFirstFileW((path + L"\\*").c_str(), &data));
    if (!find) return names;
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(find.get(), &data));
    return names;
}

std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> names;
    for (const std::wstring& name : ListDir(W(path))) names.push_back(Cp932FromWide(name));
    return names;
}

// Deletes the children before their folder, going down by recursion. ListDir returns a finished
// list, so nothing is deleted during a running search.
void RemoveTree(const std::wstring& path) {
    for (const auto& name : ListDir(path)) {
        const std::wstring child = path + L"\\" + name;
        const DWORD attributes = GetFileAttributesW(child.c_str());
        // DeleteFileW refuses read-only files, so the attributes are reset; the old ones are read
        // first to pick the branch.
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            RemoveTree(child);
        else
            DeleteFileW(child.c_str());
    }
    RemoveDirectoryW(path.c_str());
}

void RemoveTree(const std::string& path) { RemoveTree(W(path)); }

ui::FormPtr<TFormMain> CreateMainForm(HMODULE package) { return ui::Application::Get().CreateForm<TFormMain>(package); }

std::wstring WideTextOf(HWND window) {
    wchar_t text[1024] = {};
    GetWindowTextW(window, text, 1024);
    return text;
}

std::string TextOf(HWND window) { return Cp932FromWide(WideTextOf(window)); }

// SendMessageW returns only after the click is handled, so a test can check results at once. A
// handler that opens a modal dialog blocks here until it ends.
void Click(ui::Button* button) { SendMessageW(button->Handle(), BM_CLICK, 0, 0); }

void ClickLabel(ui::Label* label) {
    SendMessageW(label->Handle(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 2));
    SendMessageW(label->Handle(), WM_LBUTTONUP, 0, MAKELPARAM(2, 2));
}

void TypeText(ui::Edit* edit, const std::wstring& text) {
    SendMessageW(edit->Handle(), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

void TypeText(ui::Edit* edit, const std::string& text) { TypeText(edit, W(text)); }

bool DriveModalDialog(const std::function<void()>& open, const std::function<void(HWND dialog)>& act) {
    const DWORD uiThread = GetCurrentThreadId();
    bool found = false;
    // <thread> drags in <chrono>, which does not compile to CP932: a plain thread.
    std::function<void()> watch = [&] {
        HWND dialog = nullptr;
        // Up to 1500 looks, 20 ms apart: about 30 seconds before it gives up.
        for (int i = 0; i < 1500 && !dialog; ++i) {
            EnumThreadWindows(
                uiThread,
                [](HWND w, LPARAM p) -> BOOL {
                    wchar_t cls[32] = {};
                    GetClassNameW(w, cls, 32);
                    // A dialog exists before it is shown; asking for visibility keeps act from
                    // reaching it too early.
                    if (std::wstring(cls) == L"#32770" && IsWindowVisible(w)) {
                        *reinterpret_cast<HWND*>(p) = w;
                        return FALSE;
                    }
                    return TRUE;
                },
                reinterpret_cast<LPARAM>(&dialog));
            if (!dialog) Sleep(20);
        }
        if (!dialog) return;
        found = true;
        act(dialog);
    };
    // The watcher must be started before open, which does not return while the dialog is up.
    unique_handle watcher(CreateThread(
        nullptr, 0,
        [](void* f) -> DWORD {
            (*static_cast<std::function<void()>*>(f))();
            return 0;
        },
        &watch, 0, nullptr));
    open();
    // Without this wait the function could return while the thread still uses watch, found and
    // act. If open shows no dialog, the wait lasts until the watcher gives up.
    WaitForSingleObject(watcher.get(), INFINITE);
    return found;
}

void PumpMessages() { ui::Application::Get().ProcessMessages(); }

}  // namespace harness
