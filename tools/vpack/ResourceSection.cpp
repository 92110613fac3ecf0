/*
 * Reads a PE resource section into a flat list of resources and lays such a list out as a new
 * section. Reading walks the type, name and language tables from offset 0, checks offsets against
 * the section's size before using them, and copies each resource's bytes out. Writing sorts the
 * list, groups it in nested maps, and sizes every table before filling any, since parents store
 * their children's offsets. The layout holds only the tables as bytes; the data is given as
 * pointers into the caller's list with offsets, so that list must stay unmoved while the layout is
 * used.
 */
#include "tools/vpack/ResourceSection.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "tools/vpack/Bytes.h"

namespace {

// In an entry's first field this bit marks a string offset instead of a number; in its second
// field it marks a subdirectory instead of a data entry.
constexpr std::uint32_t kHighBit = 0x80000000u;
constexpr std::size_t kDirectorySize = 16;
constexpr std::size_t kEntrySize = 8;
constexpr std::size_t kDataEntrySize = 16;

// Works for any nonzero alignment, not just powers of two: AlignUp(94, 8) is 101 / 8 * 8 = 96, and
// AlignUp(96, 8) stays 96.
std::uint64_t AlignUp(std::uint64_t n, std::uint64_t alignment) { return (n + alignment - 1) / alignment * alignment; }

// Reading: the three levels type, name, language, every offset checked.
class SectionReader {
public:
    SectionReader(const std::string& section, std::uint32_t rva) : section_(section), rva_(rva) {}

    // Appends in the order the tables list the resources, which need not be sorted. Resources
    // found before an error stay in `out`.
    void ReadTree(std::vector<Resource>& out) {
        std::uint64_t dataBytes = 0;
        for (const auto& [type, typeDir] : Entries(0, true)) {
            for (const auto& [name, nameDir] : Entries(typeDir, true)) {
                for (const auto& [language, dataEntry] : Entries(nameDir, false)) {
                    if (language.named) throw ResourceFormatError("a language given by name");
                    std::string data = Data(dataEntry);
                    // Several data entries may point at the same bytes, and each one gets its own
                    // copy. Bounding the sum by the section's size keeps a small section from
                    // expanding into a huge list.
                    dataBytes += data.size();
                    if (dataBytes > section_.size())
                        throw ResourceFormatError("more resource data than the section holds");
                    out.push_back(Resource::Held(type, name, language.id, std::move(data)));
                }
            }
        }
    }

private:
    // The sum is taken in 64 bits, so a 32-bit offset and size near 4 GiB cannot wrap round and
    // pass the check.
    void Need(std::uint64_t offset, std::uint64_t size, const char* what) const {
        if (offset + size > section_.size())
            throw ResourceFormatError(std::string(what) + " at offset " + std::to_string(offset) +
                                      " lies beyond the section");
    }

    // The entries of the directory at offset; each leads to a subdirectory
    // (wantDirectories) or to a data entry.
    std::vector<std::pair<ResourceId, std::uint32_t>> Entries(std::uint32_t offset, bool wantDirectories) {
        Need(offset, kDirectorySize, "a directory");
        // Named and numbered entries are counted separately but stored in one run. The first count
        // is widened before the addition, so the sum may exceed 65535.
        const std::size_t count = std::size_t{GetU16(section_, offset + 12)} + GetU16(section_, offset + 14);
        Need(offset + kDirectorySize, count * kEntrySize, "a directory's entries");
        // Directories may share their children: without this bound a few KiB
        // of tables could stand for billions of entries.
        entriesRead_ += count;
        // The total runs over the whole tree, not one directory: an 800-byte section allows 100
        // entries in all, however its tables refer to each other.
        if (entriesRead_ > section_.size() / kEntrySize)
            throw ResourceFormatError("more directory entries than the section has room for");
        std::vector<std::pair<ResourceId, std::uint32_t>> entries;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at = offset + kDirectorySize + i * kEntrySize;
            const std::uint32_t nameField = GetU32(section_, at);
            const std::uint32_t target = GetU32(section_, at + 4);
            ResourceId id;
            if (nameField & kHighBit) {
                const std::uint32_t nameAt = nameField & ~kHighBit;
                Need(nameAt, 2, "a name");
                // A name is a 16-bit count of UTF-16 code units followed by the units, with no
                // terminator, so the length is checked before the text is.
                const std::size_t length = GetU16(section_, nameAt);
                Need(nameAt + 2, length * 2, "a name");
                std::u16string text;
                for (std::size_t k = 0; k < length; ++k)
                    text += static_cast<char16_t>(GetU16(section_, nameAt + 2 + 2 * k));
                id = ResourceId::Name(std::move(text));
            } else {
                if (nameField > 0xFFFF) throw ResourceFormatError("an id above 65535");
                id = ResourceId::Number(static_cast<std::uint16_t>(nameField));
            }
            // The depth is fixed at three levels: the first two must lead to directories and the
            // third to data, so ReadTree needs no recursion.
            if (((target & kHighBit) != 0) != wantDirectories)
                throw ResourceFormatError(wantDirectories ? "data where a directory belongs"
                                                          : "a fourth level of directories");
            // Subdirectories lie after their parent: no loops.
            const std::uint32_t targetAt = target & ~kHighBit;
            if (wantDirectories && targetAt <= offset) throw ResourceFormatError("a directory that points back");
            entries.emplace_back(std::move(id), targetAt);
        }
        // One id twice in a directory would be two resources under one key,
        // which the loader cannot tell apart.
        std::vector<ResourceId> ids;
        // A sorted copy brings equal ids together for adjacent_find, while `entries` keeps the
        // order of the file.
        for (const auto& entry : entries) ids.push_back(entry.first);
        std::sort(ids.begin(), ids.end());
        if (std::adjacent_find(ids.begin(), ids.end()) != ids.end())
            throw ResourceFormatError("an id listed twice in one directory");
        return entries;
    }

