/*
 * Gives the writer's tests their scratch folders, their planted links and their kill points.
 * RunChildUntil packs a task, a directory, the files and a change number into a command line for
 * this same program; in the new process RunAsChild unpacks them, installs a change hook and calls
 * Work. ChangesOf calls the same Work in the test's own process with a hook that records labels
 * instead, so an index in its list is the number to hand to RunChildUntil. That holds only while
 * both start from the same planted tree and the same files.
 */
#include "tests/win/writer/WriterHarness.h"

#include <atomic>
#include <stdexcept>

#include "win/Owners.h"

namespace writer_test {

namespace {

// Must differ from 0, a child that ran to its end; RunChildUntil takes any other code as a failed
// start and tries again.
constexpr DWORD kKilledExitCode = 77;

// One wchar_t per char with no code page involved; RunAsChild narrows payloads back the same way,
// so ASCII text returns unchanged.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The process id keeps parent and child apart, the counter separates folders within one process,
// and the start time tells a reused process id from its earlier owner. A start tick of 12345678
// contributes 345678.
std::wstring UniqueLeaf() {
    static std::atomic<int> counter{0};
    static const unsigned long long started = GetTickCount64();
    return L"vp_writer_" + Widen(std::to_string(GetCurrentProcessId()) + "_" + std::to_string(started % 1000000) + "_" +
                                 std::to_string(++counter));
}

// `folder` is relative to `root` and is empty or ends in '\', so the keys match those of a planted
// Tree: folder "sub\" and name "b.bin" give "sub\b.bin". A link to a folder is listed through, as
// a folder would be.
void ReadInto(const std::wstring& root, const std::wstring& folder, Tree& tree) {
    WIN32_FIND_DATAW found;
    unique_hfind find(FindFirstFileW((root + folder + L"*").c_str(), &found));
    if (!find) return;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            tree[folder + name + L"\\"] = {};
            ReadInto(root, folder + name + L"\\", tree);
            continue;
        }
        // Sharing everything lets a test read the directory while a run still has files open in
        // it.
        unique_hfile file(CreateFileW((root + folder + name).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                      nullptr));
        std::string bytes;
        if (file) {
            char buffer[65536];
            DWORD read = 0;
            while (ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) bytes.append(buffer, read);
        } else {
            // A file held without sharing still gets an entry, so trees read before and after can
            // be compared.
            bytes = "<unreadable>";
        }
        tree[folder + name] = bytes;
    } while (FindNextFileW(find.get(), &found));
}

// Wine's way to run a host program, and to name a file as the host does.
using SpawnFn = long(__cdecl*)(char* const argv[], int wait);
using UnixNameFn = char*(__cdecl*)(const wchar_t* dosName);

// Null on Windows, where the module lacks the export; callers use that to tell Wine from Windows.
template <typename Fn>
Fn WineCall(const wchar_t* module, const char* name) {
    const HMODULE found = GetModuleHandleW(module);
    return found ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(found, name))) : nullptr;
}

// Runs a host program under Wine and waits for it; false elsewhere.
bool RunOnHost(std::vector<std::string> args) {
    const auto spawn = WineCall<SpawnFn>(L"ntdll.dll", "__wine_unix_spawnvp");
    if (!spawn) return false;
    // The pointers lead into `args`, which is this function's own copy and outlives the call
    // because the spawn waits.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return spawn(argv.data(), 1) == 0;
}

// Empty when not under Wine or when the path has no host name.
std::string UnixName(const std::wstring& path) {
    const auto unixName = WineCall<UnixNameFn>(L"kernel32.dll", "wine_get_unix_file_name");
    if (!unixName) return {};
    char* name = unixName(path.c_str());
    if (!name) return {};
    std::string result = name;
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// A length of 3 is a drive root such as "C:\", which would mean something else without its
// backslash.
std::wstring WithoutTrailingBackslash(std::wstring path) {
    while (path.size() > 3 && path.back() == L'\\') path.pop_back();
    return path;
}

// Arguments: task, directory, kill point, then "name|bytes" per file.
std::wstring CommandLine(ChildTask task, const std::wstring& directory,
                         const std::vector<std::pair<std::wstring, std::string>>& files, int killAt) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // A '\' before the closing quote would escape it.
    std::wstring folder = directory;
    while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    std::wstring line = L"\"" + std::wstring(self) + L"\" --writer-child " +
                        Widen(std::to_string(static_cast<int>(task))) + L" \"" + folder + L"\" " +
                        Widen(std::to_string(killAt));
    // Nothing is escaped here: a name or payload must hold no quote, and a name no '|'.
    for (const auto& [name, bytes] : files) line += L" \"" + name + L"|" + Widen(bytes) + L"\"";
    return line;
}

