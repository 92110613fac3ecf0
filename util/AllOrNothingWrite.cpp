#include "util/AllOrNothingWrite.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "util/Owners.h"

namespace {

// A number in ASCII digits. Not std::to_wstring: through the C library's
// wide printf it breaks the i686 link-time optimisation (an internal
// compiler error in GCC 12).
std::wstring Digits(unsigned long number) {
    const std::string digits = std::to_string(number);
    return std::wstring(digits.begin(), digits.end());
}

constexpr wchar_t kTemporarySuffix[] = L".tmp";
constexpr wchar_t kBackupSuffix[] = L".bak";
constexpr std::size_t kPrefixLength = sizeof(kPatchFilePrefix) / sizeof(wchar_t) - 1;

struct Target {
    std::wstring path;
    std::wstring directory;  // up to and including its last separator
    std::wstring name;       // the last component
    std::span<const std::byte> bytes;
    bool existed = false;
    std::wstring temporary;  // staged bytes, until committed
    std::wstring backup;     // the old content, once an existing target is replaced
    bool committed = false;
};

bool EndsWith(const std::wstring& text, std::wstring_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The position after the last '\' or '/'; a drive's ':' does not count (a
// name after it would name a stream of another file).
std::size_t NameStart(const std::wstring& path) {
    const std::size_t last = path.find_last_of(L"\\/");
    return last == std::wstring::npos ? 0 : last + 1;
}

// "<process>_<n>" between the prefix and the suffix: a name only a run makes.
bool IsTemporaryName(const std::wstring& name) {
    if (!EndsWith(name, kTemporarySuffix)) return false;
    const std::wstring middle = name.substr(kPrefixLength, name.size() - kPrefixLength - std::wcslen(kTemporarySuffix));
    const std::size_t underscore = middle.find(L'_');
    const auto digits = [](std::wstring_view s) {
        return !s.empty() && s.find_first_not_of(L"0123456789") == std::wstring_view::npos;
    };
    return underscore != std::wstring::npos && digits(std::wstring_view(middle).substr(0, underscore)) &&
           digits(std::wstring_view(middle).substr(underscore + 1));
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A leftover backup whose target is missing may be the only copy of that
// file: it goes back first. Every other leftover of a killed run goes.
bool RecoverLeftovers(const std::wstring& directory) {
    WIN32_FIND_DATAW found;
    unique_hfind find(FindFirstFileW((directory + kPatchFilePrefix + L"*").c_str(), &found));
    if (!find) return true;
    do {
        const std::wstring name = found.cFileName;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            name.compare(0, kPrefixLength, kPatchFilePrefix) != 0)
            continue;
        const std::wstring leftover = directory + name;
        if (EndsWith(name, kBackupSuffix) && name.size() > kPrefixLength + std::wcslen(kBackupSuffix)) {
            const std::wstring target =
                directory + name.substr(kPrefixLength, name.size() - kPrefixLength - std::wcslen(kBackupSuffix));
            if (!Exists(target)) {
                if (!MoveFileExW(leftover.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return false;
                continue;
            }
        } else if (!IsTemporaryName(name)) {
            continue;  // not a name a run makes
        }
        DeleteFileW(leftover.c_str());
    } while (FindNextFileW(find.get(), &found));
    return true;
}

// Everything that would stop the commit, found before anything changes.
bool Check(Target& target) {
    const DWORD directory = GetFileAttributesW(target.directory.c_str());
    if (directory == INVALID_FILE_ATTRIBUTES || !(directory & FILE_ATTRIBUTE_DIRECTORY)) return false;
    const DWORD attributes = GetFileAttributesW(target.path.c_str());
    target.existed = attributes != INVALID_FILE_ATTRIBUTES;
    if (!target.existed) return GetLastError() == ERROR_FILE_NOT_FOUND;
    // Read-only is checked here: a rename does not refuse it (nor does Wine
    // running as root).
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) return false;
    // Sharing everything, the probe fails exactly when another holder's
    // sharing forbids what the replacement does.
    unique_hfile probe(CreateFileW(target.path.c_str(), GENERIC_WRITE | DELETE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    return static_cast<bool>(probe);
}

PieceHook& CurrentPieceHook() {
    static PieceHook hook;
    return hook;
}

// Counts the run's progress: each payload byte is one unit, and each file's
// last flush and its commit take a share that grows with its size (at least
// one unit each, so that empty files move the bar too).
class Meter {
public:
    Meter(const WriteProgress& progress, const std::vector<Target>& targets) : progress_(progress) {
        for (const Target& target : targets) total_ += target.bytes.size() + 2 * FinishShare(target);
    }
    static std::uint64_t FinishShare(const Target& target) { return target.bytes.size() / 64 + 1; }
    void Add(std::uint64_t units) {
        done_ += units;
        if (progress_) progress_(done_, total_);
    }

private:
    const WriteProgress& progress_;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
};

// The bytes go to a new file of our own beside the target, flushed to disk.
// In pieces: one large write takes a slower path than several small ones, and
// the caller gets control back between them.
bool Stage(Target& target, Meter& meter) {
    static std::atomic<unsigned> counter{0};
    unique_hfile file;
    for (int attempt = 0; attempt < 100 && !file; ++attempt) {
        target.temporary = target.directory + kPatchFilePrefix + Digits(GetCurrentProcessId()) + L"_" +
                           Digits(++counter) + kTemporarySuffix;
        file.reset(CreateFileW(target.temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                               nullptr));
        if (!file && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    if (!file) {
        target.temporary.clear();
        return false;
    }
    std::size_t unflushed = 0;
    for (std::size_t offset = 0; offset < target.bytes.size();) {
        const std::size_t piece = std::min(kWritePieceBytes, target.bytes.size() - offset);
        DWORD written = 0;
        if (!WriteFile(file.get(), target.bytes.data() + offset, static_cast<DWORD>(piece), &written, nullptr) ||
            written != piece)
            return false;
        offset += piece;
        // A flush now and then bounds what the last one must push to the disk.
        unflushed += piece;
        if (unflushed >= kFlushEveryBytes && offset < target.bytes.size()) {
            if (!FlushFileBuffers(file.get())) return false;
            unflushed = 0;
        }
        if (const PieceHook& hook = CurrentPieceHook()) hook();
        meter.Add(piece);
    }
    if (!FlushFileBuffers(file.get())) return false;
    meter.Add(Meter::FinishShare(target));
    return true;
}

bool Commit(Target& target) {
    if (!target.existed) {
        // Not replacing: something that appeared since the check stays.
        if (!MoveFileExW(target.temporary.c_str(), target.path.c_str(), MOVEFILE_WRITE_THROUGH)) return false;
    } else {
        target.backup = target.directory + kPatchFilePrefix + target.name + kBackupSuffix;
        DeleteFileW(target.backup.c_str());  // a stale one that recovery could not remove
        // The system's replace keeps the target's security descriptor, attributes
        // and creation time, as writing into it would; a rename would give the
        // file the directory's permissions instead.
        if (!ReplaceFileW(target.path.c_str(), target.temporary.c_str(), target.backup.c_str(), 0, nullptr, nullptr)) {
            // Some failures leave the old file under the backup name only.
            if (!Exists(target.path) && Exists(target.backup))
                MoveFileExW(target.backup.c_str(), target.path.c_str(), MOVEFILE_WRITE_THROUGH);
            return false;
        }
    }
    target.temporary.clear();
    target.committed = true;
    return true;
}

void RollBack(std::vector<Target>& targets) {
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
        Target& target = *it;
        if (target.committed) {
            if (!target.existed) {
                DeleteFileW(target.path.c_str());
            } else if (MoveFileExW(target.backup.c_str(), target.path.c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                target.backup.clear();
            }
        }
        if (!target.temporary.empty()) DeleteFileW(target.temporary.c_str());
        // A backup that could not go back is the only copy of the old file: kept.
    }
}

}  // namespace

bool WriteAllOrNothing(const std::vector<FileToWrite>& files, const WriteProgress& progress) {
    std::vector<Target> targets;
    targets.reserve(files.size());
    for (const FileToWrite& file : files) {
        // The later bytes win, as writing the files in order would leave them.
        // Paths compare as the file system compares names: ignoring case.
        std::erase_if(targets, [&](const Target& t) {
            return CompareStringOrdinal(t.path.c_str(), static_cast<int>(t.path.size()), file.path.c_str(),
                                        static_cast<int>(file.path.size()), TRUE) == CSTR_EQUAL;
        });
        const std::size_t nameStart = NameStart(file.path);
        Target& target = targets.emplace_back();
        target.path = file.path;
        target.directory = file.path.substr(0, nameStart);
        target.name = file.path.substr(nameStart);
        target.bytes = file.bytes;
    }

    for (const Target& target : targets)
        if (target.directory.empty() || target.name.empty()) return false;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const bool seen = std::any_of(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(i),
                                      [&](const Target& t) { return t.directory == targets[i].directory; });
        if (!seen && !RecoverLeftovers(targets[i].directory)) return false;
    }
    for (Target& target : targets)
        if (!Check(target)) return false;

    Meter meter(progress, targets);
    bool ok = true;
    try {
        for (Target& target : targets)
            if (!(ok = Stage(target, meter))) break;
        for (Target& target : targets) {
            if (!ok || !(ok = Commit(target))) break;
            meter.Add(Meter::FinishShare(target));
        }
    } catch (...) {
        // From the progress callback: the run ends as a failure does.
        RollBack(targets);
        throw;
    }
    if (!ok) {
        RollBack(targets);
        return false;
    }
    for (const Target& target : targets)
        if (target.existed) DeleteFileW(target.backup.c_str());
    return true;
}

PieceHook SetPieceHook(PieceHook hook) { return std::exchange(CurrentPieceHook(), std::move(hook)); }
