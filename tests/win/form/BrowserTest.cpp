// The folder browser, driven for real: a watcher thread finds the shell's
// dialog while the UI thread sits in its modal loop, reads it, and chooses a
// folder or cancels.
#include "tests/win/form/FormHarness.h"

#include <commctrl.h>
#include <gtest/gtest.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdio>

#include "ui/UiDetail.h"

using namespace harness;

namespace {

struct BrowserSeen {
    bool found = false;
    std::vector<std::string> statics;  // texts of the dialog's static controls
    std::string selected;              // text of the selected tree item
    HWND owner = nullptr;
    bool ownerEnabled = true;
    bool okEnabled = false;
};

std::string TreeItemText(HWND tree, HTREEITEM item) {
    char text[MAX_PATH] = {};
    TVITEMA info{};
    info.mask = TVIF_TEXT;
    info.hItem = item;
    info.pszText = text;
    info.cchTextMax = MAX_PATH;
    SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&info));
    return text;
}

// What the watcher does once the dialog is up and has its selection.
using BrowserAction = std::function<void(HWND dialog, BrowserSeen& seen)>;

HTREEITEM Caret(HWND tree) { return reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_GETNEXTITEM, TVGN_CARET, 0)); }

// Opens the browser and, once its selection has settled, runs `act` on it.
// Wine's browser now and then opens with its tree filled but the selection
// it was given gone (no caret at all, although the callback's request was
// made); such an opening is cancelled and the browser opened again, at most
// three times. A callback that selects nothing fails every time.
BrowserSeen DriveBrowser(const std::function<void()>& open, const BrowserAction& act) {
    BrowserSeen seen;
    for (int attempt = 0; attempt < 3; ++attempt) {
        seen = BrowserSeen{};
        bool lost = false;
        seen.found = DriveModalDialog(open, [&](HWND dialog) {
            const HWND tree = FindWindowExA(dialog, nullptr, "SysTreeView32", nullptr);
            // The selection settles once the callback's pre-selection is done.
            std::string last = "\x01";
            for (int i = 0; i < 40; ++i) {
                const HTREEITEM caret = Caret(tree);
                const std::string now = caret ? TreeItemText(tree, caret) : std::string();
                if (caret && !now.empty() && now == last) break;
                last = now;
                Sleep(50);
            }
            seen.selected = Caret(tree) ? last : std::string();
            for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
                char cls[32] = {};
                GetClassNameA(c, cls, sizeof(cls));
                if (std::string(cls) == "Static") seen.statics.push_back(TextOf(c));
            }
            seen.owner = GetWindow(dialog, GW_OWNER);
            seen.ownerEnabled = seen.owner && IsWindowEnabled(seen.owner);
            lost = !Caret(tree);
            if (lost && attempt < 2) {
                PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                             reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
                return;
            }
            act(dialog, seen);
        });
        if (!seen.found || !lost) break;
        std::printf("browser opened without a selection (Wine); opening it again\n");
    }
    return seen;
}

std::string LastComponent(std::string path);

// Selects path as a user would and presses OK. The selection is checked in the
// tree first (and asked for again while Wine's tree has dropped it); a drive
// root shows under its volume name and is taken as selected.
void Choose(HWND dialog, const std::string& path) {
    const HWND tree = FindWindowExA(dialog, nullptr, "SysTreeView32", nullptr);
    const bool root = !path.empty() && path.back() == '\\';
    const std::wstring widePath = WideFromCp932(path);
    for (int i = 0; i < 20; ++i) {
        SendMessageW(dialog, BFFM_SETSELECTIONW, TRUE, reinterpret_cast<LPARAM>(widePath.c_str()));
        const HTREEITEM caret = Caret(tree);
        if (caret && (root || TreeItemText(tree, caret) == LastComponent(path))) break;
        Sleep(100);
    }
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
}

void Cancel(HWND dialog) {
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
}

std::string LastComponent(std::string path) {
    while (!path.empty() && path.back() == '\\') path.pop_back();
    return path.substr(path.find_last_of('\\') + 1);
}

