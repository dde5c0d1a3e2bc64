/*
 * Tests crash file handling. crash_record_text builds one record, and read_crash_file reads at
 * most crash_read_limit bytes from the end, starting at a whole line. crash_pending compares the
 * crash file's size with the length stored in crash-seen.txt, and trim_crash_file shortens the
 * file while keeping that seen state. The last test runs this binary as a helper that installs
 * install_panic_hook and set_crash_cleanup, then dies in several ways; it checks the exit status,
 * that exactly one record was written, and that the cleanup ran.
 */
#include "diag/crash.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "support/helper_child.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own temporary folder, removed with its files afterwards; write and read
// handle whole files as bytes.
class CrashFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvn-crash-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    std::string read(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir_;
};

TEST(CrashRecord, Shape) {
    // A record is the time, version and location on one line, then the message if there is one,
    // then the frames, ending with a line feed. Without a message, the location ends the first
    // line with no colon.
    EXPECT_EQ(crash_record_text("2026-10-19T21:30:00.123", "src/app/x.cpp:12:5", "it broke", "f1\nf2"),
              "2026-10-19T21:30:00.123 version 0.65.0 panic: panicked at src/app/x.cpp:12:5:\nit broke\nf1\nf2\n");
    EXPECT_EQ(crash_record_text("T", "a.cpp:1:2", std::nullopt, "f"), "T version 0.65.0 panic: panicked at a.cpp:1:2\nf\n");
}

TEST_F(CrashFiles, ReadTakesTheTailFromALineStart) {
    // A missing file reads as empty.
    EXPECT_EQ(read_crash_file(dir_ / "crash.txt"), "");

    std::string exact(crash_read_limit, 'a');
    exact[10] = '\n';
    write("crash.txt", exact);
    EXPECT_EQ(read_crash_file(dir_ / "crash.txt"), exact);  // the first line counts when nothing was cut

    // The file is 300000 bytes, and its last crash_read_limit bytes begin exactly at "cut line".
    // Because earlier bytes were cut, that first line is dropped anyway, leaving "kept\n" onward.
    std::string longer = std::string(300000 - crash_read_limit, 'x') + "cut line\nkept\n" +
                         std::string(crash_read_limit - 14, 'y');
    write("crash.txt", longer);
    EXPECT_EQ(read_crash_file(dir_ / "crash.txt"), "kept\n" + std::string(crash_read_limit - 14, 'y'));

    // Over the limit with no line feed, no whole line remains, so the result is empty.
    write("crash.txt", std::string(crash_read_limit + 5, 'z'));
    EXPECT_EQ(read_crash_file(dir_ / "crash.txt"), "");

    write("crash.txt", "bad \xff byte\n");
    // The invalid byte reads back as the UTF-8 bytes of U+FFFD.
    EXPECT_EQ(read_crash_file(dir_ / "crash.txt"), "bad \xEF\xBF\xBD byte\n");
}

TEST_F(CrashFiles, PendingComparesWithTheSeenLength) {
    struct Case {
        std::optional<std::string> seen;
        bool pending;
    };
    write("crash.txt", std::string(1234, 'c'));
    // The seen length is read with white space trimmed and a leading plus allowed. A minus, other
    // characters, empty text, a number too large, a different length or a missing file all leave
    // the crash pending.
    for (const Case& c : std::vector<Case>{{std::nullopt, true},
                                           {"1234", false},
                                           {"1234\n", false},
                                           {" +1234 ", false},
                                           {"-1234", true},
                                           {"12a", true},
                                           {"+", true},
                                           {"", true},
                                           {"99999999999999999999999", true},
                                           {"1233", true}}) {
        fs::remove(dir_ / "crash-seen.txt");
        if (c.seen) write("crash-seen.txt", *c.seen);
        EXPECT_EQ(crash_pending(dir_), c.pending) << (c.seen ? *c.seen : "(none)");
    }
    // Marking stores the file's current size as decimal text.
    ASSERT_TRUE(mark_crash_seen(dir_).ok());
    EXPECT_EQ(read("crash-seen.txt"), "1234");
    EXPECT_FALSE(crash_pending(dir_));

    // With no crash file nothing is pending, whatever length is stored, and marking then stores 0.
    fs::remove(dir_ / "crash.txt");
    write("crash-seen.txt", "55");
    EXPECT_FALSE(crash_pending(dir_));
    ASSERT_TRUE(mark_crash_seen(dir_).ok());
    EXPECT_EQ(read("crash-seen.txt"), "0");
}

TEST_F(CrashFiles, TrimKeepsWhetherTheCrashWasSeen) {
    // 40000 + 1 + 259999 + 1 + 5 = 300006 bytes, more than the read limit, ending in "\nlast\n".
    const std::string big = std::string(40000, 'o') + "\n" + std::string(259999, 'n') + "\nlast\n";
    for (bool was_pending : {true, false}) {
        write("crash.txt", big);
        fs::remove(dir_ / "crash-seen.txt");
        // Trimming changes the file's size, yet the seen state must come out the same in both
        // rounds.
        if (!was_pending) write("crash-seen.txt", std::to_string(big.size()));
        ASSERT_EQ(crash_pending(dir_), was_pending);
        trim_crash_file(dir_);
        std::string now = read("crash.txt");
        EXPECT_LE(now.size(), crash_read_limit);
        EXPECT_TRUE(now.ends_with("\nlast\n"));
        EXPECT_EQ(crash_pending(dir_), was_pending);
    }
    write("crash.txt", "short\n");
    write("crash-seen.txt", "3");
    trim_crash_file(dir_);
    // A file already under the limit is left alone, and so is its seen length.
    EXPECT_EQ(read("crash.txt"), "short\n");
    EXPECT_EQ(read("crash-seen.txt"), "3");
}

