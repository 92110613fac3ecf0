/*
 * Runs inside the control's process: the hook picks the probe message out of the calls it sees,
 * Answer writes the font into the driver's file mapping, and every call goes on to the next hook.
 */
#include "tests/e2e/probe/FontProbe.h"

namespace {

void Answer(HWND control, DWORD driverProcess) {
    const HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, FontProbeMappingName(driverProcess).c_str());
    if (!mapping) return;
    if (auto* answer =
            static_cast<FontProbeAnswer*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(FontProbeAnswer)))) {
        auto font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
        if (!font) font = static_cast<HFONT>(GetStockObject(SYSTEM_FONT));
        GetObjectW(font, sizeof(answer->font), &answer->font);
        if (const HDC dc = CreateCompatibleDC(nullptr)) {
            // GetTextFaceW reports on the font selected into the DC, so select it first, and put
            // the old one back before DeleteDC.
            const HGDIOBJ old = SelectObject(dc, font);
            GetTextFaceW(dc, LF_FACESIZE, answer->realisedFace);
            SelectObject(dc, old);
            DeleteDC(dc);
        }
        // Set last, and even if no DC was made; realisedFace is then left unwritten.
        answer->answered = 1;
        UnmapViewOfFile(answer);
    }
    CloseHandle(mapping);
}

}  // namespace

extern "C" __declspec(dllexport) LRESULT CALLBACK FontProbeHook(int code, WPARAM wParam, LPARAM lParam) {
    // The same string yields the same message number in every process of the session.
    static const UINT probe = RegisterWindowMessageW(kFontProbeMessage);
    const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && sent->message == probe) Answer(sent->hwnd, static_cast<DWORD>(sent->wParam));
    return CallNextHookEx(nullptr, code, wParam, lParam);
}
