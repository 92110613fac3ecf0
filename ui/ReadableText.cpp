/*
 * Finds out whether a font can draw a text and, where another draws more of it, hands a control
 * that font. GiveReadableFont counts the characters that neither the control's font nor its linked
 * faces can draw, then counts again for a font of the same description with the forms' face.
 * MakeFolderBrowserReadable applies this to the prompt and the tree, and moves the other controls
 * when the prompt grows. The helpers in detail measure and resize windows and read the system's
 * font links. Fonts made here stay in a shared list, because controls go on using them.
 */
#include "ui/UiDetail.h"

#include <commctrl.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "win/WideText.h"

namespace ui {
namespace detail {
namespace {

// Being called at all proves that a matching font exists; returning 0 ends the enumeration after
// the first.
int CALLBACK NoteFace(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
    *reinterpret_cast<bool*>(found) = true;
    return 0;
}

// The face the forms choose by default, chosen once.
const std::wstring& ReadableFace() {
    static const std::wstring face = ChooseFace(FormOptions{}.fontFace);
    return face;
}

// Per character of text: true where the font selected into dc has no glyph.
// Control characters (line breaks, tabs) are drawn as nothing and never
// count. Empty when the font cannot tell.
std::vector<bool> MissingGlyphs(HDC dc, std::wstring_view text) {
    std::vector<WORD> glyphs(text.size());
    if (GetGlyphIndicesW(dc, text.data(), static_cast<int>(text.size()), glyphs.data(), GGI_MARK_NONEXISTING_GLYPHS) ==
        GDI_ERROR)
        return {};
    std::vector<bool> missing(text.size());
    // 0xFFFF is the mark GGI_MARK_NONEXISTING_GLYPHS asks for in place of a glyph index.
    for (std::size_t i = 0; i < text.size(); ++i) missing[i] = text[i] >= L' ' && glyphs[i] == 0xFFFF;
    return missing;
}

std::wstring TextFace(HDC dc) {
    wchar_t face[LF_FACESIZE] = {};
    GetTextFaceW(dc, LF_FACESIZE, face);
    return face;
}

// The font of the face the forms use, SHIFTJIS_CHARSET, otherwise as `like`;
// one per distinct font, kept to the end of the program (controls hold them).
HFONT ReadableFontLike(HFONT like) {
    LOGFONTW spec{};
    if (!GetObjectW(like, sizeof(spec), &spec)) return nullptr;
    // Clears the whole name, not just its start: the memcmp below compares every byte, and remains
    // of a longer old name would make equal fonts look different.
    std::fill(std::begin(spec.lfFaceName), std::end(spec.lfFaceName), L'\0');
    ReadableFace().copy(spec.lfFaceName, LF_FACESIZE - 1);
    spec.lfCharSet = SHIFTJIS_CHARSET;
    static std::vector<std::pair<LOGFONTW, unique_hfont>> made;
    for (const auto& [madeSpec, font] : made)
        if (std::memcmp(&madeSpec, &spec, sizeof(spec)) == 0) return font.get();
    unique_hfont font(CreateFontIndirectW(&spec));
    if (!font) return nullptr;
    made.emplace_back(spec, std::move(font));
    return made.back().second.get();
}

std::wstring ItemLabel(HWND tree, HTREEITEM item) {
    wchar_t label[MAX_PATH] = {};
    TVITEMW request{};
    request.mask = TVIF_TEXT;
    request.hItem = item;
    request.pszText = label;
    request.cchTextMax = MAX_PATH;
    if (!SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&request))) return {};
    return label;
}

// Every label of the items the tree holds now, one a line.
void AppendLabels(HWND tree, HTREEITEM item, std::wstring& labels) {
    // Siblings are walked by the loop and children by recursion, so each item is followed by its
    // whole subtree. A null item, as for an empty tree or a leaf, adds nothing.
    for (; item; item = reinterpret_cast<HTREEITEM>(
                     SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(item)))) {
        labels += L'\n' + ItemLabel(tree, item);
        AppendLabels(tree,
                     reinterpret_cast<HTREEITEM>(
                         SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(item))),
                     labels);
    }
}

std::wstring ClassOf(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

}  // namespace

bool FaceExists(const std::wstring& face, BYTE charSet) {
    LOGFONTW query{};
    query.lfCharSet = charSet;
    // Copies at most 31 characters, so the zeroed last one still ends the name.
    face.copy(query.lfFaceName, LF_FACESIZE - 1);
    bool found = false;
    const WindowDc screen(nullptr);
    EnumFontFamiliesExW(screen.get(), &query, NoteFace, reinterpret_cast<LPARAM>(&found), 0);
    return found;
}

