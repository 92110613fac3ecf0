/*
 * Checks texts drawn by system controls by drawing them again and looking for the same pixels on
 * the screen. The functions for the message box and the folder browser turn controls into TextPart
 * records, and CheckDrawn takes these one by one through CheckPart. There the order counts:
 * ProbeFont gets the font from the control's own process, the font gives the text's measured size,
 * and only then can a picture of that size be drawn and searched for. A check that does not hold
 * throws, so a report comes back only when every part passed.
 */
#include "tests/e2e/driver/Drawn.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "tests/drive/Gui.h"
#include "tests/e2e/driver/PictureMatch.h"
#include "tests/e2e/probe/FontProbe.h"
#include "win/Owners.h"

namespace {

bool IsClass(HWND window, const wchar_t* name) { return _wcsicmp(ClassName(window).c_str(), name) == 0; }

RECT ClientArea(HWND control) {
    RECT r{};
    GetClientRect(control, &r);
    return r;
}

// As a static text control (SS_LEFT) draws its text.
UINT StaticFormat(HWND text) {
    UINT format = DT_WORDBREAK | DT_EXPANDTABS;
    if (GetWindowLongW(text, GWL_STYLE) & SS_NOPREFIX) format |= DT_NOPREFIX;
    return format;
}

std::string Size(long width, long height) { return std::to_string(width) + " x " + std::to_string(height); }

std::string Place(const RECT& r) {
    return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ") " +
           Size(r.right - r.left, r.bottom - r.top);
}

// A RECT is laid out as two POINTs, so one call maps both corners; a null target window means
// screen coordinates.
RECT OnScreen(HWND control, RECT r) {
    MapWindowPoints(control, nullptr, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// Edges that touch count as inside: the area of a message text or a button is its whole client
// area and must pass.
bool Inside(const RECT& inner, const RECT& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

// The control's font, asked inside the installer through the probe's hook.
FontProbeAnswer ProbeFont(const std::wstring& probeDll, HWND control) {
    if (probeDll.empty()) throw std::runtime_error("the drawn step needs the font probe: no --probe-dll given");
    // Loaded once and kept: the path of the first call serves all later ones, and the module stays
    // in place while its hook procedure is in use.
    static const HMODULE probe = LoadLibraryW(probeDll.c_str());
    const auto hook =
        probe ? reinterpret_cast<HOOKPROC>(reinterpret_cast<void (*)()>(GetProcAddress(probe, kFontProbeHook)))
              : nullptr;
    if (!hook) throw std::runtime_error("cannot load the font probe " + Narrow(probeDll));
    // Must exist before the message goes out. The name holds this process's id, and the message
    // carries the same id. A new mapping without a file behind it starts as zeros, so answered
    // reads false until it is filled in.
    const unique_handle mapping(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                   sizeof(FontProbeAnswer),
                                                   FontProbeMappingName(GetCurrentProcessId()).c_str()));
    const unique_view view(mapping ? MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, sizeof(FontProbeAnswer))
                                   : nullptr);
    if (!view) throw std::runtime_error("cannot make the font probe's answer mapping");
    // A hook for another process's thread has to live in a DLL, which the system loads over there.
    // WH_CALLWNDPROC sees sent messages, not posted ones, hence the send below; the thread id
    // keeps the hook to the thread that owns the control.
    const HHOOK hooked = SetWindowsHookExW(WH_CALLWNDPROC, hook, probe, GetWindowThreadProcessId(control, nullptr));
    if (!hooked) throw std::runtime_error("cannot hook the installer's thread: " + std::to_string(GetLastError()));
    // Takes the hook off on every way out, the StepFailure below included.
    const auto unhook = scope_exit([hooked] { UnhookWindowsHookEx(hooked); });
    DWORD_PTR ignored = 0;
    // The call's own result is not looked at: whether the probe ran is told by the mapping alone.
    // A hung thread costs at most about five seconds here.
    SendMessageTimeoutW(control, RegisterWindowMessageW(kFontProbeMessage), GetCurrentProcessId(), 0, SMTO_ABORTIFHUNG,
                        5000, &ignored);
    const auto* answer = static_cast<const FontProbeAnswer*>(view.get());
    if (!answer->answered) throw StepFailure("the font probe answering inside the installer", "no answer");
    // Returned as a copy, since the view is unmapped when this function ends.
    return *answer;
}

std::string Describe(const FontProbeAnswer& font) {
    std::string name = Narrow(font.realisedFace) + " " + std::to_string(font.font.lfHeight) + ", charset " +
                       std::to_string(font.font.lfCharSet);
    // The system may realise another face than the one requested; then both are named, for
    // example: Tahoma -11, charset 0 (asked for as "MS Shell Dlg"). Case alone makes no
    // difference.
    if (_wcsicmp(font.realisedFace, font.font.lfFaceName) != 0)
        name += " (asked for as " + Quote(font.font.lfFaceName) + ")";
    return name;
}

// The characters of text (control characters aside) the font has no glyph for.
int MissingGlyphs(HFONT font, const std::wstring& text, int* characters) {
    // Line breaks and tabs steer the layout and have no glyph to look for, so they would be
    // counted as missing. A text "a\nb" gives 2 characters.
    std::wstring shown;
    for (wchar_t c : text)
        if (c >= L' ') shown += c;
    *characters = static_cast<int>(shown.size());
    const unique_memdc dc(CreateCompatibleDC(nullptr));
    const SelectedObject selected(dc.get(), font);
    std::vector<WORD> glyphs(shown.size());
    // With this flag a character without a glyph comes back as 0xFFFF; without it, it would get
    // the font's default glyph and pass for present.
    if (GetGlyphIndicesW(dc.get(), shown.c_str(), static_cast<int>(shown.size()), glyphs.data(),
                         GGI_MARK_NONEXISTING_GLYPHS) == GDI_ERROR)
        throw std::runtime_error("the font has no glyph table to ask");
    return static_cast<int>(std::count(glyphs.begin(), glyphs.end(), 0xFFFF));
}

// DT_CALCRECT draws nothing and only adjusts the rectangle. With DT_WORDBREAK the lines break at
// width and the height grows: two lines of 13 pixels give a height of 26. A single word wider than
// width still widens the result, so the caller has to compare both dimensions.
SIZE Measure(HFONT font, const TextPart& part, int width) {
    const unique_memdc dc(CreateCompatibleDC(nullptr));
    const SelectedObject selected(dc.get(), font);
    RECT r{0, 0, width, 0};
    DrawTextW(dc.get(), part.text.c_str(), static_cast<int>(part.text.size()), &r, part.format | DT_CALCRECT);
    return {r.right - r.left, r.bottom - r.top};
}

// The colour most pixels show: behind a text, its background.
std::uint32_t MostFrequent(const std::vector<std::uint32_t>& pixels) {
    std::map<std::uint32_t, long> counts;
    for (std::uint32_t p : pixels) ++counts[p];
    std::uint32_t most = 0;
    long highest = -1;
    // The map runs from the lowest colour up and only a higher count replaces the leader, so a tie
    // goes to the lower value. No pixels at all give 0.
    for (const auto& [colour, count] : counts)
        if (count > highest) {
            highest = count;
            most = colour;
        }
    return most;
}

// Captured pixels are 0x00RRGGBB, a COLORREF is 0x00BBGGRR: 0xFF8000 becomes RGB(255, 128, 0),
// which is 0x000080FF.
COLORREF FromRgb(std::uint32_t rgb) { return RGB(rgb >> 16 & 0xFF, rgb >> 8 & 0xFF, rgb & 0xFF); }

std::string CheckPart(const std::wstring& probeDll, HWND window, const TextPart& part, DWORD timeoutMs) {
    // Nothing of it hidden: the control and the window would cut what lies beyond their client areas.
    const RECT area = OnScreen(part.control, part.area);
    RECT client = ClientArea(window);
    client = OnScreen(window, client);
    if (!Inside(area, OnScreen(part.control, ClientArea(part.control))) || !Inside(area, client))
        throw StepFailure(part.name + " inside its window's client area " + Place(client), "at " + Place(area));

    const FontProbeAnswer probed = ProbeFont(probeDll, part.control);
    // GDI font handles belong to their process, so the font is made anew here from the LOGFONT the
    // probe brought back.
    const unique_hfont font(CreateFontIndirectW(&probed.font));
    const std::string fontName = Describe(probed);
    int characters = 0;
    if (const int missing = MissingGlyphs(font.get(), part.text, &characters))
        throw StepFailure(part.name + " " + Quote(part.text) + " in a font with a glyph for each of its " +
                              std::to_string(characters) + " characters",
                          fontName + ", without a glyph for " + std::to_string(missing) + " of them");

    const int width = part.area.right - part.area.left, height = part.area.bottom - part.area.top;
    const SIZE needed = Measure(font.get(), part, width);
    // Tested before any picture is drawn: one larger than the area could not be found in it, and
    // this failure says why.
    if (needed.cx > width || needed.cy > height)
        throw StepFailure(part.name + " whole: " + Size(needed.cx, needed.cy) + " in " + fontName,
                          "an area of " + Size(width, height));

    Reference picture;
    picture.width = needed.cx;
    picture.height = needed.cy;
    PictureFound found;
    std::uint32_t background = 0;
    // Poll's result is dropped on purpose of the report: found and background keep the last
    // attempt, which decides below and supplies the nearest place and the count of differing
    // pixels.
    Poll(
        [&] {
            const std::vector<std::uint32_t> shot = CaptureScreen(area);
            // Taken afresh from each shot, as the window may not have painted its background yet.
            // The picture is drawn on the same colour, so that blended glyph edges can match too.
            background = MostFrequent(shot);
            picture.pixels = DrawTextPicture(font.get(), part.text, part.format, needed, GetSysColor(part.colour),
                                             FromRgb(background));
            found = FindPicture(picture, shot, width, height, 0);
            return found.found;
        },
        timeoutMs);
    const std::string drawn =
        "drawn with DrawTextW in " + fontName + " on " + HexColour(background) + ", " + Size(needed.cx, needed.cy);
    if (!found.found)
        throw StepFailure(part.name + " as " + drawn + ", within its " + Size(width, height),
                          "nowhere; nearest at (" + std::to_string(found.x) + ", " + std::to_string(found.y) +
                              "), where " + std::to_string(found.mismatches) + " of " +
                              std::to_string(needed.cx * needed.cy) + " pixels differ");
    return part.name + ": " + std::to_string(characters) + " characters with glyphs, shown as " + drawn + " (" +
           std::to_string(needed.cx * needed.cy) + " pixels equal) at (" + std::to_string(found.x) + ", " +
           std::to_string(found.y) + ") of " + Size(width, height);
}

}  // namespace

std::vector<TextPart> MessageBoxParts(HWND box) {
    std::vector<TextPart> parts;
    if (const HWND text = MessageTextControl(box))
        parts.push_back({"the text", text, WindowText(text), StaticFormat(text), ClientArea(text)});
    int buttons = 0;
    for (HWND child : Descendants(box)) {
        // Hidden buttons are left out before the counter moves: with the second of three hidden,
        // the others are reported as button 1 and button 2.
        if (!IsClass(child, L"Button") || !IsWindowVisible(child)) continue;
        const std::wstring caption = WindowText(child);
        // No DT_NOPREFIX here: an & in a caption marks the access key and is not shown itself.
        parts.push_back({"button " + std::to_string(++buttons) + " " + Quote(caption), child, caption, DT_SINGLELINE,
                         ClientArea(child), COLOR_BTNTEXT});
    }
    return parts;
}

TextPart BrowserPromptPart(HWND browser) {
    const HWND prompt = BrowserPromptControl(browser);
    if (!prompt) throw StepFailure("a prompt in the folder browser", "no static text");
    return {"the prompt", prompt, WindowText(prompt), StaticFormat(prompt), ClientArea(prompt)};
}

TextPart BrowserFolderPart(HANDLE process, HWND browser, const std::wstring& label) {
    const std::string name = "the folder " + Quote(label);
    RECT area{};
    bool selected = false;
    if (!BrowserFolder(process, browser, label, &area, &selected))
        throw StepFailure(name + " shown in the browser's tree", "not among the folders shown");
    // A selected item is drawn in highlight colours, which the part's default COLOR_WINDOWTEXT
    // would not match.
    if (selected) throw StepFailure(name + " shown and not selected", "selected");
    // A tree shows an & in a label as it stands, hence DT_NOPREFIX. The area is the label's
    // rectangle, not the whole client area as for the other parts.
    return {name, FirstDescendantOfClass(browser, L"SysTreeView32"), label, DT_SINGLELINE | DT_NOPREFIX, area};
}

std::string CheckDrawn(const std::wstring& probeDll, HWND window, const std::vector<TextPart>& parts, DWORD timeoutMs) {
    // Without this an empty list would pass with nothing looked at.
    if (parts.empty()) throw StepFailure("a text to look at", "none");
    std::string report;
    // The timeout holds for each part anew: three parts at 2000 ms may poll for 6 seconds in all.
    for (const TextPart& part : parts) {
        if (!report.empty()) report += '\n';
        report += CheckPart(probeDll, window, part, timeoutMs);
    }
    return report;
}
