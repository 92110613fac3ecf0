// The installer's one window: start-up, directory validation, folder browser
// and the patch run, as handlers of TFormMain.
#pragma once
#include <windows.h>
#include <shlobj.h>

#include <cstdint>
#include <memory>
#include <string>

#include "ui/Ui.h"
#include "writer/AllOrNothingWrite.h"
#include "core/TextRules.h"

struct PatchScript;

class TFormMain : public ui::Form {
public:
    // package: the module holding RESOURCE_SCRIPT, RESOURCE_BACKGROUND and the
    // payloads (the exe itself in production).
    explicit TFormMain(HMODULE package);
    ~TFormMain() override;

    // Controls, created and owned by the form.
    ui::Edit* edtTargetDir;
    ui::Button* btnStart;
    ui::Label* lblTargetDir;
    ui::ActionList* ActionList;
    ui::Button* btnCancel;
    ui::Label* Label1;
    ui::LinkLabel* lblChangePath;
    ui::Label* Label3;
    ui::Action* actStart;
    ui::Action* actCancel;
    ui::Action* actChangePath;
    // Shown over the line under the edit box while a long run writes.
    ui::ProgressBar* barProgress;

    void actStartExecute(ui::Object* Sender);
    void actCancelExecute(ui::Object* Sender);
    void actChangePathExecute(ui::Object* Sender);
    void FormDestroy(ui::Object* Sender);
    void FormPaint(ui::Object* Sender, HDC dc);
    void FormCreate(ui::Object* Sender);
    void lblChangePathClick(ui::Object* Sender);
    void edtTargetDirChange(ui::Object* Sender);

    // Read access for the tests; the form alone writes these.
    const ui::Bitmap* Background() const { return FBackground.get(); }
    const std::string& GameTitle() const { return FGameTitle; }
    std::int32_t PatchType() const { return FPatchType; }
    const TStrings* OutFiles() const { return FOutFiles.get(); }
    const TStrings* CheckTargetFiles() const { return FCheckTargetFiles.get(); }

private:
    void RunPatchType0();
    // False where the player declined the directory's real place: nothing ran.
    bool RunPatchType1();
    // Second phase of start-up: finds the game's directory from %LinkPath.
    void DiscoverTargetDirectory(const PatchScript& script);
    // Keeps "%OutFiles" when discovery found nothing, so that a typed or
    // browsed directory can be patched; without the section FOutFiles stays null.
    void LoadOutFilesForAChosenDirectory(const PatchScript& script);
    // All payloads into the edit's directory, all or nothing; what failed.
    // Raises EResNotFound (nothing changed) for a missing payload, whose
    // output name it leaves in `missingPayload`. Told between pieces how far
    // it has got.
    WriteOutcome WritePayloads(PinnedDirectory& directory, const WriteProgress& progress, std::string& missingPayload,
                               DeferredTidy& tidy);
    // Recovers what a cut run left in the directory discovery found, before
    // the window offers Start; says so where an undo happened, and keeps
    // Start disabled where one could not finish.
    void RecoverInterruptedRunIn(const std::wstring& directory);
    // A check-target file is in the directory, or a trusted journal there names one.
    bool HoldsTheGame(PinnedDirectory& directory) const;
    // The output list's names with their payloads, views held by `streams`;
    // a missing payload raises EResNotFound (its output name in `*missing`
    // when given), or is left out when `skipMissing`.
    std::vector<FileToWrite> PayloadFiles(std::vector<std::unique_ptr<ui::ResourceStream>>& streams, bool skipMissing,
                                          std::string* missing = nullptr) const;

    HMODULE FPackage;
    std::unique_ptr<ui::Bitmap> FBackground;
    std::string FGameTitle;
    std::int32_t FPatchType = 0;
    std::unique_ptr<TStrings> FOutFiles;
    std::unique_ptr<TStrings> FCheckTargetFiles;
    // The check-target file whose presence enabled Start; checked again at Start.
    std::string FCheckedTarget;
    // A run is in progress: it dispatches messages between its pieces.
    bool FRunning = false;
    // The undo of a cut run could not finish: no run may start until the
    // program is started again.
    bool FRecoveryFailed = false;
};

// The folder browser: the chosen directory's file-system path, or empty.
// The title is CP932; the paths are UTF-16.
std::wstring BrowseDirectory(HWND owner, const std::string& title, const std::wstring& initialDirectory);
// data: the initial directory, a zero-terminated UTF-16 text.
int CALLBACK BrowseCallback(HWND window, UINT message, LPARAM param, LPARAM data);
// A shell item list for the path (at most 259 UTF-16 units), or nullptr; free
// it with FreeItemList.
LPITEMIDLIST PathToItemList(const std::wstring& path);
void FreeItemList(LPITEMIDLIST list);