    std::string Data(std::uint32_t entryAt) const {
        Need(entryAt, kDataEntrySize, "a data entry");
        const std::uint32_t rva = GetU32(section_, entryAt);
        const std::uint32_t size = GetU32(section_, entryAt + 4);
        // A data entry holds an address relative to the image, not to the section: 0x5100 in a
        // section loaded at 0x5000 is offset 0x100. The test comes first because the unsigned
        // subtraction below would wrap for a smaller address.
        if (rva < rva_) throw ResourceFormatError("resource data outside the section");
        Need(rva - rva_, size, "resource data");
        return section_.substr(rva - rva_, size);
    }

    // A reference, so the section's bytes must outlive the reader.
    const std::string& section_;
    std::uint32_t rva_;
    std::uint64_t entriesRead_ = 0;
};

// Writing: one node per level, children in the loader's order.
using LanguageMap = std::map<std::uint16_t, const Resource*>;
using NameMap = std::map<ResourceId, LanguageMap>;
using TypeMap = std::map<ResourceId, NameMap>;

// The two counts a directory header needs. They describe the entries correctly only because the
// map iterates names before numbers, as operator< orders them.
template <typename Map>
std::pair<std::uint16_t, std::uint16_t> NamedAndNumbered(const Map& map) {
    std::uint16_t named = 0;
    for (const auto& [id, child] : map) named += id.named ? 1 : 0;
    return {named, static_cast<std::uint16_t>(map.size() - named)};
}

void PutDirectoryHeader(std::string& out, std::size_t at, std::uint16_t named, std::uint16_t numbered) {
    // Characteristics, time stamp and version stay zero: same input, same bytes.
    PutU16(out, at + 12, named);
    PutU16(out, at + 14, numbered);
}

}  // namespace

std::string ResourceId::Display() const {
    if (!named) return "#" + std::to_string(id);
    std::string text;
    for (char16_t c : name) {
        if (c >= 0x20 && c < 0x7F)
            text += static_cast<char>(c);
        else
            text += "\\u" + std::to_string(c);
    }
    return text;
}

bool operator==(const ResourceId& a, const ResourceId& b) {
    // Only the half selected by `named` is compared; the other is ignored.
    return a.named == b.named && (a.named ? a.name == b.name : a.id == b.id);
}

bool operator<(const ResourceId& a, const ResourceId& b) {
    // When just one of the two is named, that one is the smaller.
    if (a.named != b.named) return a.named;
    return a.named ? a.name < b.name : a.id < b.id;
}

Resource Resource::Held(ResourceId type, ResourceId name, std::uint16_t language, std::string bytes) {
    Resource r{std::move(type), std::move(name), language, std::move(bytes), {}, 0, 0, true};
    // Taken from the stored string, since the parameter `bytes` has been moved from.
    r.size = r.bytes.size();
    return r;
}

Resource Resource::Streamed(ResourceId type, ResourceId name, std::uint16_t language, std::filesystem::path file,
                            std::uint64_t size) {
    // The file is not opened here: the layout relies on the size given by the caller.
    return {std::move(type), std::move(name), language, {}, std::move(file), size, 0, true};
}

std::vector<Resource> ReadResourceSection(const std::string& section, std::uint32_t sectionRva) {
    std::vector<Resource> resources;
    SectionReader(section, sectionRva).ReadTree(resources);
    return resources;
}