class FolderBrowser : public testing::Test {
protected:
    void Open(const std::string& gameTitleLines) {
        a.Write("game.exe", "MZ");
        b.Write("game.exe", "MZ");
        package = std::make_unique<BuiltPackage>(PackageContents{
            gameTitleLines + "%CheckTargetFilename\r\ngame.exe\r\n%%\r\n%LinkPath\r\n%%\r\n", SolidBmp(2, 2, 0), {}});
        form = CreateMainForm(package->Module());
        form->Show();
    }
    void SetUp() override { Open("*GameTitle\r\nブラウズ物語\r\n"); }

    BrowserSeen Browse(const BrowserAction& act) {
        return DriveBrowser([&] { ClickLabel(form->lblChangePath); }, act);
    }

    // Chooses path in the browser. Wine's browser now and then returns the
    // folder it opened on instead of the one selected since; that run is
    // undone (the old text set again) and the choice made anew, at most three
    // times. A form that ignores the browser's result fails every time.
    void ChooseInBrowser(const std::string& path) {
        const std::wstring before = form->edtTargetDir->Text();
        for (int attempt = 0; attempt < 3; ++attempt) {
            Browse([&](HWND dialog, BrowserSeen&) { Choose(dialog, path); });
            const std::wstring now = form->edtTargetDir->Text();
            if (now == WideFromCp932(path) || now == before) return;
            std::printf("Wine's browser returned %s, not %s; choosing again\n", Cp932FromWide(now).c_str(),
                        path.c_str());
            form->edtTargetDir->SetText(before);
        }
    }

    ScratchDir a, b, c;
    std::unique_ptr<BuiltPackage> package;
    BoxRecorder boxes;
    ui::FormPtr<TFormMain> form;
};

TEST_F(FolderBrowser, OpensFromTheLabelNamingTheGameOwnedByTheFormOnTheCurrentDirectory) {
    form->edtTargetDir->SetText(WideFromCp932(a.Path() + "\\"));
    const BrowserSeen seen = Browse([](HWND dialog, BrowserSeen&) { Cancel(dialog); });
    ASSERT_TRUE(seen.found);
    EXPECT_NE(std::find(seen.statics.begin(), seen.statics.end(),
                        "\"ブラウズ物語\"がインストールされているディレクトリを指定してください"),
              seen.statics.end());
    EXPECT_EQ(seen.owner, form->Handle());
    EXPECT_FALSE(seen.ownerEnabled);  // modal
    EXPECT_EQ(seen.selected, LastComponent(a.Path()));
    EXPECT_TRUE(IsWindowEnabled(form->Handle()));
}

// The prompt and the tree show in the dialog's own font where it draws the
// prompt (the folders are named in the same language), else in one that
// does. Judged while the browser is open: its fonts go with it.
TEST_F(FolderBrowser, ThePromptAndTheFoldersShowInAFontThatDrawsThem) {
    struct Shown {
        std::wstring prompt;
        int undrawn = -1;  // by the prompt's and by the tree's font
        bool dialogsFont = false;
    };
    std::vector<Shown> shown;
    bool dialogDraws = false;
    const BrowserSeen seen = Browse([&](HWND dialog, BrowserSeen&) {
        const auto dialogFont = reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0));
        HWND promptControl = nullptr, tree = FindWindowExW(dialog, nullptr, L"SysTreeView32", nullptr);
        for (HWND c = GetWindow(dialog, GW_CHILD); c && !promptControl; c = GetWindow(c, GW_HWNDNEXT)) {
            wchar_t kind[32] = {};
            GetClassNameW(c, kind, 32);
            if (std::wstring(kind) == L"Static" && IsWindowVisible(c) && !WideTextOf(c).empty()) promptControl = c;
        }
        const std::wstring prompt = WideTextOf(promptControl);
        dialogDraws = ui::detail::UndrawnCharacters(dialogFont, prompt, ui::detail::SystemLinkedFaces) == 0;
        for (HWND c : {promptControl, tree}) {
            const auto font = reinterpret_cast<HFONT>(SendMessageW(c, WM_GETFONT, 0, 0));
            shown.push_back({prompt, ui::detail::UndrawnCharacters(font, prompt, ui::detail::SystemLinkedFaces),
                             font == dialogFont});
        }
        Cancel(dialog);
    });
    ASSERT_TRUE(seen.found);
    ASSERT_EQ(shown.size(), 2u);
    for (const Shown& part : shown) {
        EXPECT_EQ(part.prompt, WideFromCp932("\"ブラウズ物語\"がインストールされているディレクトリを指定してください"));
        EXPECT_EQ(part.undrawn, 0);
        EXPECT_EQ(part.dialogsFont, dialogDraws);
    }
}

