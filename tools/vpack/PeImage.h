// The installer stub as a PE image, and the image `vpack build` makes of it:
// the stub's sections as they are, its relocations moved up, and a resource
// section rebuilt whole and placed last.
#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/vpack/ResourceSection.h"

// The stub's own marker resource: RCDATA "VANTROPATCH_STUB", a 32-bit
// little-endian format version: 1 reads payloads stored as they are (BIN),
// 2 also compressed ones (ZBIN). vpack builds on any format up to kStubFormat.
inline constexpr char16_t kStubMarkerName[] = u"VANTROPATCH_STUB";
inline constexpr std::uint32_t kStubFormat = 2;
inline constexpr std::uint32_t kFirstZbinStubFormat = 2;

// The largest image vpack writes: SizeOfImage (every section and the
// headers, each rounded up to the section alignment: what the loader
// reserves in one piece) at most 1 GiB. A 32-bit process has 2 GiB of
// address space, fragmented by its DLLs; 1 GiB leaves room to spare.
inline constexpr std::uint64_t kMaxImageSize = std::uint64_t{1} << 30;

// The file cannot serve as a stub; the text says why, e.g. "not a PE file".
struct StubError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where the built image's bytes come from.
struct ImagePlan {
    std::string head;                   // headers, the stub's other sections, its relocations, padding
    std::uint64_t resourceAt = 0;       // file offset of the resource section: head.size(), page aligned
    std::uint64_t resourceRawSize = 0;  // the section's content rounded up to the file alignment
    std::uint64_t fileSize = 0;
    std::uint64_t imageSize = 0;  // SizeOfImage
    std::size_t checksumAt = 0;   // file offset of the header's CheckSum field
};

class StubImage {
public:
    // Reads and checks a stub file's bytes. Throws StubError.
    explicit StubImage(std::string bytes);

    const char* Arch() const { return is64_ ? "x86_64" : "i686"; }
    // The marker's format version: what the stub can read.
    std::uint32_t Format() const { return format_; }
    // The stub's own resources (manifest, icon, version block, marker).
    const std::vector<Resource>& Resources() const { return resources_; }
    // Where the new resource section is loaded: after the moved relocations.
    std::uint32_t ResourceRva() const { return newResourceRva_; }
    // The built image's header and layout for a resource section of
    // `resourceSize` bytes laid out at ResourceRva(). The CheckSum field is
    // zero in the head; the caller writes the image's sum there.
    ImagePlan Plan(std::uint64_t resourceSize) const;

private:
    struct Section {
        std::size_t headerAt;  // of its entry in the section table
        std::string name;
        std::uint32_t virtualSize, rva, rawSize, rawAt, characteristics;
        // Its extent in memory: a linker may leave VirtualSize zero.
        std::uint32_t Span() const { return virtualSize ? virtualSize : rawSize; }
    };
    void CheckLayout();

    std::string bytes_;
    bool is64_ = false;
    std::uint32_t format_ = 0;
    std::size_t optionalAt_ = 0;
    std::size_t directoriesAt_ = 0;
    std::uint32_t directoryCount_ = 0;  // all of them lie inside the optional header
    std::uint32_t sectionAlignment_ = 0, fileAlignment_ = 0;
    std::vector<Section> sections_;  // in table order, which is address order
    std::size_t resourceIndex_ = 0;  // in sections_
    bool hasRelocations_ = false;    // sections_[resourceIndex_ + 1] is .reloc
    std::uint64_t keptEnd_ = 0;      // file end of everything before the resources and relocations
    std::uint32_t newResourceRva_ = 0;
    std::vector<Resource> resources_;
};

// Where WriteImage puts the bytes.
class ImageSink {
public:
    virtual ~ImageSink() = default;
    virtual void Write(const char* data, std::size_t size) = 0;
};

// Writes the image: plan.head, the laid-out resources (files streamed a
// piece at a time), padding to plan.fileSize. Returns the image's checksum,
// for the caller to store at plan.checksumAt. Throws std::runtime_error
// naming a payload file that cannot be read or whose size changed.
std::uint32_t WriteImage(const ImagePlan& plan, const ResourceLayout& layout, ImageSink& sink);

// The PE checksum of data written in order: the 16-bit one's-complement sum
// of the little-endian words (an odd last byte padded with zero) plus the
// length, with the CheckSum field itself counted as zero.
class PeChecksum {
public:
    void Add(const char* data, std::size_t size);
    std::uint32_t Finish() const;

private:
    std::uint64_t sum_ = 0;  // of 32-bit words; reduced modulo 0xFFFF at the end
    std::uint64_t length_ = 0;
    bool nonzero_ = false;  // some byte was not zero
};
