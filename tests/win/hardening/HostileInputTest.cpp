// Hostile packages and directory texts in-process: start-up ends with the
// exact box, the window still opens and paints, nothing crashes.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "tests/win/form/FormHarness.h"

using namespace harness;
using ui::BoxKind;

namespace {

const std::string kCheckTargetMissing = "初期化に失敗しました\n\"CheckTargetFilename\"セクションが見つかりません";
const std::string kInvalidPicture = "ビットマップイメージが不正です.";  // as the exception box shows it

std::string GoodScript() {
    return Script({"%CheckTargetFilename", "\tgame.exe", "%%", "*Caption", "\t堅牢化", "%OutFiles", "out.bin", "%%"});
}

// The script as UTF-16LE with its byte-order mark, as an editor might save it.
std::string Utf16(const std::string& cp932) {
    const int n = MultiByteToWideChar(932, 0, cp932.data(), static_cast<int>(cp932.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(932, 0, cp932.data(), static_cast<int>(cp932.size()), wide.data(), n);
    std::string bytes = "\xFF\xFE";
    bytes.append(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
    return bytes;
}

// A BMP whose headers promise the whole picture but whose pixels stop halfway.
std::string TruncatedBmp() {
    const std::string whole = SolidBmp(600, 300, RGB(10, 20, 30));
    return whole.substr(0, sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER) + (whole.size() - 54) / 2);
}

// The file header gone: what a standard bitmap resource holds.
std::string BareDib() { return SolidBmp(8, 8, RGB(1, 2, 3)).substr(sizeof(BITMAPFILEHEADER)); }

// Pixel offset beyond the end of the data.
std::string PixelsPastTheEnd() {
    std::string bmp = SolidBmp(4, 4, RGB(0, 0, 0));
    const DWORD offset = static_cast<DWORD>(bmp.size() + 1000);
    std::memcpy(bmp.data() + 10, &offset, sizeof(offset));
    return bmp;
}

struct BadPackage {
    const char* name;
    const char* fixture;  // a package DLL built from tests/fixtures/packages/hardening/<fixture>, or nullptr: built from the fields below
    std::string script;
    std::string background;
    std::vector<std::string> exceptions;  // exception boxes, in order
    bool checkTargetMessage;              // the first phase's own message
    const char* caption;
    int pictureWidth;  // 0: empty picture
};

unique_hmodule LoadHardeningPackage(const std::string& name) {
    char exe[MAX_PATH] = {};
    const std::string path(exe, GetModuleFileNameA(nullptr, exe, MAX_PATH));
    const std::string dll = path.substr(0, path.find_last_of('\\') + 1) + "hardening_pkg_" + name + ".dll";
    unique_hmodule module(LoadLibraryA(dll.c_str()));
    if (!module) throw std::runtime_error("cannot load " + dll);
    return module;
}

void PrintTo(const BadPackage& c, std::ostream* os) { *os << c.name; }

class HostilePackage : public testing::TestWithParam<BadPackage> {};

TEST_P(HostilePackage, StartUpEndsAsDescribedAndTheWindowOpens) {
    const BadPackage& c = GetParam();
    std::optional<BuiltPackage> built;
    unique_hmodule fixture;
    if (c.fixture) {
        fixture = LoadHardeningPackage(c.fixture);
    } else {
        built.emplace(PackageContents{c.script, c.background, {{0, "payload"}}});
    }
    BoxRecorder boxes;
    auto form = CreateMainForm(c.fixture ? fixture.get() : built->Module());

    EXPECT_EQ(boxes.Texts(BoxKind::Exception), c.exceptions);
    const auto messages = boxes.Texts(BoxKind::Message);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), kCheckTargetMissing), c.checkTargetMessage ? 1 : 0);
    for (const auto& box : boxes.boxes) EXPECT_EQ(box.caption, "vantroPatch");

