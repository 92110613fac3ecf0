#include "tools/vpack/PeImage.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <memory>

#include "script/PatchScript.h"
#include "tools/vpack/Bytes.h"
#include "tools/vpack/HostSystem.h"

namespace {

constexpr std::uint64_t kPage = 0x1000;
constexpr std::size_t kSectionHeaderSize = 40;
// The optional header's fields before its data directories, PE32 and PE32+.
constexpr std::size_t kOptionalHeader32 = 96, kOptionalHeader64 = 112;
constexpr std::uint32_t kMaxAlignment = 0x10000;
constexpr int kResourceDirectory = 2, kSecurityDirectory = 4, kRelocationDirectory = 5;
constexpr std::uint32_t kInitializedData = 0x40;
// A stub is an exe of a few hundred KB; anything far larger is not one.
constexpr std::size_t kMaxStubSize = 64u << 20;
// One piece of a payload in memory at a time.
constexpr std::size_t kPiece = 1u << 20;

std::uint64_t AlignUp(std::uint64_t n, std::uint64_t alignment) { return (n + alignment - 1) / alignment * alignment; }

[[noreturn]] void NotOurStub(const std::string& why) { throw StubError("not a vantroPatch stub (" + why + ")"); }

std::u16string Ascii16(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

std::string Bytes(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// A section's name in a message; its bytes may be anything.
std::string Named(const std::string& name) {
    std::string shown;
    for (const char c : name) shown += c >= 0x20 && c < 0x7F ? c : '?';
    return "\"" + shown + "\"";
}

// A resource the installer reads from its package (RESOURCE_FILE<any number>).
bool IsPackageResource(const Resource& r) {
    if (!r.name.named) return false;
    std::string payloadPrefix = PayloadResourceName(0);
    payloadPrefix.pop_back();
    const std::u16string& n = r.name.name;
    return n == Ascii16(package_resources::kScriptName) || n == Ascii16(package_resources::kBackgroundName) ||
           n.rfind(Ascii16(payloadPrefix), 0) == 0;
}

}  // namespace

StubImage::StubImage(std::string bytes) : bytes_(std::move(bytes)) {
    // Every field is checked against the file before it is used: a stub may
    // come from anywhere. Sums are 64-bit, so nothing wraps on a 32-bit host.
    const std::string& b = bytes_;
    if (b.size() < 0x40 || b.compare(0, 2, "MZ") != 0) throw StubError("not a PE file");
    if (b.size() > kMaxStubSize) NotOurStub("larger than " + std::to_string(kMaxStubSize >> 20) + " MiB");
    const std::uint32_t peAt = GetU32(b, 0x3C);
    if (std::uint64_t{peAt} + 24 > b.size()) throw StubError("not a PE file");
    if (b.compare(peAt, 4, std::string("PE\0\0", 4)) != 0) throw StubError("not a PE file");
    const std::uint16_t machine = GetU16(b, peAt + 4);
    const std::uint16_t sectionCount = GetU16(b, peAt + 6);
    const std::uint32_t symbolsAt = GetU32(b, peAt + 12);
    const std::uint16_t optionalSize = GetU16(b, peAt + 20);
    const std::uint16_t characteristics = GetU16(b, peAt + 22);
    optionalAt_ = peAt + 24;
    const std::uint64_t tableAt = std::uint64_t{optionalAt_} + optionalSize;
    const std::uint64_t tableEnd = tableAt + std::uint64_t{sectionCount} * kSectionHeaderSize;
    if (tableEnd > b.size()) throw StubError("truncated: its section table ends past the end of the file");
    const auto shortHeader = [&](const char* kind, std::size_t least) {
        return StubError("truncated: its optional header is " + Bytes(optionalSize) + ", a " + kind + " one at least " +
                         Bytes(least));
    };
    if (optionalSize < kOptionalHeader32) throw shortHeader("PE32", kOptionalHeader32);
    const std::uint16_t magic = GetU16(b, optionalAt_);
    if (machine == 0x14C && magic == 0x10B)
        is64_ = false;
    else if (machine == 0x8664 && magic == 0x20B)
        is64_ = true;
    else
        NotOurStub("not an i386 or x86-64 image");
    const std::size_t fixedSize = is64_ ? kOptionalHeader64 : kOptionalHeader32;
    if (optionalSize < fixedSize) throw shortHeader("PE32+", fixedSize);
    if (characteristics & 0x2000) NotOurStub("a DLL");
    directoriesAt_ = optionalAt_ + fixedSize;
    directoryCount_ = GetU32(b, directoriesAt_ - 4);
    if (directoryCount_ <= kRelocationDirectory)
        NotOurStub(std::to_string(directoryCount_) + " data directories, too few for resources and relocations");
    if (std::uint64_t{directoryCount_} * 8 > optionalSize - fixedSize)
        throw StubError("truncated: its " + std::to_string(directoryCount_) +
                        " data directories do not fit its optional header (" + Bytes(optionalSize) + ")");
    sectionAlignment_ = GetU32(b, optionalAt_ + 32);
    fileAlignment_ = GetU32(b, optionalAt_ + 36);
    // What linkers write: powers of two, the file's 512 bytes to 64 KiB, a
    // section's at least a page and a multiple of the file's.
    if (!std::has_single_bit(sectionAlignment_) || !std::has_single_bit(fileAlignment_) || sectionAlignment_ < kPage ||
        sectionAlignment_ > kMaxAlignment || fileAlignment_ < 0x200 || fileAlignment_ > sectionAlignment_)
        NotOurStub("unusual section or file alignment");
    const std::uint32_t headersSize = GetU32(b, optionalAt_ + 60);
    if (headersSize > b.size()) throw StubError("truncated: its headers end past the end of the file");
    if (headersSize < tableEnd) NotOurStub("its section table lies beyond its headers (SizeOfHeaders)");

    for (std::size_t i = 0; i < sectionCount; ++i) {
        const std::size_t at = static_cast<std::size_t>(tableAt) + i * kSectionHeaderSize;
        Section s{at,
                  b.substr(at, 8),
                  GetU32(b, at + 8),
                  GetU32(b, at + 12),
                  GetU32(b, at + 16),
                  GetU32(b, at + 20),
                  GetU32(b, at + 36)};
        s.name = s.name.substr(0, s.name.find('\0'));
        if (s.rawSize != 0 && std::uint64_t{s.rawAt} + s.rawSize > b.size())
            throw StubError("truncated: section " + Named(s.name) + " ends past the end of the file");
        if (std::uint64_t{s.rva} + s.Span() > kMaxImageSize)
            NotOurStub("section " + Named(s.name) + " lies beyond " + std::to_string(kMaxImageSize >> 30) +
                       " GiB in memory");
        sections_.push_back(s);
    }
    if (symbolsAt != 0) NotOurStub("it has a symbol table: link it stripped");
    if (GetU32(b, directoriesAt_ + 8 * kSecurityDirectory) != 0) NotOurStub("it is signed: sign the built exe instead");

    const std::uint32_t resourceRva = GetU32(b, directoriesAt_ + 8 * kResourceDirectory);
    const auto resource =
        std::find_if(sections_.begin(), sections_.end(), [&](const Section& s) { return s.rva == resourceRva; });
    if (resourceRva == 0 || resource == sections_.end() || resource->name != ".rsrc") NotOurStub("no resource section");
    resourceIndex_ = static_cast<std::size_t>(resource - sections_.begin());
    // Resources come from the file: a section larger in memory would only add zeros.
    if (resource->virtualSize > resource->rawSize)
        NotOurStub("its resource section claims " + Bytes(resource->virtualSize) + " in memory, " +
                   Bytes(resource->rawSize) + " in the file");
    const std::string section = resource->rawSize ? b.substr(resource->rawAt, resource->virtualSize) : std::string();
    try {
        resources_ = ReadResourceSection(section, resource->rva);
    } catch (const ResourceFormatError& e) {
        NotOurStub(std::string("its resources: ") + e.what());
    }

    const auto marker = std::find_if(resources_.begin(), resources_.end(), [](const Resource& r) {
        return r.type == ResourceId::Number(kRtRcdata) && r.name == ResourceId::Name(kStubMarkerName);
    });
    if (marker == resources_.end()) NotOurStub("no VANTROPATCH_STUB resource");
    if (marker->bytes.size() != 4) NotOurStub("its VANTROPATCH_STUB resource is not 4 bytes");
    format_ = GetU32(marker->bytes, 0);
    if (format_ < 1 || format_ > kStubFormat)
        throw StubError("a stub of format " + std::to_string(format_) + "; this vpack builds formats 1 to " +
                        std::to_string(kStubFormat));
    if (std::any_of(resources_.begin(), resources_.end(), IsPackageResource))
        throw StubError("already holds a package: give the stub itself, not an installer built from it");
    CheckLayout();
}

// The layout vpack can rebuild: sections adjacent in ascending order, the
// resources last but for the relocations, nothing else pointing into either,
// and nothing in the file after them.
void StubImage::CheckLayout() {
    const std::string& b = bytes_;
    for (std::size_t i = 0; i + 1 < sections_.size(); ++i) {
        const Section& s = sections_[i];
        if (sections_[i + 1].rva != AlignUp(std::uint64_t{s.rva} + s.Span(), sectionAlignment_))
            NotOurStub("its sections are not adjacent in ascending order");
    }
    const std::size_t after = sections_.size() - resourceIndex_ - 1;
    const std::uint32_t relocationRva = GetU32(b, directoriesAt_ + 8 * kRelocationDirectory);
    if (after == 1) {
        const Section& r = sections_[resourceIndex_ + 1];
        if (r.name != ".reloc" || relocationRva < r.rva || relocationRva >= std::uint64_t{r.rva} + r.virtualSize)
            NotOurStub("a section after the resources that is not the relocations");
        hasRelocations_ = true;
    } else if (after > 1) {
        NotOurStub("sections after the resources and relocations: link it stripped");
    }
    const std::uint32_t movedFrom = sections_[resourceIndex_].rva;
    for (std::uint32_t d = 0; d < directoryCount_; ++d) {
        if (d == kResourceDirectory || d == kRelocationDirectory || d == kSecurityDirectory) continue;
        if (GetU32(b, directoriesAt_ + 8 * d) >= movedFrom)
            NotOurStub("data directory " + std::to_string(d) + " points into the resources or relocations");
    }

    std::uint64_t fileEnd = GetU32(b, optionalAt_ + 60);  // SizeOfHeaders
    const auto rawEnd = [](const Section& s) { return std::uint64_t{s.rawAt} + s.rawSize; };
    for (std::size_t i = 0; i < resourceIndex_; ++i) {
        if (sections_[i].rawSize) fileEnd = std::max(fileEnd, rawEnd(sections_[i]));
    }
    keptEnd_ = fileEnd;
    for (std::size_t i = resourceIndex_; i < sections_.size(); ++i) {
        if (!sections_[i].rawSize) continue;
        if (sections_[i].rawAt < keptEnd_)
            NotOurStub("its resources or relocations lie in the file before other sections");
        fileEnd = std::max(fileEnd, rawEnd(sections_[i]));
    }
    if (fileEnd != b.size()) NotOurStub("data after its last section");

    if (hasRelocations_) {
        // Relocations only patch code and data before the resources: moving
        // the two sections changes no relocated address.
        const Section& r = sections_[resourceIndex_ + 1];
        const std::uint32_t size = GetU32(b, directoriesAt_ + 8 * kRelocationDirectory + 4);
        const std::uint64_t from = std::uint64_t{r.rawAt} + (relocationRva - r.rva);
        if (from + size > rawEnd(r)) NotOurStub("relocations beyond their section");
        for (std::uint64_t at = from; at + 8 <= from + size;) {
            const std::uint32_t page = GetU32(b, static_cast<std::size_t>(at));
            const std::uint32_t blockSize = GetU32(b, static_cast<std::size_t>(at + 4));
            if (blockSize < 8) NotOurStub("a malformed relocation block");
            if (page + kPage > movedFrom) NotOurStub("relocations inside its resources or relocations");
            at += blockSize;
        }
        newResourceRva_ = static_cast<std::uint32_t>(AlignUp(std::uint64_t{movedFrom} + r.Span(), sectionAlignment_));
    } else {
        newResourceRva_ = movedFrom;
    }
}

ImagePlan StubImage::Plan(std::uint64_t resourceSize) const {
    const std::string& b = bytes_;
    ImagePlan plan;
    std::string& head = plan.head;
    head = b.substr(0, keptEnd_);
    std::vector<Section> table(sections_.begin(), sections_.begin() + static_cast<std::ptrdiff_t>(resourceIndex_));
    const Section& oldResources = sections_[resourceIndex_];
    if (hasRelocations_) {
        Section r = sections_[resourceIndex_ + 1];
        head.resize(AlignUp(head.size(), fileAlignment_), '\0');
        const std::uint32_t oldRva = r.rva;
        r.rva = oldResources.rva;
        if (r.rawSize) {
            head += b.substr(r.rawAt, r.rawSize);
            r.rawAt = static_cast<std::uint32_t>(head.size() - r.rawSize);
        }
        const std::size_t relocationAt = directoriesAt_ + 8 * kRelocationDirectory;
        PutU32(head, relocationAt, GetU32(b, relocationAt) - oldRva + r.rva);
        table.push_back(r);
    }
    head.resize(AlignUp(head.size(), std::max<std::uint64_t>(kPage, fileAlignment_)), '\0');

    Section rsrc = oldResources;
    rsrc.rva = newResourceRva_;
    rsrc.rawAt = static_cast<std::uint32_t>(head.size());
    plan.resourceAt = head.size();
    plan.resourceRawSize = AlignUp(resourceSize, fileAlignment_);
    // Sizes past 4 GiB wrap in these fields; the caller refuses such an
    // image by imageSize before anything is written.
    rsrc.virtualSize = static_cast<std::uint32_t>(resourceSize);
    rsrc.rawSize = static_cast<std::uint32_t>(plan.resourceRawSize);
    table.push_back(rsrc);
    plan.fileSize = plan.resourceAt + plan.resourceRawSize;
    plan.imageSize = AlignUp(std::uint64_t{newResourceRva_} + resourceSize, sectionAlignment_);

    // The section table in address order: the moved entries in their new places.
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::size_t at = sections_[i].headerAt;
        const Section& s = table[i];
        head.replace(at, 8, b, s.headerAt, 8);              // the name
        head.replace(at + 24, 16, b, s.headerAt + 24, 16);  // relocation/line fields, characteristics
        PutU32(head, at + 8, s.virtualSize);
        PutU32(head, at + 12, s.rva);
        PutU32(head, at + 16, s.rawSize);
        PutU32(head, at + 20, s.rawAt);
    }
    PutU32(head, directoriesAt_ + 8 * kResourceDirectory, newResourceRva_);
    PutU32(head, directoriesAt_ + 8 * kResourceDirectory + 4, static_cast<std::uint32_t>(resourceSize));
    PutU32(head, optionalAt_ + 56, static_cast<std::uint32_t>(plan.imageSize));
    // SizeOfInitializedData as the linker counted it, with the new section's size.
    if (oldResources.characteristics & kInitializedData) {
        PutU32(head, optionalAt_ + 8,
               static_cast<std::uint32_t>(GetU32(b, optionalAt_ + 8) - oldResources.rawSize + rsrc.rawSize));
    }
    plan.checksumAt = optionalAt_ + 64;
    PutU32(head, plan.checksumAt, 0);
    return plan;
}

void PeChecksum::Add(const char* data, std::size_t size) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    // Byte by byte up to a 4-byte boundary of the image, then whole words:
    // 2^16 = 1 modulo 0xFFFF, so a 32-bit word adds as its two halves do.
    for (; i < size && (length_ + i) % 4 != 0; ++i) sum_ += std::uint64_t{p[i]} << (8 * ((length_ + i) % 2));
    // Little-endian 32-bit words (the hosts vpack runs on are little-endian),
    // 32 bytes a step into four sums that do not wait for one another: the
    // sum runs over every byte of the image, as fast as it is copied. Their
    // total cannot overflow below 16 GiB.
    static_assert(std::endian::native == std::endian::little);
    std::uint64_t lanes[4] = {};
    for (; i + 32 <= size; i += 32) {
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint32_t low, high;
            std::memcpy(&low, p + i + 8 * k, 4);
            std::memcpy(&high, p + i + 8 * k + 4, 4);
            lanes[k] += std::uint64_t{low} + high;
        }
    }
    std::uint64_t words = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; i + 4 <= size; i += 4) {
        words += std::uint64_t{p[i]} | std::uint64_t{p[i + 1]} << 8 | std::uint64_t{p[i + 2]} << 16 |
                 std::uint64_t{p[i + 3]} << 24;
    }
    sum_ += words % 0xFFFF;
    for (; i < size; ++i) sum_ += std::uint64_t{p[i]} << (8 * ((length_ + i) % 2));
    nonzero_ = nonzero_ || sum_ != 0 || words != 0;
    sum_ %= 0xFFFF;
    length_ += size;
}

