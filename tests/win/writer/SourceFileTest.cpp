// Stored payloads read from a file beside their view: the writer's reads and
// their fall-back to the view, and ImageFile, which hands out the installer's
// own exe as that file only when it is the very file its image maps.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "tests/win/writer/WriterHarness.h"
#include "writer/ImageFile.h"
#include "win/Owners.h"

using namespace writer_test;

namespace {

std::string Pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) >> 3);
    return bytes;
}

std::string ReadAt(HANDLE file, std::uint64_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    if (!ReadFile(file, bytes.data(), static_cast<DWORD>(size), &read, &where)) return {};
    bytes.resize(read);
    return bytes;
}

// ---- The writer with a source file ----

constexpr std::size_t kLead = 37;  // bytes of the file before the payload's

struct SourceRow {
    const char* what;
    std::size_t size;       // of the payload
    std::size_t fileBytes;  // of the payload's bytes the file holds (after kLead others)
    bool otherBytes;        // the file holds other bytes than the view: shows which was read
    DWORD access;           // the handle's
    std::size_t fromFile;   // how many of the written bytes must be the file's
};

class SourceFiles : public testing::TestWithParam<SourceRow> {};

TEST_P(SourceFiles, GiveTheFileTheirBytesOrTheView) {
    const SourceRow& row = GetParam();
    const std::string view = Pattern(row.size, 1);
    const std::string inFile = row.otherBytes ? Pattern(row.fileBytes, 2) : view.substr(0, row.fileBytes);
    Scratch dir;
    dir.Plant({{L"game.exe", "MZ"}, {L"old.bin", "old"}});
    Scratch sourceDir;
    WriteBytes(sourceDir.At(L"source"), std::string(kLead, 'j') + inFile);
    const unique_hfile source(
        CreateFileW(sourceDir.At(L"source").c_str(), row.access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(source);
    const SourceFile where{source.get(), kLead};
    const WriteOutcome outcome = WriteAllOrNothing(dir.Path(), {{L"old.bin", View(view), PayloadEncoding::Raw, where},
                                                                {L"new.bin", View(view), PayloadEncoding::Raw, where}});
    ASSERT_TRUE(outcome.Succeeded()) << static_cast<int>(outcome.step);
    const std::string expected = inFile.substr(0, row.fromFile) + view.substr(row.fromFile);
    const Tree after = dir.Read();
    EXPECT_EQ(after.size(), 3u);
    EXPECT_TRUE(after.at(L"old.bin") == expected);
    EXPECT_TRUE(after.at(L"new.bin") == expected);
}

constexpr std::size_t kPiece = kWritePieceBytes;

INSTANTIATE_TEST_SUITE_P(
    Writer, SourceFiles,
    testing::Values(SourceRow{"the file holds them", 2 * kPiece + 3, 2 * kPiece + 3, false, GENERIC_READ,
                              2 * kPiece + 3},
                    SourceRow{"read from the file, not the view", 2 * kPiece + 3, 2 * kPiece + 3, true, GENERIC_READ,
                              2 * kPiece + 3},
                    // A piece the file cannot give whole, and every one after it, come from the view.
                    SourceRow{"the file ends in the second piece", 3 * kPiece, kPiece + 10, true, GENERIC_READ, kPiece},
                    SourceRow{"the handle cannot read", kPiece + 1, kPiece + 1, true, FILE_READ_ATTRIBUTES, 0},
                    SourceRow{"an empty payload", 0, 0, false, GENERIC_READ, 0}),
    [](const testing::TestParamInfo<SourceRow>& info) { return "row" + std::to_string(info.index); });

// ---- ImageFile ----

// Bytes in this test program's own image (read-only data from the file).
constexpr char kInOwnImage[] = "bytes of the test program's image, read back through its file";

std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder = path;
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

// A copy of the probe DLL in a scratch folder.
struct ProbeCopy {
    Scratch dir;
    std::wstring path = dir.At(L"probe.dll");
    ProbeCopy() {
        if (!CopyFileW((ProgramFolder() + L"vp_image_probe.dll").c_str(), path.c_str(), FALSE))
            throw std::runtime_error("cannot copy the probe DLL");
    }
};

struct Probe {
    unique_hmodule module;
    std::span<const std::byte> bytes;
};

Probe Load(const std::wstring& path, DWORD flags = 0) {
    Probe probe{unique_hmodule(LoadLibraryExW(path.c_str(), nullptr, flags)), {}};
    if (probe.module && flags == 0) {
        const auto* bytes =
            reinterpret_cast<const char*>(reinterpret_cast<void*>(GetProcAddress(probe.module.get(), "kProbeBytes")));
        if (bytes) probe.bytes = {reinterpret_cast<const std::byte*>(bytes), std::strlen(bytes) + 1};
    }
    return probe;
}

std::string Text(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(ImageFile, ReadsTheBytesOfItsOwnImageFromItsFile) {
    const ImageFile image(GetModuleHandleW(nullptr));
    ASSERT_TRUE(image.Holds());
    const auto bytes = std::as_bytes(std::span(kInOwnImage));
    const SourceFile source = image.SourceOf(bytes);
    ASSERT_TRUE(source.handle);
    EXPECT_EQ(ReadAt(source.handle, source.offset, bytes.size()), Text(bytes));
}

TEST(ImageFile, GivesNoFileForBytesOutsideASectionsData) {
    const ImageFile image(GetModuleHandleW(nullptr));
    ASSERT_TRUE(image.Holds());
    const std::string onTheHeap(64, 'h');
    const auto* base = reinterpret_cast<const std::byte*>(GetModuleHandleW(nullptr));
    const auto* headers =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_SECTION_HEADER& first = *IMAGE_FIRST_SECTION(headers);
    const std::byte* firstEnd = base + first.VirtualAddress + first.Misc.VirtualSize;
    const struct {
        const char* what;
        std::span<const std::byte> bytes;
    } rows[] = {
        {"on the heap", View(onTheHeap)},
        {"the image's headers", {base, 64}},
        {"across the end of a section", {firstEnd - 8, 16}},
    };
    for (const auto& row : rows) EXPECT_FALSE(image.SourceOf(row.bytes).handle) << row.what;
}

TEST(ImageFile, TakesALoadedModulesFileWhileItIsTheOneItsImageMaps) {
    ProbeCopy copy;
    const Probe probe = Load(copy.path);
    ASSERT_TRUE(probe.module) << GetLastError();
    ASSERT_FALSE(probe.bytes.empty());
    {
        const ImageFile image(probe.module.get());
        ASSERT_TRUE(image.Holds());
        const SourceFile source = image.SourceOf(probe.bytes);
        ASSERT_TRUE(source.handle);
        EXPECT_EQ(ReadAt(source.handle, source.offset, probe.bytes.size()), Text(probe.bytes));
    }
    // Renamed away and the same bytes put at its name: another file, refused.
    ASSERT_TRUE(MoveFileW(copy.path.c_str(), copy.dir.At(L"away.dll").c_str())) << GetLastError();
    ASSERT_TRUE(CopyFileW(copy.dir.At(L"away.dll").c_str(), copy.path.c_str(), TRUE)) << GetLastError();
    const ImageFile swapped(probe.module.get());
    EXPECT_FALSE(swapped.Holds());
    EXPECT_FALSE(swapped.SourceOf(probe.bytes).handle);
}

TEST(ImageFile, HoldsNoFileForAModuleThatIsNoImage) {
    ProbeCopy copy;
    const Probe asData = Load(copy.path, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_TRUE(asData.module) << GetLastError();
    EXPECT_FALSE(ImageFile(asData.module.get()).Holds());
    EXPECT_FALSE(ImageFile(nullptr).Holds());
}

}  // namespace
