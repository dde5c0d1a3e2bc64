/*
 * Holds process-wide values: clock readers, a corrected clock anchored to a server time, the UI
 * language, test mode, JSON merging and a data folder that is set once. The clock functions go
 * through replaceable reader pointers so tests can fix time. Once set_clock_anchor has run,
 * corrected_now_us adds the monotonic clock to a stored offset. Shared state lives in atomics, and
 * the data folder sits behind a mutex.
 */
#include "base/values.hpp"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/saturating.hpp"
#include "base/text.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

std::atomic<int64_t (*)()> g_wall_reader{nullptr};
std::atomic<Instant (*)()> g_mono_reader{nullptr};

// The corrected time minus the monotonic microseconds, valid once `g_anchored` is set.
std::atomic<int64_t> g_anchor_us{0};
std::atomic<bool> g_anchored{false};

int64_t mono_us(Instant at) {
    return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

struct DataDir {
    std::mutex mutex;
    std::atomic<bool> set{false};
    fs::path path;
};

DataDir& data_dir_cell() {
    static DataDir cell;
    return cell;
}

}  // namespace

int64_t unix_now_us() {
    if (auto reader = g_wall_reader.load(std::memory_order_acquire)) return reader();
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Seconds times a million, plus nanoseconds divided by 1000: 12 s and 345678900 ns give
    // 12345678 us.
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

Instant mono_now() {
    if (auto reader = g_mono_reader.load(std::memory_order_acquire)) return reader();
    return MonoClock::now();
}

void set_clock_readers_for_tests(ClockReaders readers) {
    g_wall_reader.store(readers.wall_us, std::memory_order_release);
    g_mono_reader.store(readers.mono, std::memory_order_release);
}

int64_t corrected_now_us() {
    if (!g_anchored.load(std::memory_order_acquire)) return unix_now_us();
    // The result is the anchor plus monotonic microseconds. Anchored to server time 1000000 at
    // monotonic 200, a read at monotonic 500 gives 1000300.
    return add_saturating(g_anchor_us.load(std::memory_order_acquire), mono_us(mono_now()));
}

int64_t clock_offset_us() { return sub_saturating(corrected_now_us(), unix_now_us()); }

void set_clock_anchor(int64_t server_us, Instant at) {
    // Storing the offset rather than the server time lets later reads follow the monotonic clock.
    // The anchor is stored before the flag, so a reader that sees the flag set also sees the new
    // anchor.
    g_anchor_us.store(sub_saturating(server_us, mono_us(at)), std::memory_order_release);
    g_anchored.store(true, std::memory_order_release);
}

void clear_clock_anchor() { g_anchored.store(false, std::memory_order_release); }

std::string system_ui_language() {
    // The order the C library uses for message texts; the first variable that is set decides.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        // Only the first variable that is set and non-empty counts: LANGUAGE "de" with LANG
        // "ja_JP" gives "en".
        return std::string_view(value).starts_with("ja") ? "ja" : "en";
    }
    return "en";
}

std::string ui_language(std::string_view stored_setting) {
    if (!stored_setting.empty()) return std::string(stored_setting);
    return system_ui_language();
}

const std::optional<std::string>& test_value() {
    // Read once per process on first use, so a later change to the environment has no effect.
    static const std::optional<std::string> value = []() -> std::optional<std::string> {
        const char* raw = std::getenv("QVN_TEST");
        if (raw == nullptr || !is_valid_utf8(raw)) return std::nullopt;
        return std::string(raw);
    }();
    return value;
}

bool is_test_mode() { return test_value().has_value(); }

bool test_switch(const fs::path& data_dir, std::string_view name) {
    if (!is_test_mode()) return false;
    std::error_code ec;
    return fs::exists(fs::status(data_dir / fs::path(name), ec)) && !ec;
}

void merge_object(Json& target, const Json& source) {
    if (!target.is_object() || !source.is_object()) return;
    for (const auto& [key, value] : source.get_ref<const Json::object_t&>()) target[key] = value;
}

bool set_data_dir(fs::path dir) {
    DataDir& cell = data_dir_cell();
    std::lock_guard lock(cell.mutex);
    // A second call keeps the first folder and returns false.
    if (cell.set.load(std::memory_order_relaxed)) return false;
    cell.path = std::move(dir);
    cell.set.store(true, std::memory_order_release);
    return true;
}

const fs::path& data_dir() {
    static const fs::path empty;
    DataDir& cell = data_dir_cell();
    return cell.set.load(std::memory_order_acquire) ? cell.path : empty;
}

}  // namespace qvn
