// `vpack build`: the resource section it writes, read back; the checksum
// against the textbook sum; and the tool on the real stub, with one table of
// the inputs it must refuse without touching OUT. Bytes, layout and
// resources of good builds are checked by an independent PE reader
// (check-built-exe.py).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "tests/unit/vpack/CraftedStub.h"
#include "tools/vpack/Bytes.h"
#include "tools/vpack/Cp932Text.h"
#include "tools/vpack/HostSystem.h"
#include "tools/vpack/Package.h"
#include "tools/vpack/PeImage.h"
#include "tools/vpack/ResourceSection.h"
#include "tools/vpack/VersionBlock.h"

namespace fs = std::filesystem;

namespace {

const fs::path kSample = VP_SAMPLE_PACKAGE;
const fs::path kStub = VP_TEST_STUB;
const fs::path kVpack = VPACK_EXE;

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

std::string U8(const char8_t* text) { return reinterpret_cast<const char*>(text); }

// --- the resource section, written and read back ------------------------

ResourceId N(const char16_t* name) { return ResourceId::Name(name); }

std::string SectionBytes(const ResourceLayout& layout) {
    std::string section = layout.directory;
    for (const auto& placed : layout.data) {
        EXPECT_EQ(placed.offset % 8, 0u);
        EXPECT_GE(placed.offset, section.size());
        section.resize(placed.offset, '\0');
        section += placed.resource->bytes;
    }
    return section;
}

TEST(ResourceSection, ReadsBackInTheLoadersOrder) {
    std::vector<Resource> resources;
    // Given out of order, names and numbers mixed, two languages of one name.
    for (int i : {2, 10, 0, 11, 3}) {
        const std::string name = "RESOURCE_FILE" + std::to_string(i);
        resources.push_back(Resource::Held(N(u"BIN"), ResourceId::Name({name.begin(), name.end()}), 0x409,
                                           std::string(static_cast<std::size_t>(i + 1), static_cast<char>('a' + i))));
    }
    resources.push_back(Resource::Held(ResourceId::Number(kRtVersion), ResourceId::Number(1), 0x411, "ver"));
    resources.push_back(Resource::Held(ResourceId::Number(kRtIcon), ResourceId::Number(2), 0x411, "icon2"));
    resources.push_back(Resource::Held(ResourceId::Number(kRtIcon), ResourceId::Number(1), 0x411, "icon1"));
    resources.push_back(Resource::Held(N(u"TEXT"), N(u"RESOURCE_SCRIPT"), 0x411, "ja"));
    resources.push_back(Resource::Held(N(u"TEXT"), N(u"RESOURCE_SCRIPT"), 0x409, "en"));
    resources.push_back(Resource::Held(N(u"BMP"), N(u"\u8868"), 0, ""));  // a non-ASCII name, no bytes

    const std::uint32_t rva = 0x45000;
    const ResourceLayout layout = LayOutResources(resources, rva);
    const std::vector<Resource> read = ReadResourceSection(SectionBytes(layout), rva);

    std::vector<std::string> order;
    for (const Resource& r : read)
        order.push_back(r.type.Display() + "/" + r.name.Display() + "/" + std::to_string(r.language) + "=" + r.bytes);
    const std::vector<std::string> expected = {
        "BIN/RESOURCE_FILE0/1033=a",
        "BIN/RESOURCE_FILE10/1033=kkkkkkkkkkk",
        "BIN/RESOURCE_FILE11/1033=llllllllllll",
        "BIN/RESOURCE_FILE2/1033=ccc",
        "BIN/RESOURCE_FILE3/1033=dddd",
        "BMP/\\u34920/0=",
        "TEXT/RESOURCE_SCRIPT/1033=en",
        "TEXT/RESOURCE_SCRIPT/1041=ja",
        "#3/#1/1041=icon1",
        "#3/#2/1041=icon2",
        "#16/#1/1041=ver",
    };
    EXPECT_EQ(order, expected);
    EXPECT_EQ(layout.size, SectionBytes(layout).size());
}

TEST(ResourceSection, RefusesTwoResourcesWithOneKey) {
    std::vector<Resource> resources = {Resource::Held(N(u"BIN"), N(u"A"), 0, "1"),
                                       Resource::Held(N(u"BIN"), N(u"A"), 0, "2")};
    EXPECT_THROW(LayOutResources(resources, 0x1000), std::invalid_argument);
}

// A directory at `at` whose `count` entries (ids 0, 1, ...) all lead to `target`.
void PutDirectory(std::string& section, std::size_t at, std::uint16_t count, std::uint32_t target) {
    section.resize(std::max(section.size(), at + 16 + 8 * std::size_t{count}), '\0');
    PutU16(section, at + 14, count);
    for (std::uint32_t i = 0; i < count; ++i) {
        PutU32(section, at + 16 + 8 * i, i);
        PutU32(section, at + 16 + 8 * i + 4, target);
    }
}

// A section for RVA 0x1000 whose three tables have `types`, `names` and
// `languages` entries, each entry leading to the one table of the next
// level, every language to one data entry of `dataSize` bytes: it stands
// for types x names x languages resources.
std::string SharedTree(std::uint16_t types, std::uint16_t names, std::uint16_t languages, std::uint32_t dataSize) {
    constexpr std::uint32_t kSubdirectory = 0x80000000;
    const auto nameTable = static_cast<std::uint32_t>(16 + 8 * types);
    const auto languageTable = static_cast<std::uint32_t>(nameTable + 16 + 8 * names);
    const auto dataEntry = static_cast<std::uint32_t>(languageTable + 16 + 8 * languages);
    std::string s;
    PutDirectory(s, 0, types, kSubdirectory | nameTable);
    PutDirectory(s, nameTable, names, kSubdirectory | languageTable);
    PutDirectory(s, languageTable, languages, dataEntry);
    s.resize(dataEntry + 16 + dataSize, 'x');
    PutU32(s, dataEntry, 0x1000 + dataEntry + 16);
    PutU32(s, dataEntry + 4, dataSize);
    return s;
}

TEST(ResourceSection, MalformedSectionsAreRefusedNotOverread) {
    std::vector<Resource> resources = {Resource::Held(N(u"BIN"), N(u"NAME"), 0, "data")};
    const std::string good = SectionBytes(LayOutResources(resources, 0x1000));
    const struct {
        const char* name;
        std::function<void(std::string&)> spoil;
    } cases[] = {
        {"cut inside the root", [](std::string& s) { s.resize(10); }},
        {"entry count too large", [](std::string& s) { s[14] = 100; }},
        {"name beyond the section", [](std::string& s) { s[16 + 2] = 0x70; }},
        {"subdirectory pointing back", [](std::string& s) { s[16 + 4] = 0; }},
        {"data beyond the section", [](std::string& s) { s.resize(s.size() - 2); }},
        // The data entry follows the three tables (16 + 8 bytes each): its RVA's second byte.
        {"data before the section", [](std::string& s) { s[3 * 24 + 1] = 0; }},
        {"one language listed twice",
         [](std::string& s) {
             s = SharedTree(1, 1, 2, 4);
             PutU32(s, 0x30 + 16 + 8, 0);  // the second language's id, as the first's
         }},
        // 1.6 KiB standing for 262144 resources.
        {"directories sharing their children", [](std::string& s) { s = SharedTree(64, 64, 64, 4); }},
        {"resources sharing their data", [](std::string& s) { s = SharedTree(1, 1, 8, 1024); }},
    };
    for (const auto& c : cases) {
        std::string section = good;
        c.spoil(section);
        EXPECT_THROW(ReadResourceSection(section, 0x1000), ResourceFormatError) << c.name;
    }
}

// --- the checksum ------------------------------------------------------

// The sum as its definition reads: 16-bit words, folded after every add.
std::uint32_t TextbookChecksum(const std::string& data) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < data.size(); i += 2) {
        std::uint32_t word = static_cast<unsigned char>(data[i]);
        if (i + 1 < data.size()) word |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum + static_cast<std::uint32_t>(data.size());
}

