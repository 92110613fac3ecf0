// Compressed payloads through the real writer: packed by the package tool's
// own packer, inflated into the staged files, and broken streams failing the
// run with the directory as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "tests/win/writer/WriterHarness.h"
#include "core/ZbinWriter.h"

using namespace writer_test;

namespace {

// Payload bytes of a kind: a repeated text, or a generator's output that
// deflate cannot shrink.
std::string Compressible(std::size_t size) {
    static const std::string kLine = "*Message 0042 \"The lantern by the gate is lit.\"\r\n";
    std::string bytes;
    bytes.reserve(size);
    for (std::size_t i = 0; bytes.size() < size; ++i) bytes += kLine + std::to_string(i % 97);
    bytes.resize(size);
    return bytes;
}

std::string Incompressible(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (char& c : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state >> 56);
    }
    return bytes;
}

struct Packed {
    zbin::Packed result;
    std::string resource;  // header and stream
};

Packed Pack(const std::string& payload, bool force) {
    Packed packed;
    std::string stream;
    const zbin::PayloadReader read = [&](std::uint64_t offset, std::span<std::byte> out) {
        const std::size_t n = std::min<std::size_t>(out.size(), payload.size() - static_cast<std::size_t>(offset));
        std::memcpy(out.data(), payload.data() + offset, n);
        return n;
    };
    packed.result = zbin::Pack(payload.size(), read, {zbin::kDefaultLevel, force}, [&](std::span<const std::byte> p) {
        stream.append(reinterpret_cast<const char*>(p.data()), p.size());
    });
    packed.resource.assign(reinterpret_cast<const char*>(packed.result.header.data()), zbin::kHeaderBytes);
    packed.resource += stream;
    return packed;
}

struct PayloadRow {
    const char* what;
    std::string payload;
    bool force = false;  // the test-only switch: ZBIN whatever it saves
};

class CompressedPayloads : public testing::TestWithParam<PayloadRow> {};

TEST_P(CompressedPayloads, AreInflatedIntoFilesEqualToTheSource) {
    const PayloadRow& row = GetParam();
    const Packed packed = Pack(row.payload, row.force);
    ASSERT_TRUE(packed.result.compressed);
    Scratch dir;
    dir.Plant({{L"game.exe", "MZ"}, {L"old.bin", "old"}});
    std::uint64_t lastDone = 0, lastTotal = 0;
    int calls = 0;
    const WriteOutcome outcome = WriteAllOrNothing(dir.Path(),
                                                   {{L"old.bin", View(packed.resource), PayloadEncoding::Zbin},
                                                    {L"new.bin", View(packed.resource), PayloadEncoding::Zbin}},
                                                   [&](std::uint64_t done, std::uint64_t total) {
                                                       EXPECT_GE(done, lastDone);
                                                       lastDone = done;
                                                       lastTotal = total;
                                                       ++calls;
                                                   });
    ASSERT_TRUE(outcome.Succeeded()) << static_cast<int>(outcome.step);
    // Progress counts the inflated bytes: one call a piece of one file at
    // least (the other may be staged on a second thread meanwhile).
    EXPECT_EQ(lastDone, lastTotal);
    EXPECT_GE(lastTotal, 2 * row.payload.size());
    EXPECT_GE(static_cast<std::uint64_t>(calls), row.payload.size() / kWritePieceBytes);
    const Tree after = dir.Read();
    EXPECT_EQ(after.size(), 3u);
    EXPECT_TRUE(after.at(L"old.bin") == row.payload);
    EXPECT_TRUE(after.at(L"new.bin") == row.payload);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, CompressedPayloads,
    testing::Values(PayloadRow{"empty", "", true}, PayloadRow{"one byte", "x", true},
                    PayloadRow{"exactly one piece", Compressible(kWritePieceBytes)},
                    PayloadRow{"one piece and one byte", Compressible(kWritePieceBytes + 1)},
                    PayloadRow{"incompressible, forced", Incompressible(3 * kWritePieceBytes + 5), true},
                    PayloadRow{"highly compressible", std::string(5 * kWritePieceBytes + 3, 'a')},
                    PayloadRow{"64 MiB", Compressible(std::size_t{64} << 20)}),
    [](const testing::TestParamInfo<PayloadRow>& info) { return "row" + std::to_string(info.index); });

// ---- Several compressed payloads ----

// Payloads given in order; of the compressed ones of more than a piece, those
// from the end that come to at most half their bytes are staged on a second
// thread. The run's own thread writes the others: the piece hook counts its
// pieces.
struct SeveralRow {
    const char* what;
    std::vector<std::pair<std::size_t, bool>> payloads;  // size, compressed
    std::size_t ownPieces;                               // of the payloads the run's own thread writes
};

class SeveralCompressed : public testing::TestWithParam<SeveralRow> {};