std::wstring ChooseFace(const char* wanted) {
    const std::wstring face = WideFromCp932(wanted);
    static const wchar_t* const fallbacks[] = {L"MS PGothic", L"MS UI Gothic", L"Meiryo UI",       L"Yu Gothic UI",
                                               L"IPAPGothic", L"VL PGothic",   L"Noto Sans CJK JP"};
    if (FaceExists(face, SHIFTJIS_CHARSET)) return face;
    for (const wchar_t* fallback : fallbacks)
        if (FaceExists(fallback, SHIFTJIS_CHARSET)) return fallback;
    // With no candidate installed the wanted name goes back unchanged, and the font mapper picks a
    // substitute.
    return face;
}

std::vector<std::wstring> FacesOfLinkEntries(const std::vector<std::wstring>& entries) {
    std::vector<std::wstring> faces;
    for (const std::wstring& entry : entries) {
        const std::size_t comma = entry.find(L',');
        if (comma == std::wstring::npos) continue;
        // The face is the second field: in "F.TTC,Meiryo UI,128,96" the commas are at 5 and 15,
        // which gives 9 characters from 6, "Meiryo UI". Without a second comma the length is
        // larger than what is left, and substr stops at the end.
        std::wstring face = entry.substr(comma + 1, entry.find(L',', comma + 1) - comma - 1);
        face.erase(0, face.find_first_not_of(L' '));
        // For a field of spaces only, the line above has emptied it, and npos + 1 wraps to 0, so
        // this erases nothing and the entry is skipped.
        face.erase(face.find_last_not_of(L' ') + 1);
        if (!face.empty()) faces.push_back(std::move(face));
    }
    return faces;
}

std::vector<std::wstring> SystemLinkedFaces(const std::wstring& face) {
    static const wchar_t key[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\FontLink\\SystemLink";
    DWORD size = 0;
    // The first call only asks for the size, in bytes; a face without links has no value here and
    // gives an empty list.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, face.c_str(), RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &size) !=
        ERROR_SUCCESS)
        return {};
    std::wstring list(size / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, face.c_str(), RRF_RT_REG_MULTI_SZ, nullptr, list.data(), &size) !=
        ERROR_SUCCESS)
        return {};
    std::vector<std::wstring> entries;
    // The strings lie one after another, each with its own terminator; an empty one ends the list.
    for (const wchar_t* entry = list.c_str(); *entry; entry += std::wcslen(entry) + 1) entries.emplace_back(entry);
    return FacesOfLinkEntries(entries);
}

int UndrawnCharacters(HFONT font, std::wstring_view text, const LinkedFaces& linkedFaces) {
    const unique_memdc dc(CreateCompatibleDC(nullptr));
    LOGFONTW spec{};
    // 0 also stands for "cannot tell", so that a failure leaves the control with the font it has.
    if (!dc || !GetObjectW(font, sizeof(spec), &spec)) return 0;
    std::vector<bool> missing;
    std::wstring face;
    {
        const SelectedObject selected(dc.get(), font);
        missing = MissingGlyphs(dc.get(), text);
        face = TextFace(dc.get());
    }
    if (std::find(missing.begin(), missing.end(), true) == missing.end()) return 0;
    // The links are listed under the face the system realised, which for a
    // substitute ("MS Shell Dlg") is not the one asked for.
    std::vector<std::wstring> links = linkedFaces(face);
    // The name asked for is the second try, for links listed under it instead.
    if (links.empty()) links = linkedFaces(spec.lfFaceName);
    for (const std::wstring& link : links) {
        // A linked face that is not installed draws nothing; asking for it
        // would give whatever face the font mapper picks instead.
        if (!FaceExists(link, DEFAULT_CHARSET)) continue;
        LOGFONTW linked = spec;
        std::fill(std::begin(linked.lfFaceName), std::end(linked.lfFaceName), L'\0');
        link.copy(linked.lfFaceName, LF_FACESIZE - 1);
        linked.lfCharSet = DEFAULT_CHARSET;
        const unique_hfont linkedFont(CreateFontIndirectW(&linked));
        // Declared after linkedFont and so destroyed first: the font leaves the DC before it is
        // deleted.
        const SelectedObject selected(dc.get(), linkedFont.get());
        const std::vector<bool> stillMissing = MissingGlyphs(dc.get(), text);
        // An empty result means this font could not tell, so it must not clear any marks.
        if (stillMissing.size() != missing.size()) continue;
        // A character stays missing only if every font so far lacks it: with {true, true} before
        // and {false, true} from this link, {false, true} remains and the count is 1.
        for (std::size_t i = 0; i < missing.size(); ++i) missing[i] = missing[i] && stillMissing[i];
    }
    return static_cast<int>(std::count(missing.begin(), missing.end(), true));
}

