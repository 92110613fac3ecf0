// Our small class library: the application object, a form, its controls and
// actions, bitmaps, message boxes and resource streams. Only what the installer
// relies on. Windows are created after the form's creation handler has run;
// controls keep their state (text, caption, enabled) before and after that.
// Captions and messages are CP932 texts of the package; the edit box holds
// UTF-16, as the user typed it. Windows sees UTF-16 only (win/WideText.h).
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "win/Owners.h"

namespace ui {

namespace detail {
// The window procedure of our own window classes (ui/UiDetail.h).
template <typename T>
LRESULT Trampoline(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
}  // namespace detail

// Base of everything that can be the sender of an event.
class Object {
public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object() = default;
};

using NotifyEvent = std::function<void(Object* sender)>;

// ---------------------------------------------------------------------------
// Message boxes. Every box goes through one replaceable sink so that tests can
// record them instead of blocking; production shows MessageBoxW centred on the
// screen. Caption and text are CP932.

enum class BoxKind { Message, Exception };

struct BoxRequest {
    BoxKind kind;
    HWND owner;
    std::string caption;
    std::string text;
    UINT style;
};

// Returns the button pressed (IDOK).
using BoxSink = std::function<int(const BoxRequest&)>;

// Replaces the sink; an empty one restores MessageBoxW. Returns the old sink.
BoxSink SetBoxSink(BoxSink sink);
int ShowBox(const BoxRequest& request);

// Modal box: caption the application title, the text, no icon, one OK.
void ShowMessage(const std::string& text);
// The same with 再試行 and キャンセル (captioned so on every system): true for 再試行.
bool AskRetry(const std::string& text);
// The same with はい and いいえ: true for はい.
bool AskYesNo(const std::string& text);

// The exception box's text: message plus "." when its last character sorts
// after ".".
std::string ExceptionBoxText(std::string_view message);

// Texts the system draws for the installer in a font of its own choosing:
// the message boxes and the folder browser. Where that font has no glyph
// for some of a control's text (a face the system links to it counts: it
// draws with it) and the face the forms use draws more of it, the control
// takes that face, SHIFTJIS_CHARSET, at its own font's height; elsewhere it
// keeps the system's font. True when it took the face. The fonts given live
// to the end of the program.
bool GiveReadableFont(HWND control, std::wstring_view text);
// The folder browser, once initialised: its prompt, grown with the browser
// to hold its text, and its tree, judged by the prompt and the folder names
// it shows. Never throws: the shell calls the browser's callback.
void MakeFolderBrowserReadable(HWND browser) noexcept;

// ---------------------------------------------------------------------------
// Read-only byte streams.

class Stream {
public:
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    virtual ~Stream() = default;
    virtual std::span<const std::byte> Bytes() const = 0;
    std::string_view Text() const {
        const auto bytes = Bytes();
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
};

// A view of memory the caller keeps alive.
class MemoryStream : public Stream {
public:
    MemoryStream(const void* data, std::size_t size) : bytes_(static_cast<const std::byte*>(data), size) {}
    std::span<const std::byte> Bytes() const override { return bytes_; }

private:
    std::span<const std::byte> bytes_;
};

// A resource of a module, over its LockResource memory (no copy). The memory
// lives as long as the module stays loaded. Missing → EResNotFound(name).
class ResourceStream : public Stream {
public:
    ResourceStream(HMODULE module, const std::string& name, const char* type);
    std::span<const std::byte> Bytes() const override { return bytes_; }

private:
    std::span<const std::byte> bytes_;
};

// ---------------------------------------------------------------------------
// A picture loaded from a whole BMP file.

class Bitmap {
public:
    Bitmap() = default;
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;

