// The boxes as the system shows them (no recorder): caption, text, icon,
// buttons and place, read from the real dialog by a watcher thread.
#include "tests/win/form/FormHarness.h"

#include <gtest/gtest.h>

#include "ui/UiDetail.h"
#include "core/Errors.h"

using namespace harness;

namespace {

// Shows real message boxes, reads them while they are open and closes them through their OK
// button. ShowAndPressOk does this for the tests: it runs the call that opens the box, copies what
// the dialog holds into a SeenBox and posts the OK command, without which the call would not
// return. The tests then compare that copy, since the dialog itself is gone by then. No
// BoxRecorder may be alive while a box is to be shown for real.
struct SeenBox {
    std::string caption;
    std::vector<std::string> texts;     // non-empty static texts
    std::vector<LOGFONTW> textFonts;    // their fonts (the box deletes its own as it closes)
    std::vector<std::wstring> buttons;  // button captions
    std::vector<int> buttonIds;
    bool hasIcon = false;
    POINT centre{};
};

// The caption of a box's one OK button: the system's word for it in the
// user's language ("OK" in Japanese and English), not the installer's text.
std::vector<std::wstring> OneOkButton() {
    const LANGID language = PRIMARYLANGID(GetUserDefaultUILanguage());
    if (language == LANG_JAPANESE || language == LANG_ENGLISH) return {L"OK"};
    return {};  // checked by the button's identifier alone
}

SeenBox ShowAndPressOk(const std::function<void()>& show) {
    SeenBox seen;
    const bool found = DriveModalDialog(show, [&](HWND box) {
        Sleep(100);  // placed on activation
        seen.caption = TextOf(box);
        // Walks the direct children in Z-order. Captions and identifiers of buttons are pushed
        // together, so equal indexes belong to the same button.
        for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            char cls[32] = {};
            GetClassNameA(c, cls, sizeof(cls));
            const std::string kind = cls;
            if (kind == "Button") {
                seen.buttons.push_back(WideTextOf(c));
                seen.buttonIds.push_back(GetDlgCtrlID(c));
            }
            if (kind == "Static") {
                if ((GetWindowLongPtrA(c, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
                    // An icon control counts only if it really holds an icon.
                    seen.hasIcon = seen.hasIcon || SendMessageA(c, STM_GETICON, 0, 0) != 0;
                } else if (!TextOf(c).empty()) {
                    seen.texts.push_back(TextOf(c));
                    LOGFONTW font{};
                    GetObjectW(reinterpret_cast<HFONT>(SendMessageW(c, WM_GETFONT, 0, 0)), sizeof(font), &font);
                    seen.textFonts.push_back(font);
                }
            }
        }
        RECT r;
        GetWindowRect(box, &r);
        seen.centre = {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
        // Posted, not sent, so the reader does not wait for the box to close.
        PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
    });
    EXPECT_TRUE(found);
    return seen;
}

TEST(SystemBoxes, ShowMessageIsCentredCaptionedWithoutIconAndHasOneOk) {
    const SeenBox seen = ShowAndPressOk([] { ui::ShowMessage("修正処理が正常に終了しました"); });
    EXPECT_EQ(seen.caption, "vantroPatch");
    EXPECT_EQ(seen.texts, std::vector<std::string>{"修正処理が正常に終了しました"});
    EXPECT_EQ(seen.buttonIds, std::vector<int>{IDOK});
    if (!OneOkButton().empty()) {
        EXPECT_EQ(seen.buttons, OneOkButton());
    }
    EXPECT_FALSE(seen.hasIcon);
    // One pixel of play, because halving rounds down twice. On a screen 1920 wide, a box 201 wide
    // starts at 859 and ends at 1060; its centre comes out as 959, the screen's as 960.
    EXPECT_NEAR(seen.centre.x, GetSystemMetrics(SM_CXSCREEN) / 2, 1);
    EXPECT_NEAR(seen.centre.y, GetSystemMetrics(SM_CYSCREEN) / 2, 1);
}

// The text shows in a font that draws it: the system's message font where
// that draws it, as on a Japanese system or one that links it to a Japanese
// face.
TEST(SystemBoxes, TheTextShowsInTheSystemsMessageFontWhereThatDrawsIt) {
    const std::string text = "修正処理が正常に終了しました";
    const SeenBox seen = ShowAndPressOk([&] { ui::ShowMessage(text); });
    ASSERT_EQ(seen.textFonts.size(), 1u);
    const std::wstring wide = WideFromCp932(text);
    // Rebuilt from the copied description, because the box's own font handle is no longer usable.
    const unique_hfont shown(CreateFontIndirectW(&seen.textFonts[0]));
    EXPECT_EQ(ui::detail::UndrawnCharacters(shown.get(), wide, ui::detail::SystemLinkedFaces), 0);
    NONCLIENTMETRICSW metrics{};
    // The call needs the structure's size filled in beforehand.
    metrics.cbSize = sizeof(metrics);
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0));
    const unique_hfont system(CreateFontIndirectW(&metrics.lfMessageFont));
    const bool systemDraws = ui::detail::UndrawnCharacters(system.get(), wide, ui::detail::SystemLinkedFaces) == 0;
    // Checks both directions: the box uses the message font's face where that font draws the text,
    // and some other face where it does not.
    EXPECT_EQ(std::wstring(seen.textFonts[0].lfFaceName) == metrics.lfMessageFont.lfFaceName, systemDraws);
}

TEST(SystemBoxes, TheExceptionBoxHasTheStopIconAndTheDottedMessage) {
    const SeenBox seen = ShowAndPressOk([] {
        try {
            // HandleException takes no argument, so it is called inside the catch block, where the
            // exception is still the current one.
            throw EResNotFound("RESOURCE_SCRIPT");
        } catch (...) {
            ui::Application::Get().HandleException();
        }
    });
    EXPECT_EQ(seen.caption, "vantroPatch");
    EXPECT_EQ(seen.texts, std::vector<std::string>{"RESOURCE_SCRIPT リソースが見つかりません."});
    EXPECT_EQ(seen.buttonIds, std::vector<int>{IDOK});
    if (!OneOkButton().empty()) {
        EXPECT_EQ(seen.buttons, OneOkButton());
    }
    EXPECT_TRUE(seen.hasIcon);
    EXPECT_NEAR(seen.centre.x, GetSystemMetrics(SM_CXSCREEN) / 2, 1);
    EXPECT_NEAR(seen.centre.y, GetSystemMetrics(SM_CYSCREEN) / 2, 1);
}

TEST(SystemBoxes, ABoxOverTheWindowIsStillCentredOnTheScreenAndModal) {
    BuiltPackage package({Script({"%CheckTargetFilename", "%%", "%LinkPath", "%%"}), SolidBmp(2, 2, 0), {}});
    ui::FormPtr<TFormMain> form;
    {
        // The recorder takes whatever start-up shows and must be gone before the boxes below,
        // which have to reach the system.
        BoxRecorder startUp;
        form = CreateMainForm(package.Module());
    }
    form->Show();
    // In the screen's corner, centring on the window and centring on the screen give different
    // places.
    SetWindowPos(form->Handle(), nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    SetActiveWindow(form->Handle());
    // Starts as true, so the check below fails if the second box is never seen.
    bool formEnabled = true;
    const SeenBox seen = ShowAndPressOk([&] { ui::ShowMessage("修正に失敗しました"); });
    // A second box is needed because ShowAndPressOk does not look at the form while its box is
    // open.
    DriveModalDialog([] { ui::ShowMessage("x"); },
                     [&](HWND box) {
                         formEnabled = IsWindowEnabled(form->Handle());
                         PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                                      reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
                     });
    EXPECT_EQ(seen.texts, std::vector<std::string>{"修正に失敗しました"});
    EXPECT_NEAR(seen.centre.x, GetSystemMetrics(SM_CXSCREEN) / 2, 1);
    EXPECT_NEAR(seen.centre.y, GetSystemMetrics(SM_CYSCREEN) / 2, 1);
    EXPECT_FALSE(formEnabled);
    // Closing the box must enable the form again.
    EXPECT_TRUE(IsWindowEnabled(form->Handle()));
}

}  // namespace