// `commits` is a reference because the caller's change hook raises it while the task runs; without
// such a hook WriteThenRollBack would never throw. Outcomes are dropped, since the tests judge by
// what the directory holds.
void Work(ChildTask task, const std::wstring& directory, const Payloads& payloads, int& commits) {
    switch (task) {
        case ChildTask::Write:
            WriteAllOrNothing(directory, payloads.Files());
            break;
        case ChildTask::WriteThenRollBack:
            try {
                WriteAllOrNothing(directory, payloads.Files(), [&](std::uint64_t, std::uint64_t) {
                    if (commits > 0) throw std::runtime_error("after the first commit");
                });
            } catch (const std::runtime_error&) {
            }
            break;
        case ChildTask::Recover:
            RecoverInterruptedRun(directory, payloads.Files());
            break;
        case ChildTask::WriteTidyingAside: {
            DWORD error = ERROR_SUCCESS;
            PinnedDirectory pin = PinnedDirectory::Open(directory, error);
            // Declared after the pin, so it is destroyed before it.
            DeferredTidy tidy;
            if (pin) WriteAllOrNothing(pin, payloads.Files(), {}, &tidy);
            break;
        }
    }
}

}  // namespace

Scratch::Scratch(const std::wstring& parent) {
    if (parent.empty()) {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        path_ = temp;
    } else {
        path_ = parent;
        if (path_.back() != L'\\') path_ += L'\\';
    }
    path_ += UniqueLeaf() + L"\\";
    // Creation fails on an existing name, so a test never starts in a folder with older contents.
    if (!CreateDirectoryW(path_.c_str(), nullptr)) throw std::runtime_error("cannot create the scratch directory");
}

Scratch::~Scratch() { RemoveTree(path_); }

// The map's order puts "sub\" before "sub\b.bin", so a folder is made before its files. The tree
// must list each folder it uses, or WriteBytes throws.
void Scratch::Plant(const Tree& tree) const {
    for (const auto& [name, bytes] : tree) {
        if (!name.empty() && name.back() == L'\\')
            CreateDirectoryW(At(name).c_str(), nullptr);
        else
            WriteBytes(At(name), bytes);
    }
}

Tree Scratch::Read() const {
    Tree tree;
    ReadInto(path_, L"", tree);
    return tree;
}

// Existing content is replaced; the open shares nothing, so it throws if another handle has the
// file open.
void WriteBytes(const std::wstring& path, const std::string& bytes) {
    unique_hfile file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    if (!file || !WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
        throw std::runtime_error("cannot write a planted file");
}

// Best effort: failures are ignored. A link to a folder is entered like a folder, so a PlantedLink
// must be gone before the Scratch around it is.
void RemoveTree(const std::wstring& path) {
    std::wstring root = path;
    if (!root.empty() && root.back() != L'\\') root += L'\\';
    WIN32_FIND_DATAW found;
    unique_hfind find(FindFirstFileW((root + L"*").c_str(), &found));
    if (find) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            // DeleteFileW refuses a read-only file.
            SetFileAttributesW((root + name).c_str(), FILE_ATTRIBUTE_NORMAL);
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(root + name);
            else
                DeleteFileW((root + name).c_str());
        } while (FindNextFileW(find.get(), &found));
    }
    // An open search handle would keep the folder from being removed.
    find.reset();
    RemoveDirectoryW(root.c_str());
}

std::vector<std::wstring> RunFiles(const Tree& tree) {
    std::vector<std::wstring> found;
    for (const auto& [name, bytes] : tree) {
        // Starting at size - 2 skips a folder's closing '\': in "a\sub\" the search finds index 1,
        // and the leaf starts at 2.
        const std::size_t leaf = name.find_last_of(L'\\', name.size() - 2);
        if (name.compare(leaf == std::wstring::npos ? 0 : leaf + 1, 4, L"~vp~") == 0) found.push_back(name);
    }
    return found;
}