    // Zero bytes give an empty picture. Data the BMP reader refuses raises
    // EInvalidGraphic and leaves the picture as it was.
    void LoadFromStream(const Stream& stream);
    bool Empty() const { return !handle_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    HBITMAP Handle() const { return handle_.get(); }
    // Draws at (x, y) at the picture's own size; an empty picture draws
    // nothing, and pixels a compressed picture leaves undrawn keep what dc shows.
    void Draw(HDC dc, int x, int y) const;

private:
    unique_hbitmap handle_;
    unique_hbitmap undrawn_;  // monochrome, 1 = undrawn; null when every pixel is drawn
    int width_ = 0;
    int height_ = 0;
};

// ---------------------------------------------------------------------------
// Actions and the controls that follow them.

class Button;

class Action : public Object {
public:
    Action(std::string caption, bool enabled) : caption_(std::move(caption)), enabled_(enabled) {}

    const std::string& Caption() const { return caption_; }
    void SetCaption(std::string caption);
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled);

    NotifyEvent OnExecute;
    // Runs OnExecute when enabled; true when it ran.
    bool Execute();

private:
    friend class Button;
    void Changed();

    std::string caption_;
    bool enabled_;
    std::vector<Button*> clients_;
};

class ActionList : public Object {
public:
    Action* Add(std::string caption, bool enabled);

private:
    std::vector<std::unique_ptr<Action>> actions_;
};

class Form;

struct Bounds {
    int left, top, width, height;
};

// A child window of a form. The window exists only between the form's
// CreateHandle and its destruction; the object holds its state throughout.
class Control : public Object {
public:
    Control(Form& parent, Bounds bounds, int id) : parent_(parent), bounds_(bounds), id_(id) {}
    ~Control() override;

    HWND Handle() const { return handle_.get(); }
    const Bounds& GetBounds() const { return bounds_; }
    int Id() const { return id_; }
    Form& Parent() const { return parent_; }

    virtual void CreateHandle() = 0;

protected:
    // What differs between the controls' windows; the parent, position, id
    // and instance are the control's own, and WS_CHILD is always there.
    struct CreateArgs {
        std::wstring className{};
        std::wstring text{};
        DWORD style = 0;
        DWORD exStyle = 0;
        // Sent WM_SETFONT with the form's font.
        bool formFont = true;
        // lpCreateParams: the object, for a window class of our own.
        void* self = nullptr;
    };
    // Creates the control's window in its form's; a failure raises
    // ESystemError with the system's text.
    void Create(const CreateArgs& args);
    // Destroys the control's window; the object stays.
    void DestroyHandle();

private:
    friend class Form;
    // WM_COMMAND notifications, reflected by the form.
    virtual void Notify(WORD /*code*/) {}
    // WM_CTLCOLOR…, reflected by the form; nullptr lets the form decide.
    virtual HBRUSH ControlColor(HDC /*dc*/) { return nullptr; }
    // The form's window destroys its children; their owners only let go.
    void ForgetHandle();

    Form& parent_;
    Bounds bounds_;
    int id_;
    unique_hwnd handle_;
};

// A label that draws only its text: the form paints its own background
// (colour and picture) beneath it.
class Label : public Control {
public:
    Label(Form& parent, Bounds bounds, int id, std::string caption)
        : Control(parent, bounds, id), caption_(std::move(caption)) {}

    const std::string& Caption() const { return caption_; }
    void CreateHandle() override;

    NotifyEvent OnClick;

protected:
    // The label's own font and colour; the form's when null / CLR_INVALID.
    virtual HFONT TextFont() const;
    virtual COLORREF TextColor() const;
    virtual HCURSOR Cursor() const;

private:
    friend LRESULT detail::Trampoline<Label>(HWND, UINT, WPARAM, LPARAM);
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void Paint(HDC dc);