std::uint32_t PeChecksum::Finish() const {
    // The folded sum of anything but zeros is 1 to 0xFFFF, never 0.
    const std::uint64_t folded = sum_ == 0 && nonzero_ ? 0xFFFF : sum_;
    return static_cast<std::uint32_t>(folded + length_);
}

namespace {

// A path in a message: UTF-8 on both systems (path::string() would convert
// to the Windows code page, which may not hold it).
std::string Shown(const std::filesystem::path& file) {
    const std::u8string text = file.u8string();
    return std::string(text.begin(), text.end());
}

// Counts what goes to the sink and sums it.
class Output {
public:
    explicit Output(ImageSink& sink) : sink_(sink) {}
    void Write(const char* data, std::size_t size) {
        sink_.Write(data, size);
        Count(data, size);
    }
    // Bytes that go to Sink() by another way (see StreamFile).
    void Count(const char* data, std::size_t size) {
        checksum_.Add(data, size);
        written_ += size;
    }
    ImageSink& Sink() { return sink_; }
    void Zeros(std::uint64_t until) {
        static const char zeros[4096] = {};
        while (written_ < until)
            Write(zeros, static_cast<std::size_t>(std::min<std::uint64_t>(until - written_, sizeof zeros)));
    }
    std::uint64_t Written() const { return written_; }
    const PeChecksum& Checksum() const { return checksum_; }

private:
    ImageSink& sink_;
    PeChecksum checksum_;
    std::uint64_t written_ = 0;
};

// Two pieces' room and the thread that writes beside, for every file of an
// image: fresh memory costs a page fault a page, which a build of hundreds of
// MiB would otherwise pay per file.
struct Copier {
    std::unique_ptr<char[]> pieces{new char[2 * kPiece]};
    host::Beside writer;  // after the pieces: ends before they are freed
};

// A piece is read and summed here while the piece before it is written
// beside: on two processors, copying a large payload then costs about what
// the slower half costs, not both.
void StreamFile(const Resource& r, Output& out, Copier& copier) {
    std::ifstream in(r.file, std::ios::binary);
    if (!in || !in.seekg(static_cast<std::streamoff>(r.offset)))
        throw std::runtime_error(Shown(r.file) + ": cannot read it");
    ImageSink& sink = out.Sink();
    char* const first = copier.pieces.get();
    std::uint64_t left = r.size;
    for (char* piece = first; left > 0; piece = piece == first ? first + kPiece : first) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
        in.read(piece, static_cast<std::streamsize>(want));
        if (static_cast<std::size_t>(in.gcount()) != want)
            throw std::runtime_error(Shown(r.file) + (in.bad() ? ": cannot read it" : ": became shorter while read"));
        out.Count(piece, want);
        copier.writer.Wait();
        copier.writer.Start([&sink, piece, want] { sink.Write(piece, want); });
        left -= want;
    }
    copier.writer.Wait();
    if (r.wholeFile && in.peek() != std::ifstream::traits_type::eof())
        throw std::runtime_error(Shown(r.file) + ": became longer while read");
}

}  // namespace

std::uint32_t WriteImage(const ImagePlan& plan, const ResourceLayout& layout, ImageSink& sink) {
    Output out(sink);
    Copier copier;
    out.Write(plan.head.data(), plan.head.size());
    out.Write(layout.directory.data(), layout.directory.size());
    for (const auto& placed : layout.data) {
        out.Zeros(plan.resourceAt + placed.offset);
        const Resource& r = *placed.resource;
        if (r.file.empty())
            out.Write(r.bytes.data(), r.bytes.size());
        else
            StreamFile(r, out, copier);
    }
    out.Zeros(plan.fileSize);
    return out.Checksum().Finish();
}