// Writes a marker from the fatal path, as the job cleanup would: async-signal-safe calls only.
void mark_cleanup() noexcept {
    // Calls only getenv, open and close, and does nothing when QVN_CRASH_MARK is unset; the file's
    // existence is the marker.
    const char* path = std::getenv("QVN_CRASH_MARK");
    if (!path) return;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

// Never set to false here, so overflow_stack keeps recursing; being volatile, it is read on every
// call.
volatile bool g_deeper = true;

// Recurses until the stack runs out; the volatile buffer keeps every frame real.
int overflow_stack(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (!g_deeper) return depth;
    // Adding frame[0] after the call keeps each call from being a tail call, so every frame stays
    // on the stack.
    return overflow_stack(depth + 1) + frame[0];
}

// The helper process of FatalPathsWriteARecord.
QVN_HELPER_CHILD(crash) {
    // Both variables come from FatalPathsWriteARecord; each value of QVN_CRASH_HOW ends the
    // process a different way.
    const char* how = std::getenv("QVN_CRASH_HOW");
    const char* dir = std::getenv("QVN_CRASH_DIR");
    ASSERT_TRUE(how && dir);
    install_panic_hook(fs::path(dir) / "crash.txt", 0);
    set_crash_cleanup(mark_cleanup);
    std::string h = how;
    if (h == "segv") ::raise(SIGSEGV);
    if (h == "bus") ::raise(SIGBUS);
    // An exception escaping a thread calls std::terminate, which aborts, hence SIGABRT in the
    // expectations.
    if (h == "throw") std::thread([] { throw std::runtime_error("boom in a thread"); }).join();
    if (h == "fatal") fatal("failed to spawn thread");
    if (h == "overflow") (void)overflow_stack(0);
    if (h == "overflow_thread") {
        std::thread([] {
            // Called inside the new thread because an alternate signal stack belongs to a single
            // thread.
            use_alternate_signal_stack();
            (void)overflow_stack(0);
        }).join();
    }
    // Reached only if no fatal path fired, exiting at once with 0.
    std::_Exit(0);
}

TEST_F(CrashFiles, FatalPathsWriteARecord) {
    struct Case {
        std::string how;
        int signal;  // 0: exit code 101
        std::string message;
    };
    // A signal case expects the child to end by that same signal after the record is written;
    // fatal exits with code 101 instead.
    for (const Case& c : std::vector<Case>{{"segv", SIGSEGV, "fatal signal SIGSEGV (11)"},
                                           {"bus", SIGBUS, "fatal signal SIGBUS (7)"},
                                           {"throw", SIGABRT, "boom in a thread"},
                                           {"fatal", 0, "failed to spawn thread"},
                                           // The handler needs a stack of its own to run at all.
                                           {"overflow", SIGSEGV, "fatal signal SIGSEGV (11)"},
                                           {"overflow_thread", SIGSEGV, "fatal signal SIGSEGV (11)"}}) {
        SCOPED_TRACE(c.how);
        fs::remove(dir_ / "crash.txt");
        fs::remove(dir_ / "mark");
        Command helper(fs::read_symlink("/proc/self/exe").string(), {});
        // ASAN_OPTIONS keeps the sanitizer from taking these signals or the alternate stack, so
        // the handler under test receives them.
        helper.env = {{testing::helper_variable, "crash"}, {"QVN_CRASH_HOW", c.how}, {"QVN_CRASH_DIR", dir_.string()},
                      {"QVN_CRASH_MARK", (dir_ / "mark").string()}, {"ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_abort=0:use_sigaltstack=0"}};
        helper.out = Stdio::null;
        helper.err = Stdio::null;
        auto child = spawn_in_job(helper, 0);
        ASSERT_TRUE(child.ok());
        auto status = wait_or_terminate(*child, 30s);
        ASSERT_TRUE(status);
        if (c.signal) {
            EXPECT_EQ(status->signal, c.signal);
        } else {
            EXPECT_EQ(*status, (ExitStatus{101, 0}));
        }
        std::string record = read("crash.txt");
        std::string first = record.substr(0, record.find('\n'));
        // The first 23 characters are the timestamp, so what follows must start with the version
        // text and "panic: panicked a".
        EXPECT_EQ(first.size() > 23 ? first.substr(23, 33) : "", " version 0.65.0 panic: panicked a") << record;
        EXPECT_NE(record.find(c.message), std::string::npos) << record;
        // A second " version " after the first would mean two records were written.
        EXPECT_EQ(record.find(" version ", record.find(" version ") + 1), std::string::npos) << "one record only";
        EXPECT_TRUE(record.ends_with("\n"));
        // The cleanup given to set_crash_cleanup must run on every fatal path.
        EXPECT_TRUE(fs::exists(dir_ / "mark"));
        if (c.how == "fatal") {
            // For fatal, the record's location names this file, where fatal was called.
            EXPECT_NE(first.find("crash_test.cpp:"), std::string::npos) << first;
        }
    }
}

}  // namespace
}  // namespace qvn
