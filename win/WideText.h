// The one place where text crosses between the installer and Windows.
//
// The package's texts are CP932 (core/CodePage.h) and Windows is spoken to
// only through its wide functions, so the installer behaves the same whatever
// the system's code page: CP932 texts become UTF-16 here on their way in.
// Text that comes from the system stays UTF-16 (std::wstring) while it is
// only passed on, so a character CP932 cannot express survives.
#pragma once
#include <optional>
#include <string>
#include <string_view>

// CP932 bytes as UTF-16, whatever the system's code page is. Bytes that are
// no CP932 character become what code page 932 makes of them.
std::wstring WideFromCp932(std::string_view text);
// The same, or nothing when some bytes are no character code page 932
// defines (a lead byte without its trail, an unassigned code): for tools
// that must say where a text is broken.
std::optional<std::wstring> WideFromCp932Exactly(std::string_view text);

// UTF-16 as CP932 bytes, for a text that is shown or compared with script
// text. A character CP932 cannot express does not survive: never use the
// result as a path.
std::string Cp932FromWide(std::wstring_view text);