    std::string caption_;
    bool pressed_ = false;
};

// A label that looks like a link: blue, underlined, hand cursor.
class LinkLabel : public Label {
public:
    LinkLabel(Form& parent, Bounds bounds, int id, std::string caption);

protected:
    HFONT TextFont() const override { return font_.get(); }
    COLORREF TextColor() const override;
    HCURSOR Cursor() const override;

private:
    unique_hfont font_;
};

// A single-line edit box with the colour of tool-tip backgrounds. OnChange runs
// synchronously on every real change of the text: a user's edit and SetText,
// also before the window exists; never for identical text. The text is UTF-16:
// a typed or chosen path may hold characters outside CP932.
class Edit : public Control {
public:
    Edit(Form& parent, Bounds bounds, int id) : Control(parent, bounds, id) {}

    const std::wstring& Text() const { return text_; }
    void SetText(std::wstring text);

    NotifyEvent OnChange;

    void CreateHandle() override;

private:
    void Notify(WORD code) override;
    HBRUSH ControlColor(HDC dc) override;

    std::wstring text_;
};

// A push button bound to an action: caption, enabled state and click follow it.
class Button : public Control {
public:
    Button(Form& parent, Bounds bounds, int id, Action& action);
    ~Button() override;

    Action& GetAction() const { return action_; }
    void CreateHandle() override;

private:
    friend class Action;
    void Notify(WORD code) override;
    void ActionChanged();

    Action& action_;
};

// A progress bar that has a window only while it is shown: a form that never
// shows it has no trace of it. Its position is `done` of `total`.
class ProgressBar : public Control {
public:
    ProgressBar(Form& parent, Bounds bounds, int id);

    // Nothing until Show: the bar is made when it is shown.
    void CreateHandle() override;
    // On top of the siblings it covers; the parent's window must exist.
    void Show();
    void Hide();
    bool Visible() const { return Handle() != nullptr; }
    void SetProgress(std::uint64_t done, std::uint64_t total);
    // The position in the bar's own range, 0 … kRange.
    int Position() const;
    static constexpr int kRange = 10000;
};

// ---------------------------------------------------------------------------
// A top-level form: fixed single border, minimise and close only, centred on
// first show, button-face background, its own font given to its controls.

struct FormOptions {
    const char* className = "vpForm";
    int clientWidth = 600;
    int clientHeight = 300;
    const char* fontFace = "ＭＳ Ｐゴシック";
    int fontHeight = -12;
};

class Form : public Object {
public:
    explicit Form(FormOptions options = {});
    ~Form() override;

    const std::string& Caption() const { return caption_; }
    void SetCaption(std::string caption);
    HWND Handle() const { return handle_.get(); }
    HFONT Font() const { return font_.get(); }
    const LOGFONTW& FontSpec() const { return fontSpec_; }

    NotifyEvent OnCreate;
    NotifyEvent OnDestroy;
    // Paints on the DC handed to it; origin at the client area's top-left.
    std::function<void(Object* sender, HDC dc)> OnPaint;

    // Runs OnCreate; an exception goes to the exception box.
    void DoCreate();
    // Creates the (hidden) window and the windows of all controls.
    void CreateHandle();
    // Shows the window, centred on the screen the first time.
    void Show();
    // Destroys the window; for the application's main form this ends Run.
    void Close();
    // A request to close from the user or the system (close box, Alt+F4, the
    // task bar's Close): closes, or while closing is held, keeps the request.
    void RequestClose();
    // While held (a run in progress), requests to close are kept; letting go
    // carries out a kept request.
    void HoldClose(bool hold);
    bool CloseRequested() const { return closeRequested_; }
    // Runs OnDestroy and destroys the window; the owner calls it before delete.
    void BeforeDestruction();

    // The live form whose window this is, or nullptr.
    static Form* FromHandle(HWND window);

    // Paints background colour and OnPaint for the form-relative rectangle
    // `area` into dc, whose origin is at `origin` in form coordinates.
    void PaintBackground(HDC dc, POINT origin, const RECT& area);

protected:
    template <typename T, typename... Args>
    T* Add(Args&&... args) {
        auto control = std::make_unique<T>(*this, std::forward<Args>(args)...);
        T* raw = control.get();
        controls_.push_back(std::move(control));
        return raw;
    }