TEST_F(FolderBrowser, ChoosingADirectoryTakesItsPathAndValidates) {
    form->edtTargetDir->SetText(WideFromCp932(a.Path() + "\\"));
    ASSERT_TRUE(form->actStart->Enabled());
    ChooseInBrowser(c.Path());
    EXPECT_EQ(form->edtTargetDir->Text(), WideFromCp932(c.Path()));  // no trailing backslash
    EXPECT_EQ(TextOf(form->edtTargetDir->Handle()), c.Path());
    EXPECT_FALSE(IsWindowEnabled(form->btnStart->Handle()));

    ChooseInBrowser(b.Path());
    EXPECT_EQ(form->edtTargetDir->Text(), WideFromCp932(b.Path()));
    EXPECT_TRUE(IsWindowEnabled(form->btnStart->Handle()));
}

TEST_F(FolderBrowser, ChoosingTheTextAlreadyThereRunsNoValidation) {
    form->edtTargetDir->SetText(WideFromCp932(a.Path()));
    ASSERT_TRUE(form->actStart->Enabled());
    DeleteFileW(WideFromCp932(a.File("game.exe")).c_str());  // validation would now disable Start
    const BrowserSeen seen = Browse([&](HWND dialog, BrowserSeen&) { Choose(dialog, a.Path()); });
    EXPECT_EQ(seen.selected, LastComponent(a.Path()));
    EXPECT_EQ(form->edtTargetDir->Text(), WideFromCp932(a.Path()));
    EXPECT_TRUE(IsWindowEnabled(form->btnStart->Handle()));
}

TEST_F(FolderBrowser, ChoosingTheDirectoryStartUpFoundChangesTheTextAndValidatesAgain) {
    form->edtTargetDir->SetText(WideFromCp932(a.Path() + "\\"));
    DeleteFileW(WideFromCp932(a.File("game.exe")).c_str());
    ChooseInBrowser(a.Path());
    EXPECT_EQ(form->edtTargetDir->Text(), WideFromCp932(a.Path()));
    EXPECT_FALSE(IsWindowEnabled(form->btnStart->Handle()));
}

TEST_F(FolderBrowser, CancelChangesNothing) {
    form->edtTargetDir->SetText(WideFromCp932(a.Path()));
    DeleteFileW(WideFromCp932(a.File("game.exe")).c_str());
    Browse([](HWND dialog, BrowserSeen&) { Cancel(dialog); });
    EXPECT_EQ(form->edtTargetDir->Text(), WideFromCp932(a.Path()));
    EXPECT_TRUE(IsWindowEnabled(form->btnStart->Handle()));
}

// What CoInitialize answers on the form's thread while the browser is open.
HRESULT apartmentDuringBrowse = E_FAIL;
WNDPROC formProc = nullptr;
constexpr UINT kAskApartment = WM_APP + 77;

LRESULT CALLBACK AskApartment(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != kAskApartment) return CallWindowProcW(formProc, window, message, wParam, lParam);
    apartmentDuringBrowse = CoInitialize(nullptr);
    if (SUCCEEDED(apartmentDuringBrowse)) CoUninitialize();
    return 0;
}

// The browser runs in a single-threaded apartment (S_FALSE: already in one)
// and leaves the thread's apartment as it found it: none, or the caller's.
TEST_F(FolderBrowser, RunsInAnApartmentAndLeavesTheThreadsAsItFoundIt) {
    formProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(form->Handle(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(AskApartment)));
    Browse([&](HWND dialog, BrowserSeen&) {
        SendMessageW(form->Handle(), kAskApartment, 0, 0);
        Cancel(dialog);
    });
    SetWindowLongPtrW(form->Handle(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(formProc));
    EXPECT_EQ(apartmentDuringBrowse, S_FALSE);
    EXPECT_EQ(CoInitialize(nullptr), S_OK) << "an apartment was left behind";
    CoUninitialize();

    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    Browse([](HWND dialog, BrowserSeen&) { Cancel(dialog); });
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE) << "the caller's apartment was ended";
    CoUninitialize();
    CoUninitialize();
}

