#pragma once
// The application log: log.txt in the data folder, one line per event:
//   "2026-03-02T09:05:07.042  WARN qo_mirrowen::api: message\n"
// Our own events (targets starting with "qo_mirrowen") are written at DEBUG and above, other
// components' at WARN and above. The file is rotated once it has grown past 10485760 bytes:
// log.txt -> log.old.txt -> log.older.txt. Write failures are dropped; logging goes on.
//
// Until init_logging has run, the log calls do nothing (and format nothing).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/result.hpp"

namespace qvn {

enum class LogLevel : uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// The level word, right-aligned in five characters: "ERROR", " WARN", " INFO", "DEBUG", "TRACE".
std::string_view log_level_word(LogLevel level);

// "qo_mirrowen::" + module ("qo_mirrowen" for an empty module).
std::string log_target(std::string_view module);

// Seconds to add to UTC for local time, taken once per process (at init_logging, or the first use).
int64_t local_offset_s();
// The same reading from the system now, not cached (time-zone rules for the current moment).
int64_t system_local_offset_s();

// A time as the log writes it: 23 characters, "YYYY-MM-DDTHH:MM:SS.mmm", proleptic Gregorian,
// milliseconds truncated (floor, also before 1970). `us` is microseconds since 1970 already moved
// to the wanted zone.
std::string log_time_text(int64_t us);
// The corrected time now in local time, as above (log lines and crash records).
std::string log_time_now();

// One whole line (with its "\n") of the log.
std::string format_log_line(std::string_view time_text, LogLevel level, std::string_view target,
                            std::string_view message);

// The lines of `text` holding " WARN " or " ERROR "; "\r\n" ends a line like "\n"; views into text.
std::vector<std::string_view> warning_lines(std::string_view text);

// The open log.txt and its byte count. Rotates before a write once the count is past the limit.
class LogFile {
public:
    static constexpr uint64_t rotate_above = 10485760;

    // Opens (creates) data_dir/log.txt for appending; check is_open().
    explicit LogFile(std::filesystem::path data_dir);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    bool is_open() const;
    uint64_t size() const;

    // Writes the whole line, rotating first when needed.
    Status write(std::string_view bytes);

private:
    Status rotate_locked();

    std::filesystem::path dir_;
    mutable std::mutex mutex_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

// Sets logging up for the process, the first step of the boot: trims crash.txt, fixes
// local_offset_s, installs the panic hook, opens log.txt and turns logging on. When log.txt cannot
// be opened, nothing is logged for the run (not an error). A second set-up in the same process
// changes nothing but the panic hook's file and reports "failed to set global default subscriber"
// (an ERROR line and the standard error stream); the first log stays in use.
void init_logging(const std::filesystem::path& data_dir);

namespace log_detail {
extern std::atomic<int> max_level;  // 0 while logging is off
void write_event(LogLevel level, std::string_view target, std::string_view message);
void write_own(LogLevel level, std::string_view module, std::string_view message);
}  // namespace log_detail

// True when an event at this level for this target would reach the file.
bool log_enabled(LogLevel level, std::string_view target);

// An event with a full target (for other components, e.g. "ngtcp2"); filtered like every event.
void log_event(LogLevel level, std::string_view target, std::string_view message);

template <class... Args>
void log_at(LogLevel level, std::string_view module, fmt::format_string<Args...> format, Args&&... args) {
    if (static_cast<int>(level) > log_detail::max_level.load(std::memory_order_relaxed)) return;
    log_detail::write_own(level, module, fmt::format(format, std::forward<Args>(args)...));
}

// module is the subsystem's short name ("api"); the line's target is "qo_mirrowen::api".
template <class... Args>
void log_error(std::string_view module, fmt::format_string<Args...> format, Args&&... args) {
    log_at(LogLevel::error, module, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_warn(std::string_view module, fmt::format_string<Args...> format, Args&&... args) {
    log_at(LogLevel::warn, module, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_info(std::string_view module, fmt::format_string<Args...> format, Args&&... args) {
    log_at(LogLevel::info, module, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_debug(std::string_view module, fmt::format_string<Args...> format, Args&&... args) {
    log_at(LogLevel::debug, module, format, std::forward<Args>(args)...);
}

namespace log_testing {
// Points the process log at dir/log.txt (replacing any earlier target, no set-once check) and
// turns logging on; false when log.txt cannot be opened.
bool point_log_at(const std::filesystem::path& dir);
// Turns logging off again and closes the file.
void stop_log();
}  // namespace log_testing

}  // namespace qvn