// The thread that writes one piece while the next is read: every job has
// run when Wait returns, what a job throws comes back from Wait (and only
// once), and the owner's end waits for a job still running.
TEST(Beside, RunsEachJobBeforeWaitReturns) {
    host::Beside beside;
    std::uint64_t sum = 0;
    for (std::uint64_t i = 1; i <= 2000; ++i) {
        beside.Start([&sum, i] { sum += i; });
        beside.Wait();
        ASSERT_EQ(sum, i * (i + 1) / 2);
    }
}

TEST(Beside, HandsBackWhatAJobThrewOnce) {
    host::Beside beside;
    beside.Start([] { throw std::runtime_error("write failed"); });
    try {
        beside.Wait();
        FAIL() << "nothing thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "write failed");
    }
    bool ran = false;
    beside.Start([&ran] { ran = true; });
    EXPECT_NO_THROW(beside.Wait());
    EXPECT_TRUE(ran);
}

TEST(Beside, EndsOnlyAfterItsJob) {
    std::atomic<bool> done{false};
    {
        host::Beside beside;
        beside.Start([&done] {
            volatile std::uint64_t spin = 0;
            while (spin < 20'000'000) spin = spin + 1;
            done = true;
            throw std::runtime_error("dropped: the owner is ending");
        });
    }
    EXPECT_TRUE(done);
}

TEST(PeChecksum, MatchesTheTextbookSumWhateverThePieces) {
    std::mt19937 random(7);
    const struct {
        const char* name;
        std::string data;
    } cases[] = {
        {"random, odd length",
         [&] {
             std::string s(100001, '\0');
             for (char& c : s) c = static_cast<char>(random());
             return s;
         }()},
        {"all 0xFF: a sum that folds to 0xFFFF", std::string(4096, '\xFF')},
        {"zeros", std::string(4097, '\0')},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {1u, 3u, 4u, 4093u, 1u << 20}) {
            PeChecksum sum;
            for (std::size_t at = 0; at < c.data.size(); at += piece)
                sum.Add(c.data.data() + at, std::min(piece, c.data.size() - at));
            EXPECT_EQ(sum.Finish(), TextbookChecksum(c.data)) << c.name << ", pieces of " << piece;
        }
    }
}

// --- the tool on the real stub ------------------------------------------

#define REQUIRE_STUB() \
    if (!fs::is_regular_file(kStub)) GTEST_SKIP() << kStub << " is not built (make x86_64)"

class Scratch {
public:
    Scratch() {
        static int counter = 0;
        dir_ =
            fs::temp_directory_path() / ("vpack-build-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Readable by the unprivileged user some cases run as.
        fs::permissions(dir_, fs::perms::all);
    }
    ~Scratch() {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir_, ec); it != fs::recursive_directory_iterator(); ++it)
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& dir() const { return dir_; }
    fs::path Package(const std::string& name = "pkg") const {
        const fs::path p = dir_ / name;
        fs::copy(kSample, p, fs::copy_options::recursive);
        for (auto& e : fs::recursive_directory_iterator(p)) fs::permissions(e.path(), fs::perms::all);
        fs::permissions(p, fs::perms::all);
        return p;
    }

private:
    fs::path dir_;
};

