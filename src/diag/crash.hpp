#pragma once
// Crash files: crash.txt in the data folder collects one record per fatal failure of the process
// (an uncaught exception, std::terminate, a fatal signal, or `fatal`), and crash-seen.txt holds
// the length of crash.txt at the moment its crash was last offered to the user.
//
// A record:  "<local time> version 0.65.0 panic: panicked at <file:line:col>:\n<message>\n<stack>\n"
// (no ":\n<message>" part when the failure carries no text). The stack has one frame a line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qvn {

// At most this many bytes of crash.txt are read, always its tail.
inline constexpr uint64_t crash_read_limit = 262144;

// One crash record (see above); `stack` is the frames joined by "\n".
std::string crash_record_text(std::string_view time_text, std::string_view location,
                              std::optional<std::string_view> message, std::string_view stack);

// The tail of crash.txt: at most its last 262144 bytes, invalid UTF-8 replaced, and when the file
// is longer, starting after the first line end in them ("" when there is none). "" for a missing
// or unreadable file.
std::string read_crash_file(const std::filesystem::path& path);

// True when crash.txt is not empty and its length differs from the number in crash-seen.txt.
bool crash_pending(const std::filesystem::path& data_dir);

// Writes the current length of crash.txt (0 when missing) to crash-seen.txt.
Status mark_crash_seen(const std::filesystem::path& data_dir);

// Cuts a crash.txt longer than 262144 bytes to its tail, keeping whether its crash was seen.
// The first step of the logging set-up.
void trim_crash_file(const std::filesystem::path& data_dir);

// From now on every fatal failure of the process appends a record to crash_path and writes it to
// the standard error stream: std::terminate (uncaught exceptions), and the signals SIGSEGV, SIGBUS,
// SIGFPE, SIGILL and SIGABRT, whose handler only makes async-signal-safe calls. The time stamps
// are local times moved by local_offset_s. May be called again to point at another file.
void install_panic_hook(const std::filesystem::path& crash_path, int64_t local_offset_s);


// An async-signal-safe routine the fatal paths run after the record is written (the application
// kills its child process groups there). nullptr for none.
void set_crash_cleanup(void (*cleanup)() noexcept);

// A fatal failure of the main thread: the record goes to crash.txt (once the hook is installed)
// and the message to the standard error stream; the process ends with exit code 101.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// The location text of a source position: the path from its "src/" on, line and column.
std::string location_text(const std::source_location& where);

}  // namespace qvn