TEST_F(FolderBrowser, ADriveRootComesBackWithItsBackslash) {
    form->edtTargetDir->SetText(WideFromCp932(a.Path()));
    ChooseInBrowser("C:\\");
    EXPECT_EQ(form->edtTargetDir->Text(), WideFromCp932("C:\\"));
    EXPECT_FALSE(IsWindowEnabled(form->btnStart->Handle()));
}

TEST_F(FolderBrowser, OnlyFileSystemFoldersCanBeConfirmed) {
    const BrowserSeen seen = Browse([](HWND dialog, BrowserSeen& s) {
        unique_itemlist computer;
        SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, computer.put());
        SendMessageA(dialog, BFFM_SETSELECTIONA, FALSE, reinterpret_cast<LPARAM>(computer.get()));
        s.okEnabled = IsWindowEnabled(GetDlgItem(dialog, IDOK));
        Cancel(dialog);
    });
    ASSERT_TRUE(seen.found);
    EXPECT_FALSE(seen.okEnabled);
}

TEST_F(FolderBrowser, AnEmptyBoxOpensTheBrowserAndAnEmptyTitleKeepsItsQuotes) {
    form.reset();
    Open("");
    ASSERT_EQ(form->edtTargetDir->Text(), WideFromCp932(""));
    const BrowserSeen seen = Browse([](HWND dialog, BrowserSeen&) { Cancel(dialog); });
    ASSERT_TRUE(seen.found);
    EXPECT_NE(std::find(seen.statics.begin(), seen.statics.end(),
                        "\"\"がインストールされているディレクトリを指定してください"),
              seen.statics.end());
    EXPECT_EQ(form->edtTargetDir->Text(), WideFromCp932(""));
}

// Start-up resolves shortcuts with COM initialised and ended again; the
// browser opened afterwards still finds the directory it was given.
TEST(FolderBrowserAfterStartUp, PreSelectsTheDiscoveredDirectory) {
    ScratchDir dir;
    dir.Write("game.exe", "MZ");
    const std::string link = UniqueName("vp_browse_") + "\\game.lnk";
    ProgramsShortcut shortcut(link, dir.File("game.exe"));
    BuiltPackage package({"*GameTitle\r\nゲーム\r\n%CheckTargetFilename\r\ngame.exe\r\n%%\r\n%LinkPath\r\n" + link +
                              "\r\n%%\r\n%OutFiles\r\n%%\r\n",
                          SolidBmp(2, 2, 0),
                          {}});
    BoxRecorder boxes;
    auto form = CreateMainForm(package.Module());
    ASSERT_EQ(form->edtTargetDir->Text(), WideFromCp932(dir.Path() + "\\"));
    form->Show();
    for (int round = 0; round < 3; ++round) {
        const BrowserSeen seen =
            DriveBrowser([&] { ClickLabel(form->lblChangePath); }, [](HWND dialog, BrowserSeen&) { Cancel(dialog); });
        ASSERT_TRUE(seen.found);
        EXPECT_EQ(seen.selected, LastComponent(dir.Path())) << "round " << round;
    }
}

TEST(ItemLists, PathsParseIntoItemListsAndBackOrIntoNothing) {
    ScratchDir dir;
    LPITEMIDLIST list = PathToItemList(WideFromCp932(dir.Path()));
    ASSERT_NE(list, nullptr);
    wchar_t back[MAX_PATH] = {};
    EXPECT_TRUE(SHGetPathFromIDListW(list, back));
    EXPECT_EQ(std::wstring(back), WideFromCp932(dir.Path()));
    FreeItemList(list);

    EXPECT_EQ(PathToItemList(WideFromCp932(dir.Path() + "\\missing")), nullptr);
    EXPECT_EQ(PathToItemList(WideFromCp932("C:\\" + std::string(300, 'x'))), nullptr);  // does not fit the buffer
    FreeItemList(nullptr);
}

}  // namespace
