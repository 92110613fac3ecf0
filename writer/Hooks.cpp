/*
 * Keeps one replaceable callback per hook in a function-local static; the setters swap a new one
 * in and hand back the previous, and the writer's calls do nothing while a hook is empty.
 */
#include "writer/Hooks.h"

#include <utility>

namespace {

PieceHook& CurrentPieceHook() {
    static PieceHook hook;
    return hook;
}

ChangeHook& CurrentChangeHook() {
    static ChangeHook hook;
    return hook;
}

FolderFlushHook& CurrentFolderFlushHook() {
    static FolderFlushHook hook;
    return hook;
}

}  // namespace

void BeforeChange(const wchar_t* change) {
    if (const ChangeHook& hook = CurrentChangeHook()) hook(change);
}

void AfterPiece() {
    if (const PieceHook& hook = CurrentPieceHook()) hook();
}

// With no hook set, `error` and `remote` stay as the caller left them.
bool FakedFolderFlush(unsigned long& error, bool& remote) {
    const FolderFlushHook& hook = CurrentFolderFlushHook();
    if (!hook) return false;
    error = hook(remote);
    return true;
}

PieceHook SetPieceHook(PieceHook hook) { return std::exchange(CurrentPieceHook(), std::move(hook)); }

ChangeHook SetChangeHook(ChangeHook hook) { return std::exchange(CurrentChangeHook(), std::move(hook)); }

FolderFlushHook SetFolderFlushHook(FolderFlushHook hook) {
    return std::exchange(CurrentFolderFlushHook(), std::move(hook));
}
