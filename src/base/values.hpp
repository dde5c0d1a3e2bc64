#pragma once
// Process-wide values: the corrected clock, the UI language, test mode with its switch files,
// the data folder chosen at start, and a JSON object merge.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace qvn {

// Wall-clock microseconds since 1970 plus this PC's offset against the time server. The time
// stamp of everything several PCs compare. Allocates nothing.
int64_t corrected_now_us();

// Signed microseconds to add to this PC's clock; 0 until the clock thread measures it.
int64_t clock_offset_us();
void set_clock_offset_us(int64_t offset_us);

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
