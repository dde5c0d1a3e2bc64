#pragma once
// Child processes and bounded waits.
//
// Every child starts in a process group of its own: that group is its "job". Ending the job kills
// the whole group, and a JobChild kills its group when it is released, so a child and whatever
// it started never outlive the value that holds them. Children are forked from one long-lived
// thread and get PR_SET_PDEATHSIG, so a child dies with the application even when the
// application is killed; a crash of the application kills every live job group from its fatal
// signal handler. The application is a child subreaper, so descendants that lose their parent
// stay ours and are reaped here.
//
// All functions here block the calling thread; none holds a lock of the caller's.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace qvn {

// An owned file descriptor, closed on release.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

enum class Stdio { inherit, null, piped };

// Priority words, as the callers pass them (the values of the Windows priority classes).
inline constexpr uint32_t below_normal_priority = 0x4000;  // nice 10
inline constexpr uint32_t idle_priority = 0x40;            // nice 19 and SCHED_IDLE

// A program to start. A program name without "/" is looked up on PATH.
struct Command {
    Command() = default;
    explicit Command(std::string program_name, std::vector<std::string> arguments = {})
        : program(std::move(program_name)), args(std::move(arguments)) {}

    std::string program;
    std::vector<std::string> args;
    // Changes to the inherited environment, in order: a value sets the variable, none removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    Stdio in = Stdio::inherit;
    Stdio out = Stdio::inherit;
    Stdio err = Stdio::inherit;
    uint32_t flags = 0;  // priority word, replaced by the extra flags of spawn_in_job
    // Descriptors the child inherits as 3, 4, ... in this order (the caller keeps its own).
    std::vector<int> pass_fds;
    // The child's working folder; empty keeps the parent's.
    std::string cwd;
};

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
    int code = 0;
    int signal = 0;  // 0 when the child exited
    bool success() const { return signal == 0 && code == 0; }
    bool operator==(const ExitStatus&) const = default;
};

// "exit code: 2"; a code with the top bit set in lower-case hex: "exit code: 0x80000000".
std::string exit_code_text(uint32_t code);
// exit_code_text of the code, or "signal 9" for a child killed by a signal.
std::string exit_status_text(const ExitStatus& status);

// A started child bound to its job (its process group). Released: the group is killed and the
// child reaped.
class JobChild {
public:
    JobChild() = default;
    JobChild(JobChild&& other) noexcept;
    JobChild& operator=(JobChild&& other) noexcept;
    JobChild(const JobChild&) = delete;
    JobChild& operator=(const JobChild&) = delete;
    ~JobChild();

    pid_t pid() const { return pid_; }
    // The process group that is the job; the child's own id.
    pid_t job() const { return pid_; }
    bool running() const { return pid_ > 0 && !status_; }

    // The parent ends of the piped streams, or -1. take_* hands one over to the caller.
    int stdin_fd() const { return in_.get(); }
    int stdout_fd() const { return out_.get(); }
    int stderr_fd() const { return err_.get(); }
    UniqueFd take_stdin() { return std::move(in_); }
    UniqueFd take_stdout() { return std::move(out_); }
    UniqueFd take_stderr() { return std::move(err_); }

    // The exit status once the child has ended; never blocks.
    std::optional<ExitStatus> try_wait();
    // Waits for the child's end without limit.
    ExitStatus wait();
    // A descriptor that becomes readable when the child ends (a pidfd), or -1 when the kernel has
    // none; poll it instead of sleeping where one is at hand.
    int end_fd() const { return end_fd_.get(); }

    // Processor time of the child, of its reaped descendants and of the group's live members.
    std::chrono::microseconds cpu_time() const;

private:
    friend Result<JobChild> spawn_in_job(Command command, uint32_t extra_flags);
    friend void terminate_job(JobChild& child);
    friend void end_job_group(JobChild& child);
    void release();

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    int64_t reaped_cpu_us_ = 0;
    UniqueFd in_, out_, err_, end_fd_;
};

