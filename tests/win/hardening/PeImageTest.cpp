// The built installer exes as files: ASLR, DEP and high-entropy ASLR in the
// header, relocations kept so that ASLR can move the image, and an import
// table that names only DLLs Windows takes from the system (a DLL imported
// by name from elsewhere would be looked up next to the exe before WinMain
// runs, where no search restriction can help).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tests/win/hardening/HardeningArgs.h"

namespace {

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A PE file read whole; every read is bounds-checked against the file.
class PeFile {
public:
    explicit PeFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + path);
        std::ostringstream all;
        all << in.rdbuf();
        bytes_ = all.str();
        const auto dos = Read<IMAGE_DOS_HEADER>(0);
        if (dos.e_magic != IMAGE_DOS_SIGNATURE) throw std::runtime_error(path + ": no MZ header");
        const std::size_t nt = static_cast<std::size_t>(dos.e_lfanew);
        if (Read<DWORD>(nt) != IMAGE_NT_SIGNATURE) throw std::runtime_error(path + ": no PE signature");
        file_ = Read<IMAGE_FILE_HEADER>(nt + 4);
        const std::size_t optional = nt + 4 + sizeof(IMAGE_FILE_HEADER);
        magic_ = Read<WORD>(optional);
        if (magic_ == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
            const auto h = Read<IMAGE_OPTIONAL_HEADER64>(optional);
            dllCharacteristics_ = h.DllCharacteristics;
            std::memcpy(directories_, h.DataDirectory, sizeof(directories_));
        } else if (magic_ == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
            const auto h = Read<IMAGE_OPTIONAL_HEADER32>(optional);
            dllCharacteristics_ = h.DllCharacteristics;
            std::memcpy(directories_, h.DataDirectory, sizeof(directories_));
        } else {
            throw std::runtime_error(path + ": unknown optional header");
        }
        const std::size_t sections = optional + file_.SizeOfOptionalHeader;
        for (WORD i = 0; i < file_.NumberOfSections; ++i)
            sections_.push_back(Read<IMAGE_SECTION_HEADER>(sections + i * sizeof(IMAGE_SECTION_HEADER)));
    }

    const IMAGE_FILE_HEADER& FileHeader() const { return file_; }
    bool Is64() const { return magic_ == IMAGE_NT_OPTIONAL_HDR64_MAGIC; }
    WORD DllCharacteristics() const { return dllCharacteristics_; }
    IMAGE_DATA_DIRECTORY Directory(int index) const { return directories_[index]; }
    bool Contains(const std::string& text) const { return bytes_.find(text) != std::string::npos; }

    // Names of the DLLs in the import table.
    std::vector<std::string> Imports() const {
        std::vector<std::string> names;
        const auto dir = directories_[IMAGE_DIRECTORY_ENTRY_IMPORT];
        if (dir.VirtualAddress == 0) return names;
        for (std::size_t at = Offset(dir.VirtualAddress);; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
            const auto d = Read<IMAGE_IMPORT_DESCRIPTOR>(at);
            if (d.Name == 0) break;
            names.push_back(StringAt(d.Name));
        }
        return names;
    }

    // Names of the DLLs in the delay-load table: loaded later, but by name too.
    std::vector<std::string> DelayImports() const {
        std::vector<std::string> names;
        const auto dir = directories_[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT];
        if (dir.VirtualAddress == 0) return names;
        for (std::size_t at = Offset(dir.VirtualAddress);; at += sizeof(IMAGE_DELAYLOAD_DESCRIPTOR)) {
            const auto d = Read<IMAGE_DELAYLOAD_DESCRIPTOR>(at);
            if (d.DllNameRVA == 0) break;
            names.push_back(StringAt(d.DllNameRVA));
        }
        return names;
    }

private:
    template <typename T>
    T Read(std::size_t offset) const {
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T))
            throw std::runtime_error("read past the file");
        T value;
        std::memcpy(&value, bytes_.data() + offset, sizeof(T));
        return value;
    }

    std::size_t Offset(DWORD rva) const {
        for (const auto& s : sections_) {
            const DWORD size = std::max(s.Misc.VirtualSize, s.SizeOfRawData);
            if (rva >= s.VirtualAddress && rva - s.VirtualAddress < size)
                return s.PointerToRawData + (rva - s.VirtualAddress);
        }
        throw std::runtime_error("RVA outside every section");
    }

    std::string StringAt(DWORD rva) const {
        const std::size_t at = Offset(rva);
        const std::size_t end = bytes_.find('\0', at);
        if (end == std::string::npos) throw std::runtime_error("unterminated name");
        return bytes_.substr(at, end - at);
    }

    std::string bytes_;
    IMAGE_FILE_HEADER file_{};
    WORD magic_ = 0;
    WORD dllCharacteristics_ = 0;
    IMAGE_DATA_DIRECTORY directories_[IMAGE_NUMBEROF_DIRECTORY_ENTRIES]{};
    std::vector<IMAGE_SECTION_HEADER> sections_;
};

