// Scratch directories read and written as a whole for the writer's tests, and
// the child process that runs the real writer until a kill point.
#pragma once
#include <windows.h>

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "writer/AllOrNothingWrite.h"

namespace writer_test {

// Relative name ('\' between folders) → bytes; a name ending in '\' is a folder.
using Tree = std::map<std::wstring, std::string>;

// A new directory under the temp folder (or under `parent`), removed with all it holds.
class Scratch {
public:
    explicit Scratch(const std::wstring& parent = {});
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const std::wstring& Path() const { return path_; }  // with a trailing '\'
    std::wstring At(const std::wstring& name) const { return path_ + name; }
    void Plant(const Tree& tree) const;
    Tree Read() const;

private:
    std::wstring path_;
};

void WriteBytes(const std::wstring& path, const std::string& bytes);
void RemoveTree(const std::wstring& path);
// Names in the tree that start with "~vp~" (in any folder).
std::vector<std::wstring> RunFiles(const Tree& tree);

// A symbolic link to a folder, made as the host system makes one: under Wine a
// Unix link (Wine makes no Windows link), on Windows a directory symlink.
// Removed (the link, not what it leads to) when the object goes; Made() is
// false where it could not be made.
class PlantedLink {
public:
    PlantedLink(const std::wstring& link, const std::wstring& target);
    ~PlantedLink();
    PlantedLink(const PlantedLink&) = delete;
    PlantedLink& operator=(const PlantedLink&) = delete;
    bool Made() const;

private:
    std::wstring link_;
};

// A string's bytes, as the writer takes a payload's.
inline std::span<const std::byte> View(const std::string& bytes) {
    return {reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()};
}

// Files to write whose bytes live as long as the object.
class Payloads {
public:
    explicit Payloads(const std::vector<std::pair<std::wstring, std::string>>& files);
    const std::vector<FileToWrite>& Files() const { return files_; }

private:
    std::vector<std::string> bytes_;
    std::vector<FileToWrite> files_;
};

// What a child does before it is ended: a run, a run whose progress throws
// after its first commit (so it rolls back), a recovery, or a run that hands
// its tidying after the commit point to a thread (DeferredTidy).
enum class ChildTask { Write, WriteThenRollBack, Recover, WriteTidyingAside };

// Runs the real writer in a new process of this test program on `directory`
// with `files`, ending it with TerminateProcess at its change number `killAt`
// (counting from 0). True when the child was ended there; false when it ran
// to its end first.
bool RunChildUntil(ChildTask task, const std::wstring& directory,
                   const std::vector<std::pair<std::wstring, std::string>>& files, int killAt);

// The child's side: true when the command line asked for a child (then it has run).
bool RunAsChild(int argc, wchar_t** argv, int& exitCode);

// The same work in this process, counting the changes; labels of each.
std::vector<std::wstring> ChangesOf(ChildTask task, const std::wstring& directory,
                                    const std::vector<std::pair<std::wstring, std::string>>& files);

}  // namespace writer_test
