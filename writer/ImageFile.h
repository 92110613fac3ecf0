// The file a loaded module's image was mapped from, open for reading, so that
// bytes of its resources can be read with ReadFile (see SourceFile). It is
// opened again by the module's path, so it is taken only when the system says
// it is the very file the image maps: one put at that path after the start
// (the exe renamed away and another file named like it, by any user who can
// write its folder) is refused. Held open, the file cannot be written: the
// image already forbids that, and the handle shares reading and deletion only.
#pragma once
#include <windows.h>

#include <cstddef>
#include <span>

#include "writer/Payload.h"
#include "win/Owners.h"

class ImageFile {
public:
    // Never fails: where the file cannot be opened or proven, the object
    // holds none and every SourceOf gives no handle.
    explicit ImageFile(HMODULE module);

    bool Holds() const { return static_cast<bool>(file_); }

    // Where `bytes`, which lie in the module's image, stand in the file; no
    // handle where they do not lie wholly in one section's data from the
    // file.
    SourceFile SourceOf(std::span<const std::byte> bytes) const;

private:
    HMODULE module_;
    unique_hfile file_;
};
