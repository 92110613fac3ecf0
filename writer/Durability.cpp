#include "writer/Durability.h"

#include "writer/Hooks.h"
#include "writer/RunFiles.h"

namespace {

// The folders' handles for writing, opened on this thread: the pin's own
// bookkeeping is not shared with the flush's thread.
struct FolderHandles {
    std::vector<unique_hfile> handles;
    DWORD error = ERROR_SUCCESS;
    std::wstring volume;  // "\\.\C:" where the directory is on a drive letter
    bool remote = false;  // on a network drive
};

// A network drive: the directory's path is a share's, or its drive letter
// one the system says is remote. Decided per volume: every folder of the pin
// is on the directory's.
bool OnNetworkDrive(const std::wstring& root) {
    if (StartsWith(root, L"\\\\")) return true;
    if (root.size() < 2 || root[1] != L':') return false;
    const std::wstring drive = root.substr(0, 2) + L"\\";
    return GetDriveTypeW(drive.c_str()) == DRIVE_REMOTE;
}

// A network file system answers a directory's flush (or the open for it)
// with "not supported" where it offers none; the file flushes still stand.
bool FlushNotOffered(const FolderHandles& open, DWORD error) {
    return open.remote && (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED);
}

// One folder's flush, or the error the test hook gives it.
DWORD FlushFolder(HANDLE folder) {
    unsigned long faked = ERROR_SUCCESS;
    bool remote = false;
    if (FakedFolderFlush(faked, remote) && faked != ERROR_SUCCESS) return faked;
    return FlushFileBuffers(folder) ? ERROR_SUCCESS : GetLastError();
}

FolderHandles OpenFoldersToFlush(PinnedDirectory& pin, const std::vector<std::wstring>& folders) {
    FolderHandles open;
    const std::wstring& root = pin.FinalPath();
    open.remote = OnNetworkDrive(root);
    // The test hook may call the volume a network one; it stands in for the flushes themselves.
    unsigned long faked = ERROR_SUCCESS;
    FakedFolderFlush(faked, open.remote);
    for (const std::wstring& folder : folders) {
        DWORD error = ERROR_SUCCESS;
        unique_hfile handle = pin.ReopenFolderForWrite(folder, error);
        if (!handle) {
            if (FlushNotOffered(open, error)) continue;
            open.error = error;
            return open;
        }
        open.handles.push_back(std::move(handle));
    }
    if (!open.remote && root.size() >= 2 && root[1] == L':') open.volume = std::wstring(L"\\\\.\\") + root[0] + L":";
    return open;
}

// Flushes each folder (its metadata: the renames in it) and the volume where
// the system lets us open it. Under Wine a directory's flush is what makes a
// rename durable.
DWORD FlushFolders(const FolderHandles& open) {
    if (open.error != ERROR_SUCCESS) return open.error;
    for (const unique_hfile& handle : open.handles)
        if (const DWORD error = FlushFolder(handle.get()); error != ERROR_SUCCESS && !FlushNotOffered(open, error))
            return error;
    if (!open.volume.empty()) {
        // Only an elevated process may open it; without, the folders' flushes stand.
        unique_hfile handle(CreateFileW(open.volume.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
        if (handle) FlushFileBuffers(handle.get());
    }
    return ERROR_SUCCESS;
}

// Runs the flushes on a thread of their own while this one keeps telling the
// progress (which lets the window answer); a flush may block for seconds.
struct FlushWork {
    const FolderHandles& open;
    DWORD result = ERROR_SUCCESS;
};

DWORD WINAPI FlushOnThread(void* work) {
    auto& flush = *static_cast<FlushWork*>(work);
    flush.result = FlushFolders(flush.open);
    return 0;
}

}  // namespace

DWORD FlushFolders(PinnedDirectory& pin, const std::vector<std::wstring>& folders) {
    const WriteSpan span(WritePhase::FolderFlushes);
    return FlushFolders(OpenFoldersToFlush(pin, folders));
}

DWORD FlushFoldersWhileTelling(PinnedDirectory& pin, const std::vector<std::wstring>& folders,
                               const std::function<void()>& tell) {
    const WriteSpan span(WritePhase::FolderFlushes);
    const FolderHandles open = OpenFoldersToFlush(pin, folders);
    FlushWork work{open};
    unique_handle thread(CreateThread(nullptr, 0, FlushOnThread, &work, 0, nullptr));
    if (!thread) return FlushFolders(open);
    const auto join = scope_exit([&] { WaitForSingleObject(thread.get(), INFINITE); });
    while (WaitForSingleObject(thread.get(), 50) == WAIT_TIMEOUT)
        if (tell) tell();
    return work.result;
}
