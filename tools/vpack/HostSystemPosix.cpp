/*
 * Carries out the host functions with POSIX calls and std::filesystem. Files registered for
 * removal share the fixed table g_pending with the signal handler, which unlinks them before the
 * process ends. Beside keeps one worker thread that exchanges jobs and failures with the caller
 * under a single mutex and condition; without a thread, the job runs inside Start and Wait only
 * reports its failure.
 */
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tools/vpack/HostSystem.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBufferSize = 1u << 20;

// The buffer outlives the filebuf, which flushes into it when closed.
struct BufferHolder {
    std::unique_ptr<char[]> buffer{new char[kBufferSize]};
};
// BufferHolder must stay the first base: bases are built in order and destroyed in reverse, so the
// memory exists before the filebuf and is freed after it.
class BufferedFile : private BufferHolder, public std::filebuf {
public:
    // Set before any open, because libstdc++ ignores a buffer given to a file that is already
    // open.
    BufferedFile() { pubsetbuf(buffer.get(), kBufferSize); }
    ~BufferedFile() override { close(); }
};

// Paths a signal handler may read: fixed storage, no allocation.
char g_pending[3][4096];

// Uses only calls allowed in a signal handler. Raising the signal again under its default action
// lets the parent see that the signal ended the process.
extern "C" void OnInterrupt(int signal) {
    for (const char* file : g_pending) {
        if (file[0] != 0) unlink(file);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

namespace host {

fs::path ExecutableFolder() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}

long ProcessId() { return static_cast<long>(getpid()); }

std::unique_ptr<std::filebuf> CreateOutputFile(const fs::path& file) {
    auto buffer = std::make_unique<BufferedFile>();
    if (!buffer->open(file, std::ios::out | std::ios::binary | std::ios::trunc)) return nullptr;
    return buffer;
}

// rename replaces an existing target in one step, so a reader finds either the old file or the new
// one.
std::optional<std::string> MoveIntoPlace(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return "cannot replace it (" + ec.message() + ")";
    return std::nullopt;
}

// Takes the first free slot; an empty first byte marks one. A path of 4096 bytes or more fits
// nowhere, as the terminating zero needs room too, and gives false.
bool RemoveOnInterrupt(const fs::path& file) {
    const std::string& native = file.native();
    for (char* slot : g_pending) {
        if (slot[0] != 0 || native.size() >= sizeof g_pending[0]) continue;
        std::memcpy(slot, native.c_str(), native.size() + 1);
        std::signal(SIGINT, OnInterrupt);
        std::signal(SIGTERM, OnInterrupt);
        return true;
    }
    return false;
}

void ForgetOnInterrupt(const fs::path& file) {
    for (char* slot : g_pending) {
        if (slot[0] != 0 && file.native() == slot) slot[0] = 0;
    }
    // The handlers stay installed while another file is still registered; only an empty table
    // brings back the default action.
    if (std::all_of(std::begin(g_pending), std::end(g_pending), [](const char* f) { return f[0] == 0; })) {
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
    }
}

std::optional<fs::path> LinkTarget(const fs::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself; canonical then follows the whole chain and fails
    // when it leads to nothing.
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return std::nullopt;
    fs::path target = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return target;
}

std::optional<fs::path> FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    const std::string dirs = path;
    std::size_t start = 0;
    // For "/a:/b" (size 5) start goes 0, 3, 6, and 6 ends the loop. Empty entries are skipped.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        std::error_code ec;
        if (!dir.empty() && fs::is_regular_file(fs::path(dir) / name, ec)) return fs::path(dir) / name;
        start = end + 1;
    }
    return std::nullopt;
}

int RunProgram(const fs::path& program, const std::vector<std::string>& args) {
    const std::string name = program.string();
    // argv only borrows the characters of name and args, which both outlive the spawn call; the
    // list must end with a null pointer.
    std::vector<char*> argv{const_cast<char*>(name.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Its messages go to our error output: our standard output is the summary line.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, name.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A program ended by a signal has no exit status and counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One worker thread, asleep on a condition until a job or the end comes.
struct Beside::Thread {
    pthread_t thread{};
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    std::function<void()> job;  // set: handed over, not yet ended
    std::exception_ptr failure;
    bool ending = false;

    static void* Run(void* self) {
        auto& t = *static_cast<Thread*>(self);
        pthread_mutex_lock(&t.lock);
        for (;;) {
            while (!t.job && !t.ending) pthread_cond_wait(&t.changed, &t.lock);
            // ending is looked at only when no job is set, so a job already handed over still runs
            // before the thread stops.
            if (!t.job) break;
            // The job runs without the lock, so that Wait can take it and sleep. job stays set
            // meanwhile, which is how Wait knows that it has not ended.
            pthread_mutex_unlock(&t.lock);
            std::exception_ptr failure;
            try {
                t.job();
            } catch (...) {
                failure = std::current_exception();
            }
            pthread_mutex_lock(&t.lock);
            // Stored under the same lock as the clearing of job, so whoever sees the job gone also
            // sees its failure.
            t.failure = failure;
            t.job = nullptr;
            pthread_cond_broadcast(&t.changed);
        }
        pthread_mutex_unlock(&t.lock);
        return nullptr;
    }
};

Beside::Beside() : thread_(std::make_unique<Thread>()) {
    // An empty thread_ is the sign for the other methods to work without a worker.
    if (pthread_create(&thread_->thread, nullptr, &Thread::Run, thread_.get()) != 0) thread_.reset();
}

Beside::~Beside() {
    if (!thread_) return;
    pthread_mutex_lock(&thread_->lock);
    thread_->ending = true;
    pthread_cond_broadcast(&thread_->changed);
    pthread_mutex_unlock(&thread_->lock);
    pthread_join(thread_->thread, nullptr);  // after the job in hand, if any
}

// Overwrites job without looking, so the previous one must have been waited for.
void Beside::Start(std::function<void()> job) {
    if (!thread_) {
        try {
            job();
        } catch (...) {
            // Kept for Wait, so that failures surface at the same place with or without a thread.
            failure_ = std::current_exception();
        }
        return;
    }
    pthread_mutex_lock(&thread_->lock);
    thread_->job = std::move(job);
    pthread_cond_broadcast(&thread_->changed);
    pthread_mutex_unlock(&thread_->lock);
}

void Beside::Wait() {
    std::exception_ptr failure;
    if (thread_) {
        pthread_mutex_lock(&thread_->lock);
        while (thread_->job) pthread_cond_wait(&thread_->changed, &thread_->lock);
        // Taken out as it is read: a failure is thrown once, and the next job starts with none.
        failure = std::exchange(thread_->failure, nullptr);
        pthread_mutex_unlock(&thread_->lock);
    } else {
        failure = std::exchange(failure_, nullptr);
    }
    if (failure) std::rethrow_exception(failure);
}

// OnInterrupt ends the process itself, so there is never an interrupt left to ask about.
bool Interrupted() { return false; }

void PauseIfOwnConsole() {}

}  // namespace host