std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }

struct Outcome {
    int status;
    std::string out, err;
};

// Runs a shell command line; its exit status, standard output and error.
Outcome Shell(const std::string& command, const fs::path& scratch) {
    const fs::path out = scratch / "stdout.log", err = scratch / "stderr.log";
    const int raw = std::system((command + " >" + Quoted(out) + " 2>" + Quoted(err)).c_str());
    Outcome run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadAll(out), ReadAll(err)};
    fs::remove(out);
    fs::remove(err);
    return run;
}

std::string Vpack(const std::string& args) { return Quoted(kVpack) + " " + args; }

// Files in a folder, by name.
std::vector<std::string> Listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string LastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

TEST(VpackBuild, SamePackageAndStubGiveTheSameBytes) {
    REQUIRE_STUB();
    const Scratch s;
    const fs::path package = s.Package();
    fs::create_directories(s.dir() / "other");
    const Outcome one = Shell(
        Vpack("build " + Quoted(package) + " -o " + Quoted(s.dir() / "one.exe") + " --stub " + Quoted(kStub)), s.dir());
    ASSERT_EQ(one.status, 0) << one.err;
    const Outcome two =
        Shell("cd " + Quoted(s.dir() / "other") + " && " + Vpack("build ../pkg/ -o two.exe --stub " + Quoted(kStub)),
              s.dir());
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_TRUE(ReadAll(s.dir() / "one.exe") == ReadAll(s.dir() / "other" / "two.exe"));
    EXPECT_EQ(one.out, "package: " + (s.dir() / "one.exe").string() + " (x86_64, " +
                           std::to_string(fs::file_size(s.dir() / "one.exe")) +
                           " bytes): 4 payload files (37342 bytes), caption \"" +
                           U8(u8"ルメリ物語（パッケージ版のみ） 修正プログラム ver 1.1") + "\"\n");
    // The sample's payloads save too little: each is stored, and says why.
    EXPECT_EQ(one.err,
              "vpack: payloads:\n"
              "  RESOURCE_FILE0 \"lumeri_patch.xp3\" (36848 bytes): stored (its sample saves under 2 %)\n"
              "  RESOURCE_FILE1 \"lumeri_patch.xp3.sig\" (212 bytes): stored (compressing saves under 2 %)\n"
              "  RESOURCE_FILE2 \"version\" (70 bytes): stored (its sample saves under 2 %)\n"
              "  RESOURCE_FILE3 \"version.sig\" (212 bytes): stored (compressing saves under 2 %)\n");
}

// A payload that compresses goes as ZBIN, the others stay BIN; --store keeps
// every one BIN; the same package gives the same bytes again.
TEST(VpackBuild, CompressesWhatSavesAndStoresTheRest) {
    REQUIRE_STUB();
    const Scratch s;
    const fs::path package = s.Package();
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 50) + " of a text-like payload\r\n";
    std::ofstream(package / "files" / "version", std::ios::binary) << text;
    const auto build = [&](const std::string& name, const std::string& more) {
        return Shell(
            Vpack("build " + Quoted(package) + " -o " + Quoted(s.dir() / name) + " --stub " + Quoted(kStub) + more),
            s.dir());
    };
    const Outcome compressed = build("z.exe", ""), again = build("z2.exe", ""), stored = build("s.exe", " --store"),
                  best = build("b.exe", " --best");
    ASSERT_EQ(compressed.status, 0) << compressed.err;
    EXPECT_NE(
        compressed.err.find("  RESOURCE_FILE2 \"version\" (" + std::to_string(text.size()) + " bytes): compressed to "),
        std::string::npos)
        << compressed.err;
    EXPECT_TRUE(ReadAll(s.dir() / "z.exe") == ReadAll(s.dir() / "z2.exe"));
    EXPECT_EQ(stored.err, "vpack: every payload stored (--store)\n");
    EXPECT_GT(fs::file_size(s.dir() / "s.exe"), fs::file_size(s.dir() / "z.exe") + text.size() / 2);
    EXPECT_LE(fs::file_size(s.dir() / "b.exe"), fs::file_size(s.dir() / "z.exe"));
    // No spool of compressed streams is left beside OUT.
    EXPECT_EQ(Listing(s.dir()), (std::vector<std::string>{"b.exe", "pkg", "s.exe", "z.exe", "z2.exe"}));
}

// The kit's layout: vpack with the stub beside it; a folder alone means build.
TEST(VpackBuild, FolderAloneBuildsBesideItWithTheStubBesideVpack) {
    REQUIRE_STUB();
    const Scratch s;
    const fs::path package = s.Package(U8(u8"パッチ"));
    fs::create_directories(s.dir() / "kit");
    fs::copy_file(kVpack, s.dir() / "kit" / "vpack");
    fs::copy_file(kStub, s.dir() / "kit" / "vantroPatch.stub");
    WriteAll(s.dir() / U8(u8"パッチ.exe"), "an older build");
    const Outcome run = Shell("cd " + Quoted(s.dir()) + " && kit/vpack " + Quoted(package.filename()), s.dir());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadAll(s.dir() / U8(u8"パッチ.exe")).substr(0, 2), "MZ");
    EXPECT_EQ(Listing(s.dir()), (std::vector<std::string>{"kit", U8(u8"パッチ"), U8(u8"パッチ.exe")}));
}

