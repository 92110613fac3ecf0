#include "app/uFormMain.h"

#include <shobjidl.h>

#include <atomic>

#include "script/Ttinycnf.h"
#include "util/Errors.h"
#include "util/Tznfile.h"

namespace {

// An entry of that path exists and is not a directory. No wildcards: a name
// with "*" or "?" names no file.
bool FileExists(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The directory part of a path, up to and including its last single-byte
// '\' or '/'; a drive's ':' does not count (a temporary name after it would
// name a stream of another file).
std::string DirectoryOf(const std::string& path) {
    for (std::size_t i = path.size(); i > 0; --i) {
        const char c = path[i - 1];
        if ((c == '\\' || c == '/') && ByteClassAt(path, i - 1) == ByteClass::Single) return path.substr(0, i);
    }
    return {};
}

[[noreturn]] void FailWrite(const std::string& path) { throw EFCreateError(path, GetLastError()); }

// Replaces (or creates) the file at path with bytes, so that the old content
// stays whole on every failure: the bytes go in one write to a new temporary
// file beside it, are flushed, and the temporary file then takes the target's
// place in one rename. The temporary file never outlives the call.
void ReplaceFileContents(const std::string& path, std::span<const std::byte> bytes) {
    // A read-only target is refused as the system refuses to overwrite it;
    // checked here because a rename (and Wine running as root) would not.
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)))
        FailWrite(path);

    static std::atomic<unsigned> counter{0};
    std::string temporary;
    unique_hfile file;
    for (int attempt = 0; attempt < 100 && !file; ++attempt) {
        temporary = DirectoryOf(path) + "~vp" + std::to_string(GetCurrentProcessId()) + "_" +
                    std::to_string(++counter) + ".tmp";
        file.reset(
            CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) FailWrite(path);
    }
    if (!file) FailWrite(path);

    // Closes before deleting: an open handle without sharing keeps the file.
    struct RemoveUnlessKept {
        const std::string& name;
        unique_hfile& handle;
        bool keep = false;
        ~RemoveUnlessKept() {
            handle.reset();
            if (!keep) DeleteFileA(name.c_str());
        }
    } removeTemporary{temporary, file};

    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size())
        FailWrite(path);
    if (!FlushFileBuffers(file.get())) FailWrite(path);
    file.reset();

    // A target that another handle holds without sharing is left alone, as
    // creating it over would have been refused.
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        unique_hfile probe(CreateFileA(path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (!probe) FailWrite(path);
    }
    if (!MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        FailWrite(path);
    removeTemporary.keep = true;
}

// Control identifiers: none may be IDOK or IDCANCEL, which the dialog manager
// sends for Enter and Escape.
enum ControlId { idStart = 100, idCancel, idTargetDir, idTargetDirLabel, idLabel1, idChangePath, idLabel3 };

}  // namespace

TFormMain::TFormMain(HMODULE package) : ui::Form(ui::FormOptions{"TFormMain"}), FPackage(package) {
    ActionList = AddComponent<ui::ActionList>();
    actStart = ActionList->Add("修正開始(&S)", false);
    actCancel = ActionList->Add("中止(&C)", true);
    actChangePath = ActionList->Add("修正対象ディレクトリの指定(&T)", true);

    // Creation order is the tab order: btnStart, btnCancel, edtTargetDir.
    btnStart = Add<ui::Button>(ui::Bounds{488, 240, 107, 25}, idStart, *actStart);
    btnCancel = Add<ui::Button>(ui::Bounds{488, 272, 107, 25}, idCancel, *actCancel);
    edtTargetDir = Add<ui::Edit>(ui::Bounds{8, 256, 473, 20}, idTargetDir);
    lblTargetDir = Add<ui::Label>(ui::Bounds{8, 240, 105, 12}, idTargetDirLabel, "修正対象ディレクトリ");
    Label1 =
        Add<ui::Label>(ui::Bounds{8, 280, 291, 12}, idLabel1, "↑このパスが自動検索されましたが、間違っている場合は");
    lblChangePath = Add<ui::LinkLabel>(ui::Bounds{304, 280, 20, 12}, idChangePath, "ここ");
    Label3 = Add<ui::Label>(ui::Bounds{328, 280, 124, 12}, idLabel3, "を押して変更してください");

    actStart->OnExecute = [this](ui::Object* s) { actStartExecute(s); };
    actCancel->OnExecute = [this](ui::Object* s) { actCancelExecute(s); };
    actChangePath->OnExecute = [this](ui::Object* s) { actChangePathExecute(s); };
    lblChangePath->OnClick = [this](ui::Object* s) { lblChangePathClick(s); };
    edtTargetDir->OnChange = [this](ui::Object* s) { edtTargetDirChange(s); };
    OnCreate = [this](ui::Object* s) { FormCreate(s); };
    OnDestroy = [this](ui::Object* s) { FormDestroy(s); };
    OnPaint = [this](ui::Object* s, HDC dc) { FormPaint(s, dc); };
}

