#include "app/uFormMain.h"

#include "app/RunProgress.h"
#include "script/PatchScript.h"
#include "core/Errors.h"
#include "win/FileHolder.h"
#include "writer/ImageFile.h"
#include "win/StepTiming.h"
#include "util/Tznfile.h"
#include "win/WideText.h"

namespace {

// An entry of exactly that path exists and is not a directory: a name with
// "*" or "?" names no file (the shortcut lookup's test takes wildcards).
bool FileExistsExactly(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The directory, with its trailing delimiter, of the first shortcut in the
// list that exists and leads to a file-system target; empty when none does.
std::wstring FindTargetDirectory(const TStrings& shortcuts) {
    TznFile lookup;
    std::wstring shortcutPath;  // UTF-16, as the shell gives the Programs folder
    wchar_t target[MAX_PATH] = {};
    WIN32_FIND_DATAW findData{};
    for (const std::string& shortcut : shortcuts) {
        if (!lookup.FindProgramMenuLink(shortcut, shortcutPath)) continue;
        if (!lookup.ResolveShortcut(shortcutPath.c_str(), target, &findData)) continue;
        // A shortcut to a shell item (the computer folder, a control panel
        // item) has no file-system target: no directory to offer.
        if (target[0] == L'\0') continue;
        return IncludeTrailingPathDelimiter(ExtractFilePath(std::wstring_view(target)));
    }
    return {};
}

// Control identifiers: none may be IDOK or IDCANCEL, which the dialog manager
// sends for Enter and Escape.
enum ControlId { idStart = 100, idCancel, idTargetDir, idTargetDirLabel, idLabel1, idChangePath, idLabel3, idProgress };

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
    barProgress = Add<ui::ProgressBar>(ui::Bounds{8, 280, 473, 14}, idProgress);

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
    using namespace package_resources;
    FBackground = std::make_unique<ui::Bitmap>();
    FBackground->LoadFromStream(ui::ResourceStream(FPackage, kBackgroundName, kBackgroundType));
    StepMark("picture");
    const PatchScript script = ReadPatchScript(ui::ResourceStream(FPackage, kScriptName, kScriptType).Text());
    if (script.caption) SetCaption(*script.caption);
    if (script.gameTitle) FGameTitle = *script.gameTitle;
    FPatchType = script.patchType;
    StepMark("script");
    // The list exists, empty, even when the section does not.
    FCheckTargetFiles = std::make_unique<TStrings>(script.checkTargets.value_or(TStrings{}));
    if (!script.checkTargets) {
        ui::ShowMessage("初期化に失敗しました\n\"CheckTargetFilename\"セクションが見つかりません");
        return;
    }
    // ---- Second phase: target discovery. ----
    DiscoverTargetDirectory(script);
    StepMark("check");
}

void TFormMain::DiscoverTargetDirectory(const PatchScript& script) {
    if (!script.linkPaths) {
        ui::ShowMessage("初期化に失敗しました\n\"LinkPath\"セクションが見つかりません");
        LoadOutFilesForAChosenDirectory(script);
        return;
    }
    const std::wstring directory = FindTargetDirectory(*script.linkPaths);
    StepMark("shortcut");
    if (directory.empty()) {
        ui::ShowMessage(
            "プログラムメニュー内に対象ソフトが見つかりません\n対象ソフトがインストールされていない可能性があります");
        LoadOutFilesForAChosenDirectory(script);
        return;
    }
    // Validates at once: Start follows the check-target files there, and
    // stays as the validation left it: only a checked directory is patched.
    edtTargetDir->SetText(directory);
    // Null versus empty: PatchScript::outFiles.
    FOutFiles = std::make_unique<TStrings>(script.outFiles.value_or(TStrings{}));
    if (!script.outFiles && FPatchType == 1)
        ui::ShowMessage("初期化に失敗しました\n\"OutFiles\"セクションが見つかりません");
    if (FPatchType == 1) RecoverInterruptedRunIn(directory);
}

namespace {

// The line that says an undo could not finish, at `file`, and why.
std::string UndoNotFinished(const std::wstring& file, WriteFault fault) {
    std::string message = "前回中断された修正を元に戻せませんでした。";
    message += Cp932FromWide(file);
    if (fault == WriteFault::ReplacedBackup)
        message += " の控えが別のファイルに置き換えられています。";
    else
        message += " を使用しているプログラムを終了してから、もう一度起動してください。";
    return message;
}

}  // namespace

bool TFormMain::HoldsTheGame(PinnedDirectory& directory) const {
    if (!FCheckTargetFiles) return false;
    for (const std::string& name : *FCheckTargetFiles) {
        DWORD error = ERROR_SUCCESS;
        const std::optional<PinnedDirectory::Entry> entry = directory.Look(Backslashes(WideFromCp932(name)), error);
        if (entry && !(entry->attributes & FILE_ATTRIBUTE_DIRECTORY)) return true;
    }
    // A run cut while it replaced the check-target file left it under its
    // backup name only. Read only then: the journal is read and checked again
    // by the recovery that follows.
    for (const std::wstring& target : TargetsOfTrustedJournal(directory))
        for (const std::string& name : *FCheckTargetFiles)
            if (SameName(target, Backslashes(WideFromCp932(name)))) return true;
    return false;
}

void TFormMain::RecoverInterruptedRunIn(const std::wstring& directory) {
    // Nobody has confirmed the place yet: recovery acts only where the
    // discovered path itself is the directory (no junction or link on the
    // way, which another user could have planted) and the game is there.
    // Elsewhere nothing is recovered until Start, after its question.
    DWORD error = ERROR_SUCCESS;
    PinnedDirectory pin = PinnedDirectory::Open(directory, error);
    if (!pin || !NamesTheSamePlace(directory, pin.FinalPath()) || !HoldsTheGame(pin)) return;
    std::vector<std::unique_ptr<ui::ResourceStream>> streams;
    const RecoveryOutcome recovered = RecoverInterruptedRun(pin, PayloadFiles(streams, true));
    switch (recovered.result) {
        case RecoveryResult::Undone:
            ui::ShowMessage("前回の修正が途中で中断されていたため、元の状態に戻しました。");
            break;
        case RecoveryResult::Incomplete:
            FRecoveryFailed = true;
            actStart->SetEnabled(false);
            ui::ShowMessage(UndoNotFinished(recovered.file, recovered.fault));
            break;
        default:
            // Nothing to undo, a finished run tidied, a folder another run holds,
            // or a journal that is not ours to read: Start names the last.
            break;
    }
    // Start follows what recovery restored (the check-target file among it).
    edtTargetDirChange(edtTargetDir);
}

void TFormMain::LoadOutFilesForAChosenDirectory(const PatchScript& script) {
    // Without a find the user may still type or browse to the game's
    // directory; it is patched like a discovered one.
    if (script.outFiles) FOutFiles = std::make_unique<TStrings>(*script.outFiles);
}

void TFormMain::FormPaint(ui::Object*, HDC dc) {
    if (FBackground) FBackground->Draw(dc, 0, 0);
    StepMark("painted");
}

void TFormMain::FormDestroy(ui::Object*) {}

void TFormMain::actCancelExecute(ui::Object*) { Close(); }

void TFormMain::edtTargetDirChange(ui::Object*) {
    const std::wstring text = edtTargetDir->Text();
    actStart->SetEnabled(false);
    if (text.empty()) return;
    // A text sent to the box during a run leaves Start disabled.
    if (FRunning) return;
    if (FRecoveryFailed) return;
    // Start-up that ended before the list existed leaves nothing to find.
    if (!FCheckTargetFiles) return;
    for (const std::string& name : *FCheckTargetFiles) {
        if (!FileExistsExactly(IncludeTrailingPathDelimiter(text) + WideFromCp932(name))) continue;
        if (!actStart->Enabled()) FCheckedTarget = name;
        actStart->SetEnabled(true);
    }
}

void TFormMain::lblChangePathClick(ui::Object*) { actChangePath->Execute(); }

void TFormMain::actChangePathExecute(ui::Object*) {
    // Without a game title the quotes stand around nothing.
    const std::string title = "\"" + FGameTitle + "\"" + "がインストールされているディレクトリを指定してください";
    const std::wstring text = edtTargetDir->Text();
    const std::wstring chosen = BrowseDirectory(Handle(), title, text);
    // The same text is no change: the edit runs no validation for it.
    if (!chosen.empty()) edtTargetDir->SetText(chosen);
}

std::wstring BrowseDirectory(HWND owner, const std::string& title, const std::wstring& initialDirectory) {
    std::wstring result;
    const std::wstring wideTitle = WideFromCp932(title);
    BROWSEINFOW request{};
    request.hwndOwner = owner;
    request.pidlRoot = nullptr;
    request.pszDisplayName = nullptr;
    request.lpszTitle = wideTitle.c_str();
    request.ulFlags = BIF_RETURNONLYFSDIRS;
    request.lpfn = BrowseCallback;
    request.lParam = reinterpret_cast<LPARAM>(initialDirectory.c_str());
    // The browser needs a single-threaded apartment (namespace extensions fail
    // without one); everything COM made is gone before it closes.
    ComApartment apartment;
    unique_itemlist chosen(SHBrowseForFolderW(&request));
    if (chosen) {
        wchar_t path[MAX_PATH] = {};
        if (SHGetPathFromIDListW(chosen.get(), path) == TRUE) result = path;
    }
    return result;
}

int CALLBACK BrowseCallback(HWND window, UINT message, LPARAM, LPARAM data) {
    if (message != BFFM_INITIALIZED) return 0;
    try {
        if (const unique_itemlist list{PathToItemList(reinterpret_cast<const wchar_t*>(data))})
            SendMessageW(window, BFFM_SETSELECTIONW, FALSE, reinterpret_cast<LPARAM>(list.get()));
    } catch (...) {
        // Called by the shell: nothing may unwind into it; the browser opens
        // without a pre-selection.
    }
    // After the selection, so that the tree's folders on its way count too.
    ui::MakeFolderBrowserReadable(window);
    return 0;
}

LPITEMIDLIST PathToItemList(const std::wstring& path) {
    ComPtr<IShellFolder> desktop;
    if (FAILED(SHGetDesktopFolder(desktop.put()))) return nullptr;
    // A path of MAX_PATH units or more gives no pre-selection, as the
    // shell's path buffer would not hold it.
    if (path.size() >= MAX_PATH) return nullptr;
    std::wstring wide = path;  // the call takes a writable text
    LPITEMIDLIST list = nullptr;
    ULONG eaten = 0;
    if (FAILED(desktop->ParseDisplayName(nullptr, nullptr, wide.data(), &eaten, &list, nullptr))) return nullptr;
    return list;
}

void FreeItemList(LPITEMIDLIST list) { FreeShellItemList(list); }

void TFormMain::actStartExecute(ui::Object*) {
    // The run dispatches messages between its pieces; nothing starts it again
    // meanwhile, and a close asked for meanwhile waits for its result message.
    StepMark("press");
    if (FRunning) return;
    FRunning = true;
    HoldClose(true);
    const auto running = scope_exit([this] {
        FRunning = false;
        HoldClose(false);
    });
    actStart->SetEnabled(false);
    actCancel->SetEnabled(false);
    switch (FPatchType) {
        case 0:
            RunPatchType0();
            break;
        case 1:
            // Declined: back to the window as it was.
            if (!RunPatchType1()) actStart->SetEnabled(true);
            break;
        default:
            break;
    }
    actCancel->SetEnabled(true);
}

void TFormMain::RunPatchType0() {}

namespace {

// The failure message's lines after its first, in the player's words, and
// whether the player can clear the cause (a held file, a read-only one): then
// the box offers to try again.
struct FailureDetail {
    std::string lines;
    bool retry = false;
};

std::string Line(const std::string& text) {
    std::string line = text;
    line.insert(0, 1, '\n');
    return line;
}

// Appended, not concatenated: GCC 12 -O3 misreads "…" + … as an overlapping copy.
FailureDetail DescribeFailure(const WriteOutcome& outcome, const std::wstring& directory) {
    FailureDetail detail;
    // A name relative to the directory; the directory itself where none is to blame.
    std::wstring file = outcome.file;
    if (file.empty()) {
        file = directory;
        while (file.size() > 3 && EndsWithPathDelimiter(file)) file.pop_back();
    }
    const std::string shown = Cp932FromWide(file);
    const DWORD error = outcome.systemError;
    if (outcome.step == WriteStep::Lock) {
        detail.lines = Line("別の修正プログラムがこのディレクトリを修正しています。");
    } else if (outcome.fault == WriteFault::Untrusted) {
        std::string line = shown;
        line += " が信頼できないため、修正を始めません。";
        detail.lines = Line(line);
    } else if (outcome.step == WriteStep::Recover && outcome.file == kJournalName) {
        std::string line = shown;
        line += " を読み取れないため、修正を始めません。";
        detail.lines = Line(line);
    } else if (outcome.fault == WriteFault::ReplacedBackup) {
        detail.lines = Line(UndoNotFinished(outcome.file, outcome.fault));
    } else if (outcome.step == WriteStep::Payload) {
        std::string line = "修正データ ";
        line += shown;
        line += " が壊れています。";
        detail.lines = Line(line);
    } else if (outcome.fault == WriteFault::ReadOnly) {
        detail.retry = true;
        std::string line = shown;
        line += " は読み取り専用です。「読み取り専用」を外してから再試行してください。";
        detail.lines = Line(line);
    } else if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
        detail.retry = true;
        // The program's name where the system can tell it; the run never waits on it.
        const std::wstring program = ProgramHoldingFile(IncludeTrailingPathDelimiter(directory) + outcome.file);
        std::string line = shown;
        line += " を他のプログラム";
        if (!program.empty()) {
            line += "（";
            line += Cp932FromWide(program);
            line += "）";
        }
        line += "が使用しています。";
        detail.lines = Line(line);
    } else if (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT) {
        std::string line = shown;
        line += " に書き込む権限がありません。";
        detail.lines = Line(line);
    } else if (outcome.bytesShort > 0) {
        constexpr std::uint64_t kMegabyte = std::uint64_t{1} << 20;
        std::string line = "ディスクの空き容量が足りません（あと ";
        line += std::to_string((outcome.bytesShort + kMegabyte - 1) / kMegabyte);
        line += " MB 必要です）。";
        detail.lines = Line(line);
    } else if (outcome.step == WriteStep::Check && error == ERROR_PATH_NOT_FOUND) {
        std::string line = "フォルダ ";
        line += shown;
        line += " がありません。";
        detail.lines = Line(line);
    } else if (outcome.step == WriteStep::Check && error == ERROR_CANT_ACCESS_FILE) {
        std::string line = shown;
        line += " はリンクのため書き換えません。";
        detail.lines = Line(line);
    }
    if (!outcome.keptBackup.empty()) {
        std::string line = Cp932FromWide(outcome.keptBackupOf);
        line += " の元の内容は ";
        line += Cp932FromWide(outcome.keptBackup);
        line += " に残っています。";
        detail.lines += Line(line);
    }
    return detail;
}

// The one failure message: its first line, then what and why.
std::string FailureMessage(const FailureDetail& detail) { return "修正に失敗しました" + detail.lines; }

}  // namespace