TEST(VpackBuild, Utf8ScriptWithAByteOrderMarkIsEmbeddedAsCp932) {
    const Scratch s;
    const fs::path package = s.Package();
    const std::string cp932 = ReadAll(package / "script.txt");
    WriteAll(package / "script.txt", "\xEF\xBB\xBF" + Cp932ToUtf8(cp932));
    EXPECT_EQ(ReadScriptBytes(package / "script.txt"), cp932);
}

// Every refusal: status 1, one line naming the file, OUT as it was, no
// temporary file left.
struct BadInput {
    const char* name;
    // Prepares the scratch folder; returns the arguments after "vpack".
    std::function<std::string(const Scratch&, const fs::path& package, const fs::path& out)> prepare;
    std::string expected;         // in the last line of the error output
    bool asUnprivileged = false;  // root reads and writes anything: drop to nobody
};

std::string Build(const fs::path& package, const fs::path& out, const fs::path& stub, const std::string& more = "") {
    return "build " + Quoted(package) + " -o " + Quoted(out) + " --stub " + Quoted(stub) + more;
}

// The real stub with its marker saying `format`: its resources laid out
// anew by the library, as vpack lays out an installer's.
std::string StubOfFormat(std::uint32_t format) {
    const StubImage stub(ReadAll(kStub));
    std::vector<Resource> resources = stub.Resources();
    bool marked = false;
    for (Resource& r : resources) {
        if (r.type == ResourceId::Number(kRtRcdata) && r.name == ResourceId::Name(kStubMarkerName)) {
            r.bytes = {static_cast<char>(format), static_cast<char>(format >> 8), static_cast<char>(format >> 16),
                       static_cast<char>(format >> 24)};
            marked = true;
        }
    }
    EXPECT_TRUE(marked) << "the stub has no marker";
    const ResourceLayout layout = LayOutResources(resources, stub.ResourceRva());
    const ImagePlan plan = stub.Plan(layout.size);
    struct Bytes : ImageSink {
        std::string bytes;
        void Write(const char* data, std::size_t size) override { bytes.append(data, size); }
    } sink;
    const std::uint32_t checksum = WriteImage(plan, layout, sink);
    for (int i = 0; i < 4; ++i) sink.bytes[plan.checksumAt + i] = static_cast<char>(checksum >> (8 * i));
    return sink.bytes;
}

// A stub from before compressed payloads (format 1) cannot read ZBIN: every
// payload goes stored, as --store would have it, and vpack says why.
TEST(VpackBuild, StubOfFormatOneGetsEveryPayloadStored) {
    REQUIRE_STUB();
    const Scratch s;
    const fs::path package = s.Package();
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 50) + " of a text-like payload\r\n";
    std::ofstream(package / "files" / "version", std::ios::binary) << text;
    WriteAll(s.dir() / "old.stub", StubOfFormat(1));
    const auto build = [&](const std::string& name, const std::string& more) {
        return Shell(Vpack(Build(package, s.dir() / name, s.dir() / "old.stub", more)), s.dir());
    };
    const Outcome plain = build("plain.exe", ""), best = build("best.exe", " --best"),
                  stored = build("stored.exe", " --store");
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(plain.err, "vpack: every payload stored: the stub (format 1) reads no compressed payloads\n");
    EXPECT_EQ(best.err, plain.err);
    EXPECT_TRUE(ReadAll(s.dir() / "plain.exe") == ReadAll(s.dir() / "stored.exe"));
    EXPECT_TRUE(ReadAll(s.dir() / "best.exe") == ReadAll(s.dir() / "stored.exe"));
    // The same payload on the stub as built goes compressed: the stub's format alone decided.
    const Outcome current = Shell(Vpack(Build(package, s.dir() / "current.exe", kStub)), s.dir());
    ASSERT_EQ(current.status, 0) << current.err;
    EXPECT_NE(current.err.find("\"version\" (" + std::to_string(text.size()) + " bytes): compressed to "),
              std::string::npos)
        << current.err;
}

