#include "base/values.hpp"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>

#include "base/text.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

std::atomic<int64_t> g_clock_offset_us{0};

int64_t saturating_add(int64_t a, int64_t b) {
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return sum;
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

int64_t corrected_now_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    int64_t now = static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
    return saturating_add(now, clock_offset_us());
}

int64_t clock_offset_us() { return g_clock_offset_us.load(std::memory_order_relaxed); }

void set_clock_offset_us(int64_t offset_us) { g_clock_offset_us.store(offset_us, std::memory_order_relaxed); }

std::string system_ui_language() {
    // The order the C library uses for message texts; the first variable that is set decides.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        return std::string_view(value).starts_with("ja") ? "ja" : "en";
    }
    return "en";
}

std::string ui_language(std::string_view stored_setting) {
    if (!stored_setting.empty()) return std::string(stored_setting);
    return system_ui_language();
}

const std::optional<std::string>& test_value() {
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
