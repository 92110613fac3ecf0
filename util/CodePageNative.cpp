// Native builds have no system code page: they use CP932's own tables.
#include "util/CodePage.h"

const CodePage& DefaultCodePage() { return Cp932CodePage(); }