// --sign: osslsigncode with a throwaway certificate; the password only ever
// in its file; removing the signature gives the unsigned build's bytes.
TEST(VpackBuild, SignsWithTheCaptionAsDescription) {
    REQUIRE_STUB();
    if (std::system("command -v osslsigncode >/dev/null && command -v openssl >/dev/null") != 0)
        GTEST_SKIP() << "osslsigncode or openssl is missing";
    const Scratch s;
    const fs::path d = s.dir();
    WriteAll(d / "pass.txt", "s3cret-pass\n");
    WriteAll(d / "pass-out.txt", "s3cret-pass\n");  // openssl reads a second line when both name one file
    const Outcome cert =
        Shell("cd " + Quoted(d) +
                  " && openssl req -x509 -newkey rsa:2048 -days 2 -subj /CN=vpack-test -keyout key.pem "
                  "-out cert.pem -passout file:pass.txt && openssl pkcs12 -export -inkey key.pem -in "
                  "cert.pem -out cert.pfx -passin file:pass.txt -passout file:pass-out.txt",
              d);
    ASSERT_EQ(cert.status, 0) << cert.err;
    const fs::path package = s.Package();
    const Outcome signedBuild =
        Shell(Vpack(Build(package, d / "signed.exe", kStub,
                          " --sign " + Quoted(d / "cert.pfx") + " --pass-file " + Quoted(d / "pass.txt"))),
              d);
    ASSERT_EQ(signedBuild.status, 0) << signedBuild.err;
    EXPECT_EQ(signedBuild.out.rfind("package: " + (d / "signed.exe").string() + " (x86_64, signed, ", 0), 0u)
        << signedBuild.out;
    EXPECT_EQ(std::count(signedBuild.out.begin(), signedBuild.out.end(), '\n'), 1) << signedBuild.out;
    EXPECT_EQ((signedBuild.out + signedBuild.err).find("s3cret"), std::string::npos);

    const Outcome verify =
        Shell("osslsigncode verify -in " + Quoted(d / "signed.exe") + " -CAfile " + Quoted(d / "cert.pem"), d);
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("Text description: " + U8(u8"ルメリ物語（パッケージ版のみ） 修正プログラム ver 1.1")),
              std::string::npos)
        << verify.out;
    ASSERT_EQ(Shell(Vpack(Build(package, d / "plain.exe", kStub)), d).status, 0);
    ASSERT_EQ(
        Shell("osslsigncode remove-signature -in " + Quoted(d / "signed.exe") + " -out " + Quoted(d / "unsigned.exe"),
              d)
            .status,
        0);
    EXPECT_TRUE(ReadAll(d / "unsigned.exe") == ReadAll(d / "plain.exe"));
    for (const auto& name : Listing(d)) EXPECT_EQ(name.find("vpack-tmp"), std::string::npos) << name;
}

std::vector<BadInput> BadInputs() {
    return {
        {"StubIsNotPe",
         [](const Scratch& s, const fs::path& p, const fs::path& out) {
             WriteAll(s.dir() / "stub", "MZ but nothing else of a PE file, padded to sixty-four bytes........");
             return Build(p, out, s.dir() / "stub");
         },
         "/stub: not a PE file"},
        {"StubIsText",
         [](const Scratch& s, const fs::path& p, const fs::path& out) {
             WriteAll(s.dir() / "stub", "#!/bin/sh\n");
             return Build(p, out, s.dir() / "stub");
         },
         "/stub: not a PE file"},
        {"StubIsTruncated",
         [](const Scratch& s, const fs::path& p, const fs::path& out) {
             WriteAll(s.dir() / "stub", ReadAll(kStub).substr(0, 100000));
             return Build(p, out, s.dir() / "stub");
         },
         "/stub: truncated"},
        {"StubHasNoMarker",
         [](const Scratch& s, const fs::path& p, const fs::path& out) {
             std::string stub = ReadAll(kStub);
             const std::string marker("V\0A\0N\0T\0R\0O\0P\0A\0T\0C\0H\0_\0S\0T\0U\0B", 31);
             const std::size_t at = stub.find(marker);
             EXPECT_NE(at, std::string::npos);
             stub[at + 30] = 'C';
             WriteAll(s.dir() / "stub", stub);
             return Build(p, out, s.dir() / "stub");
         },
         "/stub: not a vantroPatch stub (no VANTROPATCH_STUB resource)"},
        {"StubOfALaterFormat",
         [](const Scratch& s, const fs::path& p, const fs::path& out) {
             WriteAll(s.dir() / "stub", StubOfFormat(kStubFormat + 1));
             return Build(p, out, s.dir() / "stub");
         },
         "/stub: a stub of format " + std::to_string(kStubFormat + 1) + "; this vpack builds formats 1 to " +
             std::to_string(kStubFormat)},
        {"StubOfFormatZero",
         [](const Scratch& s, const fs::path& p, const fs::path& out) {
             WriteAll(s.dir() / "stub", StubOfFormat(0));
             return Build(p, out, s.dir() / "stub");
         },
         "/stub: a stub of format 0; this vpack builds formats 1 to"},
        {"StubAlreadyHoldsAPackage",
         [](const Scratch& s, const fs::path& p, const fs::path& out) {
             const Outcome first = Shell(Vpack(Build(p, s.dir() / "built.exe", kStub)), s.dir());
             EXPECT_EQ(first.status, 0) << first.err;
             return Build(p, out, s.dir() / "built.exe");
         },
         "/built.exe: already holds a package"},
        {"StubIsMissing",
         [](const Scratch& s, const fs::path& p, const fs::path& out) { return Build(p, out, s.dir() / "none"); },
         "/none: the stub is missing or not a file"},
        {"OutIsTheStub",
         [](const Scratch&, const fs::path& p, const fs::path& out) {
             fs::copy_file(kStub, out, fs::copy_options::overwrite_existing);
             return Build(p, out, out);
         },
         "/out.exe: is the stub itself"},
        {"PackageHasErrors",
         [](const Scratch&, const fs::path& p, const fs::path& out) {
             fs::remove(p / "files" / "version");
             return Build(p, out, kStub);
         },
         "/pkg: the package has errors (listed above); nothing written"},
        {"PayloadIsUnreadable",
         [](const Scratch&, const fs::path& p, const fs::path& out) {
             fs::permissions(p / "files" / "version", fs::perms::none);
             return Build(p, out, kStub);
         },
         "/pkg/files/version: cannot read it", true},
        {"OutFolderIsMissing",
         [](const Scratch& s, const fs::path& p, const fs::path&) {
             return Build(p, s.dir() / "no-such-folder" / "out.exe", kStub);
         },
         "/no-such-folder does not exist"},
        {"OutFolderIsReadOnly",
         [](const Scratch& s, const fs::path& p, const fs::path& out) {
             fs::permissions(s.dir() / "outdir", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                                     fs::perms::group_exec | fs::perms::others_read |
                                                     fs::perms::others_exec);
             return Build(p, out, kStub);
         },
         "/outdir is read-only"},
        {"ImageAboveOneGiB",
         [](const Scratch&, const fs::path& p, const fs::path& out) {
             // A sparse payload, stored (compressed it would be small): the
             // image's other parts push it past the limit.
             fs::resize_file(p / "files" / "lumeri_patch.xp3", kMaxImageSize);
             return Build(p, out, kStub, " --store");
         },
         "bytes in memory; at most 1073741824 (1 GiB) can be loaded: split the patch"},
        {"ScriptHoldsACharacterCp932Lacks",
         [](const Scratch&, const fs::path& p, const fs::path& out) {
             WriteAll(p / "script.txt", "\xEF\xBB\xBF*Caption\r\n\t" + U8(u8"テスト é") + "\r\n");
             return Build(p, out, kStub);
         },
         "/pkg: the package has errors"},
        {"SignWithoutOsslsigncode",
         [](const Scratch& s, const fs::path& p, const fs::path& out) {
             WriteAll(s.dir() / "cert.pfx", "x");
             WriteAll(s.dir() / "pass.txt", "x");
             return Build(p, out, kStub,
                          " --sign " + Quoted(s.dir() / "cert.pfx") + " --pass-file " + Quoted(s.dir() / "pass.txt"));
         },
         "--sign needs osslsigncode, which is not installed"},
        {"SignWithoutPassFile",
         [](const Scratch& s, const fs::path& p, const fs::path& out) {
             WriteAll(s.dir() / "cert.pfx", "x");
             return Build(p, out, kStub, " --sign " + Quoted(s.dir() / "cert.pfx"));
         },
         "--sign CERT.pfx needs --pass-file FILE"},
    };
}

