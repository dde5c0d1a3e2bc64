/*
 * Tests the process layer. spawn_in_job starts a child as leader of its own process group at a
 * given priority and ties it to its parent's death. run_captured and run_captured_text run a
 * command to completion within a time limit and turn its output or failure into text.
 * terminate_job, wait_or_terminate and dropping a JobChild end the whole group. Further tests
 * cover file holders read from /proc, retry_until_deadline and wait_for_local_connection; ProcTest
 * calls become_child_subreaper and gives each test its own temporary folder.
 */
#include "platform/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/helper_child.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs script through sh -c, so $$ is the child's pid, which as group leader is also its group id.
Command sh(std::string script) { return Command{"sh", {"-c", std::move(script)}}; }

class ProcTest : public ::testing::Test {
protected:
    void SetUp() override {
        become_child_subreaper();
        char tmpl[] = "/tmp/qvn-proc-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Polls for a pid written by a child script.
    pid_t read_pid(const fs::path& file) {
        // Polls for up to 5 s because the child writes the file asynchronously; -1 means no
        // positive pid appeared in time.
        auto deadline = Clock::now() + 5s;
        while (Clock::now() < deadline) {
            std::ifstream in(file);
            long v = 0;
            if (in >> v && v > 0) return static_cast<pid_t>(v);
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }

    fs::path dir_;
};

// True once no process of the group is left (zombies of ours are reaped by the job code).
bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// Waits until pid has ended; reaps it when it is our child.
bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        int raw;
        // waitpid reaps the process when it is our child; for any other process, kill with signal
        // 0 reports ESRCH once it is gone.
        if (::waitpid(pid, &raw, WNOHANG) == pid) return true;
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(ExitStatusText, CodesAndSignals) {
    EXPECT_EQ(exit_code_text(0), "exit code: 0");
    EXPECT_EQ(exit_code_text(2), "exit code: 2");
    // Codes of this size are shown in hexadecimal.
    EXPECT_EQ(exit_code_text(0x80000000u), "exit code: 0x80000000");
    EXPECT_EQ(exit_code_text(0xc0000005u), "exit code: 0xc0000005");
    // A nonzero signal is named in place of the exit code.
    EXPECT_EQ(exit_status_text(ExitStatus{0, 9}), "signal 9");
}

TEST_F(ProcTest, CapturedRunsGiveTheTable) {
    struct Case {
        Command command;
        bool ok;
        std::string text;
    };
    // The text is stderr trimmed of blanks, and stdout is ignored. A failure with blank stderr
    // becomes stopped with the exit status, and bytes that are not valid UTF-8 become U+FFFD.
    // Spawn failures give the OS error text, and an empty or unknown program gives program not
    // found.
    const std::vector<Case> cases = {
        {sh("exit 0"), true, ""},
        {sh("echo '  word  ' >&2; exit 0"), true, "word"},
        {sh("echo '  word  ' >&2; exit 2"), false, "word"},
        {sh("exit 2"), false, "stopped with exit code: 2"},
        {sh("printf '  \\n\\t ' >&2; exit 2"), false, "stopped with exit code: 2"},
        {sh("kill -9 $$"), false, "stopped with signal 9"},
        {sh("printf 'a\\377b' >&2"), true, "a\xEF\xBF\xBD" "b"},
        {sh("echo on-stdout; exit 0"), true, ""},
        {Command{"qvn-no-such-program-here"}, false, "program not found"},
        {Command{""}, false, "program not found"},
        {Command{"/nonexistent/prog"}, false, "No such file or directory (os error 2)"},
        {Command{"/etc/passwd"}, false, "Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        // Every case runs at priority 0 with a 10 s limit.
        auto r = run_captured(c.command, 0, 10s);
        SCOPED_TRACE(c.command.program + " " + (c.command.args.empty() ? "" : c.command.args.back()));
        // r.ok() must match c.ok; the text compared is the value on success and the error
        // otherwise.
        ASSERT_EQ(r.ok(), c.ok) << (r ? *r : r.error());
        EXPECT_EQ(r ? *r : r.error(), c.text);
    }
}

TEST_F(ProcTest, CapturedTextTakesStdoutWhateverTheExitCode) {
    // run_captured_text returns stdout even for exit code 1 and ignores stderr.
    auto r = run_captured_text(sh("echo word; echo noise >&2; exit 1"), 10s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "word");
    auto bad = run_captured_text(sh("printf '\\300x'"), 10s);
    ASSERT_TRUE(bad.ok());
    EXPECT_EQ(*bad, "\xEF\xBF\xBDx");
    EXPECT_EQ(run_captured_text(Command{"qvn-no-such-program-here"}, 10s).error(), "program not found");
    // The environment changes reach the child.
    Command env = sh("echo \"$QVN_SET-${HOME:-unset}\"");
    // The child gets QVN_SET and loses HOME, since nullopt unsets it, so the shell prints the
    // unset fallback.
    env.env = {{"QVN_SET", "yes"}, {"HOME", std::nullopt}};
    EXPECT_EQ(*run_captured_text(env, 10s), "yes-unset");
}

TEST_F(ProcTest, TimeLimitEndsTheWholeJob) {
    const fs::path pid_file = dir_ / "pid";
    auto start = Clock::now();
    // Two background sleeps and a foreground one keep the job alive past the 1 s limit; $$ is the
    // group leader, so its pid names the group.
    auto r = run_captured(sh("echo $$ > " + pid_file.string() + "; sleep 30 & sleep 30 & echo text >&2; sleep 30"), 0, 1s);
    auto took = Clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "did not finish in 1 s");
    EXPECT_GE(took, 1s);
    // The run returns within half a second of the limit.
    EXPECT_LT(took, 1500ms);
    pid_t pgid = read_pid(pid_file);
    ASSERT_GT(pgid, 0);
    // Every process of the group is gone, not only the shell.
    EXPECT_TRUE(group_gone(pgid));
}

TEST_F(ProcTest, GrandchildHoldingThePipeDoesNotDelayTheEnd) {
    // The child ends at once, a grandchild keeps stderr open for 30 s: its job is ended with it.
    const fs::path pid_file = dir_ / "pid";
    auto start = Clock::now();
    // The background sleep inherits stderr, so the pipe stays open after the shell exits with code
    // 3; the run must not wait for it.
    auto r = run_captured(sh("echo $$ > " + pid_file.string() + "; sleep 30 & echo word >&2; exit 3"), 0, 20s);
    EXPECT_LT(Clock::now() - start, 900ms);
    ASSERT_FALSE(r.ok());
    // A failed exit that wrote to stderr gives that text as the error.
    EXPECT_EQ(r.error(), "word");
    EXPECT_TRUE(group_gone(read_pid(pid_file)));
}

TEST_F(ProcTest, EscapedDescendantHoldingThePipeCostsOnlyTheGrace) {
    // A descendant that left the job (own session) cannot be killed with it; the run still returns.
    const fs::path pid_file = dir_ / "escaped";
    auto start = Clock::now();
    // setsid puts the inner sh in a new session, outside the job's group, so ending the group
    // cannot reach it while it still holds stderr; the run gives up on the pipe after a grace
    // period.
    auto r = run_captured(
        sh("setsid sh -c 'echo $$ > " + pid_file.string() + "; exec sleep 30' & sleep 0.3; echo before >&2; exit 0"), 0,
        20s);
    auto took = Clock::now() - start;
    pid_t escaped = read_pid(pid_file);
    // The escaped process is killed here by its pid, because the job could not end it.
    if (escaped > 0) ::kill(escaped, SIGKILL);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "before");
    EXPECT_LT(took, 2500ms);
    EXPECT_GT(escaped, 0);
    // Waits for the escaped process to end, reaping it if it is our child, so it does not outlive
    // the test.
    ended_within(escaped, 2000ms);
}

TEST_F(ProcTest, ChildRunsInItsOwnGroupAtItsPriority) {
    auto child = spawn_in_job(sh("sleep 30"), 0);
    ASSERT_TRUE(child.ok()) << child.error();
    // The child's group id equals its pid, so it leads its own group.
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    // try_wait is empty while the child is still running.
    EXPECT_FALSE(child->try_wait());
    terminate_job(*child);
    EXPECT_FALSE(child->running());

    // below_normal_priority shows as niceness 10; idle_priority shows as 19 with the SCHED_IDLE
    // policy, as printed by nice and chrt.
    EXPECT_EQ(*run_captured(sh("nice >&2"), below_normal_priority, 10s), "10");
    auto idle = run_captured(sh("nice >&2; chrt -p $$ >&2"), idle_priority, 10s);
    ASSERT_TRUE(idle.ok()) << idle.error();
    EXPECT_EQ(idle->substr(0, 2), "19");
    EXPECT_NE(idle->find("SCHED_IDLE"), std::string::npos) << *idle;
}

TEST_F(ProcTest, ReleasingOrTerminatingKillsDescendants) {
    for (bool terminate : {true, false}) {
        pid_t grandchild = -1, leader = -1;
        {
            // The shell prints its background sleep's pid and waits, so the group holds a
            // grandchild.
            Command c = sh("sleep 30 & echo $!; wait");
            c.out = Stdio::piped;
            auto child = spawn_in_job(c, 0);
            ASSERT_TRUE(child.ok());
            leader = child->pid();
            char buf[32] = {};
            // The grandchild's pid is read from the child's stdout pipe.
            ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf - 1);
            ASSERT_GT(n, 0);
            grandchild = std::atoi(buf);
            ASSERT_GT(grandchild, 0);
            if (terminate) {
                terminate_job(*child);
                // After terminate_job the status is exit code 0 with signal SIGKILL.
                EXPECT_EQ(child->try_wait(), (ExitStatus{0, SIGKILL}));
            }
        }
        // With terminate false, the child only went out of scope, and that must end the group just
        // the same.
        EXPECT_TRUE(group_gone(leader)) << "terminate=" << terminate;
        EXPECT_TRUE(ended_within(grandchild, 2000ms));
    }
}

