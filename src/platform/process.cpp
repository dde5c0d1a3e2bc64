/*
 * Starts programs as leaders of their own process groups ("jobs") and ends each job together with
 * its whole group. spawn_in_job finds the program, builds the environment and stdio pipes, and
 * hands a SpawnPlan to the single Spawner thread. That thread forks, prepares the child, and
 * learns of an exec failure through a close-on-exec status pipe. Each live leader's pid is kept in
 * the atomic g_jobs table, so kill_all_jobs can act from a signal handler and reap_orphans leaves
 * those pids alone; JobChild::try_wait reaps the leader, kills and reaps the rest of its group,
 * and frees the slot. The file also reads /proc for process names, file holders and OS release
 * text, and offers bounded waits, detached launches and big-stack threads.
 */
#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"

// The parent's environment is read through this variable by child_environment and passed to
// posix_spawnp.
extern char** environ;

namespace qvn {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// This is the step used by every sleep-and-check loop in the file; with a pidfd the loops wait on
// poll instead of sleeping.
constexpr auto poll_interval = 20ms;
// How long a captured run still reads its pipe after the child's job has ended.
constexpr auto reader_grace = 1s;

// --- Live job groups, readable from a signal handler

constexpr size_t max_jobs = 4096;
// Each slot holds a job leader's pid, with 0 meaning free. Compare-exchange lets any thread claim
// or clear a slot without a lock.
std::array<std::atomic<pid_t>, max_jobs> g_jobs{};

// Orders a fork with its registration, so that reap_orphans never reaps a child that a JobChild
// is about to own.
std::mutex& spawn_mutex() {
    // The mutex is a function-local static, so it is built on first use.
    static std::mutex m;
    return m;
}

// Claims the first free slot by exchanging 0 for the pid, so two threads registering at once never
// take the same slot.
void register_job(pid_t pid) {
    for (auto& slot : g_jobs) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return;
    }
    // Full table: the job still works, only the crash-time kill misses it.
}

