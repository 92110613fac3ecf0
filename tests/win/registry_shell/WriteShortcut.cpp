// vp_write_shortcut LINK TARGET: writes a shortcut in a process of its own, so
// that a test can write it under another locale than its own (Wine takes the
// code page a shortcut is written in from the process's LANG).
#include <windows.h>

#include "TestSupport.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    return MakeShortcut(argv[1], argv[2]) ? 0 : 1;
}
