/*
 * Underlines a copy of the form's font description and owns the resulting font, which Label's
 * painting picks up through the overridden TextFont.
 */
#include "ui/UiDetail.h"

namespace ui {

LinkLabel::LinkLabel(Form& parent, Bounds bounds, int id, std::string caption)
    : Label(parent, bounds, id, std::move(caption)) {
    LOGFONTW logFont = parent.FontSpec();
    logFont.lfUnderline = TRUE;
    font_.reset(CreateFontIndirectW(&logFont));
}

COLORREF LinkLabel::TextColor() const { return RGB(0, 0, 255); }
HCURSOR LinkLabel::Cursor() const { return detail::SystemCursor(IDC_HAND); }

}  // namespace ui
