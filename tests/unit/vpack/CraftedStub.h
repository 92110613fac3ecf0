// The smallest stub vpack accepts, made byte by byte: headers, one section
// of code, the resources (the marker alone) and the relocations, each in
// 512 bytes of file. Tests spoil its fields one at a time; the fuzz build
// seeds its corpus with it. Where a field lies is part of the result.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/vpack/Bytes.h"
#include "tools/vpack/PeImage.h"
#include "tools/vpack/ResourceSection.h"

// Builds a PE file in one string and keeps the offsets of its headers, so that a test can
// overwrite a field without parsing the file again. CraftStub makes the resource and relocation
// contents first, because their sizes decide the addresses written into the headers. It then fills
// a zeroed header block and appends the sections in table order, each header taking its file
// offset from the string's length at that moment.
struct CraftedStub {
    std::string bytes;
    std::size_t peAt = 0x40;
    std::size_t optionalAt = 0;
    std::size_t directoriesAt = 0;
    std::size_t tableAt = 0;  // of the section table: .text, .rsrc, .reloc

    std::size_t SectionAt(std::size_t index) const { return tableAt + 40 * index; }
    std::size_t DirectoryAt(std::size_t index) const { return directoriesAt + 8 * index; }
};

inline CraftedStub CraftStub(bool is64 = false, std::uint32_t format = kStubFormat) {
    constexpr std::uint32_t kFileAlignment = 0x200, kSectionAlignment = 0x1000;
    constexpr std::uint32_t kTextRva = 0x1000, kResourceRva = 0x2000;
    // Rounds n up to a multiple of a: 1 becomes 0x200 for a = 0x200, while 0 and 0x200 stay as
    // they are.
    const auto alignUp = [](std::uint64_t n, std::uint64_t a) {
        return static_cast<std::uint32_t>((n + a - 1) / a * a);
    };

    std::vector<Resource> resources = {
        Resource::Held(ResourceId::Number(kRtRcdata), ResourceId::Name(kStubMarkerName), 0,
                       std::string{static_cast<char>(format), static_cast<char>(format >> 8),
                                   static_cast<char>(format >> 16), static_cast<char>(format >> 24)})};
    const ResourceLayout layout = LayOutResources(resources, kResourceRva);
    std::string rsrc = layout.directory;
    // The offsets have to ascend: resize pads up to the next one, but would cut bytes off if it
    // lay below the current length.
    for (const auto& placed : layout.data) {
        rsrc.resize(placed.offset, '\0');
        rsrc += placed.resource->bytes;
    }
    const auto resourceSize = static_cast<std::uint32_t>(rsrc.size());
    const std::uint32_t relocationRva = kResourceRva + alignUp(resourceSize, kSectionAlignment);
    // One block for the code's page: two entries, the second padding.
    std::string relocations(12, '\0');
    PutU32(relocations, 0, kTextRva);
    PutU32(relocations, 4, 12);
    // The high four bits are the relocation type (10 for 64-bit addresses, 3 for 32-bit ones), the
    // rest the offset in the page: 0x1000 + 0x10 = 0x1010.
    PutU16(relocations, 8, static_cast<std::uint16_t>((is64 ? 0xA000 : 0x3000) | 0x10));

    CraftedStub stub;
    std::string& b = stub.bytes;
    const std::size_t fixedSize = is64 ? 112 : 96;
    const std::uint16_t optionalSize = static_cast<std::uint16_t>(fixedSize + 16 * 8);
    // The signature takes 4 bytes and the file header 20, so this is 0x58. The 32-bit table then
    // starts at 0x58 + 96 + 128 = 0x138 and ends at 0x1B0, inside the header block.
    stub.optionalAt = stub.peAt + 24;
    stub.directoriesAt = stub.optionalAt + fixedSize;
    stub.tableAt = stub.optionalAt + optionalSize;
    b.assign(kFileAlignment, '\0');
    b[0] = 'M', b[1] = 'Z';
    PutU32(b, 0x3C, static_cast<std::uint32_t>(stub.peAt));
    // The explicit length keeps the two NULs, which a plain C string would lose.
    b.replace(stub.peAt, 4, std::string("PE\0\0", 4));
    PutU16(b, stub.peAt + 4, is64 ? 0x8664 : 0x14C);
    PutU16(b, stub.peAt + 6, 3);
    PutU16(b, stub.peAt + 20, optionalSize);
    PutU16(b, stub.peAt + 22, is64 ? 0x0022 : 0x0102);  // an executable image
    const std::size_t o = stub.optionalAt;
    PutU16(b, o, is64 ? 0x20B : 0x10B);
    // The optional header fields from here to the subsystem lie at the same offsets in both
    // formats.
    PutU32(b, o + 16, kTextRva);  // the entry point
    PutU32(b, o + 32, kSectionAlignment);
    PutU32(b, o + 36, kFileAlignment);
    PutU32(b, o + 56, relocationRva + kSectionAlignment);  // SizeOfImage
    PutU32(b, o + 60, kFileAlignment);                     // SizeOfHeaders
    PutU16(b, o + 68, 2);                                  // the GUI subsystem
    // The number of directories is the last field before them, at 92 or 108 of the optional
    // header.
    PutU32(b, stub.directoriesAt - 4, 16);
    PutU32(b, stub.DirectoryAt(2), kResourceRva);
    PutU32(b, stub.DirectoryAt(2) + 4, resourceSize);
    PutU32(b, stub.DirectoryAt(5), relocationRva);
    PutU32(b, stub.DirectoryAt(5) + 4, static_cast<std::uint32_t>(relocations.size()));

    const struct {
        const char* name;
        std::string content;
        std::uint32_t virtualSize, rva, characteristics;
    } sections[] = {
        {".text", "\xC3", 1, kTextRva, 0x60000020},
        {".rsrc", rsrc, resourceSize, kResourceRva, 0x40000040},
        {".reloc", relocations, static_cast<std::uint32_t>(relocations.size()), relocationRva, 0x42000040},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& s = sections[i];
        const std::size_t at = stub.SectionAt(i);
        b.replace(at, std::string(s.name).size(), s.name);
        PutU32(b, at + 8, s.virtualSize);
        PutU32(b, at + 12, s.rva);
        PutU32(b, at + 16, alignUp(s.content.size(), kFileAlignment));
        // Must be read before the content is appended: .text gets 0x200, .rsrc 0x400.
        PutU32(b, at + 20, static_cast<std::uint32_t>(b.size()));
        PutU32(b, at + 36, s.characteristics);
        b += s.content;
        b.resize(alignUp(b.size(), kFileAlignment), '\0');
    }
    return stub;
}
