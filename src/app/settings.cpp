/*
 * Turns settings.json into the App's setting fields and back. At start, read_start_settings reads
 * the file, treats a non-object as damaged and passes what it got through sanitize_settings; the
 * caller then applies that object to the fields with apply_settings, which fills in defaults for
 * anything missing. A damaged file is moved aside and a notice is built for it. Later,
 * settings_json copies the fields back out, and save_settings rewrites the whole file under
 * settings_save_lock.
 */
#include "app/settings.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/data.hpp"
#include "base/exit_phase.hpp"
#include "base/files.hpp"
#include "base/shortcut.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "diag/log.hpp"
#include "platform/fs.hpp"
#include "roomlog/record_readers.hpp"

namespace qvn {

// A function-local static: built on first use, and every caller shares the same mutex.
std::mutex& settings_save_lock() {
    static std::mutex lock;
    return lock;
}

namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string ascii_lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Empty means no avatar; otherwise a face name, or a text for which check_image_url's result tests
// false.
bool is_valid_avatar(std::string_view text) { return text.empty() || is_face_name(text) || !check_image_url(text); }

// Exactly 48 hex digits, either case; a 47-character text or one containing 'g' fails, and
// apply_settings then stores "".
bool is_api_token(std::string_view text) {
    return text.size() == 48 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

// --- the mark hotkey

// The mark hotkey: the stored text when it is a usable shortcut other than the two reserved ones,
// else the default.
std::string read_hotkeys(const Json& settings) {
    // A missing hotkeys object or a non-text mark gives no value here, so the default is used.
    auto mark = string_field(field(settings, "hotkeys"), "mark");
    if (!mark || !is_usable_mark_shortcut(*mark) || is_reserved_mark_shortcut(*mark)) {
        return std::string(default_mark_keys);
    }
    return *mark;
}

// --- the recorder's settings

Json mix_entry_from(const Json& stored, bool muted) {
    // The stored volume is kept only when it is within 0 to 1; 1.5, -0.2 or a text become 1.0. The
    // muted flag comes from the caller.
    auto volume = as_number(field(stored, "volume"));
    double v = volume && *volume >= 0.0 && *volume <= 1.0 ? *volume : 1.0;
    return Json{{"muted", muted}, {"volume", v}};
}

}  // namespace

std::vector<std::string> collect_text_list(const Json& value) {
    std::vector<std::string> out;
    // A non-array gives an empty list rather than an error.
    if (!value.is_array()) return out;
    for (const auto& e : value) {
        if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
}

// Entries that are not relay URLs are dropped without a trace, unlike collect_results.
std::vector<std::string> canonical_relay_texts(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts) {
        if (auto url = is_https_url(t)) out.push_back(url->text());
    }
    return out;
}

Result<std::vector<std::string>> collect_results(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts) {
        // Whitespace-only entries are skipped, so a user's blank line is not an error.
        std::string_view trimmed = trim_white_space(t);
        if (trimmed.empty()) continue;
        auto url = is_https_url(trimmed);
        // The first bad entry rejects the whole list; take_chars limits the echoed text to 40
        // characters.
        if (!url) return error("Not a relay URL: " + take_chars(trimmed, 40));
        out.push_back(url->text());
    }
    return out;
}

Json sanitize_settings(const Json& value) {
    // Anything but an object is replaced by an empty object, so the checks below always act on an
    // object.
    Json s = value.is_object() ? value : Json::object();
    auto color = uint_field(s, "color");
    // Only an unsigned number from 0 to 7 is kept; 9 or "red" becomes null.
    if (!color || *color > 7) s["color"] = nullptr;
    auto avatar = string_field(s, "avatar");
    if (!avatar || !is_valid_avatar(*avatar)) s["avatar"] = "";
    // An absent limit_mbps stays absent; only a present one is checked.
    if (has_field(s, "limit_mbps")) {
        auto limit = as_number(s["limit_mbps"]);
        // !(x > 0) also catches NaN, so 0, -5, NaN, infinity and non-numbers all become null.
        if (!limit || !(*limit > 0.0) || !std::isfinite(*limit)) s["limit_mbps"] = nullptr;
    }
    auto language = string_field(s, "language");
    if (!language || (*language != "" && *language != "en" && *language != "ja")) s["language"] = "";
    auto quality = string_field(s, "quality");
    if (!quality || (*quality != "light" && *quality != "standard" && *quality != "high")) s["quality"] = nullptr;
    // Always rewritten, so relay_servers exists as an array even when the file had none.
    s["relay_servers"] = canonical_relay_texts(collect_text_list(field(s, "relay_servers")));
    return s;
}