bool TFormMain::RunPatchType1() {
    // The directory is held from here to the end: it cannot be renamed away,
    // and every file of the run is reached through it, never by its path again.
    const std::wstring typed = edtTargetDir->Text();
    DWORD pinError = ERROR_SUCCESS;
    PinnedDirectory directory = PinnedDirectory::Open(typed, pinError);
    if (!directory) {
        ui::ShowMessage(FailureMessage(DescribeFailure(DirectoryNotHeld(pinError), typed)));
        return true;
    }
    // A junction, a SUBST drive or a folder-mounted volume: the player says
    // whether the place it leads to is the one meant.
    if (!NamesTheSamePlace(typed, directory.FinalPath())) {
        std::string question = "選択されたディレクトリの実際の場所は次のとおりです。\n";
        question += Cp932FromWide(directory.FinalPath());
        question += "\nこの場所に修正を適用しますか？";
        if (!ui::AskYesNo(question)) return false;
    }
    // Checked when the text was typed; the folder may have changed since.
    DWORD lookError = ERROR_SUCCESS;
    const std::optional<PinnedDirectory::Entry> checked = directory.Look(WideFromCp932(FCheckedTarget), lookError);
    if (!checked || (checked->attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ui::ShowMessage(FailureMessage({Line(FCheckedTarget + " が見つかりません。"), false}));
        return true;
    }
    // A retry runs everything again, from the check.
    for (;;) {
        WriteOutcome outcome;
        outcome.step = WriteStep::Name;  // until a run says otherwise
        std::string missingPayload;
        // Deleting the old files' backups goes on while the success message
        // shows: the new files are in and durable before it does.
        DeferredTidy tidy;
        RunProgress progress(*barProgress, {Label1, lblChangePath, Label3});
        {
            const ui::ShutdownBlock shutdownBlock(Handle(), "ゲームの修正中です。");
            try {
                // Without an output list (no "%OutFiles" section) nothing can be written.
                if (FOutFiles)
                    outcome = WritePayloads(
                        directory, [&](std::uint64_t done, std::uint64_t total) { progress.Update(done, total); },
                        missingPayload, tidy);
            } catch (...) {
                // Any error (a missing payload, exhausted memory) ends the run with
                // the one failure message.
            }
        }
        if (outcome.Succeeded()) {
            // The full bar stays while the success message is open.
            StepMark("box");
            ui::ShowMessage("修正処理が正常に終了しました");
            tidy.Wait();
            progress.Clear();
            actCancel->SetCaption("終了(&X)");
            return true;
        }
        progress.Clear();
        FailureDetail detail;
        if (!missingPayload.empty()) {
            std::string line = "修正データ ";
            line += missingPayload;
            line += " がこの修正プログラムにありません。";
            detail.lines = Line(line);
        } else {
            detail = DescribeFailure(outcome, edtTargetDir->Text());
        }
        const std::string message = FailureMessage(detail);
        if (!detail.retry) {
            ui::ShowMessage(message);
            return true;
        }
        if (!ui::AskRetry(message)) return true;
    }
}

WriteOutcome TFormMain::WritePayloads(PinnedDirectory& directory, const WriteProgress& progress,
                                      std::string& missingPayload, DeferredTidy& tidy) {
    // Every payload is found before any file changes.
    std::vector<std::unique_ptr<ui::ResourceStream>> streams;
    std::vector<FileToWrite> files = PayloadFiles(streams, false, &missingPayload);
    // Stored payloads are read from the exe's file, proven to be the one the
    // image maps: under Wine faulting the mapped resource in costs more.
    const ImageFile image(FPackage);
    for (FileToWrite& file : files)
        if (file.encoding == PayloadEncoding::Raw) file.source = image.SourceOf(file.bytes);
    StepMark("write");
    const WriteOutcome outcome = WriteAllOrNothing(directory, files, progress, &tidy);
    StepMark("written");
    return outcome;
}

std::vector<FileToWrite> TFormMain::PayloadFiles(std::vector<std::unique_ptr<ui::ResourceStream>>& streams,
                                                 bool skipMissing, std::string* missing) const {
    // The streams are views of the loaded module: holding them all copies nothing.
    std::vector<FileToWrite> files;
    if (!FOutFiles) return files;
    for (const PayloadSlot& slot : PayloadSlots(*FOutFiles)) {
        const std::string resource = PayloadResourceName(slot.index);
        // BIN first: an exe that has both types for an index is read as one without ZBIN.
        PayloadEncoding encoding = PayloadEncoding::Raw;
        try {
            try {
                streams.push_back(
                    std::make_unique<ui::ResourceStream>(FPackage, resource, package_resources::kPayloadType));
            } catch (const EResNotFound&) {
                streams.push_back(std::make_unique<ui::ResourceStream>(FPackage, resource,
                                                                       package_resources::kCompressedPayloadType));
                encoding = PayloadEncoding::Zbin;
            }
        } catch (const EResNotFound&) {
            if (!skipMissing) {
                if (missing) *missing = slot.name;
                throw;
            }
            continue;
        }
        files.push_back({WideFromCp932(slot.name), streams.back()->Bytes(), encoding});
    }
    return files;
}
