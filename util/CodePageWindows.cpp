// Windows builds ask the operating system about its ANSI code page.
#include <windows.h>

#include <array>

#include "util/CodePage.h"

namespace {

class SystemCodePage final : public CodePage {
public:
    SystemCodePage() {
        for (unsigned b = 0; b < 256; ++b) lead_[b] = IsDBCSLeadByteEx(CP_ACP, static_cast<BYTE>(b)) != FALSE;
    }
    bool IsLeadByte(unsigned char b) const override { return lead_[b]; }
    bool SameText(std::string_view a, std::string_view b) const override {
        // An empty view may carry a null pointer, which the call refuses.
        return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.empty() ? "" : a.data(),
                              static_cast<int>(a.size()), b.empty() ? "" : b.data(), static_cast<int>(b.size())) ==
               CSTR_EQUAL;
    }

private:
    std::array<bool, 256> lead_{};
};

}  // namespace

const CodePage& DefaultCodePage() {
    static const SystemCodePage instance;
    return instance;
}
