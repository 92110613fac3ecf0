// What the player sees of a patch run: the window keeps answering between
// pieces, and once the run has lasted a moment a bar in the window and the
// task-bar button's progress show how far it has got.
#pragma once
#include <windows.h>
#include <shobjidl.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "ui/Ui.h"
#include "win/Owners.h"

class RunProgress {
public:
    // covered: the controls the bar stands over while it shows.
    RunProgress(ui::ProgressBar& bar, std::vector<ui::Control*> covered);
    RunProgress(const RunProgress&) = delete;
    RunProgress& operator=(const RunProgress&) = delete;
    ~RunProgress() { Clear(); }

    // Shows how far the run has got and lets the window answer; input waits.
    void Update(std::uint64_t done, std::uint64_t total);
    // Gone: no bar, no task-bar progress, the covered controls back.
    void Clear();

private:
    void Show();

    ui::ProgressBar& bar_;
    std::vector<ui::Control*> covered_;
    ULONGLONG started_;
    ULONGLONG lastUpdate_ = 0;
    // Declared before the list: the list is released before the apartment goes.
    std::optional<ComApartment> apartment_;
    ComPtr<ITaskbarList3> taskbar_;
};