void apply_settings(App& app, const Json& s) {
    // The name goes through clean_line with a limit of 24.
    app.name.set(clean_line(string_field(s, "name").value_or(""), 24));
    app.color.set(uint_field(s, "color"));
    app.avatar.set(string_field(s, "avatar").value_or(""));
    auto limit = number_field(s, "limit_mbps");
    // Falls back to 20.0 when the value is missing, not positive or not finite.
    app.limit_mbps.set(limit && *limit > 0.0 && std::isfinite(*limit) ? *limit : 20.0);

    app.recorder.mic.set(string_field(s, "mic").value_or(""));
    const Json& mix = field(s, "mix");
    // The app entry keeps its stored muted flag; a missing one reads as not muted.
    bool app_muted = bool_field(field(mix, "app"), "muted").value_or(false);
    // The microphone always starts muted.
    app.recorder.mix.set(Json{{"app", mix_entry_from(field(mix, "app"), app_muted)},
                              {"mic", mix_entry_from(field(mix, "mic"), true)}});
    // Quality defaults to "high" when it was absent or sanitized to null.
    app.recorder.quality.set(string_field(s, "quality").value_or("high"));

    app.layout.set(field(s, "layout"));
    app.language.set(string_field(s, "language").value_or(""));
    app.hotkey_mark.set(read_hotkeys(s));
    // Only an explicit true turns the API on; a missing or non-boolean value leaves it off.
    app.api.set(bool_field(s, "api") == true);
    app.api_reach_lan.set(string_field(s, "api_reach") == "lan");
    // Joins are notified unless the file says exactly false.
    app.notify_joins.set(bool_field(s, "notify_joins") != false);
    app.export_base.set(string_field(s, "export_base"));
    auto token = string_field(s, "api_token");
    // A malformed token is replaced by "".
    app.api_token.set(token && is_api_token(*token) ? *token : "");
    app.relay_servers.set(canonical_relay_texts(collect_text_list(field(s, "relay_servers"))));
}

StartSettings read_start_settings(const std::filesystem::path& data_dir) {
    const auto path = data_dir / "settings.json";
    DataFileRead file = read_data_file(path);
    // A file that parses but holds no object, such as [1], is handled as damaged.
    if (file.kind == DataFileRead::Kind::read && !file.value.is_object()) {
        file.kind = DataFileRead::Kind::damaged;
        file.problem = "it holds no settings object";
    }
    StartSettings out;
    // A missing or damaged file leaves settings null, which sanitize_settings turns into an object
    // of defaults.
    if (file.kind == DataFileRead::Kind::read) out.settings = std::move(file.value);
    out.settings = sanitize_settings(out.settings);
    // Every kind other than damaged returns here without a notice.
    if (file.kind != DataFileRead::Kind::damaged) return out;

    std::string notice(settings_damaged_notice);
    auto kept = keep_damaged_file(path);
    if (kept) {
        log_warn("app", "settings.json could not be read ({}); kept it as {} and started with the default settings",
                 file.problem, kept->filename().string());
        // The notice becomes the damaged text, then the kept-as text with the new file name, then
        // the written text.
        notice += fmt::format(fmt::runtime(settings_kept_as_notice), kept->filename().string());
    } else {
        log_warn("app", "settings.json could not be read ({}) nor kept aside ({}); started with the default "
                 "settings and left it as it is", file.problem, kept.error());
    }
    out.notice = notice + std::string(settings_written_notice);
    return out;
}

Json settings_json(App& app) {
    Json s = Json::object();
    s["api"] = app.api.get();
    s["api_reach"] = app.api_reach_lan.get() ? "lan" : "pc";
    s["api_token"] = app.api_token.get();
    s["avatar"] = app.avatar.get();
    auto color = app.color.get();
    s["color"] = color ? Json(*color) : Json(nullptr);
    auto export_base = app.export_base.get();
    s["export_base"] = export_base ? Json(*export_base) : Json(nullptr);
    s["hotkeys"] = Json{{"mark", app.hotkey_mark.get()}};
    s["language"] = app.language.get();
    s["layout"] = app.layout.get();
    double limit = app.limit_mbps.get();
    // JSON has no NaN or infinity, so a non-finite limit is stored as null.
    s["limit_mbps"] = std::isfinite(limit) ? Json(limit) : Json(nullptr);
    s["mic"] = app.recorder.mic.get();
    s["mix"] = app.recorder.mix.get();
    s["name"] = app.name.get();
    s["notify_joins"] = app.notify_joins.get();
    s["quality"] = app.recorder.quality.get();
    s["relay_servers"] = app.relay_servers.get();
    return s;
}

Status save_settings(App& app, SettingsSave by) {
    // Taken before the closed and held checks, so those checks and the write are one step for
    // other savers.
    std::lock_guard lock(settings_save_lock());
    // Once the folder is handed back at exit another instance may own it.
    if (data_folder_closed()) return error("the data folder is closed");
    // While settings_held is set, the app's own saves return success without writing.
    if (by == SettingsSave::app && app.settings_held.load()) return {};
    // A user save clears the hold before writing, so the hold ends even if this write fails.
    app.settings_held = false;
    std::string text = to_json_text(settings_json(app));
    // Mode 0600 because the file holds the API token.
    auto written = write_file_atomically(app.data_dir / "settings.json", text, 0600);
    if (!written) {
        log_warn("app", "could not save the settings: {}", written.error());
        return written;
    }
    return {};
}

}  // namespace qvn