// Clears the first slot that holds this pid and does nothing if there is none.
void unregister_job(pid_t pid) {
    for (auto& slot : g_jobs) {
        pid_t expected = pid;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

// A relaxed load is enough, because reap_orphans calls this under spawn_mutex, which also covers
// register_job.
bool is_registered(pid_t pid) {
    for (auto& slot : g_jobs)
        if (slot.load(std::memory_order_relaxed) == pid) return true;
    return false;
}

// A signal death gives code 0 with the signal number; anything else gives the exit code with
// signal 0.
ExitStatus status_from_wait(int raw) {
    if (WIFSIGNALED(raw)) return ExitStatus{0, WTERMSIG(raw)};
    return ExitStatus{WEXITSTATUS(raw), 0};
}

// Adds user and system time in microseconds. For example, 1.5 s of user time and 0.25 s of system
// time gives 1750000.
int64_t rusage_us(const struct rusage& ru) {
    auto tv_us = [](const timeval& tv) { return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec; };
    return tv_us(ru.ru_utime) + tv_us(ru.ru_stime);
}

// Reaps the members of a killed group that are our children (descendants that lost their parent
// come to us as the subreaper). Bounded: a member stuck in the kernel is left to reap_orphans.
void reap_group(pid_t pgid) {
    // The loop gives up 2 s from now even if members remain, checking every 1 ms.
    auto deadline = Clock::now() + 2s;
    while (true) {
        int raw = 0;
        // A negative pid makes waitpid wait for any child in that process group, without blocking.
        pid_t got = ::waitpid(-pgid, &raw, WNOHANG);
        // One member was reaped, so the loop tries again at once for the next.
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return;  // ECHILD: none of ours left in the group
        // A result of 0 means members still live but none has exited yet.
        if (Clock::now() >= deadline) return;
        std::this_thread::sleep_for(1ms);
    }
}

// --- The spawner thread. PR_SET_PDEATHSIG fires when the thread that forked the child ends,
// so every fork happens on this one thread, which lives as long as the process.

struct SpawnPlan {
    std::string path;
    // Element 0 is the name the caller gave, not the resolved path.
    std::vector<std::string> args;  // argv, program first
    std::vector<std::string> env;   // KEY=VALUE
    int fd_in = -1, fd_out = -1, fd_err = -1;  // -1: inherit
    uint32_t flags = 0;
    // These are placed in order: the first at 3, the second at 4, and so on.
    std::vector<int> pass_fds;  // become 3, 4, ...
    std::string cwd;
    // This is filled in by the forked child, which must not allocate, so it is sized before the
    // fork; `mutable` lets the child write through the const plan.
    mutable std::vector<int> pass_tmp;  // room for the child's moved copies, sized like pass_fds
};

// Lives on the caller's stack. run does not return until `done` is set, so the pointer in the
// queue stays valid.
struct SpawnJob {
    const SpawnPlan* plan = nullptr;
    pid_t pid = -1;
    // Holds the errno of the failed step; pid stays -1 when this is set.
    int error = 0;
    bool done = false;
};

class Spawner {
public:
    static Spawner& get() {
        static Spawner* s = new Spawner();  // never destroyed: children depend on the thread
        return *s;
    }

    // Jobs are queued in order and forked one at a time. The caller blocks until its own job is
    // marked done under the mutex.
    void run(SpawnJob& job) {
        std::unique_lock lock(mutex_);
        queue_.push_back(&job);
        wake_.notify_all();
        done_.wait(lock, [&] { return job.done; });
    }

private:
    // The thread is detached and never joined, because it must outlive every child it forks.
    Spawner() { std::thread([this] { loop(); }).detach(); }

    void loop() {
        // The spawner takes no signals; the children reset their mask anyway.
        while (true) {
            SpawnJob* job = nullptr;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                job = queue_.front();
                queue_.pop_front();
            }
            // The fork runs outside the lock, so other callers can queue jobs while it is in
            // progress.
            fork_child(*job);
            std::lock_guard lock(mutex_);
            job->done = true;
            done_.notify_all();
        }
    }

    static void fork_child(SpawnJob& job);

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<SpawnJob*> queue_;
};

// The parent reads exactly sizeof(int) bytes as the failure errno. Exit code 127 marks the child
// as never having run the program.
[[noreturn]] void child_fail(int status_fd, int err) {
    ssize_t ignored = ::write(status_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// argv and envp are built before the fork, so the child only reads memory that is already set up.
void Spawner::fork_child(SpawnJob& job) {
    const SpawnPlan& plan = *job.plan;
    std::vector<char*> argv, envp;
    for (const auto& a : plan.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // The write end is close-on-exec, so a successful exec closes it and the parent reads
    // end-of-file; a failure writes errno into it instead.
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
        job.error = errno;
        return;
    }
    // Saved before the fork so the child can tell whether its parent changed before the death
    // signal was armed.
    const pid_t parent = ::getpid();

    // The lock is held from the fork until register_job, and is released on return. Without it,
    // reap_orphans could reap the new child before the child is registered as a job.
    std::lock_guard lock(spawn_mutex());
    pid_t pid = ::fork();
    if (pid < 0) {
        job.error = errno;
        ::close(status_pipe[0]);
        ::close(status_pipe[1]);
        return;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        int sfd = status_pipe[1];
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the application ended during the fork
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);  // ignored ones survive exec
        // Idle priority means nice 19 and SCHED_IDLE; below-normal priority is nice 10 only.
        // Failures of these calls are ignored.
        if (plan.flags & idle_priority) {
            ::setpriority(PRIO_PROCESS, 0, 19);
            struct sched_param sp {};
            ::sched_setscheduler(0, SCHED_IDLE, &sp);
        } else if (plan.flags & below_normal_priority) {
            ::setpriority(PRIO_PROCESS, 0, 10);
        }
        // Every failure before exec is reported through child_fail, so the parent receives the
        // errno instead of a silent exit 127.
        if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) child_fail(sfd, errno);
        if (plan.fd_in >= 0 && ::dup2(plan.fd_in, 0) < 0) child_fail(sfd, errno);
        if (plan.fd_out >= 0 && ::dup2(plan.fd_out, 1) < 0) child_fail(sfd, errno);
        if (plan.fd_err >= 0 && ::dup2(plan.fd_err, 2) < 0) child_fail(sfd, errno);
        // Passed descriptors: first moved above their targets, so no source is overwritten
        // before it is placed, then put at 3, 4, ... (dup2 leaves the targets open over exec).
        const unsigned passed = static_cast<unsigned>(plan.pass_fds.size());
        if (passed > 0) {
            // The status descriptor is moved to at least 3+passed so the dup2 calls onto 3 and up
            // cannot overwrite it. For example, with two passed descriptors it moves to 5 or
            // higher, the copies also land at 5 or higher, and the final targets are 3 and 4.
            int moved = ::fcntl(sfd, F_DUPFD_CLOEXEC, static_cast<int>(3 + passed));
            if (moved < 0) child_fail(sfd, errno);
            sfd = moved;
        }
        for (unsigned i = 0; i < passed; ++i) {
            // The copies are close-on-exec, so only the dup2 targets at 3 and up survive exec.
            plan.pass_tmp[i] = ::fcntl(plan.pass_fds[i], F_DUPFD_CLOEXEC, static_cast<int>(3 + passed));
            if (plan.pass_tmp[i] < 0) child_fail(sfd, errno);
        }
        for (unsigned i = 0; i < passed; ++i)
            if (::dup2(plan.pass_tmp[i], static_cast<int>(3 + i)) < 0) child_fail(sfd, errno);
#ifdef SYS_close_range
        // Descriptors some library opened without O_CLOEXEC must not leak into the child.
        ::syscall(SYS_close_range, 3u + passed, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
        ::execve(plan.path.c_str(), argv.data(), envp.data());
        child_fail(sfd, errno);
    }
    // The job is registered while spawn_mutex is still held, which closes the gap that
    // reap_orphans could otherwise use.
    register_job(pid);
    ::close(status_pipe[1]);
    // The read blocks until exec succeeds (0 bytes at end-of-file) or the child writes its errno.
    int err = 0;
    ssize_t n;
    do {
        n = ::read(status_pipe[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    // A full int arriving means exec or an earlier step failed; a short read is treated as
    // success.
    if (n == static_cast<ssize_t>(sizeof err)) {
        // exec failed: the child has exited already.
        int raw;
        // The failed child is reaped and unregistered here, so it neither lingers as a zombie nor
        // occupies a slot.
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        unregister_job(pid);
        job.error = err;
        return;
    }
    // pid is set only on success; callers test pid < 0 to detect failure.
    job.pid = pid;
}

// The last matching entry in command.env wins. An entry with no value returns nothing without
// falling back to the parent's environment.
std::optional<std::string> env_value(const Command& command, std::string_view name) {
    for (auto it = command.env.rbegin(); it != command.env.rend(); ++it)
        if (it->first == name) return it->second;
    if (const char* v = ::getenv(std::string(name).c_str())) return std::string(v);
    return std::nullopt;
}

// The path of the program: as given when it names a path, else the first executable file of that
// name on PATH.
std::optional<std::string> find_program(const Command& command) {
    const std::string& name = command.program;
    if (name.empty()) return std::nullopt;
    // A name containing a slash is returned unchanged and not checked; execve reports it later if
    // it does not exist.
    if (name.find('/') != std::string::npos) return name;
    // When PATH is unset, this fixed list is searched.
    std::string search = env_value(command, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    size_t start = 0;
    // Using <= makes an empty entry after a final colon get tried as "."; for example, "/bin:"
    // tries /bin and then ".".
    while (start <= search.size()) {
        size_t end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        std::string dir = search.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        struct stat st {};
        // The candidate must be a regular file that the process may execute; a directory with a
        // matching name is skipped.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// The parent's variables keep their order, and the first one wins when environ repeats a key.
// Command entries then set a value or remove the key, in their own order.
std::vector<std::string> child_environment(const Command& command) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        size_t eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key(kv.substr(0, eq));
        if (vars.emplace(key, std::string(kv.substr(eq + 1))).second) order.push_back(key);
    }
    for (const auto& [key, value] : command.env) {
        if (value) {
            // insert_or_assign reports true only for a new key, so a replaced variable keeps its
            // original position.
            if (vars.insert_or_assign(key, *value).second) order.push_back(key);
        } else {
            vars.erase(key);
        }
    }
    std::vector<std::string> out;
    // Keys that were removed fail the lookup and are left out.
    for (const auto& key : order) {
        auto it = vars.find(key);
        if (it != vars.end()) out.push_back(key + "=" + it->second);
    }
    return out;
}

// A descriptor at 3 or above, so that the child's dup2 onto 0-2 never overwrites a source.
int high_fd(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// Returns -1 when /dev/null cannot be opened or moved; the caller then reports errno.
int open_null() { return high_fd(::open("/dev/null", O_RDWR | O_CLOEXEC)); }

// Returns empty when the file cannot be opened. Reading stops at end-of-file or an error, or once
// more than 1 MiB has been collected, and keeps whatever was read.
std::string read_small_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > (1u << 20)) break;
    }
    ::close(fd);
    return out;
}

// A result that fills the whole buffer may have been cut short, so it is treated as a failure.
std::optional<std::string> read_link(const std::string& path) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

std::string base_name(std::string_view path) {
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Only entries whose names are all digits and positive are kept, in ascending order.
std::vector<pid_t> process_ids() {
    std::vector<pid_t> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long v = std::strtol(e->d_name, &end, 10);
        if (end && *end == 0 && v > 0) out.push_back(static_cast<pid_t>(v));
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

// Uses the base name of the exe link, with the " (deleted)" suffix removed, so "/usr/bin/foo
// (deleted)" becomes "foo". When the link cannot be read, it uses the comm file without its
// trailing newline, which may be empty.
std::string process_name(pid_t pid) {
    std::string base = std::to_string(pid);
    if (auto exe = read_link("/proc/" + base + "/exe")) {
        std::string name = base_name(*exe);
        const std::string deleted = " (deleted)";
        if (name.size() > deleted.size() && name.ends_with(deleted)) name.resize(name.size() - deleted.size());
        if (!name.empty()) return name;
    }
    std::string comm = read_small_file("/proc/" + base + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

// The systemd unit of a system service, "" for anything else.
std::string service_name(pid_t pid) {
    std::string cgroup = read_small_file("/proc/" + std::to_string(pid) + "/cgroup");
    size_t at = cgroup.find("/system.slice/");
    if (at == std::string::npos) return {};
    std::string rest = cgroup.substr(at + 14);
    size_t end = rest.find_first_of("/\n");
    if (end != std::string::npos) rest.resize(end);
    if (!rest.ends_with(".service")) return {};
    rest.resize(rest.size() - 8);
    return rest;
}

// Captures stdout (stderr to /dev/null) or stderr (stdout to /dev/null), with stdin from
// /dev/null. The pipe is made non-blocking so that drain can read until EAGAIN and return.
Result<std::string> run_capture(Command command, uint32_t extra_flags, std::chrono::nanoseconds limit,
                                bool capture_stdout) {
    command.in = Stdio::null;
    command.out = capture_stdout ? Stdio::piped : Stdio::null;
    command.err = capture_stdout ? Stdio::null : Stdio::piped;
    auto spawned = spawn_in_job(std::move(command), extra_flags);
    if (!spawned) return error(spawned.error());
    JobChild& child = *spawned;
    UniqueFd pipe = capture_stdout ? child.take_stdout() : child.take_stderr();
    ::fcntl(pipe.get(), F_SETFL, ::fcntl(pipe.get(), F_GETFL) | O_NONBLOCK);

    std::string bytes;
    bool eof = false;
    auto drain = [&] {
        char buf[16384];
        while (true) {
            ssize_t n = ::read(pipe.get(), buf, sizeof buf);
            if (n > 0) {
                bytes.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) eof = true;  // a read error keeps what was read
            return;
        }
    };
    // Waits up to `wait` for the pipe or (with want_end) the child's end.
    auto wait_some = [&](std::chrono::nanoseconds wait, bool want_end) {
        pollfd fds[2];
        int n = 0;
        if (!eof) fds[n++] = pollfd{pipe.get(), POLLIN, 0};
        if (want_end && child.end_fd() >= 0) fds[n++] = pollfd{child.end_fd(), POLLIN, 0};
        // The time is rounded up, so a wait under 1 ms becomes 1 ms instead of a 0 ms busy poll.
        int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        // When there is nothing to poll, the function sleeps for the whole time instead.
        if (n == 0) {
            std::this_thread::sleep_for(wait);
            return;
        }
        // fds[0] is the pipe only while eof is false, which this condition checks again.
        if (::poll(fds, static_cast<nfds_t>(n), std::max(ms, 0)) > 0 && !eof &&
            (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            drain();
    };

    const auto deadline = Clock::now() + limit;
    std::optional<ExitStatus> status;
    while (true) {
        status = child.try_wait();  // reaping the child also kills what is left of its job
        if (status) break;
        auto now = Clock::now();
        if (now >= deadline) break;
        // Each wait lasts at most 20 ms, or the time left when that is shorter.
        wait_some(std::min<std::chrono::nanoseconds>(poll_interval, deadline - now), true);
    }
    if (!status) {
        terminate_job(child);
        // The limit is cut to whole seconds, so 1500 ms is reported as "did not finish in 1 s".
        return error(fmt::format("did not finish in {} s", std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    // The job is gone; only a descendant that left it can still hold the pipe. Read on briefly.
    const auto grace_end = Clock::now() + reader_grace;
    while (!eof) {
        drain();
        auto now = Clock::now();
        if (eof || now >= grace_end) break;
        wait_some(grace_end - now, false);
    }
    pipe.reset();
    // Bytes that are not valid UTF-8 are replaced, and white space is trimmed from both ends.
    std::string text(trim_white_space(lossy_utf8(bytes)));
    // In stdout mode the text is returned whatever the exit status; in stderr mode it is returned
    // only on success.
    if (capture_stdout || status->success()) return text;
    if (!text.empty()) return error(std::move(text));
    // A failure with nothing on stderr reads, for example, "stopped with exit code: 2" or "stopped
    // with signal 9".
    return error("stopped with " + exit_status_text(*status));
}

}  // namespace

// --- UniqueFd

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Self-assignment is skipped; otherwise the current descriptor is closed and the other's is
    // taken.
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// --- Exit status texts

std::string exit_code_text(uint32_t code) {
    // A code with the top bit set is shown in hex, so 0x80000001 gives "exit code: 0x80000001"
    // while 3 gives "exit code: 3".
    if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", code);
}

std::string exit_status_text(const ExitStatus& status) {
    // A signal is shown in preference to the exit code.
    if (status.signal != 0) return fmt::format("signal {}", status.signal);
    return exit_code_text(static_cast<uint32_t>(status.code));
}

// --- JobChild

JobChild::JobChild(JobChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      reaped_cpu_us_(other.reaped_cpu_us_),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      end_fd_(std::move(other.end_fd_)) {}

// release runs first, so a job this object still owns is killed and reaped before the other's job
// is taken over.
JobChild& JobChild::operator=(JobChild&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
        reaped_cpu_us_ = other.reaped_cpu_us_;
        in_ = std::move(other.in_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        end_fd_ = std::move(other.end_fd_);
    }
    return *this;
}

JobChild::~JobChild() { release(); }

// A job that has not been reaped is killed with its group and waited for. All pipes and the pidfd
// are closed, and pid -1 makes later calls do nothing.
void JobChild::release() {
    if (pid_ <= 0) return;
    if (!status_) terminate_job(*this);
    in_.reset();
    out_.reset();
    err_.reset();
    end_fd_.reset();
    pid_ = -1;
}

// Once the status is known it is cached and returned without another wait. The wait never blocks:
// a result of 0 means the child still runs.
std::optional<ExitStatus> JobChild::try_wait() {
    if (status_ || pid_ <= 0) return status_;
    int raw = 0;
    struct rusage ru {};
    pid_t got;
    do {
        got = ::wait4(pid_, &raw, WNOHANG, &ru);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return std::nullopt;
    status_ = got == pid_ ? status_from_wait(raw) : ExitStatus{0, SIGKILL};  // ECHILD: gone already
    reaped_cpu_us_ = got == pid_ ? rusage_us(ru) : 0;
    // The job ends with its child: whatever it left running goes too. The group id is still
    // reserved while any member lives, so this reaches only our own descendants.
    ::kill(-pid_, SIGKILL);
    // Members that are our children, including adopted descendants, are reaped so none stays a
    // zombie.
    reap_group(pid_);
    unregister_job(pid_);
    return status_;
}

// A pidfd becomes readable when the child exits, so poll blocks until then; without one the check
// repeats every 20 ms.
ExitStatus JobChild::wait() {
    while (true) {
        if (auto s = try_wait()) return *s;
        if (end_fd_.valid()) {
            pollfd p{end_fd_.get(), POLLIN, 0};
            ::poll(&p, 1, -1);
        } else {
            std::this_thread::sleep_for(poll_interval);
        }
    }
}

// After reaping, this returns the CPU time recorded by wait4. While the child runs, it sums user,
// system and waited-for children's time from /proc/<pid>/stat.
std::chrono::microseconds JobChild::cpu_time() const {
    if (status_ || pid_ <= 0) return std::chrono::microseconds(reaped_cpu_us_);
    std::string stat = read_small_file("/proc/" + std::to_string(pid_) + "/stat");
    // The search uses the last ')' because the process name inside the parentheses may itself
    // contain spaces or ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::chrono::microseconds(0);
    // Fields after the name: state(3) ... utime(14) stime(15) cutime(16) cstime(17).
    std::vector<std::string_view> fields;
    std::string_view rest(stat);
    rest.remove_prefix(close + 1);
    size_t pos = 0;
    while (pos < rest.size() && fields.size() < 16) {
        while (pos < rest.size() && rest[pos] == ' ') ++pos;
        size_t end = rest.find(' ', pos);
        if (end == std::string_view::npos) end = rest.size();
        fields.push_back(rest.substr(pos, end - pos));
        pos = end;
    }
    if (fields.size() < 15) return std::chrono::microseconds(0);
    long ticks = ::sysconf(_SC_CLK_TCK);
    int64_t sum = 0;
    // Indexes 11 to 14 after ')' are fields 14 to 17, because index 0 is field 3. For example, 250
    // ticks at 100 ticks per second give 2500000 µs.
    for (size_t i = 11; i <= 14; ++i) sum += std::strtoll(std::string(fields[i]).c_str(), nullptr, 10);
    return std::chrono::microseconds(ticks > 0 ? sum * 1000000 / ticks : 0);
}

// --- Starting and ending

Result<JobChild> spawn_in_job(Command command, uint32_t extra_flags) {
    // The program is looked up before any descriptor is opened, so a missing program costs
    // nothing.
    auto path = find_program(command);
    if (!path) return error("program not found");

    SpawnPlan plan;
    plan.path = *path;
    plan.args.push_back(command.program);
    for (auto& a : command.args) plan.args.push_back(std::move(a));
    plan.env = child_environment(command);
    plan.flags = extra_flags;
    plan.pass_fds = command.pass_fds;
    plan.cwd = command.cwd;
    plan.pass_tmp.assign(plan.pass_fds.size(), -1);

    JobChild child;
    UniqueFd null_fd, child_in, child_out, child_err;
    // Returns 0 or an errno. One /dev/null descriptor is shared by every null stream. For a pipe,
    // the end the child uses goes to child_end and the other end to the JobChild.
    auto stream = [&](Stdio mode, bool parent_reads, UniqueFd& child_end, UniqueFd& parent_end) -> int {
        if (mode == Stdio::inherit) return 0;
        if (mode == Stdio::null) {
            if (!null_fd.valid()) null_fd.reset(open_null());
            return null_fd.valid() ? 0 : errno;
        }
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return errno;
        int r = high_fd(p[0]), w = high_fd(p[1]);
        child_end.reset(parent_reads ? w : r);
        parent_end.reset(parent_reads ? r : w);
        // EMFILE stands for a failed high_fd, since that call does not keep its own errno.
        return child_end.valid() && parent_end.valid() ? 0 : EMFILE;
    };
    int err = stream(command.in, false, child_in, child.in_);
    if (!err) err = stream(command.out, true, child_out, child.out_);
    if (!err) err = stream(command.err, true, child_err, child.err_);
    if (err) return error(os_error_text(err));
    // -1 means inherit, which the child leaves untouched.
    auto pick = [&](Stdio mode, const UniqueFd& piped) { return mode == Stdio::null ? null_fd.get() : mode == Stdio::piped ? piped.get() : -1; };
    plan.fd_in = pick(command.in, child_in);
    plan.fd_out = pick(command.out, child_out);
    plan.fd_err = pick(command.err, child_err);

    // The child's pipe ends and null_fd are locals that close when this function returns. The
    // parent then holds only its own ends, so its reads see end-of-file once the child and its
    // descendants have closed theirs.
    SpawnJob job;
    job.plan = &plan;
    Spawner::get().run(job);
    // When the spawn failed, job.error holds the errno from pipe2, fork, or the child's failed
    // step.
    if (job.pid < 0) return error(os_error_text(job.error));
    child.pid_ = job.pid;
#ifdef SYS_pidfd_open
    // The pidfd is optional; without it, the waits fall back to sleeping for 20 ms between checks.
    long pidfd = ::syscall(SYS_pidfd_open, job.pid, 0);
    if (pidfd >= 0) {
        ::fcntl(static_cast<int>(pidfd), F_SETFD, FD_CLOEXEC);
        child.end_fd_.reset(static_cast<int>(pidfd));
    }
#endif
    return child;
}

// Returns the status if the child ends before the limit. Otherwise it kills and reaps the job and
// returns nothing.
std::optional<ExitStatus> wait_or_terminate(JobChild& child, std::chrono::nanoseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
        if (auto s = child.try_wait()) return s;
        auto now = Clock::now();
        if (now >= deadline) {
            terminate_job(child);
            return std::nullopt;
        }
        auto wait = std::min<std::chrono::nanoseconds>(poll_interval, deadline - now);
        if (child.end_fd() >= 0) {
            pollfd p{child.end_fd(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
        } else {
            std::this_thread::sleep_for(wait);
        }
    }
}

// Both the group and the leader are sent SIGKILL. wait then reaps the leader, and try_wait kills
// and reaps what remains of the group.
void terminate_job(JobChild& child) {
    if (child.pid_ <= 0 || child.status_) return;
    ::kill(-child.pid_, SIGKILL);
    ::kill(child.pid_, SIGKILL);
    child.wait();
}

// For a job that is still running, this is the same as terminate_job.
void end_job_group(JobChild& child) {
    if (child.pid_ <= 0) return;
    if (!child.status_) {
        terminate_job(child);
        return;
    }
    // The group outlives its leader while a member lives, so its id cannot have been reused.
    ::kill(-child.pid_, SIGKILL);
}

// Captures stderr. On failure, the error carries the stderr text or the exit status.
Result<std::string> run_captured(Command command, uint32_t extra_flags, std::chrono::nanoseconds limit) {
    return run_capture(std::move(command), extra_flags, limit, false);
}

// Captures stdout with no extra flags. The text is returned even when the program fails.
Result<std::string> run_captured_text(Command command, std::chrono::nanoseconds limit) {
    return run_capture(std::move(command), 0, limit, true);
}

// Orphaned descendants are then handed to this process instead of init, which lets reap_group and
// reap_orphans collect them.
bool become_child_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

void reap_orphans() {
    std::set<pid_t> children;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return;
    while (dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        std::string list = read_small_file(std::string("/proc/self/task/") + e->d_name + "/children");
        size_t pos = 0;
        while (pos < list.size()) {
            char* end = nullptr;
            long v = std::strtol(list.c_str() + pos, &end, 10);
            if (end == list.c_str() + pos) break;
            if (v > 0) children.insert(static_cast<pid_t>(v));
            pos = static_cast<size_t>(end - list.c_str());
        }
    }
    ::closedir(tasks);
    // The lock keeps a child that was just forked from being reaped before register_job records
    // it.
    std::lock_guard lock(spawn_mutex());
    for (pid_t pid : children) {
        if (is_registered(pid)) continue;
        int raw;
        ::waitpid(pid, &raw, WNOHANG);
    }
}

// The function uses only atomic loads and kill, so it can run inside a signal handler.
void kill_all_jobs() noexcept {
    for (auto& slot : g_jobs) {
        pid_t pid = slot.load(std::memory_order_relaxed);
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
    }
}

// --- /proc

std::map<uint32_t, std::string> list_processes() {
    // Maps each pid to its process_name; a process that ends during the scan may get an empty
    // name.
    std::map<uint32_t, std::string> out;
    for (pid_t pid : process_ids()) out[static_cast<uint32_t>(pid)] = process_name(pid);
    return out;
}

// Lists the processes whose executable or any open descriptor resolves to this path. The path is
// resolved first because the /proc links show absolute, resolved targets.
Result<std::vector<FileHolder>> list_file_holders(const std::string& path) {
    char resolved[PATH_MAX];
    std::string target = ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
    DIR* proc = ::opendir("/proc");
    // Opening /proc here only checks that it is readable; the error carries the errno number.
    if (!proc) return error(fmt::format("{} failed with {}", "reading /proc", errno));
    ::closedir(proc);

    std::vector<FileHolder> out;
    for (pid_t pid : process_ids()) {
        const std::string base = "/proc/" + std::to_string(pid);
        bool holds = read_link(base + "/exe") == target;
        if (!holds) {
            DIR* fds = ::opendir((base + "/fd").c_str());
            // When the fd folder cannot be opened, the process is left out.
            if (!fds) continue;  // another user's process, or gone
            while (dirent* e = ::readdir(fds)) {
                if (e->d_name[0] == '.') continue;
                if (read_link(base + "/fd/" + e->d_name) == target) {
                    holds = true;
                    break;
                }
            }
            ::closedir(fds);
        }
        if (!holds) continue;
        std::string name = process_name(pid);
        std::string service = service_name(pid);
        // A system service is shown as "name (unit)".
        out.push_back(FileHolder{static_cast<uint32_t>(pid), service.empty() ? name : fmt::format("{} ({})", name, service)});
    }
    return out;
}

// Leaves out this process itself and duplicate names, keeping the first-seen order. An empty name
// becomes "process <pid>".
std::vector<std::string> file_holder_names(const std::vector<FileHolder>& holders, uint32_t own_pid) {
    std::vector<std::string> out;
    for (const auto& h : holders) {
        if (h.pid == own_pid) continue;
        std::string name = h.name.empty() ? fmt::format("process {}", h.pid) : h.name;
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    }
    return out;
}

std::string os_release_field(std::string_view key) {
    // The first file that contains the key is used; the second is read only when the first is
    // empty or lacks it.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::string text = read_small_file(file);
        if (text.empty()) continue;
        const std::string mark = std::string(key) + "=";
        // The key counts only at the start of the text or the start of a line, so a longer key
        // ending in the same letters does not match.
        size_t at = text.rfind(mark, 0) == 0 ? 0 : text.find("\n" + mark);
        if (at == std::string::npos) continue;
        at = text.find('=', at) + 1;
        size_t end = text.find('\n', at);
        std::string value = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // One pair of matching quotes is removed, so PRETTY_NAME="Foo 1" gives Foo 1.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

std::string os_version_text() {
    std::string pretty = os_release_field("PRETTY_NAME");
    struct utsname u {};
    // Kernel text such as "Linux <release> <version>", or empty if uname fails.
    std::string kernel = ::uname(&u) == 0 ? fmt::format("{} {} {}", u.sysname, u.release, u.version) : "";
    // Either part may be missing; with both present the result is "<pretty>; <kernel>".
    if (pretty.empty()) return kernel;
    if (kernel.empty()) return pretty;
    return pretty + "; " + kernel;
}

// --- Bounded waits

bool retry_until_deadline(std::chrono::nanoseconds limit, std::chrono::nanoseconds pause,
                          const std::function<bool()>& attempt) {
    // With a limit of zero or less, attempt is never called. A failed attempt is followed by a
    // full pause even when that runs past the deadline.
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (attempt()) return true;
        std::this_thread::sleep_for(pause);
    }
    return false;
}

// Leaves the listener in non-blocking mode and turns the accepted connection back to blocking.
// stop is checked only when no connection is waiting.
std::optional<UniqueFd> wait_for_local_connection(int listener, const std::function<bool()>& stop) {
    int fl = ::fcntl(listener, F_GETFL);
    if (fl < 0 || ::fcntl(listener, F_SETFL, fl | O_NONBLOCK) != 0) return std::nullopt;
    while (true) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            UniqueFd conn(fd);
            int cfl = ::fcntl(fd, F_GETFL);
            // If the connection cannot be made blocking, nothing is returned and the connection is
            // closed.
            if (cfl < 0 || ::fcntl(fd, F_SETFL, cfl & ~O_NONBLOCK) != 0) return std::nullopt;
            return conn;
        }
        if (stop()) return std::nullopt;
        std::this_thread::sleep_for(poll_interval);
    }
}

// posix_spawnp searches PATH and passes the app's environment. The program is not a job, so it is
// never killed with the app; a detached thread reaps it when it exits so it does not stay a
// zombie.
Status launch_detached(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The app blocks its exit signals and ignores SIGPIPE; the program must start without either.
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // rc holds the error number directly; posix_spawn does not set errno.
    int rc = ::posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0) return error(os_error_text(rc));
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

// Runs body on a new thread with the requested stack size and joins it, so the caller blocks until
// body returns.
Status run_on_thread_with_stack(size_t stack_bytes, std::function<void()> body) {
    pthread_attr_t attr;
    if (int e = ::pthread_attr_init(&attr); e != 0) return error(os_error_text(e));
    // An error from setting the stack size, for example a size below the system minimum, skips
    // thread creation and is returned.
    int e = ::pthread_attr_setstacksize(&attr, stack_bytes);
    // The function is moved to the heap so the thread can own it; the thread's unique_ptr frees
    // it, and this function frees it if the thread was never created.
    auto* owned = new std::function<void()>(std::move(body));
    pthread_t thread;
    if (e == 0) {
        e = ::pthread_create(
            &thread, &attr,
            [](void* arg) -> void* {
                std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(arg));
                (*work)();
                return nullptr;
            },
            owned);
    }
    ::pthread_attr_destroy(&attr);
    if (e != 0) {
        delete owned;
        return error(os_error_text(e));
    }
    ::pthread_join(thread, nullptr);
    return {};
}

}  // namespace qvn
