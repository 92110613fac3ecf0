/*
 * Arranges the surroundings an installer is started in, and reports files that a scenario did not
 * name. HardenedRun can copy the exe to another folder, set DLL overrides for it under Wine and
 * hold files open; its destructor undoes the last two, so the object has to live as long as the
 * installer runs. CheckNothingElse lists folders through ListFiles and gets the copy's path from
 * the same RunFromCopy as the constructor, so the copy counts as named.
 */
#include "tests/e2e/driver/Hardening.h"

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tests/drive/Gui.h"
#include "tests/drive/Shell.h"
#include "tests/e2e/driver/UserRegistry.h"

namespace {

// Without a separator find_last_of gives npos, and npos + 1 wraps to 0: the whole string is the
// name.
std::wstring FileNameOf(const std::wstring& path) { return path.substr(path.find_last_of(L"\\/") + 1); }

std::wstring Lower(std::wstring s) {
    CharLowerBuffW(s.data(), static_cast<DWORD>(s.size()));
    return s;
}

// Wine's ntdll exports this function and Windows' does not.
bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

std::wstring RunFromCopy(const Scenario& scenario, const std::wstring& exe) {
    return Widen(scenario.runFrom) + L"\\" + FileNameOf(exe);
}

}  // namespace

void ListFiles(const std::wstring& dir, std::vector<std::wstring>& out) {
    WIN32_FIND_DATAW fd;
    unique_hfind find(FindFirstFileW((dir + L"\\*").c_str(), &fd));
    // A folder that does not exist adds nothing to out.
    if (!find) return;
    do {
        const std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            ListFiles(dir + L"\\" + name, out);
        else
            out.push_back(dir + L"\\" + name);
    } while (FindNextFileW(find.get(), &fd));
}

std::string TrapBytes(const std::wstring& trapDll) {
    if (trapDll.empty()) throw std::runtime_error("'trap:' needs the driver's --trap-dll");
    // Binary mode, since text mode would turn CR LF into LF and change the bytes.
    std::ifstream in(trapDll.c_str(), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the trap DLL " + Narrow(trapDll));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

HardenedRun::HardenedRun(const Scenario& scenario, const std::wstring& exe) : exe_(exe) {
    if (!scenario.runFrom.empty()) {
        MakeDirs(Widen(scenario.runFrom));
        exe_ = RunFromCopy(scenario, exe);
        // FALSE lets the copy replace a file of that name.
        if (!CopyFileW(exe.c_str(), exe_.c_str(), FALSE))
            throw std::runtime_error("cannot copy the installer to " + Narrow(exe_));
    }
    // Wine prefers its built-in DLLs; Windows needs no such setting.
    if (!scenario.dllOverrides.empty() && UnderWine()) {
        // Wine looks these up by the program's file name: for C:\x\setup.exe the key ends in
        // AppDefaults\setup.exe\DllOverrides, and programs of other names are not affected.
        overrideKey_ = L"Software\\Wine\\AppDefaults\\" + FileNameOf(exe_) + L"\\DllOverrides";
        for (const auto& name : scenario.dllOverrides) {
            overrides_.push_back(Widen(name));
            SetUserString(overrideKey_, overrides_.back(), Widen(scenario.dllOverrideMode));
        }
    }
    for (const auto& item : scenario.setup) {
        if (item.kind != SetupItem::Kind::LockedFile) continue;
        // Share mode 0 makes other opens for reading or writing fail until the handle is closed.
        // OPEN_EXISTING means the file must be there before this object is made.
        unique_hfile lock(CreateFileW(Widen(item.path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!lock) throw std::runtime_error("cannot hold " + item.path + " open");
        locks_.push_back(std::move(lock));
    }
}

HardenedRun::~HardenedRun() {
    locks_.clear();
    for (const auto& name : overrides_) DeleteUserValue(overrideKey_, name);
}

int CheckNothingElse(const Scenario& scenario, const std::wstring& exe, const std::string& scenarioName,
                     void (*print)(const std::string&)) {
    // Kept in lower case, and looked up the same way, because Windows file names ignore case.
    std::set<std::wstring> named;
    for (const auto& item : scenario.setup)
        if (item.kind != SetupItem::Kind::Shortcut && item.kind != SetupItem::Kind::Dir)
            named.insert(Lower(Widen(item.path)));
    // A file expected to be absent is not put among the named ones, so it shows up as extra if it
    // is there.
    for (const auto& expect : scenario.files)
        if (!expect.absent) named.insert(Lower(Widen(expect.path)));
    if (!scenario.runFrom.empty()) named.insert(Lower(RunFromCopy(scenario, exe)));

    int failures = 0;
    for (const auto& folder : scenario.nothingElse) {
        std::wstring dir = Widen(folder.path);
        while (!dir.empty() && dir.back() == L'\\') dir.pop_back();
        std::vector<std::wstring> files;
        ListFiles(dir, files);
        std::string extra;
        for (const auto& file : files)
            if (!named.count(Lower(file))) extra += (extra.empty() ? "" : ", ") + Narrow(file);
        const std::string head = "line " + std::to_string(folder.line) + ": nothing else in " + folder.path;
        if (extra.empty()) {
            print("ok   " + head + "\n");
        } else {
            // Counts folders, not files: three extra files in one folder are one failure.
            ++failures;
            print("FAIL " + scenarioName + " " + head +
                  "\n  expected: only the files the scenario names\n  actual:   also " + extra + "\n");
        }
    }
    return failures;
}