Payloads::Payloads(const std::vector<std::pair<std::wstring, std::string>>& files) {
    // The spans in files_ point into these strings; a reallocation would move short ones, whose
    // bytes lie inside the string object, and leave the spans dangling.
    bytes_.reserve(files.size());
    for (const auto& [name, bytes] : files) {
        bytes_.push_back(bytes);
        files_.push_back({name, std::as_bytes(std::span(bytes_.back()))});
    }
}

bool RunChildUntil(ChildTask task, const std::wstring& directory,
                   const std::vector<std::pair<std::wstring, std::string>>& files, int killAt) {
    // Wine now and then loses a process start: such a child never reaches
    // its work and is started again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Built anew for each attempt, since CreateProcessW may write into the buffer.
        std::wstring line = CommandLine(task, directory, files, killAt);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
            continue;
        unique_handle processHandle(process.hProcess), threadHandle(process.hThread);
        if (WaitForSingleObject(processHandle.get(), 60000) != WAIT_OBJECT_0) {
            TerminateProcess(processHandle.get(), 1);
            WaitForSingleObject(processHandle.get(), INFINITE);
            continue;
        }
        DWORD exitCode = 1;
        GetExitCodeProcess(processHandle.get(), &exitCode);
        if (exitCode == kKilledExitCode) return true;
        if (exitCode == 0) return false;
    }
    // Thrown rather than returning false, which would claim that the child finished its work.
    throw std::runtime_error("the child process never ran");
}

bool RunAsChild(int argc, wchar_t** argv, int& exitCode) {
    if (argc < 5 || std::wstring(argv[1]) != L"--writer-child") return false;
    const auto task = static_cast<ChildTask>(_wtoi(argv[2]));
    const std::wstring directory = argv[3];
    const int killAt = _wtoi(argv[4]);
    std::vector<std::pair<std::wstring, std::string>> files;
    for (int i = 5; i < argc; ++i) {
        const std::wstring arg = argv[i];
        // The first '|' splits: "a.bin|new a" gives "a.bin" and "new a", and later bars stay in
        // the payload.
        const std::size_t bar = arg.find(L'|');
        const std::wstring bytes = arg.substr(bar + 1);
        files.emplace_back(arg.substr(0, bar), std::string(bytes.begin(), bytes.end()));
    }
    const Payloads payloads(files);
    // The hook runs before each change, so killAt 3 lets changes 0, 1 and 2 happen and ends the
    // child before the fourth. A number past the last change never matches, and the child exits
    // with 0.
    int changes = 0, commits = 0;
    SetChangeHook([&](const wchar_t* change) {
        // Ended from outside its own code, as a crash would end it: no unwinding, no clean-up.
        if (changes++ == killAt) TerminateProcess(GetCurrentProcess(), kKilledExitCode);
        if (std::wstring_view(change) == L"commit") ++commits;
    });
    Work(task, directory, payloads, commits);
    exitCode = 0;
    return true;
}

std::vector<std::wstring> ChangesOf(ChildTask task, const std::wstring& directory,
                                    const std::vector<std::pair<std::wstring, std::string>>& files) {
    const Payloads payloads(files);
    std::vector<std::wstring> changes;
    int commits = 0;
    const ChangeHook previous = SetChangeHook([&](const wchar_t* change) {
        changes.emplace_back(change);
        if (std::wstring_view(change) == L"commit") ++commits;
    });
    Work(task, directory, payloads, commits);
    // The hook refers to this function's locals, so it must not stay installed after the return.
    SetChangeHook(previous);
    return changes;
}

PlantedLink::PlantedLink(const std::wstring& link, const std::wstring& target) : link_(WithoutTrailingBackslash(link)) {
    const std::wstring to = WithoutTrailingBackslash(target);
    const std::string unixLink = UnixName(link_), unixTarget = UnixName(to);
    if (!unixLink.empty() && !unixTarget.empty()) {
        // The result is not checked here; Made() looks for the link itself.
        RunOnHost({"/bin/ln", "-s", unixTarget, unixLink});
        return;
    }
    CreateSymbolicLinkW(link_.c_str(), to.c_str(),
                        SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2 /* SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE */);
}

PlantedLink::~PlantedLink() {
    const std::string unixLink = UnixName(link_);
    if (!unixLink.empty() && RunOnHost({"/bin/rm", "-f", unixLink})) return;
    // On a directory symlink this removes the link and leaves its target alone.
    RemoveDirectoryW(link_.c_str());
}

bool PlantedLink::Made() const { return GetFileAttributesW(link_.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace writer_test