ResourceLayout LayOutResources(std::vector<Resource>& resources, std::uint32_t sectionRva) {
    // Sorting must precede building the tree, which keeps pointers to the elements; moving them
    // afterwards would leave each pointer at a different resource.
    std::sort(resources.begin(), resources.end(), [](const Resource& a, const Resource& b) {
        return std::tie(a.type, a.name, a.language) < std::tie(b.type, b.name, b.language);
    });
    TypeMap tree;
    for (const Resource& r : resources) {
        // emplace reports false when the language is already present under this type and name.
        if (!tree[r.type][r.name].emplace(r.language, &r).second)
            throw std::invalid_argument("two resources " + r.type.Display() + "/" + r.name.Display() + " of language " +
                                        std::to_string(r.language));
    }

    // Tables first (root, then each type's, then each name's), then the data
    // entries, then the names' strings, then the data: the order of the
    // resource compiler's own output.
    std::size_t tables = kDirectorySize + tree.size() * kEntrySize;
    std::size_t dataEntries = 0;
    for (const auto& [type, names] : tree) {
        tables += kDirectorySize + names.size() * kEntrySize;
        for (const auto& [name, languages] : names) {
            tables += kDirectorySize + languages.size() * kEntrySize;
            dataEntries += languages.size();
        }
    }
    std::map<std::u16string, std::uint32_t> strings;
    // With one resource of type 10, name "AB" and one language, the three tables take 3 * (16 + 8)
    // = 72 bytes, the data entry ends at 88, and the string's 2 + 4 bytes end at 94.
    std::size_t stringsAt = tables + dataEntries * kDataEntrySize;
    std::size_t stringsEnd = stringsAt;
    // A string used by several types or names is stored once: emplace fails for a known text and
    // the end does not move.
    auto addString = [&](const ResourceId& id) {
        if (id.named && strings.emplace(id.name, static_cast<std::uint32_t>(stringsEnd)).second)
            stringsEnd += 2 + 2 * id.name.size();
    };
    for (const auto& [type, names] : tree) {
        addString(type);
        for (const auto& [name, languages] : names) addString(name);
    }

    ResourceLayout layout;
    std::string& out = layout.directory;
    // Zero filling also sets the fields that are never written, such as a data entry's code page
    // and reserved word. Rounding up, 94 to 96 in the example, aligns the first resource's data.
    out.assign(AlignUp(stringsEnd, 8), '\0');
    for (const auto& [text, at] : strings) {
        PutU16(out, at, static_cast<std::uint16_t>(text.size()));
        for (std::size_t k = 0; k < text.size(); ++k) PutU16(out, at + 2 + 2 * k, text[k]);
    }
    // The caller sets the high bit of `target` for a subdirectory and leaves it clear for a data
    // entry.
    auto putEntry = [&](std::size_t at, const ResourceId& id, std::uint32_t target) {
        PutU32(out, at, id.named ? kHighBit | strings.at(id.name) : id.id);
        PutU32(out, at + 4, target);
    };

    // Three cursors move through separate regions: tables from 0, data entries from the end of the
    // tables, and data from the end of the directory. They must advance by the same sizes as were
    // summed above, or the regions would overlap.
    std::uint64_t dataAt = out.size();
    std::size_t nextTable = 0;
    std::size_t nextDataEntry = tables;
    const std::size_t root = nextTable;
    nextTable += kDirectorySize + tree.size() * kEntrySize;
    PutDirectoryHeader(out, root, NamedAndNumbered(tree).first, NamedAndNumbered(tree).second);
    // Type tables follow the root; name tables follow every type table.
    std::vector<std::size_t> typeTables;
    // Every type table gets its place first, which leaves nextTable at the first name table for
    // the loop below.
    for (const auto& [type, names] : tree) {
        typeTables.push_back(nextTable);
        nextTable += kDirectorySize + names.size() * kEntrySize;
    }
    std::size_t typeIndex = 0;
    for (const auto& [type, names] : tree) {
        const std::size_t typeTable = typeTables[typeIndex];
        putEntry(root + kDirectorySize + typeIndex * kEntrySize, type,
                 kHighBit | static_cast<std::uint32_t>(typeTable));
        PutDirectoryHeader(out, typeTable, NamedAndNumbered(names).first, NamedAndNumbered(names).second);
        std::size_t nameIndex = 0;
        for (const auto& [name, languages] : names) {
            const std::size_t nameTable = nextTable;
            nextTable += kDirectorySize + languages.size() * kEntrySize;
            putEntry(typeTable + kDirectorySize + nameIndex * kEntrySize, name,
                     kHighBit | static_cast<std::uint32_t>(nameTable));
            PutDirectoryHeader(out, nameTable, 0, static_cast<std::uint16_t>(languages.size()));
            std::size_t languageIndex = 0;
            for (const auto& [language, resource] : languages) {
                putEntry(nameTable + kDirectorySize + languageIndex * kEntrySize, ResourceId::Number(language),
                         static_cast<std::uint32_t>(nextDataEntry));
                // Past 4 GiB these wrap; the caller refuses any image above 1 GiB.
                PutU32(out, nextDataEntry, static_cast<std::uint32_t>(sectionRva + dataAt));
                PutU32(out, nextDataEntry + 4, static_cast<std::uint32_t>(resource->size));
                // The layout keeps the offset within the section, while the data entry above holds
                // the loaded address: offset 96 in a section at 0x5000 is stored as 0x5060.
                layout.data.push_back({resource, dataAt});
                // Five bytes at 96 end at 101, so the next resource starts at 104.
                dataAt = AlignUp(dataAt + resource->size, 8);
                nextDataEntry += kDataEntrySize;
                ++languageIndex;
            }
            ++nameIndex;
        }
        ++typeIndex;
    }
    // The end of the last resource without the padding after it; with no resources the section is
    // just its root table.
    layout.size = layout.data.empty() ? out.size() : layout.data.back().offset + layout.data.back().resource->size;
    return layout;
}
