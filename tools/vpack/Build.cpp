#include "tools/vpack/Build.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "core/OutputName.h"
#include "script/PatchScript.h"
#include "tools/vpack/Check.h"
#include "tools/vpack/Cp932Text.h"
#include "tools/vpack/HostSystem.h"
#include "tools/vpack/Package.h"
#include "tools/vpack/PeImage.h"
#include "tools/vpack/ResourceSection.h"
#include "tools/vpack/VersionBlock.h"
#include "core/ZbinWriter.h"

namespace fs = std::filesystem;

namespace {

// The package's resources in the language the resource compiler gave them
// when installers were linked (US English); the installer finds them by
// type and name alone.
constexpr std::uint16_t kPackageLanguage = 0x0409;
// Deflate codes 258 bytes in no fewer than 2 bits: no compressed payload is
// smaller than 1/1032 of the file.
constexpr std::uint64_t kDeflateBestRatio = 1032;

// A one-line failure: "vpack: <file>: <what>" (or "vpack: <what>").
struct BuildError : std::runtime_error {
    BuildError(const fs::path& file, const std::string& what)
        : std::runtime_error(file.empty() ? what : Shown(file) + ": " + what) {}
    static std::string Shown(const fs::path& file) {
        const auto u8 = file.u8string();
        return std::string(u8.begin(), u8.end());
    }
};

std::string U8(const fs::path& file) { return BuildError::Shown(file); }

// --- the temporary file: removed on every way out, Ctrl-C included ----------

class PendingFile {
public:
    explicit PendingFile(fs::path path) : path_(std::move(path)) { watched_ = host::RemoveOnInterrupt(path_); }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile() {
        if (!kept_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
        if (watched_) host::ForgetOnInterrupt(path_);
    }
    const fs::path& path() const { return path_; }
    void Keep() { kept_ = true; }

private:
    fs::path path_;
    bool watched_ = false;
    bool kept_ = false;
};

// Where Windows reports an interrupt to a thread of its own, the build
// stops at its next write, and every temporary file goes on the way out.
void StopIfInterrupted() {
    if (host::Interrupted()) throw BuildError({}, "interrupted: nothing written");
}

class FileSink : public ImageSink {
public:
    explicit FileSink(const fs::path& file) : file_(host::CreateOutputFile(file)), out_(file_.get()) {
        if (!file_) out_.setstate(std::ios::badbit);
    }
    bool ok() const { return file_ && static_cast<bool>(out_); }
    void Write(const char* data, std::size_t size) override {
        StopIfInterrupted();
        if (!out_.write(data, static_cast<std::streamsize>(size))) throw std::ios_base::failure("write");
    }
    // Stores the checksum in the header and closes the file; false on any
    // error so far (a full disk shows here at the latest).
    bool Finish(std::size_t checksumAt, std::uint32_t checksum) {
        const char bytes[4] = {static_cast<char>(checksum), static_cast<char>(checksum >> 8),
                               static_cast<char>(checksum >> 16), static_cast<char>(checksum >> 24)};
        out_.seekp(static_cast<std::streamoff>(checksumAt));
        out_.write(bytes, 4);
        out_.flush();
        return !out_.fail() && file_->close() != nullptr;
    }

private:
    std::unique_ptr<std::filebuf> file_;
    std::ostream out_;
};

// --- the package's resources ------------------------------------------

std::u16string Ascii16(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

// force: a script that cannot be converted goes in as its bytes stand (tests
// of broken packages: a byte-order mark before CP932 text, as an editor may
// leave it, reaches the installer as it would from an old build).
std::vector<Resource> PackageResources(const fs::path& packageDir, const PackageReport& report, bool force) {
    std::vector<Resource> resources;
    for (const PackageResource& r : CollectResources(packageDir, report)) {
        const ResourceId type = ResourceId::Name(Ascii16(r.type));
        const ResourceId name = ResourceId::Name(Ascii16(r.name));
        // Unreadable now is an error before anything is written.
        if (!std::ifstream(r.file, std::ios::binary)) throw BuildError(r.file, "cannot read it");
        if (r.name == package_resources::kScriptName) {
            std::string script;
            try {
                script = ReadScriptBytes(r.file);
            } catch (const ScriptEncodingError&) {
                if (!force) throw;
                script = ReadFileBytes(r.file);
            }
            resources.push_back(Resource::Held(type, name, kPackageLanguage, std::move(script)));
            continue;
        }
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(r.file, ec);
        if (ec) throw BuildError(r.file, "cannot read it");
        resources.push_back(Resource::Streamed(type, name, kPackageLanguage, r.file, size));
    }
    return resources;
}

// --- compressed payloads ------------------------------------------------

std::string Percent(double ratio) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%", ratio * 100);
    return text;
}

zbin::Sample SampleOf(const Resource& r, int level) {
    std::ifstream in(r.file, std::ios::binary);
    if (!in) throw BuildError(r.file, "cannot read it");
    try {
        return zbin::SamplePayload(r.size, zbin::ReaderOf(in), level);
    } catch (const std::runtime_error& e) {
        throw BuildError(r.file, e.what());
    }
}

// Decides for each payload whether it goes as a ZBIN resource, and writes
// the resources that do, one after another, into `spool` (a file beside
// OUT): each its header, then its stream, which the image streams from
// there. Memory stays bounded by a piece whatever the sizes. One line a
// payload to `log`.
void CompressPayloads(std::vector<Resource>& resources, const PackageReport& report, const fs::path& spool, int level,
                      std::ostream& log) {
    std::fstream file(spool, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    if (!file) throw BuildError(spool, "cannot write in its folder");
    struct Payload {
        const PayloadEntry* entry;
        Resource* resource;
        zbin::Sample sample;
    };
    std::vector<Payload> payloads;
    const ResourceId binType = ResourceId::Name(Ascii16(package_resources::kPayloadType));
    for (const PayloadEntry& payload : report.payloads) {
        if (!payload.present) continue;
        const ResourceId name = ResourceId::Name(Ascii16(PayloadResourceName(static_cast<std::size_t>(payload.index))));
        const auto r = std::find_if(resources.begin(), resources.end(),
                                    [&](const Resource& x) { return x.type == binType && x.name == name; });
        if (r != resources.end()) payloads.push_back({&payload, &*r, {}});
    }
    // The samples two at a time, one on a second thread: for payloads that
    // go stored they are all the work before the copy.
    {
        host::Beside beside;
        for (std::size_t i = 0; i < payloads.size(); i += 2) {
            if (i + 1 < payloads.size())
                beside.Start([&next = payloads[i + 1], level] { next.sample = SampleOf(*next.resource, level); });
            payloads[i].sample = SampleOf(*payloads[i].resource, level);
            beside.Wait();
        }
    }
    std::uint64_t end = 0;
    for (Payload& p : payloads) {
        const PayloadEntry& payload = *p.entry;
        Resource* const r = p.resource;
        std::ifstream in(r->file, std::ios::binary);
        if (!in) throw BuildError(r->file, "cannot read it");
        file.seekp(static_cast<std::streamoff>(end + zbin::kHeaderBytes));
        zbin::Packed packed;
        try {
            packed = zbin::Pack(r->size, zbin::ReaderOf(in), {level, false, &p.sample},
                                [&](std::span<const std::byte> piece) {
                                    StopIfInterrupted();
                                    if (!file.write(reinterpret_cast<const char*>(piece.data()),
                                                    static_cast<std::streamsize>(piece.size())))
                                        throw std::ios_base::failure("write");
                                });
        } catch (const std::ios_base::failure&) {
            throw BuildError(spool, "writing it failed (is the disk full?)");
        } catch (const BuildError&) {
            throw;  // interrupted: about no file
        } catch (const std::runtime_error& e) {
            throw BuildError(r->file, e.what());
        }
        const std::string shown = "  " + PayloadResourceName(static_cast<std::size_t>(payload.index)) + " \"" +
                                  Cp932ForDisplay(payload.name) + "\" (" + std::to_string(r->size) + " bytes): ";
        if (!packed.compressed) {
            log << shown << "stored"
                << (packed.storedBySample ? " (its sample saves under 2 %)" : " (compressing saves under 2 %)") << "\n";
            continue;
        }
        file.seekp(static_cast<std::streamoff>(end));
        if (!file.write(reinterpret_cast<const char*>(packed.header.data()), zbin::kHeaderBytes))
            throw BuildError(spool, "writing it failed (is the disk full?)");
        r->type = ResourceId::Name(Ascii16(package_resources::kCompressedPayloadType));
        r->file = spool;
        r->offset = end;
        r->size = packed.resourceBytes;
        r->wholeFile = false;
        end += packed.resourceBytes;
        log << shown << "compressed to " << packed.resourceBytes << " bytes (" << Percent(packed.Ratio()) << ")\n";
    }
    file.close();
    if (file.fail()) throw BuildError(spool, "writing it failed (is the disk full?)");
}

ResourceLayout LayOut(std::vector<Resource>& resources, const StubImage& stub, const fs::path& packageDir) {
    try {
        return LayOutResources(resources, stub.ResourceRva());
    } catch (const std::invalid_argument& e) {
        throw BuildError(packageDir, e.what());
    }
}

ImagePlan RefuseIfTooLarge(const StubImage& stub, const ResourceLayout& layout, const fs::path& packageDir) {
    ImagePlan plan = stub.Plan(layout.size);
    if (plan.imageSize > kMaxImageSize)
        throw BuildError(packageDir, "the installer would take " + std::to_string(plan.imageSize) +
                                         " bytes in memory; at most " + std::to_string(kMaxImageSize) +
                                         " (1 GiB) can be loaded: split the patch");
    return plan;
}

fs::path ChooseStub(const BuildOptions& options) {
    if (options.stub) return *options.stub;
    for (const auto& stub : options.defaultStubs) {
        std::error_code ec;
        if (fs::is_regular_file(stub, ec)) return stub;
    }
    std::string where;
    for (const auto& stub : options.defaultStubs) where += (where.empty() ? "" : " nor ") + U8(stub);
    throw BuildError({}, "no installer stub at " + where + "; give one with --stub");
}

std::string ReadStub(const fs::path& stub) {
    std::error_code ec;
    if (!fs::is_regular_file(stub, ec)) throw BuildError(stub, "the stub is missing or not a file");
    if (fs::file_size(stub, ec) > (64u << 20)) throw BuildError(stub, "not a vantroPatch stub (far too large)");
    try {
        return ReadFileBytes(stub);
    } catch (const std::runtime_error&) {
        throw BuildError(stub, "cannot read the stub");
    }
}

bool SameFile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

void CheckOutFolder(const fs::path& out) {
    const fs::path folder = fs::absolute(out).parent_path();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) throw BuildError(out, "its folder " + U8(folder) + " does not exist");
    if (fs::is_directory(out, ec)) throw BuildError(out, "is a folder");
#ifndef _WIN32
    // Refused even where the system would let us (root): a folder nobody may
    // write to is not meant to receive installers. (On Windows a folder's
    // read-only attribute means something else; its access rules answer when
    // the temporary file is created.)
    using fs::perms;
    if ((fs::status(folder, ec).permissions() & (perms::owner_write | perms::group_write | perms::others_write)) ==
        perms::none)
        throw BuildError(out, "its folder " + U8(folder) + " is read-only");
#endif
}

std::string Summary(const fs::path& out, const char* arch, bool signed_, std::uintmax_t size,
                    const PackageReport& report) {
    std::uintmax_t bytes = 0;
    int files = 0;
    for (const auto& p : report.payloads) {
        if (!p.present) continue;
        ++files;
        bytes += p.size;
    }
    std::string line = "package: " + U8(out) + " (" + arch + (signed_ ? ", signed, " : ", ") + std::to_string(size) +
                       " bytes): " + std::to_string(files) + (files == 1 ? " payload file (" : " payload files (") +
                       std::to_string(bytes) + " bytes), caption ";
    line += report.script.caption ? "\"" + Cp932ForDisplay(*report.script.caption) + "\"" : "(no such key)";
    return line;
}

int Build(const BuildOptions& options, std::ostream& out, std::ostream& err) {
    if (options.signCert.has_value() != options.passFile.has_value())
        throw BuildError({}, "--sign CERT.pfx needs --pass-file FILE (a file holding the certificate's password)");
    std::optional<fs::path> signer;
    if (options.signCert) {
        std::error_code ec;
        if (!fs::is_regular_file(*options.signCert, ec))
            throw BuildError(*options.signCert, "no such certificate file");
        if (!fs::is_regular_file(*options.passFile, ec)) throw BuildError(*options.passFile, "no such password file");
        signer = host::FindProgram("osslsigncode");
        if (!signer)
            throw BuildError({},
                             "--sign needs osslsigncode, which is not installed (on Windows, sign the built exe "
                             "with signtool instead)");
    }
    const fs::path outFile = options.out ? *options.out : DefaultOut(options.packageDir);

    const PackageReport report = CheckPackage(options.packageDir);
    for (const auto& d : report.diagnostics) err << FormatDiagnostic(d) << "\n";
    if (report.HasErrors() && !options.force)
        throw BuildError(options.packageDir, "the package has errors (listed above); nothing written");

    const fs::path stubFile = ChooseStub(options);
    if (SameFile(outFile, stubFile))
        throw BuildError(outFile, "is the stub itself: write the installer elsewhere (-o)");
    std::string stubBytes = ReadStub(stubFile);
    std::optional<StubImage> stub;
    try {
        stub.emplace(std::move(stubBytes));
    } catch (const StubError& e) {
        throw BuildError(stubFile, e.what());
    }
    CheckOutFolder(outFile);

    std::vector<Resource> resources = stub->Resources();
    if (report.script.caption) {
        const std::u16string caption = Utf8ToUtf16(Cp932ToUtf8(*report.script.caption));
        for (Resource& r : resources) {
            if (r.type == ResourceId::Number(kRtVersion))
                r.bytes = WithDescriptions(r.bytes, caption), r.size = r.bytes.size();
        }
    }
    std::vector<Resource> package = PackageResources(options.packageDir, report, options.force);
    const bool compressing = !options.store && stub->Format() >= kFirstZbinStubFormat;
    // From the sizes alone, before any payload is compressed: each payload
    // at the least it can take (stored, its size; compressed, deflate's best
    // ratio), so that a package that cannot fit is refused at once and one
    // that may fit once compressed is not.
    {
        std::vector<Resource> smallest = resources;
        for (const Resource& r : package) {
            Resource& least = smallest.emplace_back(r);
            if (compressing && r.type == ResourceId::Name(Ascii16(package_resources::kPayloadType)))
                least.size = r.size / kDeflateBestRatio;
        }
        RefuseIfTooLarge(*stub, LayOut(smallest, *stub, options.packageDir), options.packageDir);
    }

    fs::path temp = outFile;
    temp += "." + std::to_string(host::ProcessId()) + ".vpack-tmp";
    std::optional<PendingFile> spool;
    if (options.store) {
        err << "vpack: every payload stored (--store)\n";
    } else if (stub->Format() < kFirstZbinStubFormat) {
        err << "vpack: every payload stored: the stub (format " << stub->Format() << ") reads no compressed payloads\n";
    } else {
        fs::path spoolFile = temp;
        spoolFile += "-zbin";
        spool.emplace(spoolFile);
        err << "vpack: payloads:\n";
        CompressPayloads(package, report, spool->path(), options.level, err);
    }
    for (Resource& r : package) resources.push_back(std::move(r));
    const ResourceLayout layout = LayOut(resources, *stub, options.packageDir);
    // Again as laid out: a type of compressed payloads adds a few bytes of directory.
    const ImagePlan plan = RefuseIfTooLarge(*stub, layout, options.packageDir);

    PendingFile pending(temp);
    {
        FileSink sink(temp);
        if (!sink.ok()) throw BuildError(outFile, "cannot write in its folder");
        std::uint32_t checksum = 0;
        try {
            checksum = WriteImage(plan, layout, sink);
        } catch (const std::ios_base::failure&) {
            throw BuildError(outFile, "writing it failed (is the disk full?)");
        }
        if (!sink.Finish(plan.checksumAt, checksum)) throw BuildError(outFile, "writing it failed (is the disk full?)");
    }

    std::optional<PendingFile> signedFile;
    if (signer) {
        fs::path signedTemp = temp;
        signedTemp += "-signed";
        signedFile.emplace(signedTemp);
        const std::string description = report.script.caption ? Cp932ToUtf8(*report.script.caption) : "vantroPatch";
        // -readpass: the password goes from its file to the signer, never through a command line.
        const int status =
            host::RunProgram(*signer, {"sign", "-pkcs12", U8(*options.signCert), "-readpass", U8(*options.passFile),
                                       "-h", "sha256", "-n", description, "-in", U8(temp), "-out", U8(signedTemp)});
        if (status != 0)
            throw BuildError(*options.signCert, "signing failed (osslsigncode, status " + std::to_string(status) + ")");
    }
    const fs::path& finished = signedFile ? signedFile->path() : temp;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(finished, ec);
    StopIfInterrupted();
    if (const auto why = host::MoveIntoPlace(finished, outFile)) throw BuildError(outFile, *why);
    (signedFile ? *signedFile : pending).Keep();
    out << Summary(outFile, stub->Arch(), signer.has_value(), size, report) << "\n";
    return 0;
}

}  // namespace

std::optional<std::string> UnusableFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return "it names no folder of its own";
    if (name.back() == '.' || name.back() == ' ') return "Windows drops a trailing dot or space";
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || std::strchr("<>:\"/\\|?*", c))
            return std::string("Windows file names cannot hold ") + (static_cast<unsigned char>(c) < 0x20
                                                                         ? std::string("control characters")
                                                                         : "\"" + std::string(1, c) + "\"");
    }
    std::string device = ReservedDeviceName(name);
    for (char& c : device) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (!device.empty()) return "Windows reserves " + device + " for a device";
    return std::nullopt;
}

fs::path DefaultOut(const fs::path& packageDir) {
    fs::path folder = packageDir;
    // "mypatch/" names the folder "mypatch".
    while (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
    const std::string name = U8(folder.filename());
    if (const auto why = UnusableFileName(name))
        throw BuildError(packageDir,
                         "the folder's name cannot name the installer (" + *why + "): give its name with -o OUT.exe");
    fs::path out = folder;
    out += ".exe";
    return out;
}

int RunBuild(const BuildOptions& options, std::ostream& out, std::ostream& err) {
    try {
        return Build(options, out, err);
    } catch (const std::exception& e) {
        err << "vpack: " << e.what() << "\n";
        return 1;
    }
}
