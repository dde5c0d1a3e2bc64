#pragma once
// Process-wide values: the clocks with the corrected time, the UI language, test mode with its switch files,
// the data folder chosen at start, and a JSON object merge.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace qvn {

using MonoClock = std::chrono::steady_clock;
using Instant = MonoClock::time_point;

// --- The clock

// The wall clock in microseconds since 1970, uncorrected.
int64_t unix_now_us();
// The monotonic clock.
Instant mono_now();

// Where unix_now_us and mono_now read: the system's clocks, or a test's own. A null reader means
// the system's clock.
struct ClockReaders {
    int64_t (*wall_us)() = nullptr;
    Instant (*mono)() = nullptr;
};
void set_clock_readers_for_tests(ClockReaders readers);

// The time server's clock: before any measurement the wall clock; afterwards the server's time at
// the last measurement carried on by the monotonic clock, so setting this PC's wall clock moves
// nothing. The time stamp of everything several PCs compare. Allocates nothing; async-signal-safe.
int64_t corrected_now_us();

// corrected_now_us minus the wall clock: 0 until the clock thread measures.
int64_t clock_offset_us();

// Ties the corrected clock to a measurement: at the monotonic instant `at` the server's clock
// read `server_us`.
void set_clock_anchor(int64_t server_us, Instant at);
// Back to the uncorrected wall clock (tests).
void clear_clock_anchor();

// "ja" or "en": the stored setting when it is not empty, else the system language.
std::string ui_language(std::string_view stored_setting);

// The system language from LANGUAGE, LC_ALL, LC_MESSAGES, LANG (the first that is set and not
// empty): "ja" when it starts with "ja", else "en".
std::string system_ui_language();

// The value of QVN_TEST, read once per process; nothing when it is absent or not valid UTF-8.
const std::optional<std::string>& test_value();

// Test mode is on whenever QVN_TEST is present, also when it is empty.
bool is_test_mode();

// In test mode: true when `name` ("offline", "full") exists directly in the data folder.
// Outside test mode: false, without touching the disk.
bool test_switch(const std::filesystem::path& data_dir, std::string_view name);

// When both are objects, every member of `source` is copied into `target`, replacing a member of
// the same key; otherwise nothing changes. `source` is left as it is.
void merge_object(Json& target, const Json& source);

// The data folder, set once by the boot task. set_data_dir returns false (and changes nothing)
// when it was set before; data_dir() is empty until then.
bool set_data_dir(std::filesystem::path dir);
const std::filesystem::path& data_dir();

}  // namespace qvn
