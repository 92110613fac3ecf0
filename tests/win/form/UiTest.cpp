// The class library on its own: edit change events, actions and their
// buttons, the exception trampoline, bitmaps and resource streams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/win/form/FormHarness.h"
#include "core/Errors.h"

using namespace harness;
using ui::BoxKind;

namespace {

// Exercises the class library without the installer's main form. TestForm is the shared ground:
// one action bound to a button, and an edit box whose change events append the text to a history
// that the tests compare. The first tests drive it through property calls, window messages and
// keys, before and after its windows exist. Others make handlers or window creation throw and read
// the resulting box or exception. The last part feeds bitmaps and resource streams valid and
// damaged data and compares sizes, errors and drawn pixels.
class TestForm : public ui::Form {
public:
    TestForm() : ui::Form(ui::FormOptions{"vpTestForm"}) {
        // The order matters: the action needs its list, and the button is bound to the action by
        // reference.
        list = AddComponent<ui::ActionList>();
        action = list->Add("実行(&R)", true);
        // The identifier 100 is used again by the test that sends a click notification by hand.
        button = Add<ui::Button>(ui::Bounds{10, 10, 80, 25}, 100, *action);
        edit = Add<ui::Edit>(ui::Bounds{10, 40, 200, 20}, 101);
        edit->OnChange = [this](ui::Object* sender) {
            EXPECT_EQ(sender, edit);
            // The text is read back from the edit inside the event, so the history also proves
            // that the new text is already in place when the event fires.
            seen.push_back(Cp932FromWide(edit->Text()));
        };
    }
    ui::ActionList* list;
    ui::Action* action;
    ui::Button* button;
    ui::Edit* edit;
    std::vector<std::string> seen;  // the text as each change event saw it
};

TEST(EditChange, FiresOncePerRealChangeBeforeTheWindowExists) {
    TestForm form;
    const struct {
        const char* text;
        // The whole history up to this step, not just its own event; a step that repeats the list
        // of the one before expects no event.
        std::vector<std::string> seen;
    } steps[] = {
        {"C:\\a", {"C:\\a"}}, {"C:\\a", {"C:\\a"}},  // same bytes: nothing
        {"", {"C:\\a", ""}},  {"", {"C:\\a", ""}},  {"ソ", {"C:\\a", "", "ソ"}},
    };
    for (const auto& step : steps) {
        form.edit->SetText(WideFromCp932(step.text));
        EXPECT_EQ(form.seen, step.seen) << step.text;
    }
}

TEST(EditChange, CreatingTheWindowOfAFilledEditIsNoChange) {
    TestForm form;
    form.edit->SetText(WideFromCp932("既に入っている"));
    // Filling the edit fired an event of its own; it is dropped so that only events from creating
    // the window would show.
    form.seen.clear();
    form.CreateHandle();
    // Lets notifications that were posted rather than sent arrive before the history is checked.
    PumpMessages();
    EXPECT_TRUE(form.seen.empty());
    EXPECT_EQ(TextOf(form.edit->Handle()), "既に入っている");
}

TEST(EditChange, FiresOncePerRealChangeOnceTheWindowExists) {
    TestForm form;
    form.CreateHandle();
    const HWND edit = form.edit->Handle();

    form.edit->SetText(WideFromCp932("abc"));  // by the program
    EXPECT_EQ(form.seen, std::vector<std::string>{"abc"});
    EXPECT_EQ(TextOf(edit), "abc");

    form.edit->SetText(WideFromCp932("abc"));
    // The window may report a change here, yet the text is the same as before, so no event may
    // follow.
    TypeText(form.edit, "abc");  // a user's edit leaving the same bytes
    EXPECT_EQ(form.seen.size(), 1u);

    TypeText(form.edit, "xyz");
    EXPECT_EQ(form.seen, (std::vector<std::string>{"abc", "xyz"}));
    EXPECT_EQ(form.edit->Text(), WideFromCp932("xyz"));

    // Typing one character, then deleting it.
    SendMessageW(edit, EM_SETSEL, 3, 3);
    // The selection from 3 to 3 is just the caret behind xyz, so this inserts the backslash.
    // Selecting 3 to 4 then covers that one character, and replacing it with nothing deletes it:
    // two changes, two events.
    SendMessageW(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(L"\\"));
    SendMessageW(edit, EM_SETSEL, 3, 4);
    SendMessageW(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(L""));
    EXPECT_EQ(form.seen, (std::vector<std::string>{"abc", "xyz", "xyz\\", "xyz"}));

    // Replacing a character by itself changes no byte.
    SendMessageW(edit, EM_SETSEL, 0, 1);
    SendMessageW(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(L"x"));
    EXPECT_EQ(form.seen.size(), 4u);

    form.edit->SetText(WideFromCp932(""));
    EXPECT_EQ(form.seen.back(), "");
    EXPECT_EQ(TextOf(edit), "");
    // Four events from before and one for emptying the edit.
    EXPECT_EQ(form.seen.size(), 5u);
}

TEST(Actions, EveryChangeReachesTheBoundButtonAtOnce) {
    TestForm form;
    // Set while no window exists yet: caption and state must be kept and applied when the button's
    // window is created. The changes further down have to reach the living window directly.
    form.action->SetCaption("前(&B)");
    form.action->SetEnabled(false);
    form.CreateHandle();
    const HWND button = form.button->Handle();
    EXPECT_EQ(TextOf(button), "前(&B)");
    EXPECT_FALSE(IsWindowEnabled(button));

    form.action->SetEnabled(true);
    EXPECT_TRUE(IsWindowEnabled(button));
    form.action->SetCaption("終了(&X)");
    EXPECT_EQ(TextOf(button), "終了(&X)");
    form.action->SetEnabled(false);
    EXPECT_FALSE(IsWindowEnabled(button));
}

TEST(Actions, ADisabledActionDoesNotRun) {
    TestForm form;
    form.CreateHandle();
    int runs = 0;
    form.action->OnExecute = [&](ui::Object* sender) {
        EXPECT_EQ(sender, form.action);
        ++runs;
    };
    // Execute reports whether the action ran. This call and the click below make the 2 runs, and
    // that number must not move once the action is disabled.
    EXPECT_TRUE(form.action->Execute());
    Click(form.button);
    EXPECT_EQ(runs, 2);

    form.action->SetEnabled(false);
    EXPECT_FALSE(form.action->Execute());
    Click(form.button);
    // Even a click notification that reaches the form does not run it.
    SendMessageA(form.Handle(), WM_COMMAND, MAKEWPARAM(100, BN_CLICKED),
                 reinterpret_cast<LPARAM>(form.button->Handle()));
    EXPECT_EQ(runs, 2);
}

// Enter and Escape as the dialog manager routes them from the message loop.
TEST(Keyboard, EnterPressesOnlyTheFocusedButton) {
    TestForm form;
    form.CreateHandle();
    form.Show();
    int runs = 0;
    form.action->OnExecute = [&](ui::Object*) { ++runs; };
    // The keys are posted and then taken out by the application's own message loop, because Enter
    // and Tab get their dialog meaning there; sent straight to the window they would bypass it.
    const auto key = [&](HWND focus, WPARAM key) {
        PostMessageA(focus, WM_KEYDOWN, key, 0);
        // The two top bits mark the key as having been down and as now being released, as in a
        // real key-up message.
        PostMessageA(focus, WM_KEYUP, key, 0xC0000000);
        ui::Application::Get().ProcessMessages();
    };
    const auto press = [&](HWND focus, WPARAM k) {
        // Focus goes to the wanted control and settles before the key is posted.
        SetForegroundWindow(form.Handle());
        SetFocus(focus);
        PumpMessages();
        key(focus, k);
    };
    const struct {
        const char* what;
        HWND focus;
        WPARAM key;
        // The running total after this press. Escape on the button and Enter in the edit box leave
        // it at 1, so neither triggers the action.
        int runs;
    } presses[] = {
        {"Enter on the focused button", form.button->Handle(), VK_RETURN, 1},
        {"Escape on the focused button", form.button->Handle(), VK_ESCAPE, 1},
        {"Enter in the edit box", form.edit->Handle(), VK_RETURN, 1},
        {"Enter on the button again", form.button->Handle(), VK_RETURN, 2},
    };
    for (const auto& p : presses) {
        press(p.focus, p.key);
        EXPECT_EQ(runs, p.runs) << p.what;
    }
    // Tab from the edit box onto the button, as the keyboard moves, then Enter.
    press(form.edit->Handle(), VK_TAB);
    // The Enter below is posted to the button's handle in any case, so the focus must be known to
    // be there for it to prove anything.
    ASSERT_EQ(GetFocus(), form.button->Handle());
    // Uses key and not press, which would set the focus itself and hide whether Tab had moved it.
    key(form.button->Handle(), VK_RETURN);
    EXPECT_EQ(runs, 3) << "Enter after Tab";
    // Default only while focused, as in a dialog.
    EXPECT_EQ(GetWindowLongPtrA(form.button->Handle(), GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON);
    // Moving the focus away must take the default style off the button again.
    SetFocus(form.edit->Handle());
    PumpMessages();
    EXPECT_EQ(GetWindowLongPtrA(form.button->Handle(), GWL_STYLE) & BS_TYPEMASK, BS_PUSHBUTTON);
}

TEST(ApplicationWindow, OwnsEveryFormAndIsTheOnlyTaskbarCandidate) {
    ui::Application& application = ui::Application::Get();
    // The title is set before the window's handle is asked for, and the window's text has to match
    // it.
    application.SetTitle("vantroPatch");
    TestForm form;
    form.CreateHandle();
    const HWND app = application.Handle();
    ASSERT_TRUE(app);
    EXPECT_EQ(GetWindow(form.Handle(), GW_OWNER), app);
    EXPECT_EQ(TextOf(app), "vantroPatch");
    // What gives a window a task-bar button: visible, unowned, no tool window.
    EXPECT_FALSE(GetWindowLongPtrA(app, GWL_EXSTYLE) & WS_EX_TOOLWINDOW);
    EXPECT_FALSE(GetWindowLongPtrA(form.Handle(), GWL_EXSTYLE) & WS_EX_APPWINDOW);
    EXPECT_EQ(GetWindow(app, GW_OWNER), nullptr);
    RECT r{};
    GetWindowRect(app, &r);
    // With no size, the window can be visible, as the task bar requires, without showing anything
    // on the screen.
    EXPECT_EQ(r.right - r.left, 0);
    EXPECT_EQ(r.bottom - r.top, 0);

    // Minimising the form minimises the application window, which hides it;
    // restoring the application window brings it back.
    ShowWindow(app, SW_SHOWNA);
    form.Show();
    // The command goes to the form, yet it is the application window that must end up as an icon.
    SendMessageA(form.Handle(), WM_SYSCOMMAND, SC_MINIMIZE, 0);
    PumpMessages();
    EXPECT_TRUE(IsIconic(app));
    EXPECT_FALSE(IsWindowVisible(form.Handle()));
    SendMessageA(app, WM_SYSCOMMAND, SC_RESTORE, 0);
    PumpMessages();
    EXPECT_FALSE(IsIconic(app));
    EXPECT_TRUE(IsWindowVisible(form.Handle()));
    // The application object is shared by the tests in this process, so its window is hidden again
    // for those that follow.
    ShowWindow(app, SW_HIDE);
}

TEST(Trampoline, AThrowingHandlerShowsTheExceptionBoxAndTheProgramGoesOn) {
    TestForm form;
    form.CreateHandle();
    BoxRecorder boxes;
    // Counts the clicks and picks which exception the handler throws: two of the library's own,
    // then a plain standard one.
    int runs = 0;
    form.action->OnExecute = [&](ui::Object*) {
        ++runs;
        if (runs == 1) throw EError("ファイルが開けません");
        if (runs == 2) throw EError("bad value!");
        throw std::runtime_error("plain");
    };
    Click(form.button);
    Click(form.button);
    Click(form.button);
    EXPECT_EQ(runs, 3);
    ASSERT_EQ(boxes.boxes.size(), 3u);
    // The first and third text gain a dot, while the one ending in an exclamation mark stays as it
    // is.
    EXPECT_EQ(boxes.boxes[0].text, "ファイルが開けません.");
    EXPECT_EQ(boxes.boxes[1].text, "bad value!");
    EXPECT_EQ(boxes.boxes[2].text, "plain.");
    for (const auto& box : boxes.boxes) {
        EXPECT_EQ(box.kind, BoxKind::Exception);
        EXPECT_EQ(box.caption, "vantroPatch");
        EXPECT_EQ(box.style, static_cast<UINT>(MB_OK | MB_ICONSTOP));
    }
    // Still alive: the edit still reports changes through the window.
    TypeText(form.edit, "続き");
    EXPECT_EQ(form.seen, std::vector<std::string>{"続き"});
}

TEST(Trampoline, AThrowingCreationHandlerStillGivesAWindow) {
    BoxRecorder boxes;
    // The handler is set in the constructor because creation happens inside CreateForm, before the
    // test gets hold of the form.
    struct Throwing : TestForm {
        Throwing() {
            OnCreate = [](ui::Object*) { throw EResNotFound("RESOURCE_X"); };
        }
    };
    // The exception must end in a box and not leave CreateForm, which still has to return a form
    // with a window.
    auto form = ui::Application::Get().CreateForm<Throwing>();
    EXPECT_TRUE(IsWindow(form->Handle()));
    EXPECT_EQ(boxes.Texts(BoxKind::Exception), std::vector<std::string>{"RESOURCE_X リソースが見つかりません."});
}

TEST(WindowCreation, AFailureRaisesTheSystemsTextForTheCodeItLeft) {
    struct Unmade : ui::Control {
        using ui::Control::Control;
        // No such class is registered, so creating this window has to fail.
        void CreateHandle() override { Create({.className = L"vpNoSuchClass"}); }
    };
    struct WithUnmade : ui::Form {
        WithUnmade() : ui::Form(ui::FormOptions{"vpTestForm"}) { Add<Unmade>(ui::Bounds{0, 0, 10, 10}, 200); }
    };
    WithUnmade form;
    try {
        // Creating the form's window also creates its children, and the child's failure must come
        // out of this call.
        form.CreateHandle();
        FAIL() << "no exception";
    } catch (const ESystemError& e) {
        // Windows reports the missing class as 1407, Wine as 1411.
        EXPECT_TRUE(e.Code() == ERROR_CANNOT_FIND_WND_CLASS || e.Code() == ERROR_CLASS_DOES_NOT_EXIST) << e.Code();
        // The expected text is built afresh from the same code, because the system's wording
        // depends on its language and is not fixed here.
        EXPECT_STREQ(e.what(), ESystemError(e.Code()).what());
    }
}

TEST(SystemError, CarriesTheSystemsOwnTextWithoutItsLineBreak) {
    const struct {
        unsigned long code;
        bool systemKnowsIt;
    } table[] = {
        {ERROR_CANNOT_FIND_WND_CLASS, true},
        {ERROR_ACCESS_DENIED, true},
        {0xE0001234, false},  // an application's code: the system has no text
    };
    for (const auto& row : table) {
        const ESystemError error(row.code);
        const std::string text = error.what();
        EXPECT_EQ(error.Code(), row.code);
        ASSERT_FALSE(text.empty()) << row.code;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
        // The number appears in the text exactly when the system has no words for the code. For a
        // known code the search finds nothing, which equals true; for the last row it finds the
        // number, which equals false.
        EXPECT_EQ(text.find(std::to_string(row.code)) == std::string::npos, row.systemKnowsIt) << text;
    }
}

TEST(ExceptionBox, AppendsADotWhenTheLastCharacterSortsAfterIt) {
    // The slash comes directly after the dot in the character table and gets one; the hyphen
    // directly before it does not, nor do the exclamation mark, the space and the line feed. An
    // empty message has no last character and stays empty.
    const struct {
        const char* message;
        const char* shown;
    } table[] = {
        {"abc", "abc."}, {"abc.", "abc."}, {"abc!", "abc!"}, {"a-", "a-"},
        {"a/", "a/."},   {"a ", "a "},     {"", ""},         {"範囲チェックエラー", "範囲チェックエラー."},
        {"ソ", "ソ."},   {"1", "1."},      {"a\n", "a\n"},
    };
    for (const auto& row : table) EXPECT_EQ(ui::ExceptionBoxText(row.message), row.shown) << row.message;
}

TEST(MessageBox, ShowMessageHasTheTitleNoIconAndOneOk) {
    BoxRecorder boxes;
    ui::ShowMessage("一行目\n二行目");
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].kind, BoxKind::Message);
    EXPECT_EQ(boxes.boxes[0].caption, "vantroPatch");
    // The line break inside the text must come through unchanged.
    EXPECT_EQ(boxes.boxes[0].text, "一行目\n二行目");
    EXPECT_EQ(boxes.boxes[0].style, static_cast<UINT>(MB_OK));
}

