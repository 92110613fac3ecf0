/*
 * Carries an action's caption and enabled state to the buttons in clients_, and a button's click
 * back to OnExecute. Setting a value it already has returns before any button is told.
 */
#include "ui/Ui.h"

namespace ui {

void Action::SetCaption(std::string caption) {
    if (caption == caption_) return;
    caption_ = std::move(caption);
    Changed();
}

void Action::SetEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    Changed();
}

bool Action::Execute() {
    if (!enabled_) return false;
    if (OnExecute) OnExecute(this);
    return true;
}

void Action::Changed() {
    for (Button* client : clients_) client->ActionChanged();
}

// The pointer stays good as the list grows: the vector moves its unique_ptrs, not the actions.
Action* ActionList::Add(std::string caption, bool enabled) {
    actions_.push_back(std::make_unique<Action>(std::move(caption), enabled));
    return actions_.back().get();
}

}  // namespace ui