    ASSERT_TRUE(IsWindow(form->Handle()));
    form->Show();
    // Paint the whole client area now: the picture is drawn at its own size.
    RedrawWindow(form->Handle(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    PumpMessages();
    EXPECT_TRUE(IsWindowVisible(form->Handle()));
    EXPECT_EQ(TextOf(form->Handle()), c.caption);
    EXPECT_EQ(TextOf(form->edtTargetDir->Handle()), "");
    ASSERT_NE(form->Background(), nullptr);
    EXPECT_EQ(form->Background()->Empty(), c.pictureWidth == 0);
    if (c.pictureWidth) {
        EXPECT_EQ(form->Background()->Width(), c.pictureWidth);
    }
    if (c.checkTargetMessage) {
        EXPECT_FALSE(IsWindowEnabled(form->btnStart->Handle()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Packages, HostilePackage,
    testing::Values(
        // Scripts: the bytes are taken as they stand, so these lose their keys.
        BadPackage{"zero_byte_script", "zero_script", "", "", {}, true, "FormMain", 2},
        BadPackage{"utf8_bom_script", nullptr, "\xEF\xBB\xBF" + GoodScript(), SolidBmp(2, 2, 0), {}, true, "堅牢化", 2},
        BadPackage{"utf16_script", nullptr, Utf16(GoodScript()), SolidBmp(2, 2, 0), {}, true, "FormMain", 2},
        // Pictures.
        BadPackage{"zero_byte_background", "zero_background", "", "", {}, false, "堅牢化", 0},
        BadPackage{"bare_dib", nullptr, GoodScript(), BareDib(), {kInvalidPicture}, false, "FormMain", 0},
        BadPackage{"truncated_bmp", nullptr, GoodScript(), TruncatedBmp(), {kInvalidPicture}, false, "FormMain", 0},
        BadPackage{
            "pixels_past_the_end", nullptr, GoodScript(), PixelsPastTheEnd(), {kInvalidPicture}, false, "FormMain", 0},
        BadPackage{"signature_only", nullptr, GoodScript(), "BM", {kInvalidPicture}, false, "FormMain", 0},
        BadPackage{"one_by_one", nullptr, GoodScript(), SolidBmp(1, 1, RGB(255, 0, 0)), {}, false, "堅牢化", 1},
        BadPackage{
            "huge_4000", nullptr, GoodScript(), SolidBmp(4000, 4000, RGB(0, 0, 255)), {}, false, "堅牢化", 4000}),
    [](const testing::TestParamInfo<BadPackage>& info) { return std::string(info.param.name); });

// A drive letter that names no drive on this system.
std::string MissingDrive() {
    const DWORD drives = GetLogicalDrives();
    for (char letter = 'Q'; letter <= 'Y'; ++letter)
        if (!(drives & (1u << (letter - 'A')))) return std::string(1, letter) + ":\\game\\";
    return "B:\\game\\";
}

// Directory texts a user can type: validation must neither crash nor enable
// Start, nor create anything, for any of them.
class HostileDirectory : public testing::TestWithParam<std::string> {};

TEST_P(HostileDirectory, ValidationKeepsStartDisabled) {
    ScratchDir game;
    game.Write("game.exe", "stand-in");
    BuiltPackage package({GoodScript(), SolidBmp(2, 2, 0), {{0, "payload"}}});
    BoxRecorder boxes;
    auto form = CreateMainForm(package.Module());
    const auto before = ListDir(game.Path());

    // A good directory first, so that the hostile text has a state to change.
    TypeText(form->edtTargetDir, game.Path());
    ASSERT_TRUE(form->actStart->Enabled());
    TypeText(form->edtTargetDir, GetParam());
    PumpMessages();
    EXPECT_FALSE(IsWindowEnabled(form->btnStart->Handle()));
    EXPECT_FALSE(form->actStart->Enabled());
    EXPECT_EQ(ListDir(game.Path()), before);
    EXPECT_TRUE(boxes.Texts(BoxKind::Exception).empty());
}

INSTANTIATE_TEST_SUITE_P(Texts, HostileDirectory,
                         testing::Values(std::string("C:\\") + std::string(297, 'a'),  // 300 characters
                                         std::string(300, 'x'), std::string("\\\\\\\\\\"),
                                         std::string("\\\\vp-no-such-server\\share\\game\\"), MissingDrive(),
                                         std::string("C:\\ga\x01me\\"), std::string("C:\\game\t"),
                                         std::string("C:\\game\x83"),  // a lone lead byte at the end
                                         std::string("\\\\?\\C:\\"), std::string("CON"),
                                         std::string("C:\\game\\..\\..\\..\\")));

// A shortcut that leads start-up to a directory that cannot be read or
// written: no check-target file can be found there, so Start is not offered,
// and a click on it does nothing.
struct DiscoveredDirectory {
    const char* name;
    std::string target;  // the shortcut's target file
    std::string edit;    // the directory start-up shows
};

void PrintTo(const DiscoveredDirectory& c, std::ostream* os) { *os << c.name; }

class HostileDiscoveredDirectory : public testing::TestWithParam<DiscoveredDirectory> {};

TEST_P(HostileDiscoveredDirectory, StartIsNotOffered) {
    const DiscoveredDirectory& c = GetParam();
    const std::string link = UniqueName("vp_hardening_") + "\\game.lnk";
    ProgramsShortcut shortcut(link, c.target);
    const std::string script = "*PatchType\r\n\t1\r\n%CheckTargetFilename\r\n\tgame.exe\r\n%%\r\n%LinkPath\r\n\t" +
                               link + "\r\n%%\r\n%OutFiles\r\nout.bin\r\n%%\r\n";
    BuiltPackage package({script, SolidBmp(2, 2, 0), {{0, "payload"}}});
    BoxRecorder boxes;
    auto form = CreateMainForm(package.Module());
    ASSERT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].text;
    EXPECT_EQ(form->edtTargetDir->Text(), WideFromCp932(c.edit));
    EXPECT_FALSE(form->actStart->Enabled());

    form->Show();
    Click(form->btnStart);
    PumpMessages();
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_FALSE(form->actStart->Enabled());
    EXPECT_TRUE(form->actCancel->Enabled());
}

INSTANTIATE_TEST_SUITE_P(
    Targets, HostileDiscoveredDirectory,
    testing::Values(DiscoveredDirectory{"missing_drive", MissingDrive() + "game.exe", MissingDrive()},
                    DiscoveredDirectory{"unc", "\\\\vp-no-such-server\\share\\game.exe",
                                        "\\\\vp-no-such-server\\share\\"},
                    DiscoveredDirectory{"control_character", "C:\\vp\x01dir\\game.exe", "C:\\vp\x01dir\\"}),
    [](const testing::TestParamInfo<DiscoveredDirectory>& info) { return std::string(info.param.name); });

}  // namespace