TEST_F(ProcTest, ChildOutlivesTheThreadThatStartedIt) {
    // The parent-death signal is tied to the forking thread; a short-lived caller must not end it.
    std::optional<JobChild> child;
    // The spawning thread ends right after spawn_in_job returns, and the child must outlive it.
    std::thread([&] {
        auto c = spawn_in_job(sh("sleep 30"), 0);
        if (c) child = std::move(*c);
    }).join();
    ASSERT_TRUE(child);
    // Gives any signal tied to the thread's end time to arrive before the check.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(child->try_wait());
}

TEST_F(ProcTest, WaitOrTerminate) {
    auto quick = spawn_in_job(sh("exit 7"), 0);
    ASSERT_TRUE(quick.ok());
    // A quick exit returns its code, 7, with no signal.
    EXPECT_EQ(wait_or_terminate(*quick, 10s), (ExitStatus{7, 0}));

    auto slow = spawn_in_job(sh("sleep 30"), 0);
    ASSERT_TRUE(slow.ok());
    auto start = Clock::now();
    EXPECT_FALSE(wait_or_terminate(*slow, 0s));  // one check, then the job ends
    EXPECT_LT(Clock::now() - start, 500ms);
    // The zero limit leaves the child ended, not merely abandoned.
    EXPECT_FALSE(slow->running());
}

