// The form's geometry, fonts, colours, texts and keyboard behaviour, read back
// from the windows themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tests/win/form/FormHarness.h"

using namespace harness;

namespace {

// Opens the form on a package with a red 600×300 picture. The recorder exists before SetUp runs,
// so boxes shown while the form starts are recorded too. Members are destroyed in reverse order:
// the form goes before the recorder and before the package whose module it was given.
class Layout : public testing::Test {
protected:
    void SetUp() override {
        package = std::make_unique<BuiltPackage>(
            PackageContents{Script({"*Caption", "配置", "%CheckTargetFilename", "game.exe", "%%", "%LinkPath", "%%"}),
                            SolidBmp(600, 300, RGB(200, 0, 0)),
                            {}});
        form = CreateMainForm(package->Module());
    }

    // GetWindowRect gives screen coordinates. MapWindowPoints treats the RECT as two points and
    // moves both into the form's client area, where the expected positions are stated.
    RECT RectInClient(HWND window) const {
        RECT r;
        GetWindowRect(window, &r);
        MapWindowPoints(HWND_DESKTOP, form->Handle(), reinterpret_cast<POINT*>(&r), 2);
        return r;
    }

    LOGFONTA FontOf(HWND window) const {
        LOGFONTA font{};
        const auto handle = reinterpret_cast<HFONT>(SendMessageA(window, WM_GETFONT, 0, 0));
        EXPECT_NE(handle, nullptr);
        GetObjectA(handle, sizeof(font), &font);
        return font;
    }

    // Renders a window's client area as WM_PRINTCLIENT gives it.
    std::vector<COLORREF> Render(HWND window, int width, int height) const {
        const HDC screen = GetDC(nullptr);
        unique_memdc dc(CreateCompatibleDC(screen));
        // The bitmap is made compatible with the screen, as a fresh memory DC holds a monochrome
        // bitmap and would yield one without colours.
        unique_hbitmap bitmap(CreateCompatibleBitmap(screen, width, height));
        ReleaseDC(nullptr, screen);
        const HGDIOBJ old = SelectObject(dc.get(), bitmap.get());
        SendMessageA(window, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc.get()), PRF_CLIENT | PRF_ERASEBKGND);
        std::vector<COLORREF> pixels;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) pixels.push_back(GetPixel(dc.get(), x, y));
        // The bitmap must leave the DC before its owner deletes it; GDI does not delete a selected
        // bitmap.
        SelectObject(dc.get(), old);
        return pixels;
    }

    std::unique_ptr<BuiltPackage> package;
    BoxRecorder boxes;
    ui::FormPtr<TFormMain> form;
};

TEST_F(Layout, WindowIsFixedSizeWithMinimiseAndCloseOnly) {
    RECT client;
    GetClientRect(form->Handle(), &client);
    EXPECT_EQ(client.right - client.left, 600);
    EXPECT_EQ(client.bottom - client.top, 300);
    const LONG_PTR style = GetWindowLongPtrA(form->Handle(), GWL_STYLE);
    EXPECT_FALSE(style & WS_THICKFRAME);
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);
    EXPECT_TRUE(style & WS_MINIMIZEBOX);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_TRUE(style & WS_CAPTION);
    EXPECT_FALSE(IsWindowVisible(form->Handle()));  // hidden until shown
}

TEST_F(Layout, OpensCentredOnTheScreen) {
    form->Show();
    RECT r;
    GetWindowRect(form->Handle(), &r);
    EXPECT_NEAR((r.left + r.right) / 2, GetSystemMetrics(SM_CXSCREEN) / 2, 1);
    EXPECT_NEAR((r.top + r.bottom) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 1);
}

