// The drawn step: texts the system draws for the installer (a message box,
// the folder browser) show whole on the screen, in a font with a glyph for
// each of their characters. The font is the control's own, asked inside the
// installer (tests/e2e/probe); the picture it must show is the text drawn
// with DrawTextW in that font, looked for among the pixels on the screen.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

struct TextPart {
    std::string name;        // for reports: "the text", "button 2", "the prompt", "the folder …"
    HWND control = nullptr;  // the window whose font draws the text
    std::wstring text;
    // DrawTextW's format as the control draws the text, but for its alignment
    // in the area: the picture is drawn at its own size and looked for there.
    UINT format = 0;
    RECT area{};                    // where in the control's client area the text shows
    int colour = COLOR_WINDOWTEXT;  // the system colour it is drawn in
};

// A message box's text and its buttons' captions.
std::vector<TextPart> MessageBoxParts(HWND box);
// The folder browser's prompt.
TextPart BrowserPromptPart(HWND browser);
// A folder of the browser's tree that is shown and not selected (its
// colours are the tree's own); StepFailure when there is none.
TextPart BrowserFolderPart(HANDLE process, HWND browser, const std::wstring& label);

// Each part within window's client area, in a font with every glyph, its
// picture found whole where it shows (polled until timeoutMs: the window may
// still paint). StepFailure at the first part that does not hold; else a
// report line per part.
std::string CheckDrawn(const std::wstring& probeDll, HWND window, const std::vector<TextPart>& parts, DWORD timeoutMs);
