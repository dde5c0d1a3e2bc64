#pragma once
// settings.json: this PC's own choices. Read once at start into the App's fields; from then on
// the fields are the truth and every change rewrites the whole file from them.
//
// The file is one compact JSON object with its sixteen keys in byte order: api, api_reach,
// api_token, avatar, color, export_base, hotkeys, language, layout, limit_mbps, mic, mix, name,
// notify_joins, quality, relay_servers. It holds the API token, so it is written 0600.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace qvn {

struct App;

// The process-wide save lock: whole saves of settings.json and rooms.json run one at a time.
// Taken before any field lock; never take it while holding one.
std::mutex& settings_save_lock();

// The parsed file (null when missing or broken) with invalid entries replaced: always an object,
// `relay_servers` always present as an array of standard relay URL texts.
Json sanitize_settings(const Json& value);

// Takes the per-key values from a sanitized settings object into the App's fields.
void apply_settings(App& app, const Json& settings);

// The settings as one object, copied field by field, one field lock at a time.
Json settings_json(App& app);

// Who asks for a save. While a damaged settings.json is kept aside (`App::settings_held`), only a
// change the user makes writes the file again; the app's own saves (the start-up API switch, the
// watcher's rewrite of a missing file) leave the defaults in memory only.
enum class SettingsSave { user, app };

// Writes settings.json from the fields. The caller must hold no setting field's lock. A failure
// is logged and returned; the fields keep their values and the next save writes them again.
// Refused once the data folder is closed.
Status save_settings(App& app, SettingsSave by = SettingsSave::user);

// The refusal of a change whose save failed.
inline constexpr std::string_view settings_not_saved_text = "Couldn't save the settings.";

// Shown when settings.json could not be read at start: the first part, then (when the file could
// be moved aside) the kept-as part with its new name, then the last part.
inline constexpr std::string_view settings_damaged_notice =
    "Your settings could not be read, so the app started with the default settings.";
inline constexpr std::string_view settings_kept_as_notice = " The damaged file was kept as {}.";
inline constexpr std::string_view settings_written_notice =
    " settings.json is written again when you change a setting.";

// settings.json as the boot task reads it: the sanitized settings, and the notice when the file
// was damaged (then kept aside, `App::settings_held` to be set, defaults in use).
struct StartSettings {
    Json settings;
    std::optional<std::string> notice;
};
StartSettings read_start_settings(const std::filesystem::path& data_dir);

// The texts of a JSON array, in order; other entries skipped; a non-array gives none.
std::vector<std::string> collect_text_list(const Json& value);

// The standard text form ("https://host/") of each entry that is a relay URL, in order: the text
// trimmed, at most 256 characters, an absolute URL with the scheme https and a host.
std::vector<std::string> canonical_relay_texts(const std::vector<std::string>& texts);

// The relay URLs of a user's list (blank entries skipped), or "Not a relay URL: " and the first
// 40 characters of the first entry that is not one.
Result<std::vector<std::string>> collect_results(const std::vector<std::string>& texts);

}  // namespace qvn