// Runs the refused build in a scratch folder and checks what every refusal
// must do; returns the run for checks of its own.
Outcome ExpectRefusedTouchingNothing(const BadInput& input) {
    const Scratch s;
    const fs::path package = s.Package();
    fs::create_directories(s.dir() / "outdir");
    fs::permissions(s.dir() / "outdir", fs::perms::all);
    const fs::path out = s.dir() / "outdir" / "out.exe";
    WriteAll(out, "an older build");
    std::string command = Vpack(input.prepare(s, package, out));
    const std::string before = ReadAll(out);
    const std::vector<std::string> listing = Listing(s.dir() / "outdir");
    if (input.asUnprivileged && ::geteuid() == 0)
        command = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " + command;
    // Without osslsigncode on PATH (the tool's own folders only).
    const Outcome run = Shell("PATH=/nonexistent " + command, s.dir());

    EXPECT_EQ(run.status, 1) << run.err;
    const std::string last = LastLine(run.err);
    EXPECT_EQ(last.rfind("vpack: ", 0), 0u) << run.err;
    EXPECT_NE(last.find(input.expected), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ReadAll(out), before);
    EXPECT_EQ(Listing(s.dir() / "outdir"), listing) << "a temporary file was left behind";
    return run;
}

std::string InputName(const testing::TestParamInfo<BadInput>& info) { return info.param.name; }

class RefusedBuild : public testing::TestWithParam<BadInput> {};

TEST_P(RefusedBuild, TouchesNothingAtOut) {
    REQUIRE_STUB();
    ExpectRefusedTouchingNothing(GetParam());
}

INSTANTIATE_TEST_SUITE_P(BadInputs, RefusedBuild, testing::ValuesIn(BadInputs()), InputName);

// --- stubs made byte by byte ---------------------------------------------

TEST(CraftedStub, IsAcceptedAsMade) {
    for (const bool is64 : {false, true}) {
        const StubImage stub(CraftStub(is64).bytes);
        EXPECT_STREQ(stub.Arch(), is64 ? "x86_64" : "i686");
        EXPECT_EQ(stub.Format(), kStubFormat);
        EXPECT_EQ(stub.Resources().size(), 1u);
    }
    const Scratch s;
    WriteAll(s.dir() / "stub", CraftStub(true).bytes);
    const Outcome run = Shell(Vpack(Build(s.Package(), s.dir() / "out.exe", s.dir() / "stub")), s.dir());
    EXPECT_EQ(run.status, 0) << run.err;
}

// The crafted stub with one thing changed, as a refused build's input.
BadInput Spoiled(const char* name, bool is64, std::function<void(CraftedStub&)> spoil, const std::string& expected) {
    return {name,
            [is64, spoil](const Scratch& s, const fs::path& p, const fs::path& out) {
                CraftedStub stub = CraftStub(is64);
                spoil(stub);
                WriteAll(s.dir() / "stub", stub.bytes);
                return Build(p, out, s.dir() / "stub");
            },
            "/stub: " + expected};
}

