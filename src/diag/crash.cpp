/*
 * Records fatal failures of the process and keeps crash.txt and crash-seen.txt. install_panic_hook
 * stores the record path and local offset in fixed globals and registers on_fatal_signal and
 * on_terminate. The signal handler, on_terminate and fatal all check the one g_recorded flag, so
 * at most one record is written per process. The signal path builds text in a fixed SafeBuf; the
 * others use std::string and also log. The file helpers compare crash.txt's length with the number
 * in crash-seen.txt.
 */
#include "diag/crash.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/values.hpp"
#include "diag/civil_time.hpp"
#include "diag/log.hpp"
#include "platform/fs.hpp"
#include "platform/signals.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

constexpr const char* version_text = "0.65.0";
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int max_frames = 64;
// The handler, backtrace() and a sanitizer's instrumentation together need far less; the pages
// are only reserved until a signal touches them.

// Read by the signal handler, so plain fixed storage: the path and the offset are replaced only
// by install_panic_hook, which runs at start before any failure can matter.
char g_crash_path[4096] = {};
std::atomic<int64_t> g_local_offset_s{0};
std::atomic<bool> g_installed{false};
// Atomic so the signal handler's load sees either the old routine or the new one.
std::atomic<void (*)() noexcept> g_cleanup{nullptr};
// Set by the first fatal path that writes a record, so that abort() after a terminate record
// does not add a second one.
std::atomic<bool> g_recorded{false};
std::terminate_handler g_previous_terminate = nullptr;

// --- Async-signal-safe text building

struct SafeBuf {
    char data[1024];
    size_t len = 0;
    void put(const char* s) {
        while (*s && len < sizeof data) data[len++] = *s++;
    }
    // Writes v in decimal, padded with leading zeros to width: put_uint(7, 2) gives "07",
    // put_uint(2026, 4) gives "2026". Digits are built backwards, then copied in reverse; text
    // past 1024 bytes is dropped.
    void put_uint(uint64_t v, int width = 0) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v && n < 24);
        for (int i = n; i < width; ++i) put("0");
        while (n > 0 && len < sizeof data) data[len++] = digits[--n];
    }
};