TEST_F(Layout, ControlsStandWhereTheyBelongWithTheirTexts) {
    // Rectangles are left, top, right, bottom with the last two exclusive: btnStart from 488, 240
    // to 595, 265 is 107 wide and 25 high.
    struct Expected {
        HWND window;
        RECT rect;
        const char* text;
    } table[] = {
        {form->lblTargetDir->Handle(), {8, 240, 113, 252}, "修正対象ディレクトリ"},
        {form->Label1->Handle(), {8, 280, 299, 292}, "↑このパスが自動検索されましたが、間違っている場合は"},
        {form->lblChangePath->Handle(), {304, 280, 324, 292}, "ここ"},
        {form->Label3->Handle(), {328, 280, 452, 292}, "を押して変更してください"},
        {form->edtTargetDir->Handle(), {8, 256, 481, 276}, ""},
        {form->btnStart->Handle(), {488, 240, 595, 265}, "修正開始(&S)"},
        {form->btnCancel->Handle(), {488, 272, 595, 297}, "中止(&C)"},
    };
    for (const auto& e : table) {
        ASSERT_TRUE(IsWindow(e.window)) << e.text;
        EXPECT_TRUE(IsChild(form->Handle(), e.window)) << e.text;
        const RECT r = RectInClient(e.window);
        EXPECT_EQ(r.left, e.rect.left) << e.text;
        EXPECT_EQ(r.top, e.rect.top) << e.text;
        EXPECT_EQ(r.right, e.rect.right) << e.text;
        EXPECT_EQ(r.bottom, e.rect.bottom) << e.text;
        EXPECT_EQ(TextOf(e.window), e.text);
    }
}