// The helper process of ParentKilledTakesChildren: starts a child, reports its pid, and waits
// to be killed.
QVN_HELPER_CHILD(hold_a_child) {
    // The output path comes in through the environment that ParentKilledTakesChildren sets.
    const char* out = std::getenv("QVN_PROC_HELPER_OUT");
    ASSERT_NE(out, nullptr);
    auto child = spawn_in_job(Command{"sleep", {"30"}}, 0);
    // Exit code 3 reports a failed spawn; the pid file is then never written.
    if (!child) std::_Exit(3);
    {
        std::ofstream f(std::string(out) + ".tmp");
        f << child->pid() << "\n";
    }
    // Writing to .tmp and renaming makes the pid appear whole at once, so read_pid never sees a
    // partial number.
    fs::rename(std::string(out) + ".tmp", out);
    ::pause();
}

TEST_F(ProcTest, ParentKilledTakesChildren) {
    const fs::path out = dir_ / "child.pid";
    // Reruns this test binary, with helper_variable choosing hold_a_child as the code it runs.
    Command helper{fs::read_symlink("/proc/self/exe").string(), {}};
    helper.env = {{testing::helper_variable, "hold_a_child"}, {"QVN_PROC_HELPER_OUT", out.string()}};
    helper.out = Stdio::null;
    helper.err = Stdio::null;
    auto parent = spawn_in_job(helper, 0);
    ASSERT_TRUE(parent.ok()) << parent.error();
    pid_t child = read_pid(out);
    ASSERT_GT(child, 0);
    ::kill(parent->pid(), SIGKILL);
    // Reaps the killed helper.
    parent->wait();
    // The child is in a group of its own, so only its parent-death signal can have ended it.
    EXPECT_TRUE(ended_within(child, 3000ms));
}

