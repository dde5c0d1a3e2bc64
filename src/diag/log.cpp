/*
 * Writes the process log to log.txt through one spdlog sink. The log_* calls and log_event pass
 * log_enabled, then write_event hands the event to LogFileSink, which formats it with the
 * corrected local time and appends it through LogFile; spdlog's default logger is pointed at the
 * same sink at WARN. The sink, the mutex guarding it and max_level are shared process state:
 * max_level stays 0, so every call returns at once, until init_logging or point_log_at installs a
 * sink and sets it to DEBUG. LogFile appends with O_APPEND, counts the bytes it wrote and rotates
 * under its mutex once the count has passed rotate_above.
 */
#include "diag/log.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include "base/files.hpp"
#include "base/values.hpp"
#include "diag/civil_time.hpp"
#include "diag/crash.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

// Own events are told apart from other components' by this prefix; log_enabled tests starts_with,
// so any target beginning with these characters gets the DEBUG limit.
constexpr std::string_view own_prefix = "qo_mirrowen";

// spdlog's critical and off map to error, like err.
LogLevel from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return LogLevel::trace;
        case spdlog::level::debug: return LogLevel::debug;
        case spdlog::level::info: return LogLevel::info;
        case spdlog::level::warn: return LogLevel::warn;
        default: return LogLevel::error;
    }
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
    switch (level) {
        case LogLevel::trace: return spdlog::level::trace;
        case LogLevel::debug: return spdlog::level::debug;
        case LogLevel::info: return spdlog::level::info;
        case LogLevel::warn: return spdlog::level::warn;
        case LogLevel::error: break;
    }
    return spdlog::level::err;
}

// The sink behind every event: our line layout and the rotating writer. The logger's name is the
// event's target; spdlog's own time stamp is not used (the log shows the corrected local time).
class LogFileSink final : public spdlog::sinks::sink {
public:
    explicit LogFileSink(std::shared_ptr<LogFile> file) : file_(std::move(file)) {}

    // Each event is formatted and written here at once, so flush has nothing to do; the logger
    // name carries the target, and the level comes back through from_spdlog.
    void log(const spdlog::details::log_msg& msg) override {
        std::string line = format_log_line(log_time_now(), from_spdlog(msg.level),
                                           std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                           std::string_view(msg.payload.data(), msg.payload.size()));
        (void)file_->write(line);  // a lost line is not reported anywhere
    }
    // The line layout is fixed by format_log_line, so patterns and formatters handed in by spdlog
    // are ignored.
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    std::shared_ptr<LogFile> file_;
};

// g_sink is read by write_event and replaced by install_sink and stop_log from any thread, so each
// access takes g_sink_mutex; readers take a shared_ptr copy that keeps the sink and its LogFile
// alive while a line is written, even if the sink is replaced meanwhile.
std::mutex g_sink_mutex;
std::shared_ptr<LogFileSink> g_sink;
// Set only by init_logging, and only after log.txt opened, so a failed first open leaves a later
// init_logging free to install.
std::atomic<bool> g_installed{false};

std::shared_ptr<LogFileSink> current_sink() {
    std::lock_guard lock(g_sink_mutex);
    return g_sink;
}

void install_sink(std::shared_ptr<LogFile> file) {
    auto sink = std::make_shared<LogFileSink>(std::move(file));
    {
        std::lock_guard lock(g_sink_mutex);
        g_sink = sink;
    }
    // Code that logs through spdlog's default logger lands in the same file, as another component.
    auto forwarder = std::make_shared<spdlog::logger>("spdlog", sink);
    // The forwarder and g_sink both hold the sink, so the LogFile stays open until both let go;
    // spdlog events below WARN are dropped by the forwarder before they reach the sink.
    forwarder->set_level(spdlog::level::warn);
    spdlog::set_default_logger(forwarder);
    // Storing debug (4) turns logging on; TRACE (5) lies above this limit and is never written.
    log_detail::max_level.store(static_cast<int>(LogLevel::debug), std::memory_order_release);
}

}  // namespace

