// The rule every output name must pass to be written inside the game's
// directory, the installer's and vpack's alike. Portable: CP932 bytes.
#pragma once
#include <string>
#include <string_view>

// The installer names its own working files in the game's directory (staged
// bytes, backups, the journal, the lock) with this prefix, and its next start
// deletes or puts back what a run left under it: no output name may use it.
inline constexpr char kWorkingFilePrefix[] = "~vp~";

// Why a "%OutFiles" name cannot be written inside the game's directory.
enum class OutputNameFault {
    None,
    Empty,               // the empty entry: no file at all
    Absolute,            // starts with '\' or '/'
    Drive,               // "C:..."
    ControlCharacter,    // detail: the byte
    ForbiddenCharacter,  // one of < > : " / | ? *; detail: the byte
    EmptyFolderName,     // a doubled or final '\'
    ParentFolder,        // a ".." part
    CurrentFolder,       // a "." part
    TrailingDotOrBlank,  // a part ending in '.' or ' ', which Windows drops
    DeviceName,          // CON, PRN, AUX, NUL, COM1-9, LPT1-9 before a dot, any case; detail: that name
    WorkingFilePrefix,   // the last part begins with kWorkingFilePrefix, any case; detail: the prefix as written
};

struct OutputNameProblem {
    OutputNameFault fault = OutputNameFault::None;
    std::string detail;  // CP932: the offending byte, the device name, or the prefix
    explicit operator bool() const { return fault != OutputNameFault::None; }
};

// The first reason, in the order listed above (every part's characters before
// any part's shape, the working-file prefix last), why name cannot be written
// inside the game's directory; a falsy answer when it can. A name of the
// installer's own working files fails with WorkingFilePrefix alone. Judged on
// CP932 bytes: a trail byte 0x5C or 0x7C belongs to its character.
OutputNameProblem CheckOutputName(std::string_view name);

// The part of a file name before its first dot (blanks before the dot
// dropped) when Windows reserves it for a device (CON, PRN, AUX, NUL,
// COM1-9, LPT1-9, any case); empty otherwise.
std::string ReservedDeviceName(std::string_view part);