// Stubs whose fields point outside the file, wrap when added up on a 32-bit
// host, or size a buffer far beyond the file: each is refused with one line
// naming the stub, read in bounds (the native build runs under ASan).
std::vector<BadInput> CraftedStubs() {
    using S = CraftedStub&;
    const auto sizeOfHeaders = [](S c) { return c.optionalAt + 60; };
    const auto virtualSize = [](S c, std::size_t section) { return c.SectionAt(section) + 8; };
    return {
        Spoiled(
            "PeHeaderPastTheEnd", false, [](S c) { PutU32(c.bytes, 0x3C, 0xFFFFFFF0); }, "not a PE file"),
        Spoiled(
            "SectionTablePastTheEnd", false, [](S c) { PutU16(c.bytes, c.peAt + 6, 0xFFFF); },
            "truncated: its section table ends past the end of the file"),
        Spoiled(
            "OptionalHeaderShorterThanPe32", false, [](S c) { PutU16(c.bytes, c.peAt + 20, 40); },
            "truncated: its optional header is 40 bytes, a PE32 one at least 96 bytes"),
        // The file ends where the short header says the section table begins:
        // the PE32+ fields past 96 bytes lie beyond it.
        Spoiled(
            "Pe32PlusHeaderClaiming96Bytes", true,
            [](S c) {
                PutU16(c.bytes, c.peAt + 6, 0);
                PutU16(c.bytes, c.peAt + 20, 96);
                c.bytes.resize(c.optionalAt + 96);
            },
            "truncated: its optional header is 96 bytes, a PE32+ one at least 112 bytes"),
        Spoiled(
            "TooFewDataDirectories", false, [](S c) { PutU32(c.bytes, c.directoriesAt - 4, 5); },
            "not a vantroPatch stub (5 data directories, too few for resources and relocations)"),
        // 8 x 2^29 is 2^32: zero in a 32-bit size_t.
        Spoiled(
            "DataDirectoriesWrappingOn32Bits", false, [](S c) { PutU32(c.bytes, c.directoriesAt - 4, 0x20000000); },
            "truncated: its 536870912 data directories do not fit its optional header (224 bytes)"),
        Spoiled(
            "FileAlignmentOf2GiB", false,
            [](S c) {
                PutU32(c.bytes, c.optionalAt + 32, 0x80000000);
                PutU32(c.bytes, c.optionalAt + 36, 0x80000000);
            },
            "not a vantroPatch stub (unusual section or file alignment)"),
        Spoiled(
            "FileAlignmentNotAPowerOfTwo", false, [](S c) { PutU32(c.bytes, c.optionalAt + 36, 0x300); },
            "not a vantroPatch stub (unusual section or file alignment)"),
        Spoiled(
            "HeadersPastTheEnd", false, [=](S c) { PutU32(c.bytes, sizeOfHeaders(c), 0x10000000); },
            "truncated: its headers end past the end of the file"),
        // With no section's data before the resources, the headers alone are
        // what the built image keeps of the stub's start.
        Spoiled(
            "SectionTableBeyondTheHeaders", false,
            [=](S c) {
                PutU32(c.bytes, sizeOfHeaders(c), 0x100);
                PutU32(c.bytes, c.SectionAt(0) + 16, 0);
            },
            "not a vantroPatch stub (its section table lies beyond its headers (SizeOfHeaders))"),
        Spoiled(
            "SectionDataPastTheEnd", false, [](S c) { PutU32(c.bytes, c.SectionAt(2) + 20, 0xFFFFFF00); },
            "truncated: section \".reloc\" ends past the end of the file"),
        Spoiled(
            "ResourcesOf4GiBInMemory", false, [=](S c) { PutU32(c.bytes, virtualSize(c, 1), 0xFFFFFFFF); },
            "not a vantroPatch stub (section \".rsrc\" lies beyond 1 GiB in memory)"),
        Spoiled(
            "ResourcesLargerInMemoryThanInTheFile", false, [=](S c) { PutU32(c.bytes, virtualSize(c, 1), 0x3000000); },
            "not a vantroPatch stub (its resource section claims 50331648 bytes in memory, 512 bytes in the "
            "file)"),
        Spoiled(
            "ResourcesWithNoDataInTheFile", false,
            [=](S c) {
                PutU32(c.bytes, virtualSize(c, 1), 0);
                PutU32(c.bytes, c.SectionAt(1) + 16, 0);
                PutU32(c.bytes, c.SectionAt(1) + 20, 0xFFFFFFF0);
            },
            "not a vantroPatch stub (its resources: a directory at offset 0 lies beyond the section)"),
        // The resources would go after the relocations, past 4 GiB.
        Spoiled(
            "RelocationsReachingPastOneGiB", false, [=](S c) { PutU32(c.bytes, virtualSize(c, 2), 0xFFFFC000); },
            "not a vantroPatch stub (section \".reloc\" lies beyond 1 GiB in memory)"),
        // Zeros compress to almost nothing, but the limit is judged before
        // anything is compressed, on the sizes as stored.
        // Stored, the payload alone is over the limit: refused before it is read.
        {"PayloadsAboveOneGiBStored",
         [](const Scratch& s, const fs::path& p, const fs::path& out) {
             WriteAll(s.dir() / "stub", CraftStub().bytes);
             fs::resize_file(p / "files" / "lumeri_patch.xp3", kMaxImageSize);
             return Build(p, out, s.dir() / "stub", " --store");
         },
         "bytes in memory; at most 1073741824 (1 GiB) can be loaded: split the patch"},
    };
}

// These need no real stub. The package is clean: the refusal is the only
// line, so no payload was compressed before it.
class RefusedOnCraftedStub : public testing::TestWithParam<BadInput> {};

