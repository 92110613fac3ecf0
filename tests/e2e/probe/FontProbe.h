// The font a control of another process draws with, asked inside that
// process: a font handle means nothing outside the process that made it (and
// under Wine WM_GETFONT sent from outside answers nothing). vpdrive loads this
// DLL into the installer with a hook on the control's thread and sends the
// control the registered message kFontProbeMessage, wParam its own process
// id; the hook answers in the file mapping FontProbeMappingName(that id).
#pragma once
#include <windows.h>

#include <string>

inline constexpr wchar_t kFontProbeMessage[] = L"vpdrive-font-probe";
// The hook procedure's exported name (a WH_CALLWNDPROC hook).
inline constexpr char kFontProbeHook[] = "FontProbeHook";

struct FontProbeAnswer {
    LONG answered;                      // 1 once the hook has written
    LOGFONTW font;                      // the control's WM_GETFONT; the system font where it gives none
    wchar_t realisedFace[LF_FACESIZE];  // the face the system realised for it
};

inline std::wstring FontProbeMappingName(DWORD driverProcess) {
    return L"Local\\vpdrive-font-probe-" + std::to_wstring(driverProcess);
}