// The local time stamp ("2026-10-19T21:30:00.123") without allocating.
void put_time_now(SafeBuf& out) {
    const int64_t us = corrected_now_us() + g_local_offset_s.load(std::memory_order_relaxed) * 1000000;
    const civil::CivilTime t = civil::civil_from_us(us);
    // A year before 0 prints as 0000.
    out.put_uint(static_cast<uint64_t>(t.year < 0 ? 0 : t.year), 4);
    out.put("-");
    out.put_uint(t.month, 2);
    out.put("-");
    out.put_uint(t.day, 2);
    out.put("T");
    out.put_uint(t.hour, 2);
    out.put(":");
    out.put_uint(t.minute, 2);
    out.put(":");
    out.put_uint(t.second, 2);
    out.put(".");
    out.put_uint(t.millis, 3);
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

void run_cleanup() noexcept {
    if (auto cleanup = g_cleanup.load()) cleanup();
}

void on_fatal_signal(int sig) {
    int saved = errno;
    // Only the first fatal path writes a record; a SIGABRT from the abort() that ends on_terminate
    // skips straight to the cleanup and the default action.
    if (!g_recorded.exchange(true)) {
        SafeBuf head;
        put_time_now(head);
        head.put(" version ");
        head.put(version_text);
        head.put(" panic: panicked at <unknown>:\nfatal signal ");
        head.put(signal_name(sig));
        head.put(" (");
        head.put_uint(static_cast<uint64_t>(sig));
        head.put(")\n");
        void* frames[max_frames];
        int n = ::backtrace(frames, max_frames);
        // Opened here rather than kept open; an empty path or a failed open leaves only the
        // standard error stream, fd 2.
        int fd = g_crash_path[0] ? ::open(g_crash_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
        for (int out : {fd, 2}) {
            if (out < 0) continue;
            (void)write_fully(out, head.data, head.len);
            ::backtrace_symbols_fd(frames, n, out);  // one frame a line, each ending "\n"
        }
        if (fd >= 0) {
            (void)sync_fd(fd);
            ::close(fd);
        }
    }
    run_cleanup();
    errno = saved;
    // Let the default action end the process with the same signal.
    raise_with_default_action(sig);
}

// Symbolized frames with the innermost `skip` dropped, joined by line feeds. When
// backtrace_symbols fails, each frame shows as "?", and a skip beyond the frame count gives an
// empty text.
std::string stack_text(int skip) {
    void* frames[max_frames];
    int n = ::backtrace(frames, max_frames);
    char** names = ::backtrace_symbols(frames, n);
    std::string out;
    for (int i = skip; i < n; ++i) {
        if (!out.empty()) out += '\n';
        out += names ? names[i] : "?";
    }
    std::free(names);
    return out;
}

// Appends the record to crash.txt (flushed), writes it to stderr and logs it.
void record_failure(std::string_view location, std::optional<std::string_view> message) {
    // Losing the race to g_recorded returns at once, so neither the file, the log nor stderr gets
    // a second record.
    if (g_recorded.exchange(true)) return;
    std::string record = crash_record_text(log_time_now(), location, message, stack_text(2));
    // Before install_panic_hook the record goes to the standard error stream only.
    if (g_installed.load() && g_crash_path[0]) {
        int fd = ::open(g_crash_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)write_fully(fd, record.data(), record.size());
            (void)sync_fd(fd);
            ::close(fd);
        }
        log_error("debug", "{}", record);
    }
    (void)write_fully(2, record.data(), record.size());
}

void on_terminate() {
    std::string message;
    bool has_message = false;
    // Rethrowing the current exception is how its type and what() are learned; an exception not
    // derived from std::exception gets a message without detail.
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            message = fmt::format("uncaught exception ({}): {}", typeid(ex).name(), ex.what());
            has_message = true;
        } catch (...) {
            message = "uncaught exception";
            has_message = true;
        }
    } else {
        message = "terminate called";
        has_message = true;
    }
    record_failure("<unknown>", has_message ? std::optional<std::string_view>(message) : std::nullopt);
    run_cleanup();
    // The handler in place before ours runs too, unless it is this one; std::abort follows in case
    // it returns.
    if (g_previous_terminate && g_previous_terminate != on_terminate) g_previous_terminate();
    std::abort();
}

// Parses crash-seen.txt: trimmed, an optional "+", decimal digits, no overflow; else 0.
uint64_t seen_length(const fs::path& data_dir) {
    auto bytes = read_file_bytes(data_dir / "crash-seen.txt");
    if (!bytes) return 0;
    std::string_view text = trim_white_space(*bytes);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    // Example: " +42\n" gives 42; "4a", "-1" or a number above the uint64_t range gives 0, which
    // crash_pending treats like no seen file.
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        if (__builtin_mul_overflow(v, uint64_t{10}, &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v)) return 0;
    }
    return v;
}

std::optional<uint64_t> length_of(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return size;
}

}  // namespace

std::string crash_record_text(std::string_view time_text, std::string_view location,
                              std::optional<std::string_view> message, std::string_view stack) {
    std::string out;
    out.reserve(time_text.size() + location.size() + stack.size() + 64 + (message ? message->size() : 0));
    out += time_text;
    out += " version ";
    out += version_text;
    out += " panic: panicked at ";
    out += location;
    if (message) {
        out += ":\n";
        out += *message;
    }
    out += '\n';
    out += stack;
    out += '\n';
    return out;
}

