// Texts the system draws for the installer in a font of its own: which
// characters a font draws (itself or through a face linked to it), and a
// control whose font cannot draw its text taking the forms' face.
#include <gtest/gtest.h>

#include "tests/win/form/FormHarness.h"
#include "ui/UiDetail.h"

namespace {

// Checks how the library decides whether a font can draw a text, and when a control's font is
// replaced because it cannot. The helpers build fonts by face name, probe single glyphs and search
// the installed fonts for a face with Latin but no Japanese glyphs. The glyph and control tests
// build on that face and stop at once where the machine has none; the link-entry test needs no
// font. The face expected as the replacement comes from ChooseFace rather than from a fixed name.
std::wstring FormFace() { return ui::detail::ChooseFace(ui::FormOptions{}.fontFace); }

// The copy stops one short of LF_FACESIZE and writes no terminator; the zeroed spec supplies it. A
// negative height asks for a character height, not a cell height.
unique_hfont FontOf(const std::wstring& face, LONG height) {
    LOGFONTW spec{};
    spec.lfHeight = height;
    spec.lfCharSet = DEFAULT_CHARSET;
    face.copy(spec.lfFaceName, LF_FACESIZE - 1);
    return unique_hfont(CreateFontIndirectW(&spec));
}

// GetGlyphIndicesW looks at the selected font alone, without linked faces, and marks a missing
// glyph as 0xFFFF. The selection is declared after the DC and so ends before it.
bool HasGlyph(HFONT font, wchar_t c) {
    const unique_memdc dc(CreateCompatibleDC(nullptr));
    const SelectedObject selected(dc.get(), font);
    WORD glyph = 0;
    return GetGlyphIndicesW(dc.get(), &c, 1, &glyph, GGI_MARK_NONEXISTING_GLYPHS) == 1 && glyph != 0xFFFF;
}

// Returning 1 goes on to the next face and 0 stops, so the first match is kept. Names starting
// with @ are the variants for vertical writing.
int CALLBACK NoteLatinOnly(const LOGFONTW* font, const TEXTMETRICW*, DWORD type, LPARAM found) {
    auto& face = *reinterpret_cast<std::wstring*>(found);
    if (!(type & TRUETYPE_FONTTYPE) || font->lfFaceName[0] == L'@') return 1;
    const unique_hfont candidate = FontOf(font->lfFaceName, -12);
    if (!HasGlyph(candidate.get(), L'A') || HasGlyph(candidate.get(), L'あ')) return 1;
    face = font->lfFaceName;
    return 0;
}

// An installed outline face with Latin glyphs and no Japanese one: the kind
// of face a system of another language gives its boxes.
std::wstring LatinOnlyFace() {
    LOGFONTW query{};
    // With DEFAULT_CHARSET and an empty face name the system lists its faces in all character
    // sets. If none fits, the string stays empty, which the tests assert on.
    query.lfCharSet = DEFAULT_CHARSET;
    std::wstring face;
    const WindowDc screen(nullptr);
    EnumFontFamiliesExW(screen.get(), &query, NoteLatinOnly, reinterpret_cast<LPARAM>(&face), 0);
    return face;
}

LOGFONTW SpecOf(HFONT font) {
    LOGFONTW spec{};
    GetObjectW(font, sizeof(spec), &spec);
    return spec;
}

TEST(FontLinks, EachEntryGivesItsFaceInTheSystemsOrder) {
    EXPECT_EQ(ui::detail::FacesOfLinkEntries({L"MSGOTHIC.TTC,MS UI Gothic", L"MEIRYO.TTC,Meiryo UI,128,96",
                                              L"SEGUISYM.TTF", L"x.ttf, Spaced Face ", L"", L"y.ttf,"}),
              (std::vector<std::wstring>{L"MS UI Gothic", L"Meiryo UI", L"Spaced Face"}));
}

TEST(Glyphs, ACharacterCountsAsDrawnWhereTheFontOrAnInstalledLinkedFaceHasIt) {
    const std::wstring latin = LatinOnlyFace();
    ASSERT_FALSE(latin.empty()) << "no face without Japanese glyphs is installed";
    const unique_hfont font = FontOf(latin, -12);
    const struct {
        const char* what;
        std::wstring text;
        std::vector<std::wstring> links;
        // Counted in UTF-16 units: U+10FFFD is a surrogate pair and so counts 2.
        int undrawn;
    } cases[] = {
        {"kanji and Latin, no links", L"修正abc", {}, 2},
        {"linked to the forms' face", L"修正abc", {FormFace()}, 0},
        // The font mapper would hand out some other face for it.
        {"linked to a face not installed", L"修正abc", {L"vp No Such Face"}, 2},
        {"line breaks and tabs draw nothing", L"a\r\n\tb", {}, 0},
        {"a character no face has", L"\U0010FFFD", {FormFace()}, 2},
    };
    for (const auto& c : cases) {
        // Only the Latin face gets links here, so the result does not depend on the links set up
        // on the machine.
        const auto links = [&](const std::wstring& face) {
            return face == latin ? c.links : std::vector<std::wstring>{};
        };
        EXPECT_EQ(ui::detail::UndrawnCharacters(font.get(), c.text, links), c.undrawn) << c.what;
    }
}

TEST(ReadableFont, OnlyAControlThatCannotDrawItsTextTakesTheFormsFaceAtItsOwnHeight) {
    const std::wstring latin = LatinOnlyFace();
    ASSERT_FALSE(latin.empty()) << "no face without Japanese glyphs is installed";
    const unique_hfont latinFont = FontOf(latin, -13);
    const unique_hfont formFont = FontOf(FormFace(), -13);
    const struct {
        const char* what;
        HFONT font;
        std::wstring text;
        bool takes;
    } cases[] = {
        {"Japanese in a Latin face", latinFont.get(), L"修正処理が正常に終了しました", true},
        // A Japanese face would draw its backslashes as yen signs.
        {"a path the Latin face draws", latinFont.get(), L"C:\\Games\\Save", false},
        {"Japanese in the forms' face", formFont.get(), L"修正処理が正常に終了しました", false},
        {"what the forms' face cannot draw either", latinFont.get(), L"\U0010FFFD", false},
    };
    for (const auto& c : cases) {
        const unique_hwnd control(
            CreateWindowExW(0, L"STATIC", c.text.c_str(), WS_POPUP, 0, 0, 200, 20, nullptr, nullptr, nullptr, nullptr));
        ASSERT_TRUE(control);
        // WM_SETFONT does not hand over ownership; both fonts are declared outside the loop and
        // outlive the controls.
        SendMessageW(control.get(), WM_SETFONT, reinterpret_cast<WPARAM>(c.font), FALSE);
        EXPECT_EQ(ui::GiveReadableFont(control.get(), c.text), c.takes) << c.what;
        const auto font = reinterpret_cast<HFONT>(SendMessageW(control.get(), WM_GETFONT, 0, 0));
        if (!c.takes) {
            // The very same handle is expected, not just an equal font.
            EXPECT_EQ(font, c.font) << c.what;
            continue;
        }
        const LOGFONTW taken = SpecOf(font);
        EXPECT_EQ(std::wstring(taken.lfFaceName), FormFace()) << c.what;
        EXPECT_EQ(taken.lfCharSet, SHIFTJIS_CHARSET) << c.what;
        EXPECT_EQ(taken.lfHeight, -13) << c.what;
        // Here the system's real links count, unlike the made-up ones in the glyph test.
        EXPECT_EQ(ui::detail::UndrawnCharacters(font, c.text, ui::detail::SystemLinkedFaces), 0) << c.what;
    }
}

}  // namespace