// ---------------------------------------------------------------------------

std::string Bmp24(int width, int height) { return SolidBmp(width, height, RGB(10, 20, 30)); }

// Overwrites one header field in place. The type given decides how many bytes are written, and
// memcpy is used because the offsets need not be aligned for it. The caller must keep offset plus
// size within the string, as nothing checks it.
template <typename T>
void Poke(std::string& bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

struct BitmapCase {
    const char* what;
    // A function, so the bytes are built when the test runs and not when the table is set up.
    std::function<std::string()> data;
    bool valid;
    int width, height;
};

class BitmapLoading : public testing::TestWithParam<BitmapCase> {};

TEST_P(BitmapLoading, AcceptsWhatGdiCanDrawAndRefusesTheRest) {
    const auto& c = GetParam();
    const std::string data = c.data();
    ui::MemoryStream stream(data.data(), data.size());
    ui::Bitmap bitmap;
    if (!c.valid) {
        try {
            bitmap.LoadFromStream(stream);
            FAIL() << c.what << ": no error";
        } catch (const EInvalidGraphic& e) {
            EXPECT_STREQ(e.what(), "ビットマップイメージが不正です");
        }
        // A refused file must leave a fresh bitmap empty, not half filled.
        EXPECT_TRUE(bitmap.Empty());
        return;
    }
    bitmap.LoadFromStream(stream);
    // Only the case of zero bytes has width 0: it loads without an error and gives an empty
    // picture.
    EXPECT_EQ(bitmap.Empty(), c.width == 0) << c.what;
    EXPECT_EQ(bitmap.Width(), c.width) << c.what;
    EXPECT_EQ(bitmap.Height(), c.height) << c.what;
}

constexpr std::size_t infoAt = 14;  // BITMAPINFOHEADER after the file header

// Byte 10 of the file holds the offset of the pixels. Within the info header, 4 is the width, 8
// the height, 14 the bits per pixel, 16 the compression and 32 the number of colours used. Headers
// without a colour table end at 14 + 40 = 54. Rows are padded to four bytes, so an 8 x 8 picture
// of 24 bits has rows of 24 bytes, and the case cut short keeps seven of its eight rows.
INSTANTIATE_TEST_SUITE_P(
    Data, BitmapLoading,
    testing::Values(BitmapCase{"24-bit", [] { return Bmp24(7, 5); }, true, 7, 5},
                    BitmapCase{"zero bytes", [] { return std::string(); }, true, 0, 0},
                    BitmapCase{"top-down",
                               [] {
                                   auto b = Bmp24(3, 2);
                                   // A negative height means the top row comes first; the size
                                   // reported is still 2.
                                   Poke<LONG>(b, infoAt + 8, -2);
                                   return b;
                               },
                               true, 3, 2},
                    BitmapCase{"8-bit with colour table",
                               [] {
                                   // Keeps the headers and drops the 24-bit pixels, which no
                                   // longer fit once the depth is 8.
                                   std::string b = Bmp24(4, 2).substr(0, 54);
                                   Poke<WORD>(b, infoAt + 14, 8);
                                   Poke<DWORD>(b, 10, 54 + 256 * 4);
                                   // A table of 256 entries of four bytes each, then two rows of
                                   // four one-byte pixels.
                                   b += std::string(256 * 4, '\x7f') + std::string(4 * 2, '\x01');
                                   return b;
                               },
                               true, 4, 2},
                    BitmapCase{"core header",
                               [] {
                                   std::string b = "BM" + std::string(12, '\0');
                                   // The older header has 12 bytes, so the pixels start at 26. Two
                                   // pixels take 6 bytes, padded to 8, for each of the two rows.
                                   Poke<DWORD>(b, 10, 14 + 12);
                                   BITMAPCOREHEADER core{sizeof(core), 2, 2, 1, 24};
                                   b.append(reinterpret_cast<const char*>(&core), sizeof(core));
                                   return b + std::string(8 * 2, '\x40');
                               },
                               true, 2, 2},
                    BitmapCase{"one byte", [] { return std::string("B"); }, false, 0, 0},
                    BitmapCase{"BM only", [] { return std::string("BM"); }, false, 0, 0},
                    BitmapCase{"bare DIB without file header", [] { return Bmp24(4, 4).substr(14); }, false, 0, 0},
                    BitmapCase{"pixels cut short", [] { return Bmp24(8, 8).substr(0, 54 + 24 * 7); }, false, 0, 0},
                    BitmapCase{"width promising more pixels",
                               [] {
                                   auto b = Bmp24(4, 4);
                                   // One row would now need 90000 bytes, while the file holds 48
                                   // bytes of pixels.
                                   Poke<LONG>(b, infoAt + 4, 30000);
                                   return b;
                               },
                               false, 0, 0},
                    BitmapCase{"pixel offset past the end",
                               [] {
                                   auto b = Bmp24(4, 4);
                                   // The file is 54 + 48 = 102 bytes long, so this offset lies far
                                   // behind its end.
                                   Poke<DWORD>(b, 10, 0x7fffffff);
                                   return b;
                               },
                               false, 0, 0},
                    BitmapCase{"colour table past the end",
                               [] {
                                   std::string b = Bmp24(4, 2).substr(0, 54);
                                   Poke<WORD>(b, infoAt + 14, 8);
                                   // The table would take 1024 bytes after the headers, but only
                                   // 16 follow.
                                   Poke<DWORD>(b, infoAt + 32, 256);
                                   return b + std::string(16, '\0');
                               },
                               false, 0, 0},
                    BitmapCase{"RLE8 compressed",
                               [] {
                                   auto b = Bmp24(4, 4);
                                   // RLE8 is defined for 8-bit pixels, so the depth is changed
                                   // along with the compression.
                                   Poke<WORD>(b, infoAt + 14, 8);
                                   Poke<DWORD>(b, infoAt + 16, BI_RLE8);
                                   return b;
                               },
                               false, 0, 0},
                    BitmapCase{"header size of nothing known",
                               [] {
                                   auto b = Bmp24(4, 4);
                                   // The first field of the info header is its own size, which
                                   // tells the header kinds apart.
                                   Poke<DWORD>(b, infoAt, 0xFFFF);
                                   return b;
                               },
                               false, 0, 0},
                    BitmapCase{"zero height",
                               [] {
                                   auto b = Bmp24(4, 4);
                                   Poke<LONG>(b, infoAt + 8, 0);
                                   return b;
                               },
                               false, 0, 0}));

TEST(Bitmap, AFailedLoadKeepsThePictureItHad) {
    const std::string good = Bmp24(6, 3);
    ui::Bitmap bitmap;
    bitmap.LoadFromStream(ui::MemoryStream(good.data(), good.size()));
    const std::string bad = "XX";
    // The load must fail before the old picture is given up; the width checked next still belongs
    // to the first file.
    EXPECT_THROW(bitmap.LoadFromStream(ui::MemoryStream(bad.data(), bad.size())), EInvalidGraphic);
    EXPECT_EQ(bitmap.Width(), 6);
}

// Every form of the reader's case table, drawn by GDI onto a surface of one
// colour: what shows must be the reference decoding, and the surface itself
// where the picture leaves pixels undrawn.
struct DecodedCase {
    const char* name;
    int width, height;
    // The largest difference allowed in each colour channel.
    int tolerance;
    std::vector<unsigned char> file;
    // Top row first, red in the highest of the three colour bytes. A value of 0 marks a pixel the
    // picture leaves undrawn, so drawn black needs a bit set above the colour bytes.
    std::vector<std::uint32_t> pixels;
};

const DecodedCase kDecoded[] = {
#include "tests/core/BmpCases.inc"
};

TEST(Bitmap, DrawsWhatTheReferenceDecodes) {
    // COLORREF keeps red in the lowest byte, whereas the surface's pixels keep blue there; this
    // same colour therefore reads back as 0x123456 below.
    constexpr COLORREF kSurface = RGB(0x12, 0x34, 0x56);
    for (const auto& c : kDecoded) {
        SCOPED_TRACE(c.name);
        ui::Bitmap bitmap;
        bitmap.LoadFromStream(ui::MemoryStream(c.file.data(), c.file.size()));
        ASSERT_EQ(bitmap.Width(), c.width);
        ASSERT_EQ(bitmap.Height(), c.height);

        BITMAPINFO info{};
        // The negative height puts the top row first, so one index serves both the surface and the
        // expected pixels. Rows of 32-bit pixels need no padding.
        info.bmiHeader = {sizeof(BITMAPINFOHEADER), c.width, -c.height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        void* bits = nullptr;
        unique_hbitmap surface(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
        unique_memdc dc(CreateCompatibleDC(nullptr));
        ASSERT_TRUE(surface && dc);
        const HGDIOBJ old = SelectObject(dc.get(), surface.get());
        unique_hbrush brush(CreateSolidBrush(kSurface));
        const RECT all{0, 0, c.width, c.height};
        // Painted beforehand so that undrawn pixels can be told from drawn ones.
        FillRect(dc.get(), &all, brush.get());
        bitmap.Draw(dc.get(), 0, 0);
        // GDI may hold drawing calls back; they must be finished before the memory is read
        // directly.
        GdiFlush();
        int wrong = 0;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const std::uint32_t want = c.pixels[static_cast<std::size_t>(y * c.width + x)];
                // For an undrawn pixel the surface's own colour is expected.
                const std::uint32_t expected = want ? want & 0xFFFFFF : 0x123456;
                // The top byte carries no colour in this format and is masked off.
                const std::uint32_t got = static_cast<const std::uint32_t*>(bits)[y * c.width + x] & 0xFFFFFF;
                bool same = true;
                // Compares blue, green and red in turn and stops at the first one outside the
                // tolerance.
                for (int shift = 0; shift < 24 && same; shift += 8)
                    same = std::abs(int(expected >> shift & 0xFF) - int(got >> shift & 0xFF)) <= c.tolerance;
                // Every wrong pixel is counted, but only the first three of a picture are
                // reported, which keeps a badly drawn one readable.
                if (!same && ++wrong <= 3)
                    ADD_FAILURE() << "(" << x << ", " << y << "): want " << std::hex << expected << " got " << got;
            }
        }
        // The old bitmap goes back in, because a bitmap should not be deleted while it is selected
        // into a DC.
        SelectObject(dc.get(), old);
    }
}

TEST(ResourceStreams, ReadTheModulesMemoryWithoutCopyAndReportMissingOnes) {
    auto package = LoadFixturePackage("full");
    ui::ResourceStream payload(package.get(), "RESOURCE_FILE0", "BIN");
    EXPECT_EQ(payload.Text(), "payload a");
    // The bytes lie inside the loaded module's image: no copy.
    const auto base = reinterpret_cast<const std::byte*>(package.get());
    // The module handle serves as the address of the loaded image; its DOS header holds the offset
    // of the NT headers, which give the size of the whole image.
    const auto* nt =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    EXPECT_GE(payload.Bytes().data(), base);
    // The end of the data may touch the end of the image but not pass it.
    EXPECT_LE(payload.Bytes().data() + payload.Bytes().size(), base + nt->OptionalHeader.SizeOfImage);

    // Name and type must both match: RESOURCE_FILE0 was found above as BIN, yet asking for it as
    // TEXT has to fail.
    for (const auto& [name, type] : std::vector<std::pair<std::string, const char*>>{
             {"RESOURCE_FILE7", "BIN"}, {"RESOURCE_FILE0", "TEXT"}, {"RESOURCE_SCRIPT", "BIN"}}) {
        try {
            ui::ResourceStream missing(package.get(), name, type);
            ADD_FAILURE() << name << " found";
        } catch (const EResNotFound& e) {
            // The message names the resource asked for and has no closing dot, which is added only
            // when a box shows it.
            EXPECT_EQ(std::string(e.what()), name + " リソースが見つかりません");
        }
    }
}

}  // namespace