std::string read_crash_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    off_t end = ::lseek(fd, 0, SEEK_END);
    uint64_t size = end > 0 ? static_cast<uint64_t>(end) : 0;
    // Example: a 300000-byte file starts reading at byte 37856, its last 262144 bytes.
    uint64_t start = size > crash_read_limit ? size - crash_read_limit : 0;
    std::string bytes;
    if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) >= 0) {
        bytes.resize(size - start);
        size_t got = 0;
        while (got < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            // A read cut short by a signal is retried; end of file or another error keeps what was
            // read so far.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        bytes.resize(got);
    }
    ::close(fd);
    std::string text = lossy_utf8(bytes);
    // The cut usually lands inside a record, so the partial first line is dropped.
    if (size > crash_read_limit) {
        size_t nl = text.find('\n');
        if (nl == std::string::npos) return "";
        text.erase(0, nl + 1);
    }
    return text;
}

bool crash_pending(const fs::path& data_dir) {
    uint64_t size = length_of(data_dir / "crash.txt").value_or(0);
    // An empty or missing crash.txt is never pending; a new record grows the file so its length no
    // longer matches the stored one.
    return size > 0 && size != seen_length(data_dir);
}

Status mark_crash_seen(const fs::path& data_dir) {
    uint64_t size = length_of(data_dir / "crash.txt").value_or(0);
    return write_file_atomically(data_dir / "crash-seen.txt", std::to_string(size));
}

void trim_crash_file(const fs::path& data_dir) {
    const fs::path path = data_dir / "crash.txt";
    auto size = length_of(path);
    if (!size || *size <= crash_read_limit) return;
    // Taken before the rewrite, since cutting the file changes the length the seen number is
    // compared with.
    const bool pending = crash_pending(data_dir);
    const std::string tail = read_crash_file(path);
    // A plain rewrite: a crash record may be appended at any moment, and an atomic replace would
    // drop one that lands on the old file.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    bool ok = write_fully(fd, tail.data(), tail.size()) == 0;
    if (::close(fd) != 0) ok = false;
    if (!ok) return;
    // A pending crash stays pending: without crash-seen.txt the stored number reads as 0, which a
    // nonempty tail's length differs from. A seen crash gets the new length stored.
    if (pending) {
        std::error_code ec;
        fs::remove(data_dir / "crash-seen.txt", ec);
    } else {
        (void)mark_crash_seen(data_dir);
    }
}

void install_panic_hook(const fs::path& crash_path, int64_t local_offset_s) {
    const std::string& p = crash_path.native();
    // A path longer than 4095 bytes is cut so the buffer stays NUL-terminated.
    size_t n = std::min(p.size(), sizeof g_crash_path - 1);
    std::memcpy(g_crash_path, p.data(), n);
    g_crash_path[n] = 0;
    g_local_offset_s.store(local_offset_s);

    // Only the first call installs the handlers; later calls only change the path and the offset.
    if (!g_installed.exchange(true)) {
        // backtrace() loads its unwinder on first use; do it now, not inside a signal handler.
        void* frames[2];
        ::backtrace(frames, 2);
        use_alternate_signal_stack();
        for (int sig : fatal_signals) handle_fatal_signal(sig, on_fatal_signal);
        g_previous_terminate = std::set_terminate(on_terminate);
    }
}

void set_crash_cleanup(void (*cleanup)() noexcept) { g_cleanup.store(cleanup); }

std::string location_text(const std::source_location& where) {
    std::string_view file = where.file_name();
    size_t src = file.rfind("/src/");
    // The path is cut at the last "/src/", keeping "src/": "/w/src/app/src/m.cpp" becomes
    // "src/m.cpp"; a path without it stays whole.
    if (src != std::string_view::npos) file.remove_prefix(src + 1);
    return fmt::format("{}:{}:{}", file, where.line(), where.column());
}

void fatal(std::string_view message, std::source_location where) {
    record_failure(location_text(where), message);
    run_cleanup();
    // _Exit skips static destructors and atexit handlers, so stdio buffers are flushed by hand
    // first.
    std::fflush(nullptr);
    std::_Exit(101);
}

}  // namespace qvn
