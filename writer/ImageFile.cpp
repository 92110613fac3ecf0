#include "writer/ImageFile.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

// ntdll's own since the first NT, not in the import libraries: whether a view
// of an image and another view map the same file (STATUS_SUCCESS, 0).
using SameFilesFunction = LONG(NTAPI*)(PVOID image, PVOID other);

SameFilesFunction SameFiles() {
    static const auto same = reinterpret_cast<SameFilesFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtAreMappedFilesTheSame")));
    return same;
}

std::wstring ModulePath(HMODULE module) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) return path.substr(0, length);
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

// Whether `file` is the file the image at `module` maps.
bool IsImageOf(HMODULE module, HANDLE file) {
    const SameFilesFunction same = SameFiles();
    if (!same) return false;
    const unique_handle mapping(CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping) return false;
    const unique_view view(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 1));
    return view && same(module, const_cast<void*>(view.get())) == 0;
}

const IMAGE_NT_HEADERS* HeadersOf(HMODULE module) {
    const auto* base = reinterpret_cast<const std::byte*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    return reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
}

}  // namespace

ImageFile::ImageFile(HMODULE module) : module_(module) {
    // A module loaded as a data file (its handle's low bits set) is no image.
    if (!module || (reinterpret_cast<ULONG_PTR>(module) & 3) != 0) return;
    const std::wstring path = ModulePath(module);
    if (path.empty()) return;
    unique_hfile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (file && IsImageOf(module, file.get())) file_ = std::move(file);
}

SourceFile ImageFile::SourceOf(std::span<const std::byte> bytes) const {
    if (!file_) return {};
    const auto* base = reinterpret_cast<const std::byte*>(module_);
    if (bytes.data() < base) return {};
    const auto rva = static_cast<std::uint64_t>(bytes.data() - base);
    const IMAGE_NT_HEADERS* headers = HeadersOf(module_);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(headers);
    for (WORD i = 0; i < headers->FileHeader.NumberOfSections; ++i, ++section) {
        // The loader reads a section's data from its raw offset rounded down
        // to 512 bytes; an offset that is not so rounded is not followed here.
        if (section->PointerToRawData % 512 != 0) continue;
        const std::uint64_t start = section->VirtualAddress;
        const std::uint64_t fromFile = std::min(section->SizeOfRawData, section->Misc.VirtualSize);
        if (rva >= start && rva + bytes.size() <= start + fromFile)
            return {file_.get(), section->PointerToRawData + (rva - start)};
    }
    return {};
}