TEST_P(RefusedOnCraftedStub, TouchesNothingAtOut) {
    const Outcome run = ExpectRefusedTouchingNothing(GetParam());
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

INSTANTIATE_TEST_SUITE_P(CraftedStubs, RefusedOnCraftedStub, testing::ValuesIn(CraftedStubs()), InputName);

// The default OUT is "<folder>.exe" beside the folder: a folder whose name
// cannot name a file on Windows is refused before anything is read.
TEST(VpackBuild, FolderNameThatCannotNameAFileAsksForOut) {
    REQUIRE_STUB();
    const Scratch s;
    for (const char* name : {"CON", "com1", "lpt9.old", "patch.", "patch ", "a:b"}) {
        const fs::path package = s.Package(name);
        const Outcome run = Shell(Vpack("build " + Quoted(package) + " --stub " + Quoted(kStub)), s.dir());
        EXPECT_EQ(run.status, 1) << name;
        EXPECT_NE(run.err.find("cannot name the installer"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("-o OUT.exe"), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        fs::remove_all(package);
    }
    const fs::path package = s.Package();
    const Outcome dot = Shell("cd " + Quoted(package) + " && " + Vpack("build . --stub " + Quoted(kStub)), s.dir());
    EXPECT_EQ(dot.status, 1);
    EXPECT_NE(dot.err.find("cannot name the installer"), std::string::npos) << dot.err;
    EXPECT_EQ(Listing(s.dir()), std::vector<std::string>{"pkg"});
}

// A disk that fills up while the exe is written: OUT as it was, no temporary file.
TEST(VpackBuild, FullDiskLeavesOutAsItWas) {
    REQUIRE_STUB();
    const Scratch s;
    const fs::path package = s.Package();
    const fs::path disk = s.dir() / "disk";
    fs::create_directories(disk);
    if (::geteuid() != 0 || Shell("mount -t tmpfs -o size=512k tmpfs " + Quoted(disk), s.dir()).status != 0)
        GTEST_SKIP() << "cannot mount a small file system here (needs root)";
    WriteAll(disk / "out.exe", "an older build");
    const Outcome run = Shell(Vpack(Build(package, disk / "out.exe", kStub)), s.dir());
    const std::string left = ReadAll(disk / "out.exe");
    const std::vector<std::string> listing = Listing(disk);
    Shell("umount " + Quoted(disk), s.dir());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(LastLine(run.err).find("/out.exe: writing it failed (is the disk full?)"), std::string::npos) << run.err;
    EXPECT_EQ(left, "an older build");
    EXPECT_EQ(listing, std::vector<std::string>{"out.exe"});
}

// --force (tests only): a package with errors is built all the same, what is
// present embedded, the problems still listed; a script that is not the UTF-8
// its byte-order mark claims goes in as its bytes stand.
TEST(VpackBuild, ForceBuildsABrokenPackage) {
    REQUIRE_STUB();
    const Scratch s;
    const fs::path package = s.Package();
    fs::remove(package / "files" / "version");
    const Outcome run = Shell(Vpack(Build(package, s.dir() / "out.exe", kStub, " --force")), s.dir());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("script.txt:23: error: no payload for \"version\""), std::string::npos) << run.err;
    EXPECT_NE(run.out.find(": 3 payload files ("), std::string::npos) << run.out;

    const std::string script = "\xEF\xBB\xBF" + ReadAll(package / "script.txt");
    WriteAll(package / "script.txt", script);
    const Outcome marked = Shell(Vpack(Build(package, s.dir() / "marked.exe", kStub, " --force")), s.dir());
    EXPECT_EQ(marked.status, 0) << marked.err;
    EXPECT_NE(marked.err.find("not UTF-8, though the file starts with a UTF-8 byte-order mark"), std::string::npos)
        << marked.err;
    EXPECT_NE(ReadAll(s.dir() / "marked.exe").find(script), std::string::npos) << "the script as it stands";
}

// Ctrl-C while the payloads are copied: no OUT, no temporary file.
TEST(VpackBuild, InterruptLeavesNothingBehind) {
    REQUIRE_STUB();
    const Scratch s;
    const fs::path package = s.Package();
    fs::resize_file(package / "files" / "lumeri_patch.xp3", 768u << 20);  // sparse: slow to copy, cheap to make
    const fs::path out = s.dir() / "out.exe";
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string stub = kStub.string(), pkg = package.string(), o = out.string();
        ::execl(kVpack.c_str(), "vpack", "build", pkg.c_str(), "-o", o.c_str(), "--stub", stub.c_str(), nullptr);
        ::_exit(127);
    }
    // Once the temporary file exists, interrupt.
    bool seen = false;
    for (int i = 0; i < 20000 && !seen; ++i) {
        for (const auto& e : fs::directory_iterator(s.dir())) seen = seen || e.path().extension() == ".vpack-tmp";
        if (!seen) ::usleep(1000);
    }
    ::kill(child, SIGINT);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(seen) << "the build never started writing";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_EQ(Listing(s.dir()), std::vector<std::string>{"pkg"});
}

TEST(VersionBlock, RewritesTheStubsBlockByteForByteWhenNothingChanges) {
    REQUIRE_STUB();
    const StubImage stub(ReadAll(kStub));
    for (const Resource& r : stub.Resources()) {
        if (!(r.type == ResourceId::Number(kRtVersion))) continue;
        // The stub's descriptions are empty: setting them empty changes nothing.
        EXPECT_TRUE(WithDescriptions(r.bytes, u"") == r.bytes);
        const std::string changed = WithDescriptions(r.bytes, u"\u30C6\u30B9\u30C8");
        EXPECT_EQ(changed.size(), r.bytes.size() + 2 * 4);  // three characters more in each, padded
        EXPECT_TRUE(WithDescriptions(changed, u"") == r.bytes);
        return;
    }
    FAIL() << "the stub has no version block";
}

}  // namespace
