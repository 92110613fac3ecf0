// The writer's test hooks: empty unless a test sets them. The kill-point
// tests end the process at a change; others slow pieces or fake a network
// drive's flushes.
#pragma once
#include <functional>

// Runs after every piece the run's own thread has written, before the
// progress is told (a compressed payload staged on the second thread calls
// it for none of its pieces); empty unless set. Tests slow each piece with it
// to make a run long without a slow disk. Returns the previous one.
using PieceHook = std::function<void()>;
PieceHook SetPieceHook(PieceHook hook);

// Runs before every call that changes the directory (a create, rename, delete,
// the journal's commit mark, the lock's release), told what the call is;
// empty unless set. The kill-point tests end the process there.
using ChangeHook = std::function<void(const wchar_t* change)>;
ChangeHook SetChangeHook(ChangeHook hook);

// Stands in for each folder's flush when set: its error is the flush's
// (ERROR_SUCCESS: the flush is made for real), and with `remote` set the
// volume counts as a network one. Empty unless set; tests fake a network
// drive's answers with it.
using FolderFlushHook = std::function<unsigned long(bool& remote)>;
FolderFlushHook SetFolderFlushHook(FolderFlushHook hook);

// The writer's side: each call runs the hook when one is set.
void BeforeChange(const wchar_t* change);
void AfterPiece();
// The folder flush the hook stands in for, when one is set (see FolderFlushHook).
bool FakedFolderFlush(unsigned long& error, bool& remote);