TEST(FileHolders, NamesSkipOwnAndRepeats) {
    // Repeats of a pid and the caller's own pid 99 are dropped, and an empty name becomes process
    // followed by the pid.
    std::vector<FileHolder> holders = {{12, "a.exe"}, {34, ""}, {12, "a.exe"}, {99, "self"}};
    EXPECT_EQ(file_holder_names(holders, 99), (std::vector<std::string>{"a.exe", "process 34"}));
    EXPECT_TRUE(file_holder_names({}, 1).empty());
}

TEST_F(ProcTest, FileHoldersFromProc) {
    const fs::path file = dir_ / "held.bin";
    std::ofstream(file) << "x";
    // No process has the new file open, so the list is empty.
    auto none = list_file_holders(file.string());
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_TRUE(none->empty());

    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    auto held = list_file_holders(file.string());
    ::close(fd);
    ASSERT_TRUE(held.ok());
    ASSERT_EQ(held->size(), 1u);
    // With our own descriptor open, this process is the single holder, named after its executable
    // file.
    EXPECT_EQ(held->front().pid, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(held->front().name, fs::path(fs::read_symlink("/proc/self/exe")).filename().string());
    // list_processes maps each pid to the same name.
    EXPECT_EQ(list_processes()[static_cast<uint32_t>(::getpid())], held->front().name);
}

TEST(OsVersion, NamesTheSystem) {
    std::string text = os_version_text();
    EXPECT_NE(text.find("Linux"), std::string::npos) << text;
}

TEST(RetryUntilDeadline, AttemptsAndLimits) {
    int tries = 0;
    auto start = Clock::now();
    // Succeeds on the first try without sleeping.
    EXPECT_TRUE(retry_until_deadline(10s, 1s, [&] { return ++tries == 1; }));
    EXPECT_EQ(tries, 1);
    EXPECT_LT(Clock::now() - start, 100ms);

    tries = 0;
    // A zero deadline returns false without ever calling the attempt.
    EXPECT_FALSE(retry_until_deadline(0s, 1ms, [&] { return ++tries > 0; }));
    EXPECT_EQ(tries, 0);

    tries = 0;
    // With 200 ms and 20 ms between tries, about ten attempts fit; the bounds allow for timer
    // slack.
    EXPECT_FALSE(retry_until_deadline(200ms, 20ms, [&] { ++tries; return false; }));
    EXPECT_GE(tries, 5);
    EXPECT_LE(tries, 11);
}

// Listens on the loopback address on a port the system picks, read back with getsockname.
struct Listener {
    UniqueFd fd;
    uint16_t port = 0;
    Listener() {
        fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd.get(), 4);
        socklen_t len = sizeof a;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    UniqueFd connect() const {
        UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        return c;
    }
};

TEST(WaitForLocalConnection, PendingStopAndBlockingMode) {
    Listener l;
    UniqueFd client = l.connect();
    int stop_checks = 0;
    // A connection that is already pending is taken without consulting stop.
    auto conn = wait_for_local_connection(l.fd.get(), [&] { ++stop_checks; return true; });
    ASSERT_TRUE(conn);
    EXPECT_EQ(stop_checks, 0);
    // The accepted socket is blocking, while the listener is left non-blocking.
    EXPECT_EQ(::fcntl(conn->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(l.fd.get(), F_GETFL) & O_NONBLOCK, 0);

    std::atomic<bool> stop{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(50ms);
        stop = true;
    });
    auto start = Clock::now();
    // stop turns true after 50 ms from another thread, and the wait must notice it well within 500
    // ms.
    EXPECT_FALSE(wait_for_local_connection(l.fd.get(), [&] { return stop.load(); }));
    EXPECT_LT(Clock::now() - start, 500ms);
    setter.join();
}

}  // namespace
}  // namespace qvn