TEST_P(SeveralCompressed, AreStagedPartlyOnASecondThreadEachFileWhole) {
    const SeveralRow& row = GetParam();
    std::vector<std::string> contents, resources;
    std::vector<FileToWrite> files;
    Tree expected = {{L"game.exe", "MZ"}};
    for (std::size_t i = 0; i < row.payloads.size(); ++i) {
        const auto [size, compressed] = row.payloads[i];
        contents.push_back(Compressible(size));
        if (size) contents.back()[0] = static_cast<char>('A' + i);  // each file its own
        resources.push_back(compressed ? Pack(contents.back(), false).resource : contents.back());
        expected[L"p" + std::to_wstring(i) + L".bin"] = contents.back();
    }
    // Viewed once every string is in place: a growing vector moves them.
    for (std::size_t i = 0; i < row.payloads.size(); ++i)
        files.push_back({L"p" + std::to_wstring(i) + L".bin", View(resources[i]),
                         row.payloads[i].second ? PayloadEncoding::Zbin : PayloadEncoding::Raw});
    Scratch dir;
    dir.Plant({{L"game.exe", "MZ"}, {L"p0.bin", "old"}});
    std::size_t ownPieces = 0;
    const PieceHook previous = SetPieceHook([&] { ++ownPieces; });
    std::uint64_t lastDone = 0, lastTotal = 0;
    const WriteOutcome outcome = WriteAllOrNothing(dir.Path(), files, [&](std::uint64_t done, std::uint64_t total) {
        EXPECT_GE(done, lastDone);
        lastDone = done;
        lastTotal = total;
    });
    SetPieceHook(previous);
    ASSERT_TRUE(outcome.Succeeded()) << static_cast<int>(outcome.step);
    EXPECT_EQ(lastDone, lastTotal);
    EXPECT_EQ(ownPieces, row.ownPieces);
    EXPECT_TRUE(dir.Read() == expected);
}

constexpr std::size_t kPiece = kWritePieceBytes;

INSTANTIATE_TEST_SUITE_P(
    Writer, SeveralCompressed,
    testing::Values(
        // Four alike: the last two beside; the first two's pieces here.
        SeveralRow{"four alike", {{3 * kPiece, true}, {3 * kPiece, true}, {3 * kPiece, true}, {3 * kPiece, true}}, 6},
        // Raw ones between: only compressed ones go beside.
        SeveralRow{"raw between", {{3 * kPiece, true}, {2 * kPiece, false}, {3 * kPiece, true}, {kPiece, false}}, 6},
        // The last is more than half: it stays, and so does everything.
        SeveralRow{"the last too big", {{kPiece + 1, true}, {4 * kPiece, true}}, 6},
        // One compressed payload: nothing beside.
        SeveralRow{"one", {{4 * kPiece, true}, {kPiece, false}}, 5},
        // A compressed payload of one piece stays on the run's thread.
        SeveralRow{"small ones", {{kPiece, true}, {kPiece, true}}, 2}),
    [](const testing::TestParamInfo<SeveralRow>& info) { return "row" + std::to_string(info.index); });

// ---- Broken resources ----

// The header's fields, little-endian, at their offsets.
void PutU64(std::string& resource, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) resource[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
}

std::uint64_t GetU64(const std::string& resource, std::size_t at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(resource[at + static_cast<std::size_t>(i)]);
    return value;
}

constexpr std::size_t kUncompressedAt = 4, kCompressedAt = 12;

struct BrokenRow {
    const char* what;
    std::string (*breakIt)(std::string resource);
};

// Several pieces of a payload that inflates slowly enough to show a broken
// stream only after pieces have gone out to the staged file.
const std::string& GoodPayload() {
    static const std::string payload = Compressible(3 * kWritePieceBytes + 17);
    return payload;
}

// Where the broken payload is staged. Of two compressed payloads of the
// same size (and more than a piece), the later goes to a second thread.
enum class Placement {
    Beside,                // after a good compressed one: on the second thread
    OwnThreadWhileBeside,  // before a good compressed one, which has the second thread
    OwnThreadAlone,        // the only compressed one: on the run's own thread
};

class BrokenResources : public testing::TestWithParam<std::tuple<BrokenRow, Placement>> {};

std::string BrokenCaseName(const testing::TestParamInfo<std::tuple<BrokenRow, Placement>>& info) {
    static const char* const kPlaces[] = {"Beside", "OwnThreadWhileBeside", "OwnThreadAlone"};
    return "row" + std::to_string(info.index / 3) + kPlaces[static_cast<int>(std::get<1>(info.param))];
}