TEST_F(Layout, ButtonsArePlainPushButtonsInTabOrderStartCancelEdit) {
    for (HWND button : {form->btnStart->Handle(), form->btnCancel->Handle()}) {
        const LONG_PTR style = GetWindowLongPtrA(button, GWL_STYLE);
        // BS_PUSHBUTTON is 0, so the type bits have to be masked out and compared; a plain bit
        // test could not tell it from BS_DEFPUSHBUTTON.
        EXPECT_EQ(style & BS_TYPEMASK, BS_PUSHBUTTON);
        EXPECT_TRUE(style & WS_TABSTOP);
    }
    EXPECT_FALSE(IsWindowEnabled(form->btnStart->Handle()));
    EXPECT_TRUE(IsWindowEnabled(form->btnCancel->Handle()));
    std::vector<HWND> tabStops;
    // Walks the children in z-order, which is the order the Tab key follows, and keeps those with
    // WS_TABSTOP. The comparison thus fails on a wrong order as well as on an extra tab stop.
    for (HWND child = GetWindow(form->Handle(), GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        if (GetWindowLongPtrA(child, GWL_STYLE) & WS_TABSTOP) tabStops.push_back(child);
    EXPECT_EQ(tabStops,
              (std::vector<HWND>{form->btnStart->Handle(), form->btnCancel->Handle(), form->edtTargetDir->Handle()}));
    // No default button: the dialog manager finds none.
    EXPECT_NE(HIWORD(SendMessageA(form->Handle(), DM_GETDEFID, 0, 0)), DC_HASDEFID);
}

TEST_F(Layout, EveryControlHasTheFormFontAndTheLinkItsUnderlinedTwin) {
    char wanted[LF_FACESIZE] = "ＭＳ Ｐゴシック";
    const LOGFONTA formFont = FontOf(form->Handle());
    // A negative height asks for the character height without internal leading, here 12 pixels.
    EXPECT_EQ(formFont.lfHeight, -12);
    EXPECT_EQ(formFont.lfCharSet, SHIFTJIS_CHARSET);
    EXPECT_FALSE(formFont.lfUnderline);
    EXPECT_FALSE(formFont.lfItalic);
    EXPECT_LE(formFont.lfWeight, FW_NORMAL);
    // The wanted face, or (where the system lacks it) a face the system has.
    if (std::strcmp(formFont.lfFaceName, wanted) != 0) {
        std::printf("font fallback in use: %s\n", formFont.lfFaceName);
        const HDC screen = GetDC(nullptr);
        LOGFONTA query{};
        query.lfCharSet = SHIFTJIS_CHARSET;
        std::strcpy(query.lfFaceName, formFont.lfFaceName);
        bool found = false;
        // The callback runs only for a matching installed font; it sets the flag through the
        // LPARAM and returns 0 to end the search at the first hit.
        EnumFontFamiliesExA(
            screen, &query,
            [](const LOGFONTA*, const TEXTMETRICA*, DWORD, LPARAM p) -> int {
                *reinterpret_cast<bool*>(p) = true;
                return 0;
            },
            reinterpret_cast<LPARAM>(&found), 0);
        ReleaseDC(nullptr, screen);
        EXPECT_TRUE(found) << formFont.lfFaceName;
    }
    // Controls are compared with the face the form really got, so the check also holds where the
    // fallback is in use.
    for (HWND window : {form->lblTargetDir->Handle(), form->Label1->Handle(), form->Label3->Handle(),
                        form->edtTargetDir->Handle(), form->btnStart->Handle(), form->btnCancel->Handle()}) {
        const LOGFONTA font = FontOf(window);
        EXPECT_STREQ(font.lfFaceName, formFont.lfFaceName);
        EXPECT_EQ(font.lfHeight, -12);
        EXPECT_EQ(font.lfCharSet, SHIFTJIS_CHARSET);
        EXPECT_FALSE(font.lfUnderline);
    }
    const LOGFONTA link = FontOf(form->lblChangePath->Handle());
    EXPECT_STREQ(link.lfFaceName, formFont.lfFaceName);
    EXPECT_EQ(link.lfHeight, -12);
    EXPECT_EQ(link.lfCharSet, SHIFTJIS_CHARSET);
    EXPECT_TRUE(link.lfUnderline);
}

TEST_F(Layout, EditTakesTheToolTipBackgroundColour) {
    const HDC screen = GetDC(nullptr);
    unique_memdc dc(CreateCompatibleDC(screen));
    ReleaseDC(nullptr, screen);
    // Asks the form as the edit control does before painting. The brush fills the box and the DC's
    // background colour lies behind the letters, so both must have the tooltip colour.
    const auto brush =
        reinterpret_cast<HBRUSH>(SendMessageA(form->Handle(), WM_CTLCOLOREDIT, reinterpret_cast<WPARAM>(dc.get()),
                                              reinterpret_cast<LPARAM>(form->edtTargetDir->Handle())));
    ASSERT_NE(brush, nullptr);
    LOGBRUSH info{};
    GetObjectA(brush, sizeof(info), &info);
    EXPECT_EQ(info.lbColor, GetSysColor(COLOR_INFOBK));
    EXPECT_EQ(GetBkColor(dc.get()), GetSysColor(COLOR_INFOBK));
}

TEST_F(Layout, PaintDrawsThePictureAtTheOriginAtItsOwnSizeOverButtonFace) {
    // A 40×30 green picture: green inside, button face outside.
    BuiltPackage small(
        {Script({"%CheckTargetFilename", "%%", "%LinkPath", "%%"}), SolidBmp(40, 30, RGB(0, 128, 0)), {}});
    auto smallForm = CreateMainForm(small.Module());
    const auto pixels = Render(smallForm->Handle(), 600, 300);
    // Pixel (39, 29), the last inside the picture, is at 29 * 600 + 39 = 17439; (40, 0) and (0,
    // 30) are the first ones outside. Green at (300, 150) would mean a stretched or centred
    // picture.
    auto at = [&](int x, int y) { return pixels[static_cast<std::size_t>(y * 600 + x)]; };
    EXPECT_EQ(at(0, 0), RGB(0, 128, 0));
    EXPECT_EQ(at(39, 29), RGB(0, 128, 0));
    EXPECT_EQ(at(40, 0), GetSysColor(COLOR_BTNFACE));
    EXPECT_EQ(at(0, 30), GetSysColor(COLOR_BTNFACE));
    EXPECT_EQ(at(300, 150), GetSysColor(COLOR_BTNFACE));
}

TEST_F(Layout, LabelsDrawOnlyTheirTextOverThePicture) {
    // The absent colour must not occur in the label: blue would mean a plain label drawn like the
    // link, and button face would mean that the link fills its background instead of leaving the
    // picture visible.
    struct Case {
        ui::Label* label;
        COLORREF text;
        COLORREF absent;
    } table[] = {{form->lblTargetDir, GetSysColor(COLOR_WINDOWTEXT), RGB(0, 0, 255)},
                 {form->Label1, GetSysColor(COLOR_WINDOWTEXT), RGB(0, 0, 255)},
                 {form->lblChangePath, RGB(0, 0, 255), GetSysColor(COLOR_BTNFACE)}};
    for (const auto& c : table) {
        const auto& b = c.label->GetBounds();
        const auto pixels = Render(c.label->Handle(), b.width, b.height);
        // The red picture shows around the text.
        EXPECT_EQ(pixels.front(), RGB(200, 0, 0)) << TextOf(c.label->Handle());
        // At least one pixel must have the exact text colour; edges blended by font smoothing do
        // not count.
        EXPECT_NE(std::count(pixels.begin(), pixels.end(), c.text), 0) << TextOf(c.label->Handle());
        EXPECT_EQ(std::count(pixels.begin(), pixels.end(), c.absent), 0) << TextOf(c.label->Handle());
    }
}

TEST_F(Layout, LinkShowsTheHandCursor) {
    auto cursorOver = [&](HWND window) {
        // Clears the cursor first, so that a hand left from an earlier call cannot pass for an
        // answer.
        SetCursor(nullptr);
        SendMessageA(window, WM_SETCURSOR, reinterpret_cast<WPARAM>(window), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
        return GetCursor();
    };
    // System cursors are shared, so LoadCursorA returns the same handle each time and handles can
    // be compared.
    EXPECT_EQ(cursorOver(form->lblChangePath->Handle()), LoadCursorA(nullptr, IDC_HAND));
    EXPECT_NE(cursorOver(form->Label1->Handle()), LoadCursorA(nullptr, IDC_HAND));
}

TEST_F(Layout, AltLetterPressesAnEnabledButtonAndEscapeDoesNothing) {
    int started = 0;
    // Puts a counter in place of the start handler, so pressing the button only counts.
    form->actStart->OnExecute = [&](ui::Object*) { ++started; };
    form->Show();
    SetFocus(form->edtTargetDir->Handle());
    auto altKey = [&](char letter) {
        // Bit 29 marks the Alt key as held. The message is posted so that it passes through the
        // message loop in PumpMessages; sending it would go straight to the edit control.
        PostMessageA(form->edtTargetDir->Handle(), WM_SYSCHAR, static_cast<WPARAM>(letter), 1 << 29);
        PumpMessages();
    };
    altKey('s');  // Start disabled
    EXPECT_EQ(started, 0);
    form->actStart->SetEnabled(true);
    altKey('s');
    EXPECT_EQ(started, 1);

    auto key = [&](WPARAM vk) {
        PostMessageA(GetFocus(), WM_KEYDOWN, vk, 1);
        PostMessageA(GetFocus(), WM_KEYUP, vk, 0xC0000001);
        PumpMessages();
    };
    key(VK_ESCAPE);
    EXPECT_TRUE(IsWindow(form->Handle()));
    EXPECT_TRUE(IsWindowVisible(form->Handle()));
    EXPECT_TRUE(boxes.boxes.size() <= 1u);  // only start-up's
}

TEST_F(Layout, CancelClosesTheWindowAndEndsTheRunWithZero) {
    // Posted, so the click waits in the queue until Run processes it; sent, it would be handled
    // before Run starts.
    PostMessageA(form->btnCancel->Handle(), BM_CLICK, 0, 0);
    EXPECT_EQ(ui::Application::Get().Run(*form), 0);
    EXPECT_EQ(form->Handle(), nullptr);
}

// Does without the fixture and builds its own package; a 2×2 picture is enough, since nothing is
// measured. Package and recorder are declared before the form so that they outlive it.
TEST(LayoutClose, TitleBarCloseEndsTheRunWithZero) {
    BuiltPackage package({Script({"%CheckTargetFilename", "%%", "%LinkPath", "%%"}), SolidBmp(2, 2, 0), {}});
    BoxRecorder boxes;
    auto form = CreateMainForm(package.Module());
    // This is the system command behind the title bar's close button, posted for the same reason
    // as the button click above.
    PostMessageA(form->Handle(), WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_EQ(ui::Application::Get().Run(*form), 0);
    EXPECT_EQ(form->Handle(), nullptr);
}

}  // namespace