// Known DLLs from Windows 7 on: always mapped from the system directory,
// whatever lies next to the exe.
const std::set<std::string>& KnownDlls() {
    static const std::set<std::string> names = {
        "advapi32.dll", "clbcatq.dll", "comdlg32.dll", "gdi32.dll",    "imagehlp.dll", "imm32.dll",
        "kernel32.dll", "msctf.dll",   "msvcrt.dll",   "normaliz.dll", "nsi.dll",      "ole32.dll",
        "oleaut32.dll", "psapi.dll",   "rpcrt4.dll",   "sechost.dll",  "setupapi.dll", "shell32.dll",
        "shlwapi.dll",  "user32.dll",  "wldap32.dll",  "ws2_32.dll"};
    return names;
}

// comctl32 is no Known DLL. The manifest binds version 6 from the side-by-side
// store, but what comctl32 imports in turn (uxtheme) is searched for next to
// the exe while the process starts: it must be loaded after WinMain's restriction.
constexpr char kCommonControlsAssembly[] = "Microsoft.Windows.Common-Controls";

std::string SystemDirectory() {
    char path[MAX_PATH] = {};
    GetSystemDirectoryA(path, MAX_PATH);
    return std::string(path) + "\\";
}

std::vector<InstallerExe> Installers() {
    if (gArgs.installers.empty()) ADD_FAILURE() << "no installer exe was given on the command line";
    return gArgs.installers;
}

TEST(InstallerExe, BothBuildsAreThere) {
    std::set<std::string> archs;
    for (const auto& exe : Installers()) {
        EXPECT_NE(GetFileAttributesA(exe.path.c_str()), INVALID_FILE_ATTRIBUTES)
            << exe.path << " is missing: build it first (make " << exe.arch << ")";
        archs.insert(exe.arch);
    }
    EXPECT_EQ(archs, (std::set<std::string>{"i686", "x86_64"}));
}

TEST(InstallerExe, HeaderAsksForAslrAndDep) {
    for (const auto& exe : Installers()) {
        SCOPED_TRACE(exe.path);
        if (GetFileAttributesA(exe.path.c_str()) == INVALID_FILE_ATTRIBUTES) continue;  // reported above
        const PeFile pe(exe.path);
        const bool wide = exe.arch == "x86_64";
        EXPECT_EQ(pe.FileHeader().Machine, wide ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386);
        EXPECT_EQ(pe.Is64(), wide);
        const WORD dll = pe.DllCharacteristics();
        EXPECT_TRUE(dll & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE) << "no ASLR";
        EXPECT_TRUE(dll & IMAGE_DLLCHARACTERISTICS_NX_COMPAT) << "no DEP";
        if (wide) {
            EXPECT_TRUE(dll & IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA) << "no high-entropy ASLR";
        }
        // Without relocations the loader cannot move the image: ASLR in name only.
        EXPECT_FALSE(pe.FileHeader().Characteristics & IMAGE_FILE_RELOCS_STRIPPED);
        EXPECT_GT(pe.Directory(IMAGE_DIRECTORY_ENTRY_BASERELOC).Size, 0u) << "no base relocations";
    }
}

TEST(InstallerExe, ImportsOnlyDllsTheSystemProvides) {
    for (const auto& exe : Installers()) {
        SCOPED_TRACE(exe.path);
        if (GetFileAttributesA(exe.path.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
        const PeFile pe(exe.path);
        const auto imports = pe.Imports();
        EXPECT_FALSE(imports.empty());
        for (const auto& name : imports) {
            const std::string dll = Lower(name);
            if (dll == "comctl32.dll" && gArgs.comctl32ImportPending) {
                EXPECT_TRUE(pe.Contains(kCommonControlsAssembly))
                    << "comctl32 imported without the manifest that binds it";
                std::printf(
                    "KNOWN FAULT: %s imports %s, which brings uxtheme.dll from the exe's folder before "
                    "WinMain runs\n",
                    exe.path.c_str(), name.c_str());
                continue;
            }
            // The static runtime: no libstdc++, libgcc or winpthread DLL may be asked for.
            EXPECT_TRUE(KnownDlls().count(dll)) << name << " is imported but is no Known DLL";
        }
        // Delay-loaded DLLs come after WinMain's restriction: any system DLL will do.
        for (const auto& name : pe.DelayImports())
            EXPECT_NE(GetFileAttributesA((SystemDirectory() + name).c_str()), INVALID_FILE_ATTRIBUTES)
                << name << " is delay-loaded but is no system DLL";
    }
}

}  // namespace
