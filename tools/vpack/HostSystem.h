// The few things `vpack build` asks of the system that Linux and Windows do
// differently; HostSystemPosix.cpp and HostSystemWindows.cpp. Texts are
// UTF-8 on both systems.
#pragma once
#include <exception>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host {

// The folder the running vpack executable lies in; empty when unknown.
std::filesystem::path ExecutableFolder();

// The process's id, for names of temporary files.
long ProcessId();

// A new file (replacing any) opened for writing through a large buffer; null
// when it cannot be created.
std::unique_ptr<std::filebuf> CreateOutputFile(const std::filesystem::path& file);

// `to` replaced by `from` (both in one folder) in one step, or the reason it
// cannot be: a one-line text such as "it is in use (is the installer running?)".
std::optional<std::string> MoveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to);

// Until ForgetOnInterrupt, an interrupt (Ctrl-C, Ctrl-Break, the console
// closed, SIGTERM) does not leave the file behind. On Linux the signal
// handler removes it and ends the process. On Windows, where the handler runs
// on a thread of its own while the build may hold the file open, the handler
// only sets Interrupted(): the build asks between its writes, stops with an
// error, and removes its files on the way out as after any error. False
// when the file cannot be watched (on Linux, more than three at a time: the
// exe, the signed exe, the compressed streams).
bool RemoveOnInterrupt(const std::filesystem::path& file);
void ForgetOnInterrupt(const std::filesystem::path& file);
// True once an interrupt came while a file was registered (Windows only).
bool Interrupted();

// A second thread for one job at a time beside the caller's own work: the
// build reads and sums a payload's next piece while the previous one is
// written. Start hands over a job (the one before must have been waited
// for); Wait returns once it has ended, rethrowing what it threw. The
// destructor waits as well and drops what a job threw then (the caller is
// already on its way out with an error of its own). Where no thread can be
// had, Start runs the job itself.
class Beside {
public:
    Beside();
    ~Beside();
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;

    void Start(std::function<void()> job);
    void Wait();

    struct Thread;  // the system's side

private:
    std::unique_ptr<Thread> thread_;
    std::exception_ptr failure_;  // of a job run within Start
};

// Where the link at `path` finally leads, as an absolute path: a symbolic
// link (on Windows also a junction, or a link the system followed without
// saying so, as Wine does with a Unix one); nullopt when `path` itself is no
// link or leads to nothing.
std::optional<std::filesystem::path> LinkTarget(const std::filesystem::path& path);

// The program found on PATH (on Windows with ".exe" added), or nullopt.
std::optional<std::filesystem::path> FindProgram(const std::string& name);

// Runs a program with the arguments (UTF-8), its standard output sent to our
// error output, and waits: its exit status, or -1 when it did not run.
int RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args);

// Started by a double click or a folder dropped on vpack.exe, the console
// window closes with the process: there (the console holds only this process
// and the input is that console) wait for a key so that the author can read
// the result. Never anywhere else: scripts and CI must not hang. Nothing to
// do on Linux.
void PauseIfOwnConsole();

}  // namespace host