std::string_view log_level_word(LogLevel level) {
    switch (level) {
        case LogLevel::error: return "ERROR";
        case LogLevel::warn: return " WARN";
        case LogLevel::info: return " INFO";
        case LogLevel::debug: return "DEBUG";
        case LogLevel::trace: return "TRACE";
    }
    return "ERROR";
}

std::string log_target(std::string_view module) {
    if (module.empty()) return std::string(own_prefix);
    return fmt::format("{}::{}", own_prefix, module);
}

int64_t system_local_offset_s() {
    ::tzset();  // localtime_r alone need not notice a changed TZ
    time_t now = ::time(nullptr);
    tm local{};
    // When local time cannot be worked out the offset is 0, so lines show UTC.
    if (::localtime_r(&now, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

int64_t local_offset_s() {
    // Fixed once per process: a daylight-saving change shows from the next start on.
    static const int64_t offset = system_local_offset_s();
    return offset;
}

std::string log_time_text(int64_t us) {
    const civil::CivilTime t = civil::civil_from_us(us);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", t.year, t.month, t.day, t.hour, t.minute,
                       t.second, t.millis);
}

std::string log_time_now() {
    int64_t us = corrected_now_us();
    int64_t shift;
    // Seconds become microseconds, e.g. an offset of 3600 gives a shift of 3,600,000,000; if
    // either step overflows, the time is written unshifted.
    if (__builtin_mul_overflow(local_offset_s(), int64_t{1'000'000}, &shift)) shift = 0;
    int64_t local;
    if (__builtin_add_overflow(us, shift, &local)) local = us;
    return log_time_text(local);
}

std::string format_log_line(std::string_view time_text, LogLevel level, std::string_view target,
                            std::string_view message) {
    std::string line;
    // The extra 10 bytes are the space, the five-character level word, the second space, ": " and
    // the newline.
    line.reserve(time_text.size() + target.size() + message.size() + 10);
    line += time_text;
    line += ' ';
    line += log_level_word(level);
    line += ' ';
    line += target;
    line += ": ";
    line += message;
    line += '\n';
    return line;
}

std::vector<std::string_view> warning_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // An npos end means the last line had no newline; it is still taken whole and the loop
        // ends, and a trailing newline adds no empty line.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Lines from format_log_line put spaces on both sides of the level word, e.g. "...042
        // WARN qo..." holds " WARN "; a message that itself contains these words is picked up too.
        if (line.find(" WARN ") != std::string_view::npos || line.find(" ERROR ") != std::string_view::npos) {
            out.push_back(line);
        }
    }
    return out;
}

// --- LogFile

