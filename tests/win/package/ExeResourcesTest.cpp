// The installer exe's own resources (manifest, icon, version block) and the
// sample package it carries, read from the built file as a data module.
//   vp_exe_resources_test [gtest flags] PACKAGE_DIR ARCH EXE [ARCH EXE ...]
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "win/Owners.h"

namespace {

struct BuiltExe {
    std::string arch;  // the manifest's processorArchitecture
    std::string path;
};

// main fills this and g_exes before RUN_ALL_TESTS; the tests only read them.
std::string g_packageDir;
std::vector<BuiltExe> g_exes;

// The sample script's "*Caption" value.
const wchar_t kSampleCaption[] = L"ルメリ物語（パッケージ版のみ） 修正プログラム ver 1.1";

// Binary mode keeps CR LF pairs as they are, which the byte-for-byte comparisons rely on. A file
// that cannot be opened gives an empty string, so callers check for that before comparing.
std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool FileExists(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Mapped as data, the exe's code does not run and its architecture need not match the test's.
// Resource handles and pointers taken from the module are valid only while the returned owner
// lives.
unique_hmodule LoadAsData(const std::string& path) {
    return unique_hmodule(
        LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
}

BOOL CALLBACK CollectLanguage(HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR out) {
    reinterpret_cast<std::vector<WORD>*>(out)->push_back(language);
    return TRUE;
}

BOOL CALLBACK CountName(HMODULE, LPCSTR, LPSTR, LONG_PTR out) {
    ++*reinterpret_cast<int*>(out);
    return TRUE;
}

// Gives an empty list when the resource is absent, so comparing the result with a one-element list
// checks at once that it exists, has the right language and has no second one.
std::vector<WORD> Languages(HMODULE module, LPCSTR type, LPCSTR name) {
    std::vector<WORD> languages;
    EnumResourceLanguagesA(module, type, name, CollectLanguage, reinterpret_cast<LONG_PTR>(&languages));
    return languages;
}

int CountNames(HMODULE module, LPCSTR type) {
    int count = 0;
    EnumResourceNamesA(module, type, CountName, reinterpret_cast<LONG_PTR>(&count));
    return count;
}

// The bytes of a resource in the given language; empty when there is none.
std::string ResourceBytes(HMODULE module, LPCSTR type, LPCSTR name, WORD language) {
    HRSRC info = FindResourceExA(module, type, name, language);
    if (!info) return {};
    HGLOBAL data = LoadResource(module, info);
    const auto* bytes = static_cast<const char*>(LockResource(data));
    // The bytes are copied, so the string stays usable after the module is freed.
    return bytes ? std::string(bytes, SizeofResource(module, info)) : std::string();
}

// The sublanguage goes above bit 10: 1 << 10 | 0x11 = 0x0411, the same language number that the
// version block's table key and Translation carry.
constexpr WORD kJapanese = MAKELANGID(LANG_JAPANESE, SUBLANG_JAPANESE_JAPAN);
constexpr WORD kNeutral = MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL);

// Runs body once per built exe given on the command line. A missing one fails:
// `make test` builds the i686 release exe before any test runs.
template <typename Body>
void ForEachExe(Body body) {
    // The ASSERT macros return from the function they stand in. One inside body ends that body
    // alone and the loop goes on to the next exe, while one here ends the whole loop. Both
    // functions must therefore return void.
    ASSERT_FALSE(g_exes.empty()) << "no exe given on the command line";
    for (const auto& exe : g_exes) {
        SCOPED_TRACE(exe.path);
        if (!FileExists(exe.path)) {
            ADD_FAILURE() << "not built: " << exe.path;
            continue;
        }
        // Owned by the loop iteration, so the module outlives the call to body and is freed before
        // the next exe is loaded.
        const unique_hmodule module = LoadAsData(exe.path);
        ASSERT_TRUE(module) << "LoadLibraryExA failed: " << GetLastError();
        body(exe, module.get());
    }
}

TEST(ExeResources, ManifestIsTheProcessManifestInNeutralLanguage) {
    ForEachExe([](const BuiltExe& exe, HMODULE module) {
        EXPECT_EQ(CountNames(module, RT_MANIFEST), 1);  // no toolchain default manifest beside ours
        EXPECT_EQ(Languages(module, RT_MANIFEST, CREATEPROCESS_MANIFEST_RESOURCE_ID), std::vector<WORD>{kNeutral});
        const std::string xml = ResourceBytes(module, RT_MANIFEST, MAKEINTRESOURCEA(1), kNeutral);
        ASSERT_FALSE(xml.empty());

        // rfind with start 0 can match only at offset 0, so this means "starts with". The
        // declaration must be the very first bytes and end in CR LF.
        EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n", 0), 0u);
        for (std::size_t i = 0; i < xml.size(); ++i) {
            if (xml[i] == '\n') {
                // The i > 0 test keeps a leading LF from reading before the string. The ASSERT
                // stops at the first bare LF instead of reporting each one.
                ASSERT_TRUE(i > 0 && xml[i - 1] == '\r') << "bare LF at byte " << i;
            }
        }
        const std::string arch = "processorArchitecture=\"" + exe.arch + "\"";
        // The attribute must occur twice, once for the exe's own identity and once for its
        // dependency. The second search starts one past the first hit, or it would find the same
        // place again.
        const std::size_t first = xml.find(arch);
        ASSERT_NE(first, std::string::npos) << arch;
        EXPECT_NE(xml.find(arch, first + 1), std::string::npos) << "the dependency names the same architecture";

        const char* required[] = {
            "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">",
            "version=\"1.0.0.0\"",
            "name=\"Pernoa.LumeriPatcher.vantroPatch\"",
            "type=\"win32\"",
            "<description>Your application description here.</description>",
            "name=\"Microsoft.Windows.Common-Controls\"",
            "version=\"6.0.0.0\"",
            "publicKeyToken=\"6595b64144ccf1df\"",
            "language=\"*\"",
            "<trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v2\">",
            "level=\"requireAdministrator\"",
            "uiAccess=\"false\"",
        };
        // Each text is looked for on its own, so their order and nesting in the manifest are not
        // checked.
        for (const char* text : required) EXPECT_NE(xml.find(text), std::string::npos) << text;
    });
}

#pragma pack(push, 2)
// Mirrors the resource's on-disk layout. The fields take 14 bytes, and packing to 2 keeps sizeof
// at 14; with default alignment the DWORD would round it up to 16 and the size check on the group
// would fail.
struct GroupIconEntry {
    BYTE width, height, colorCount, reserved;
    WORD planes, bitCount;
    DWORD bytesInRes;
    WORD id;
};
#pragma pack(pop)

TEST(ExeResources, MainIconIsOneJapanese32x32SixteenColourImage) {
    ForEachExe([](const BuiltExe&, HMODULE module) {
        EXPECT_EQ(Languages(module, RT_GROUP_ICON, "MAINICON"), std::vector<WORD>{kJapanese});
        const std::string group = ResourceBytes(module, RT_GROUP_ICON, "MAINICON", kJapanese);
        // Three header WORDs and one entry: 6 + 14 = 20 bytes. The exact size also keeps the two
        // memcpy calls below inside the string.
        ASSERT_EQ(group.size(), 6u + sizeof(GroupIconEntry));
        WORD header[3];
        std::memcpy(header, group.data(), sizeof header);
        EXPECT_EQ(header[0], 0);
        EXPECT_EQ(header[1], 1);  // icon, not cursor
        EXPECT_EQ(header[2], 1);  // one image
        GroupIconEntry entry;
        std::memcpy(&entry, group.data() + 6, sizeof entry);
        EXPECT_EQ(entry.width, 32);
        EXPECT_EQ(entry.height, 32);
        EXPECT_EQ(entry.colorCount, 16);
        EXPECT_EQ(entry.planes, 1);
        EXPECT_EQ(entry.bitCount, 4);
        EXPECT_EQ(entry.bytesInRes, 744u);
        // The entry refers to its image by this number, which is why the RT_ICON resource is
        // looked up as 1 next.
        EXPECT_EQ(entry.id, 1);

        EXPECT_EQ(Languages(module, RT_ICON, MAKEINTRESOURCEA(1)), std::vector<WORD>{kJapanese});
        const std::string image = ResourceBytes(module, RT_ICON, MAKEINTRESOURCEA(1), kJapanese);
        // The size follows from the format: a 40-byte header, 16 palette colours of 4 bytes (64),
        // 32 rows of 16 bytes at 4 bits a pixel (512) and 32 mask rows of 4 bytes (128) make 744.
        // The group entry above must state the same size.
        ASSERT_EQ(image.size(), 744u);
        BITMAPINFOHEADER info;
        std::memcpy(&info, image.data(), sizeof info);
        EXPECT_EQ(info.biWidth, 32);
        EXPECT_EQ(info.biHeight, 64);  // colour rows and mask rows
        EXPECT_EQ(info.biBitCount, 4);
        EXPECT_EQ(info.biCompression, static_cast<DWORD>(BI_RGB));

        // The shell can make an icon of it.
        HICON icon = CreateIconFromResourceEx(reinterpret_cast<BYTE*>(const_cast<char*>(image.data())),
                                              static_cast<DWORD>(image.size()), TRUE, 0x00030000, 32, 32, 0);
        EXPECT_TRUE(icon != nullptr);
        if (icon) DestroyIcon(icon);
    });
}

// One node of the version block: key, value bytes, children.
struct VersionNode {
    // The key is stored without its terminator; value keeps the raw bytes, terminator included,
    // and TextValue decodes them when the node holds text.
    std::wstring key;
    WORD type = 0;
    std::string value;
    std::vector<VersionNode> children;
};

// Rounds up to a multiple of 4 and leaves multiples alone: 38 becomes 40, 40 stays 40.
std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Parses the node at offset; returns false on a structure that does not fit.
bool ParseVersionNode(const std::string& block, std::size_t offset, VersionNode& node, std::size_t& end) {
    // A node starts with three WORDs: its total length, its value length and its type. They must
    // fit in the block before they are read.
    if (offset + 6 > block.size()) return false;
    WORD length, valueLength;
    std::memcpy(&length, block.data() + offset, 2);
    std::memcpy(&valueLength, block.data() + offset + 2, 2);
    std::memcpy(&node.type, block.data() + offset + 4, 2);
    end = offset + length;
    // A length under 6 could not even cover the header. Refusing it also guarantees that each
    // parsed child ends beyond its start, so the loop over children moves forward.
    if (length < 6 || end > block.size()) return false;
    std::size_t p = offset + 6;
    for (;; p += 2) {
        if (p + 2 > end) return false;
        // Two bytes, low one first. The casts to unsigned char matter: a byte such as 0x83 in a
        // signed char would sign-extend and spoil the other half.
        wchar_t c = static_cast<wchar_t>(static_cast<unsigned char>(block[p]) |
                                         (static_cast<unsigned char>(block[p + 1]) << 8));
        if (c == 0) break;
        node.key += c;
    }
    // Skips the key's terminator, then pads. For the root, 6 header bytes and 15 characters put
    // the terminator at 36, so p + 2 is 38 and the value starts at 40. Padding counts from the
    // start of the block, not of the node.
    p = Align4(p + 2);
    const std::size_t valueBytes = node.type == 1 ? valueLength * 2u : valueLength;  // text counts WCHARs
    if (p + valueBytes > end) return false;
    node.value = block.substr(p, valueBytes);
    p = Align4(p + valueBytes);
    // What remains up to the node's end is its children, one after another, each padded to 4. With
    // the root's 52-byte value at 40, the first child starts at 92. One child that does not parse
    // fails the whole tree.
    while (p < end) {
        VersionNode child;
        std::size_t childEnd;
        if (!ParseVersionNode(block, p, child, childEnd)) return false;
        node.children.push_back(std::move(child));
        p = Align4(childEnd);
    }
    return true;
}

// Looks at direct children only, compares case exactly and returns the first match, or null. The
// pointer refers into node's own vector, so it is valid only while the tree lives unchanged.
const VersionNode* Child(const VersionNode& node, const std::wstring& key) {
    for (const auto& child : node.children) {
        if (child.key == key) return &child;
    }
    return nullptr;
}

std::wstring TextValue(const VersionNode& node) {
    std::wstring text;
    // The bound i + 1 leaves out a lone last byte. A value of no bytes and one holding just a
    // terminator both give an empty text, so the expected empty strings match either form.
    for (std::size_t i = 0; i + 1 < node.value.size(); i += 2) {
        const wchar_t c = static_cast<wchar_t>(static_cast<unsigned char>(node.value[i]) |
                                               (static_cast<unsigned char>(node.value[i + 1]) << 8));
        if (c == 0) break;
        text += c;
    }
    return text;
}

TEST(ExeResources, VersionBlockHoldsTheListedValues) {
    ForEachExe([](const BuiltExe&, HMODULE module) {
        EXPECT_EQ(Languages(module, RT_VERSION, MAKEINTRESOURCEA(1)), std::vector<WORD>{kJapanese});
        const std::string block = ResourceBytes(module, RT_VERSION, MAKEINTRESOURCEA(1), kJapanese);
        VersionNode root;
        std::size_t end;
        // Must be an ASSERT: after a failed parse the tree is only partly filled, and the checks
        // below would judge leftovers.
        ASSERT_TRUE(ParseVersionNode(block, 0, root, end));
        EXPECT_EQ(root.key, L"VS_VERSION_INFO");

        ASSERT_EQ(root.value.size(), sizeof(VS_FIXEDFILEINFO));
        VS_FIXEDFILEINFO fixed;
        std::memcpy(&fixed, root.value.data(), sizeof fixed);
        EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
        EXPECT_EQ(fixed.dwFileVersionMS, 0x00010003u);
        EXPECT_EQ(fixed.dwFileVersionLS, 0x00010013u);
        EXPECT_EQ(fixed.dwProductVersionMS, 0x00010003u);
        EXPECT_EQ(fixed.dwProductVersionLS, 0x00010013u);
        EXPECT_EQ(fixed.dwFileFlagsMask, 0x3Fu);
        EXPECT_EQ(fixed.dwFileFlags, 0u);
        EXPECT_EQ(fixed.dwFileOS, 4u);
        EXPECT_EQ(fixed.dwFileType, 1u);
        EXPECT_EQ(fixed.dwFileSubtype, 0u);
        EXPECT_EQ(fixed.dwFileDateMS, 0u);
        EXPECT_EQ(fixed.dwFileDateLS, 0u);

        const VersionNode* strings = Child(root, L"StringFileInfo");
        ASSERT_TRUE(strings);
        ASSERT_EQ(strings->children.size(), 1u);
        const VersionNode& table = strings->children[0];
        // The table's key is the language and the code page in hex, 0411 and 03A4. It has to agree
        // with the Translation pair checked at the end, which readers use to build the path to the
        // strings.
        EXPECT_EQ(table.key, L"041103A4");
        const struct {
            const wchar_t* key;
            const wchar_t* value;
        } expected[] = {
            // The two descriptions are the sample's caption (what the elevation
            // prompt and Explorer show); the rest is the stub's.
            {L"CompanyName", L""},
            {L"FileDescription", kSampleCaption},
            {L"FileVersion", L"1.3.1.19"},
            {L"InternalName", L""},
            {L"LegalCopyright", L""},
            {L"LegalTrademarks", L""},
            {L"OriginalFilename", L""},
            {L"ProductName", kSampleCaption},
            {L"ProductVersion", L"1.0.0.0"},
            {L"Comments", L""},
        };
        // The listed keys are distinct, so an equal count together with finding each of them
        // proves that the table has no further keys.
        EXPECT_EQ(table.children.size(), std::size(expected));
        for (const auto& e : expected) {
            const VersionNode* value = Child(table, e.key);
            ASSERT_TRUE(value) << "missing key";
            EXPECT_TRUE(TextValue(*value) == e.value);
        }

        const VersionNode* vars = Child(root, L"VarFileInfo");
        ASSERT_TRUE(vars);
        const VersionNode* translation = Child(*vars, L"Translation");
        ASSERT_TRUE(translation);
        // Four bytes are exactly one pair of language and code page, so a second translation would
        // fail here.
        ASSERT_EQ(translation->value.size(), 4u);
        WORD pair[2];
        std::memcpy(pair, translation->value.data(), sizeof pair);
        EXPECT_EQ(pair[0], 0x0411);
        EXPECT_EQ(pair[1], 0x03A4);
    });
}

TEST(ExeResources, VersionBlockReadsThroughTheVersionApi) {
    ForEachExe([](const BuiltExe& exe, HMODULE) {
        DWORD ignored = 0;
        // The API opens the exe by its path, so the module that ForEachExe loaded is not used. A
        // size of 0 means failure.
        const DWORD size = GetFileVersionInfoSizeA(exe.path.c_str(), &ignored);
        ASSERT_GT(size, 0u);
        std::vector<char> data(size);
        ASSERT_TRUE(GetFileVersionInfoA(exe.path.c_str(), 0, size, data.data()));
        char* text = nullptr;
        UINT length = 0;
        // The path repeats the table key 041103A4. On success text points into data, not to a
        // copy, so data must outlive the comparisons.
        ASSERT_TRUE(VerQueryValueA(data.data(), "\\StringFileInfo\\041103A4\\FileVersion",
                                   reinterpret_cast<void**>(&text), &length));
        EXPECT_STREQ(text, "1.3.1.19");
        ASSERT_TRUE(VerQueryValueA(data.data(), "\\StringFileInfo\\041103A4\\ProductVersion",
                                   reinterpret_cast<void**>(&text), &length));
        EXPECT_STREQ(text, "1.0.0.0");
    });
}

TEST(ExeResources, CarriesTheSamplePackageByteForByte) {
    ForEachExe([](const BuiltExe&, HMODULE module) {
        const struct {
            const char* name;
            const char* type;
            const char* file;
        } package[] = {
            {"RESOURCE_SCRIPT", "TEXT", "script.txt"},
            {"RESOURCE_BACKGROUND", "BMP", "background.bmp"},
            {"RESOURCE_FILE0", "BIN", "files/lumeri_patch.xp3"},
            {"RESOURCE_FILE1", "BIN", "files/lumeri_patch.xp3.sig"},
            {"RESOURCE_FILE2", "BIN", "files/version"},
            {"RESOURCE_FILE3", "BIN", "files/version.sig"},
        };
        for (const auto& r : package) {
            SCOPED_TRACE(r.name);
            // The name comes before the type here, the reverse of ResourceBytes. No language is
            // given, so this test does not pin the one the package entries are stored in.
            HRSRC info = FindResourceA(module, r.name, r.type);
            ASSERT_TRUE(info);
            const std::string expected = ReadHostFile(g_packageDir + "/" + r.file);
            // Without this, an unreadable sample file would match an empty resource and the test
            // would pass on nothing.
            ASSERT_FALSE(expected.empty());
            const auto* bytes = static_cast<const char*>(LockResource(LoadResource(module, info)));
            EXPECT_TRUE(std::string(bytes, SizeofResource(module, info)) == expected);
        }
        // The number just after the last file must be absent, so a package with one file too many
        // fails.
        EXPECT_FALSE(FindResourceA(module, "RESOURCE_FILE4", "BIN"));
    });
}

}  // namespace

// InitGoogleTest has to run first: it takes its own flags out of argc and argv, so the count below
// sees only this program's arguments.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Program name, directory and pairs add up to an even count: 4 for one exe, 6 for two. A count
    // of 5 means an ARCH without its EXE.
    if (argc < 4 || argc % 2 != 0) {
        fprintf(stderr, "usage: %s PACKAGE_DIR ARCH EXE [ARCH EXE ...]\n", argv[0]);
        return 2;
    }
    g_packageDir = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) g_exes.push_back({argv[i], argv[i + 1]});
    return RUN_ALL_TESTS();
}