// A start failure: "program not found" for a name not found on PATH, otherwise the system's
// text and " (os error N)".
struct SpawnError {
    int os_error = 0;  // errno; ENOENT for a program not found
    std::string text;
};

// Starts the program in a job of its own with the priority word `extra_flags` (0 normal,
// below_normal_priority, idle_priority).
Result<JobChild> spawn_in_job(Command command, uint32_t extra_flags);

// Waits for the child's end, checking every 20 ms (the first check before any sleep); at the limit
// ends the whole job and returns nothing.
std::optional<ExitStatus> wait_or_terminate(JobChild& child, std::chrono::nanoseconds limit);

// Kills the whole job and the child, and waits for the child's end. Never fails.
void terminate_job(JobChild& child);
// The same, and also when the child has ended already: what it started and left in its job is
// killed. Call it right after the child's end, while its id still names the group.
void end_job_group(JobChild& child);

// Runs the program to its end with stdin and stdout on the null device and stderr captured.
// Succeeds on exit code 0 with the stderr text (trimmed, invalid UTF-8 replaced); otherwise the
// error is that text, or "stopped with {exit status}" when it is blank, or "did not finish in N s"
// at the limit, or the start error's text. When the child has ended (or the limit passed) its
// whole job is killed and the call returns after at most a short grace for the pipe, even when an
// escaped descendant keeps the pipe open.
Result<std::string> run_captured(Command command, uint32_t extra_flags, std::chrono::nanoseconds limit);

// The same with stdin and stderr on the null device and stdout captured; any exit code gives the
// text.
Result<std::string> run_captured_text(Command command, std::chrono::nanoseconds limit);

// The application's first call: makes this process the subreaper of its descendants. Returns
// false when the kernel refused.
bool become_child_subreaper();

// Reaps children that no JobChild owns (descendants that lost their parent while we are their
// subreaper). Cheap; call it now and then.
void reap_orphans();

// Kills every live job group. Async-signal-safe: the fatal-signal handler and the last exit step
// call it.
void kill_all_jobs() noexcept;

// --- Processes and the files they hold (from /proc)

// Running processes: id -> executable file name.
std::map<uint32_t, std::string> list_processes();

struct FileHolder {
    uint32_t pid = 0;
    std::string name;  // "ffmpeg", "name (service)" for a system service, may be empty
    bool operator==(const FileHolder&) const = default;
};

// The processes that hold the file open or run it, in process id order.
Result<std::vector<FileHolder>> list_file_holders(const std::string& path);

// The holders' names other than process own_pid, "process N" for a nameless one, without repeats.
std::vector<std::string> file_holder_names(const std::vector<FileHolder>& holders, uint32_t own_pid);

// The system's version text, "Debian GNU/Linux 12 (bookworm); Linux 6.1.0-18-amd64 #1 SMP ..."
// (from /etc/os-release and uname), in place of a version command.
std::string os_version_text();
// One field of /etc/os-release (else /usr/lib/os-release), unquoted; empty when missing.
std::string os_release_field(std::string_view key);

// --- Bounded waits

// Runs `attempt` until it succeeds or the limit passes, sleeping `pause` between tries (none
// before the first). True when an attempt succeeded. A limit of zero runs no attempt.
bool retry_until_deadline(std::chrono::nanoseconds limit, std::chrono::nanoseconds pause,
                          const std::function<bool()>& attempt);

// Accepts one connection on a listening socket, checking `stop` every 20 ms while none comes.
// The connection is returned in blocking mode; nothing when stopped or on a failure. The listener
// stays the caller's (left non-blocking).
std::optional<UniqueFd> wait_for_local_connection(int listener, const std::function<bool()>& stop);

// Starts a program the user sees (xdg-open and the like) outside every job: it may outlive the app.
// It starts with no blocked signals and SIGPIPE at its default, and is reaped in the background.
// The error is the system's reason when it cannot be started.
Status launch_detached(const std::string& program, const std::vector<std::string>& args);

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it to end. An error
// only when the thread could not be started (then `body` did not run).
Status run_on_thread_with_stack(size_t stack_bytes, std::function<void()> body);

}  // namespace qvn