// The owned fields go in reverse order of declaration, then the controls.
TFormMain::~TFormMain() = default;

void TFormMain::FormCreate(ui::Object*) {
    FBackground = std::make_unique<ui::Bitmap>();
    std::unique_ptr<ui::ResourceStream> stream =
        std::make_unique<ui::ResourceStream>(FPackage, "RESOURCE_BACKGROUND", "BMP");
    FBackground->LoadFromStream(*stream);
    stream = std::make_unique<ui::ResourceStream>(FPackage, "RESOURCE_SCRIPT", "TEXT");
    auto lines = std::make_unique<TStrings>(SplitLines(stream->Text()));
    auto cnf = std::make_unique<TTinyCnf>(*lines);
    std::string value;
    if (cnf->GetString("*Caption", value)) SetCaption(value);
    if (cnf->GetString("*GameTitle", value)) FGameTitle = value;
    if (cnf->GetString("*PatchType", value)) FPatchType = StrToIntDef(value, 1);
    FCheckTargetFiles = std::make_unique<TStrings>();
    if (!cnf->GetStrings("%CheckTargetFilename", *FCheckTargetFiles)) {
        ui::ShowMessage("初期化に失敗しました\n\"CheckTargetFilename\"セクションが見つかりません");
        return;
    }
    // ---- Second phase: target discovery. ----
    DiscoverTargetDirectory(*cnf, *lines, value);
}

void TFormMain::DiscoverTargetDirectory(const TTinyCnf& cnf, TStrings& lines, std::string& scratch) {
    lines.clear();
    if (!cnf.GetStrings("%LinkPath", lines)) {
        ui::ShowMessage("初期化に失敗しました\n\"LinkPath\"セクションが見つかりません");
        return;
    }
    bool found = false;
    {
        auto lookup = std::make_unique<TznFile>();
        char target[MAX_PATH] = {};
        WIN32_FIND_DATAA findData{};
        for (std::size_t i = 0; !found && i < lines.size(); ++i) {
            const std::string entry = lines[i];
            if (!lookup->FindProgramMenuLink(entry, scratch)) continue;
            if (!lookup->ResolveShortcut(scratch.c_str(), target, &findData)) continue;
            // Validates at once: Start follows the check-target files there.
            edtTargetDir->SetText(IncludeTrailingPathDelimiter(ExtractFilePath(target)));
            found = true;
        }
    }
    if (!found) {
        ui::ShowMessage(
            "プログラムメニュー内に対象ソフトが見つかりません\n対象ソフトがインストールされていない可能性があります");
        return;
    }
    FOutFiles = std::make_unique<TStrings>();
    if (cnf.GetStrings("%OutFiles", *FOutFiles) || FPatchType != 1) {
        actStart->SetEnabled(true);
    } else {
        ui::ShowMessage("初期化に失敗しました\n\"OutFiles\"セクションが見つかりません");
    }
}

void TFormMain::FormPaint(ui::Object*, HDC dc) {
    if (FBackground) FBackground->Draw(dc, 0, 0);
}

void TFormMain::FormDestroy(ui::Object*) {}

void TFormMain::actCancelExecute(ui::Object*) { Close(); }

void TFormMain::edtTargetDirChange(ui::Object*) {
    const std::string text = edtTargetDir->Text();
    actStart->SetEnabled(false);
    if (text.empty()) return;
    // Start-up that ended before the list existed leaves nothing to find.
    if (!FCheckTargetFiles) return;
    for (const std::string& name : *FCheckTargetFiles) {
        if (FileExists(IncludeTrailingPathDelimiter(text) + name)) actStart->SetEnabled(true);
    }
}