RECT ChildRect(HWND child) {
    RECT r{};
    GetWindowRect(child, &r);
    // Turns both corners from screen coordinates into the parent's client coordinates, the ones
    // SetWindowPos expects for a child.
    MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
    return r;
}

void GrowWindow(HWND window, int dx, int dy) {
    RECT r{};
    GetWindowRect(window, &r);
    SetWindowPos(window, nullptr, 0, 0, r.right - r.left + dx, r.bottom - r.top + dy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

SIZE TextExtent(HWND control, UINT format, int width) {
    const std::wstring text = WindowText(control);
    const WindowDc dc(control);
    const SelectedObject selected(dc.get(), reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
    // With DT_CALCRECT nothing is drawn; the width given here matters as the limit at which
    // DT_WORDBREAK wraps.
    RECT r{0, 0, width, 0};
    DrawTextW(dc.get(), text.c_str(), static_cast<int>(text.size()), &r, format | DT_CALCRECT);
    return {r.right - r.left, r.bottom - r.top};
}

SIZE GrowStaticToText(HWND text, int maxWidth) {
    const RECT r = ChildRect(text);
    const int width = r.right - r.left, height = r.bottom - r.top;
    // As a static text control draws it (SS_LEFT).
    UINT format = DT_LEFT | DT_WORDBREAK | DT_EXPANDTABS;
    if (GetWindowLongW(text, GWL_STYLE) & SS_NOPREFIX) format |= DT_NOPREFIX;
    // The control's own width is the least limit, so a maxWidth of 0 wraps the text at the present
    // width.
    const SIZE needed = TextExtent(text, format, std::max(width, maxWidth));
    // Never negative, so the control does not shrink: at 200 by 30, a text needing 180 by 45 gives
    // a growth of 0 and 15.
    const SIZE growth{std::max(0L, needed.cx - width), std::max(0L, needed.cy - height)};
    if (growth.cx || growth.cy) GrowWindow(text, growth.cx, growth.cy);
    return growth;
}

}  // namespace detail

bool GiveReadableFont(HWND control, std::wstring_view text) {
    auto font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
    // WM_GETFONT answers null for a control that draws with the system font.
    if (!font) font = static_cast<HFONT>(GetStockObject(SYSTEM_FONT));
    const int undrawn = detail::UndrawnCharacters(font, text, detail::SystemLinkedFaces);
    if (undrawn == 0) return false;
    const HFONT readable = detail::ReadableFontLike(font);
    // Only a real gain counts: with 5 characters undrawn before, 2 left takes the new font, while
    // 5 left keeps the old one.
    if (!readable || detail::UndrawnCharacters(readable, text, detail::SystemLinkedFaces) >= undrawn) return false;
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(readable), TRUE);
    return true;
}

void MakeFolderBrowserReadable(HWND browser) noexcept {
    try {
        std::wstring prompts;
        HWND tree = nullptr;
        for (HWND child = GetWindow(browser, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
            const std::wstring kind = detail::ClassOf(child);
            if (_wcsicmp(kind.c_str(), WC_TREEVIEWW) == 0) tree = child;
            // The browser itself is not shown yet: the child's own style says.
            if (_wcsicmp(kind.c_str(), L"Static") != 0 || !(GetWindowLongW(child, GWL_STYLE) & WS_VISIBLE)) continue;
            const std::wstring text = detail::WindowText(child);
            if (text.empty()) continue;
            prompts += text;
            if (!GiveReadableFont(child, text)) continue;
            // The prompt keeps its width; what lies below it moves down.
            const RECT before = detail::ChildRect(child);
            const int dy = detail::GrowStaticToText(child, 0).cy;
            if (!dy) continue;
            for (HWND other = GetWindow(browser, GW_CHILD); other; other = GetWindow(other, GW_HWNDNEXT)) {
                const RECT r = detail::ChildRect(other);
                // With an old bottom of 80 and a growth of 15, a control at 90 goes to 105, while
                // one beginning at 79 stays.
                if (other != child && r.top >= before.bottom)
                    SetWindowPos(other, nullptr, r.left, r.top + dy, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            }
            detail::GrowWindow(browser, 0, dy);
        }
        // The player's folders are named in the installer's language: the
        // tree is judged by the prompt as well as by the names it shows now.
        if (tree) {
            std::wstring labels = prompts;
            detail::AppendLabels(tree, reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0)),
                                 labels);
            // The tree has one font for all its items, so the names are judged together; the line
            // breaks between them do not count as missing.
            GiveReadableFont(tree, labels);
        }
    } catch (...) {
        // The browser stays as the system made it.
    }
}

}  // namespace ui
