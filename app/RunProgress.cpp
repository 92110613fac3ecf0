#include "app/RunProgress.h"

#include <utility>

namespace {

// A run shorter than this shows no progress: a small patch looks as it always has.
constexpr ULONGLONG kProgressDelayMs = 500;
// A piece takes about a millisecond on a fast disk: painting the bar and
// answering the system after every one cost a third of the write itself.
constexpr ULONGLONG kUpdateEveryMs = 50;

}  // namespace

RunProgress::RunProgress(ui::ProgressBar& bar, std::vector<ui::Control*> covered)
    : bar_(bar), covered_(std::move(covered)), started_(GetTickCount64()) {}

void RunProgress::Update(std::uint64_t done, std::uint64_t total) {
    const ULONGLONG now = GetTickCount64();
    if (done < total && now - lastUpdate_ < kUpdateEveryMs) return;
    lastUpdate_ = now;
    if (!bar_.Visible() && now - started_ >= kProgressDelayMs) Show();
    bar_.SetProgress(done, total);
    if (taskbar_) taskbar_->SetProgressValue(ui::Application::Get().Handle(), done, total);
    ui::Application::Get().ProcessMessagesIgnoringInput();
}

void RunProgress::Clear() {
    if (taskbar_) taskbar_->SetProgressState(ui::Application::Get().Handle(), TBPF_NOPROGRESS);
    taskbar_.reset();
    apartment_.reset();
    if (!bar_.Visible()) return;
    bar_.Hide();
    for (ui::Control* control : covered_)
        if (control->Handle()) ShowWindow(control->Handle(), SW_SHOWNA);
}

void RunProgress::Show() {
    for (ui::Control* control : covered_)
        if (control->Handle()) ShowWindow(control->Handle(), SW_HIDE);
    bar_.Show();
    // The task-bar button belongs to the application window. Its list needs
    // an apartment, held only while the progress shows.
    apartment_.emplace();
    if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                taskbar_.put_void())) ||
        FAILED(taskbar_->HrInit()))
        taskbar_.reset();
    if (taskbar_) taskbar_->SetProgressState(ui::Application::Get().Handle(), TBPF_NORMAL);
}