void TFormMain::lblChangePathClick(ui::Object*) { actChangePath->Execute(); }

void TFormMain::actChangePathExecute(ui::Object*) {
    // Without a game title the quotes stand around nothing.
    const std::string title = "\"" + FGameTitle + "\"" + "がインストールされているディレクトリを指定してください";
    const std::string text = edtTargetDir->Text();
    const std::string chosen = BrowseDirectory(Handle(), title, text);
    // The same bytes are no change: the edit runs no validation for them.
    if (!chosen.empty()) edtTargetDir->SetText(chosen);
}

std::string BrowseDirectory(HWND owner, const std::string& title, const std::string& initialDirectory) {
    std::string result;
    BROWSEINFOA request{};
    request.hwndOwner = owner;
    request.pidlRoot = nullptr;
    request.pszDisplayName = nullptr;
    request.lpszTitle = title.c_str();
    request.ulFlags = BIF_RETURNONLYFSDIRS;
    request.lpfn = BrowseCallback;
    request.lParam = reinterpret_cast<LPARAM>(initialDirectory.c_str());
    ItemList chosen(SHBrowseForFolderA(&request));
    if (chosen) {
        char path[MAX_PATH] = {};
        if (SHGetPathFromIDListA(chosen.get(), path) == TRUE) result = path;
    }
    return result;
}

int CALLBACK BrowseCallback(HWND window, UINT message, LPARAM, LPARAM data) {
    if (message != BFFM_INITIALIZED) return 0;
    try {
        if (LPITEMIDLIST list = PathToItemList(reinterpret_cast<const char*>(data))) {
            SendMessageA(window, BFFM_SETSELECTIONA, FALSE, reinterpret_cast<LPARAM>(list));
            FreeItemList(list);
        }
    } catch (...) {
        // Called by the shell: nothing may unwind into it; the browser opens
        // without a pre-selection.
    }
    return 0;
}

LPITEMIDLIST PathToItemList(const std::string& path) {
    ComPtr<IShellFolder> desktop;
    if (FAILED(SHGetDesktopFolder(desktop.put()))) return nullptr;
    wchar_t wide[MAX_PATH] = {};
    // A text longer than the buffer converts to nothing: no pre-selection.
    if (MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, path.c_str(), -1, wide, MAX_PATH) == 0) return nullptr;
    LPITEMIDLIST list = nullptr;
    ULONG eaten = 0;
    if (FAILED(desktop->ParseDisplayName(nullptr, nullptr, wide, &eaten, &list, nullptr))) return nullptr;
    return list;
}

void FreeItemList(LPITEMIDLIST list) { FreeShellItemList(list); }

void TFormMain::actStartExecute(ui::Object*) {
    actStart->SetEnabled(false);
    actCancel->SetEnabled(false);
    switch (FPatchType) {
        case 0:
            RunPatchType0();
            break;
        case 1:
            RunPatchType1();
            break;
        default:
            break;
    }
    actCancel->SetEnabled(true);
}

void TFormMain::RunPatchType0() {}

void TFormMain::RunPatchType1() {
    bool written = false;
    try {
        // Without an output list (no game found at start-up) nothing can be written.
        if (!FOutFiles) throw EError("no output list");
        std::unique_ptr<ui::ResourceStream> payload;
        for (std::size_t i = 0; i < FOutFiles->size(); ++i) {
            const std::string& name = (*FOutFiles)[i];
            if (name.empty()) continue;  // still uses up its number
            const std::string path = IncludeTrailingPathDelimiter(edtTargetDir->Text()) + name;
            const std::string resourceName = "RESOURCE_FILE" + std::to_string(i);
            payload = std::make_unique<ui::ResourceStream>(FPackage, resourceName, "BIN");
            ReplaceFileContents(path, payload->Bytes());
        }
        payload.reset();
        written = true;
    } catch (...) {
        // Any error ends the run with the one failure message.
    }
    if (!written) {
        ui::ShowMessage("修正に失敗しました");
        return;
    }
    ui::ShowMessage("修正処理が正常に終了しました");
    actCancel->SetCaption("終了(&X)");
}