    template <typename T, typename... Args>
    T* AddComponent(Args&&... args) {
        auto component = std::make_unique<T>(std::forward<Args>(args)...);
        T* raw = component.get();
        components_.push_back(std::move(component));
        return raw;
    }

private:
    friend LRESULT detail::Trampoline<Form>(HWND, UINT, WPARAM, LPARAM);
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    Control* FindControl(HWND window) const;
    void PaintClient(HDC dc, const RECT& area);

    FormOptions options_;
    std::string caption_;
    LOGFONTW fontSpec_{};
    unique_hfont font_;
    unique_hwnd handle_;
    bool shown_ = false;
    bool destroyed_ = false;
    bool holdClose_ = false;
    bool closeRequested_ = false;
    HWND lastFocus_ = nullptr;
    // Components (action lists) outlive the controls bound to them.
    std::vector<std::unique_ptr<Object>> components_;
    std::vector<std::unique_ptr<Control>> controls_;
};

// Owner of a form: runs BeforeDestruction (OnDestroy first) before deleting.
struct FormDeleter {
    void operator()(Form* form) const {
        form->BeforeDestruction();
        delete form;
    }
};
template <typename T>
using FormPtr = std::unique_ptr<T, FormDeleter>;

// ---------------------------------------------------------------------------
// The application object.

class Application {
public:
    static Application& Get();

    // Registers the common controls.
    void Initialize();
    const std::string& Title() const { return title_; }
    void SetTitle(std::string title);
    // The application window: zero-size, titled with the title, the owner of
    // every form. It is the program's one task-bar entry (an owned window gets
    // none); made on first use, shown by Run.
    HWND Handle();

    // Constructs a form, runs its creation handler (exceptions go to the
    // exception box) and creates its still hidden window.
    template <typename T, typename... Args>
    FormPtr<T> CreateForm(Args&&... args) {
        FormPtr<T> form(new T(std::forward<Args>(args)...));
        form->DoCreate();
        form->CreateHandle();
        return form;
    }

    // Shows the main form and dispatches messages until it is closed; 0.
    int Run(Form& mainForm);
    Form* MainForm() const { return mainForm_; }
    // Dispatches the messages waiting now; false when WM_QUIT came.
    bool ProcessMessages();
    // Dispatches the messages waiting now except the user's keyboard and
    // client-area mouse input, which is dropped: the windows paint, move and
    // answer the system while a long task ignores the user. Alt+F4 still
    // arrives (as a close request), and so do the title bar's buttons. A
    // WM_QUIT is posted again for the main loop.
    void ProcessMessagesIgnoringInput();

    // While a ShutdownBlock lives: the application window and every form
    // answer WM_QUERYENDSESSION with FALSE.
    bool ShutdownBlocked() const { return shutdownBlocks_ > 0; }

    // The exception box. Never throws.
    void ShowException(std::string_view message) noexcept;
    // Inside a catch: shows the exception being handled. Never throws.
    void HandleException() noexcept;

private:
    Application() = default;
    bool Dispatch(MSG& msg);
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    std::string title_;
    Form* mainForm_ = nullptr;
    unique_hwnd handle_;
    std::vector<HWND> hiddenOwned_;  // while the application window is minimised
    int shutdownBlocks_ = 0;
    friend class ShutdownBlock;
};

// Holds off the end of the session (shut-down, log-off) while it lives: the
// windows refuse WM_QUERYENDSESSION, and the system shows `reason` beside the
// application window and `form` (ShutdownBlockReasonCreate; where that call
// fails, the refusal still stands).
class ShutdownBlock {
public:
    ShutdownBlock(HWND form, const std::string& reason);
    ~ShutdownBlock();
    ShutdownBlock(const ShutdownBlock&) = delete;
    ShutdownBlock& operator=(const ShutdownBlock&) = delete;

private:
    std::vector<HWND> windows_;  // those that took the reason
};

}  // namespace ui
