#include <windows.h>

#include <string>

#include "core/Errors.h"
#include "win/Owners.h"
#include "win/WideText.h"

namespace {

std::string SystemErrorText(DWORD code) {
    // Owned at once: building the texts below may throw.
    unique_localtext buffer;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(buffer.put()), 0, nullptr);
    std::wstring text(buffer ? buffer.get() : L"", buffer ? length : 0);
    buffer.reset();
    // The system's texts end in a line break, which the exception box would
    // show as an empty line.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    if (text.empty()) return "システムエラー (コード " + std::to_string(code) + ")";
    return Cp932FromWide(text);
}

}  // namespace

ESystemError::ESystemError(unsigned long code) : EError(SystemErrorText(code), code) {}