namespace {

int open_log_for_append(const fs::path& path) {
    // O_APPEND sends each write to the current end of the file; a new log.txt is created with mode
    // 0644.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

std::optional<uint64_t> fd_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace

LogFile::LogFile(fs::path data_dir) : dir_(std::move(data_dir)) {
    fd_ = open_log_for_append(dir_ / "log.txt");
    // An existing log.txt is continued, so the count starts at its size; when fstat fails it
    // starts at 0.
    if (fd_ >= 0) size_ = fd_size(fd_).value_or(0);
}

LogFile::~LogFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool LogFile::is_open() const { return fd_ >= 0; }

uint64_t LogFile::size() const {
    std::lock_guard lock(mutex_);
    return size_;
}

Status LogFile::rotate_locked() {
    const fs::path log = dir_ / "log.txt", old = dir_ / "log.old.txt", older = dir_ / "log.older.txt";
    ::rename(old.c_str(), older.c_str());
    ::rename(log.c_str(), old.c_str());
    // A log.txt that could not be moved is emptied instead, so the log cannot grow without end.
    struct stat st {};
    if (::stat(log.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > rotate_above) {
        int fd = ::open(log.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    // The new descriptor is opened before the old one is closed, so when the open fails fd_ and
    // size_ stay as they were and the next write tries to rotate again.
    int fd = open_log_for_append(log);
    if (fd < 0) return error(os_error_text(errno));
    auto size = fd_size(fd);
    // A file that could be neither moved nor emptied is written on for another full round.
    size_ = size && *size <= rotate_above ? *size : 0;
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return {};
}

Status LogFile::write(std::string_view bytes) {
    // The lock is taken per chunk; after a short write the rest waits for the next pass, which
    // checks the limit first, so a rotation can fall between two parts of one line.
    while (!bytes.empty()) {
        std::lock_guard lock(mutex_);
        if (size_ > rotate_above) {
            if (auto rotated = rotate_locked(); !rotated) return rotated;
        }
        if (fd_ < 0) return error("the log file is not open");
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            size_ += static_cast<uint64_t>(n);
            bytes.remove_prefix(static_cast<size_t>(n));
        } else if (n == 0) {
            return error("failed to write whole buffer");
        } else if (errno != EINTR) {
            return error(os_error_text(errno));
        }
    }
    return {};
}

// --- The process log

namespace log_detail {

std::atomic<int> max_level{0};

void write_event(LogLevel level, std::string_view target, std::string_view message) {
    // log_at has already made a cheaper relaxed check against max_level; the per-target limit is
    // applied here.
    if (!log_enabled(level, target)) return;
    auto sink = current_sink();
    if (!sink) return;
    // The target travels as the log_msg's logger name, which LogFileSink reads back as the line's
    // target.
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                 spdlog::string_view_t(message.data(), message.size()));
    sink->log(msg);
}

void write_own(LogLevel level, std::string_view module, std::string_view message) {
    write_event(level, log_target(module), message);
}

}  // namespace log_detail

bool log_enabled(LogLevel level, std::string_view target) {
    int max = log_detail::max_level.load(std::memory_order_acquire);
    if (max == 0) return false;
    // Example with logging on (max 4): a debug event for "qo_mirrowen::api" passes (4 <= 4), an
    // info event for "ngtcp2" does not (3 > 2).
    int limit = target.starts_with(own_prefix) ? max : static_cast<int>(LogLevel::warn);
    return static_cast<int>(level) <= limit;
}

void log_event(LogLevel level, std::string_view target, std::string_view message) {
    log_detail::write_event(level, target, message);
}

void init_logging(const fs::path& data_dir) {
    // The crash file and panic hook are set up before log.txt is opened, so they are in place even
    // when the log cannot be opened.
    trim_crash_file(data_dir);
    const int64_t offset = local_offset_s();  // fixed now, before the first line and the hook use it
    install_panic_hook(data_dir / "crash.txt", offset);
    auto file = std::make_shared<LogFile>(data_dir);
    if (!file->is_open()) return;  // no log for this run, and no message anywhere
    if (g_installed.exchange(true)) {
        // Only a second boot in one process (tests) gets here; the first log stays in use.
        std::fputs("failed to set global default subscriber\n", stderr);
        // The first log is on, so this ERROR line lands in the log already in use.
        log_error("debug", "failed to set global default subscriber");
        return;
    }
    install_sink(std::move(file));
}

namespace log_testing {

bool point_log_at(const fs::path& dir) {
    // Unlike init_logging this leaves g_installed, crash.txt and the panic hook untouched.
    auto file = std::make_shared<LogFile>(dir);
    if (!file->is_open()) return false;
    install_sink(std::move(file));
    return true;
}

void stop_log() {
    // Logging is turned off before the sink is dropped, so new calls return at once; the file
    // closes only when g_sink, the default logger's reference and any in-flight copies are
    // released, hence the default logger is replaced by one without sinks.
    log_detail::max_level.store(0, std::memory_order_release);
    {
        std::lock_guard lock(g_sink_mutex);
        g_sink.reset();
    }
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("spdlog"));
}

}  // namespace log_testing

}  // namespace qvn
