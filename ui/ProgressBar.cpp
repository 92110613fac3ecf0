/*
 * Makes the bar's window in Show and destroys it in Hide, so the handle alone tells whether it is
 * shown; progress set while hidden is dropped.
 */
#include "ui/Ui.h"

#include <commctrl.h>

#include <algorithm>

namespace ui {

ProgressBar::ProgressBar(Form& parent, Bounds bounds, int id) : Control(parent, bounds, id) {}

void ProgressBar::CreateHandle() {}

void ProgressBar::Show() {
    if (Handle() || !Parent().Handle()) return;
    // The common controls' class (registered by Application::Initialize).
    Create({.className = PROGRESS_CLASSW, .style = PBS_SMOOTH, .formFont = false});
    SendMessageA(Handle(), PBM_SETRANGE32, 0, kRange);
    SetWindowPos(Handle(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
}

void ProgressBar::Hide() { DestroyHandle(); }

void ProgressBar::SetProgress(std::uint64_t done, std::uint64_t total) {
    if (!Handle()) return;
    // Scaled to the bar's range: 1 of 4 gives 2500. More than total counts as full, as does a
    // total of 0, which must not reach the division.
    const std::uint64_t position = total ? std::min(done, total) * kRange / total : kRange;
    SendMessageA(Handle(), PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

int ProgressBar::Position() const { return Handle() ? static_cast<int>(SendMessageA(Handle(), PBM_GETPOS, 0, 0)) : 0; }

}  // namespace ui