TEST_P(BrokenResources, FailTheRunNamingThePayloadAndChangeNothing) {
    const auto& [row, placement] = GetParam();
    const Packed packed = Pack(GoodPayload(), false);
    ASSERT_TRUE(packed.result.compressed);
    const std::string broken = row.breakIt(packed.resource);
    const Tree before = {{L"game.exe", "MZ"}, {L"a.bin", "old a"}, {L"data\\b.bin", "old b"}};
    Scratch dir;
    dir.Plant({{L"data\\", ""}});
    dir.Plant(before);
    const std::string next = "next a";
    const FileToWrite brokenFile{L"data/b.bin", View(broken), PayloadEncoding::Zbin};
    std::vector<FileToWrite> files;
    const FileToWrite good{L"a.bin", View(packed.resource), PayloadEncoding::Zbin};
    switch (placement) {
        case Placement::Beside:
            files = {good, brokenFile, {L"c.bin", View(next)}};
            break;
        case Placement::OwnThreadWhileBeside:
            files = {brokenFile, good, {L"c.bin", View(next)}};
            break;
        case Placement::OwnThreadAlone:
            files = {{L"a.bin", View(next)}, {L"c.bin", View(next)}, brokenFile};
            break;
    }
    const WriteOutcome outcome = WriteAllOrNothing(dir.Path(), files);
    EXPECT_EQ(outcome.step, WriteStep::Payload);
    EXPECT_EQ(outcome.file, L"data\\b.bin");
    EXPECT_TRUE(outcome.everyOldFileBack);
    Tree expected = before;
    expected[L"data\\"] = "";
    EXPECT_EQ(dir.Read(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, BrokenResources,
    testing::Combine(
        testing::Values(
            BrokenRow{"the resource cut short: the header says more",
                      [](std::string r) { return r.substr(0, r.size() - 9); }},
            BrokenRow{"the stream cut short, the header agreeing",
                      [](std::string r) {
                          r.resize(r.size() - 9);
                          PutU64(r, kCompressedAt, r.size() - zbin::kHeaderBytes);
                          return r;
                      }},
            BrokenRow{"a flipped byte in the middle of the stream",
                      [](std::string r) {
                          r[zbin::kHeaderBytes + (r.size() - zbin::kHeaderBytes) / 2] ^= 0x10;
                          return r;
                      }},
            BrokenRow{"a wrong Adler-32",
                      [](std::string r) {
                          r.back() ^= 0x01;
                          return r;
                      }},
            BrokenRow{"a header size too small",
                      [](std::string r) {
                          PutU64(r, kUncompressedAt, GetU64(r, kUncompressedAt) - 1);
                          return r;
                      }},
            BrokenRow{"a header size too large",
                      [](std::string r) {
                          PutU64(r, kUncompressedAt, GetU64(r, kUncompressedAt) + 1);
                          return r;
                      }},
            BrokenRow{"a header cut short", [](std::string r) { return r.substr(0, zbin::kHeaderBytes - 1); }},
            BrokenRow{"an unknown format tag",
                      [](std::string r) {
                          r[3] = 'X';
                          return r;
                      }},
            BrokenRow{
                "no zlib stream at all",
                [](std::string r) {
                    for (std::size_t i = zbin::kHeaderBytes; i < r.size(); ++i) r[i] = static_cast<char>(0xFF);
                    return r;
                }}),
        testing::Values(Placement::Beside, Placement::OwnThreadWhileBeside, Placement::OwnThreadAlone)),
    BrokenCaseName);

// ---- A run given up in the middle of a payload ----

// The progress throws in the middle of a payload of many pieces, as a window
// going away would: the exception reaches the caller, the directory is as it
// was, and the call returns.
class GivenUpMidPayload : public testing::TestWithParam<PayloadEncoding> {};

TEST_P(GivenUpMidPayload, EndsTheRunWithTheDirectoryAsItWas) {
    static const std::string payload = Compressible(8 * kWritePieceBytes + 3);
    static const Packed packed = Pack(payload, false);
    const std::string& bytes = GetParam() == PayloadEncoding::Zbin ? packed.resource : payload;
    const Tree before = {{L"game.exe", "MZ"}, {L"a.bin", "old a"}};
    Scratch dir;
    dir.Plant(before);
    int calls = 0;
    EXPECT_THROW(
        WriteAllOrNothing(dir.Path(), {{L"a.bin", View(bytes), GetParam()}, {L"b.bin", View(bytes), GetParam()}},
                          [&](std::uint64_t, std::uint64_t) {
                              if (++calls == 3) throw std::runtime_error("the window went away");
                          }),
        std::runtime_error);
    EXPECT_EQ(dir.Read(), before);
}

INSTANTIATE_TEST_SUITE_P(Writer, GivenUpMidPayload, testing::Values(PayloadEncoding::Raw, PayloadEncoding::Zbin),
                         [](const testing::TestParamInfo<PayloadEncoding>& info) {
                             return info.param == PayloadEncoding::Zbin ? "compressed" : "raw";
                         });

}  // namespace
