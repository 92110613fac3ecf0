// A PE resource section: the directory tree (type, name, language) read from
// an image and written anew, its entries sorted as the loader searches them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

// A type or a name: a string (stored as the loader compares it, UTF-16 code
// units) or a 16-bit number.
struct ResourceId {
    std::u16string name;  // used when named
    std::uint16_t id = 0;
    bool named = false;

    static ResourceId Name(std::u16string text) { return {std::move(text), 0, true}; }
    static ResourceId Number(std::uint16_t number) { return {{}, number, false}; }
    std::string Display() const;  // ASCII names as they are, others as "#<n>" or escaped
};
bool operator==(const ResourceId& a, const ResourceId& b);
// The loader's order: every name before every number; names by UTF-16 code
// unit, a prefix first (RESOURCE_FILE10 before RESOURCE_FILE2); numbers ascending.
bool operator<(const ResourceId& a, const ResourceId& b);

inline constexpr std::uint16_t kRtIcon = 3, kRtRcdata = 10, kRtGroupIcon = 14, kRtVersion = 16, kRtManifest = 24;

// One resource. Its bytes are held (the stub's own, the script) or streamed
// from a file of the stated size when the image is written (payloads).
struct Resource {
    ResourceId type;
    ResourceId name;
    std::uint16_t language = 0;
    std::string bytes;           // when file is empty
    std::filesystem::path file;  // streamed from here when set
    std::uint64_t size = 0;      // bytes.size(), or the file's size
    // Where its bytes start in `file`: a part of the build's spool of
    // compressed streams, which is not checked for growing while read.
    std::uint64_t offset = 0;
    bool wholeFile = true;

    static Resource Held(ResourceId type, ResourceId name, std::uint16_t language, std::string bytes);
    static Resource Streamed(ResourceId type, ResourceId name, std::uint16_t language, std::filesystem::path file,
                             std::uint64_t size);
};

// The resource section's structure is unreadable; the text says where.
struct ResourceFormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Every resource of a section whose bytes are `section` (the section's raw
// data, read from the file) loaded at `sectionRva`.
std::vector<Resource> ReadResourceSection(const std::string& section, std::uint32_t sectionRva);

// Where each resource's bytes go in the section written for `resources`.
struct ResourceLayout {
    std::string directory;  // every table, data entry and name: the section's first bytes
    struct Placed {
        const Resource* resource;
        std::uint64_t offset;  // from the section's start; 8-byte aligned
    };
    std::vector<Placed> data;  // in offset order, each after the previous one
    std::uint64_t size = 0;    // the whole section's content, unpadded
};

// Sorts the resources as the loader searches them and lays out the section
// for loading at sectionRva. Throws std::invalid_argument on two resources
// with one type, name and language. `resources` must outlive the layout.
// The size is 64-bit: an image too large for a 32-bit offset is refused by
// the caller, never wrapped here.
ResourceLayout LayOutResources(std::vector<Resource>& resources, std::uint32_t sectionRva);
