#pragma once
// The handlers this folder implements, for the operation table.

#include <functional>
#include <string_view>
#include <type_traits>

#include "app/settings.hpp"  // settings_not_saved_text
#include "ops/ops.hpp"

namespace qvn {

// --- rooms, members and invites (room_ops.cpp)
OpResult op_create_room(App& app, Json args);
OpResult op_join_room(App& app, Json args);
OpResult op_enter_room(App& app, Json args);
OpResult op_close_room(App& app, Json args);
OpResult op_remove_room(App& app, Json args);
OpResult op_rename_room(App& app, Json args);
OpResult op_set_room_icon(App& app, Json args);
OpResult op_create_invite(App& app, Json args);
OpResult op_cancel_invites(App& app, Json args);
OpResult op_answer_ask(App& app, Json args);
OpResult op_remove_peer(App& app, Json args);
OpResult op_measure_speed(App& app, Json args);
OpResult op_check(App& app, Json args);
OpResult op_set_profile(App& app, Json args);

// --- events and the board (event_ops.cpp)
OpResult op_add_event(App& app, Json args);
OpResult op_event_action(App& app, Json args);
OpResult op_delete_ai_notes(App& app, Json args);
OpResult op_put_board_card(App& app, Json args);
OpResult op_open_board_window(App& app, Json args);
OpResult op_close_board_window(App& app, Json args);
OpResult op_set_fullscreen(App& app, Json args);

// --- recording and capture (capture_ops.cpp)
OpResult op_start_recording(App& app, Json args);
OpResult op_stop_recording(App& app, Json args);
OpResult op_mark(App& app, Json args);
OpResult op_set_source(App& app, Json args);
OpResult op_list_mics(App& app, Json args);
OpResult op_list_sources(App& app, Json args);
OpResult op_set_mic(App& app, Json args);
OpResult op_set_mix(App& app, Json args);
OpResult op_set_quality(App& app, Json args);
OpResult op_set_limit(App& app, Json args);
OpResult op_set_codecs(App& app, Json args);

// --- the Watch Party (party_ops.cpp)
OpResult op_party_on(App& app, Json args);
OpResult op_party_act(App& app, Json args);
OpResult op_party_typing(App& app, Json args);
OpResult op_draw(App& app, Json args);

// --- analysis extensions (plugin_ops.cpp)
OpResult op_room_plugins(App& app, Json args);
OpResult op_set_room_plugin(App& app, Json args);
OpResult op_set_plugin_runner(App& app, Json args);
OpResult op_set_plugin_order(App& app, Json args);
OpResult op_set_plugin_setting(App& app, Json args);
OpResult op_retry_job(App& app, Json args);

// --- a room's recordings on this PC (set_ops.cpp)
OpResult op_delete_set(App& app, Json args);
OpResult op_delete_set_everywhere(App& app, Json args);
OpResult op_download_set(App& app, Json args);
OpResult op_focus_set(App& app, Json args);
// The export operations live with the export; its module plugs them in at start. Unplugged they
// answer not_built_text.
struct ExportHooks {
    OpHandler export_check = nullptr;
    OpHandler export_folder = nullptr;
    OpHandler export_target = nullptr;
};
ExportHooks& export_hooks();
OpResult op_export_check(App& app, Json args);
OpResult op_export_folder(App& app, Json args);
OpResult op_export_target(App& app, Json args);
OpResult op_cancel_download(App& app, Json args);

// --- settings
OpResult op_set_name(App& app, Json args);
OpResult op_set_language(App& app, Json args);
OpResult op_set_hotkey(App& app, Json args);
OpResult op_set_layout(App& app, Json args);
OpResult op_set_relays(App& app, Json args);
OpResult op_set_export_base(App& app, Json args);
OpResult op_set_notify_joins(App& app, Json args);

// Stores a setting, saves settings.json, and on a failed save puts the old value back (unless
// another change replaced it meanwhile), so the app never shows a setting a restart would lose.
// No lock is held across the save.
template <class T>
Status store_and_save(App& app, Locked<T>& setting, T value) {
    T old = setting.with([&](T& current) {
        T previous = std::move(current);
        current = value;
        return previous;
    });
    Status saved = save_settings(app);
    if (!saved) {
        setting.with([&](T& current) {
            bool same;
            if constexpr (std::is_same_v<T, Json>) same = same_value(current, value);
            else same = current == value;
            if (same) current = std::move(old);
        });
    }
    return saved;
}

// Null after a save, or the refusal settings_not_saved_text.
inline OpResult saved_or_refused(const Status& saved) {
    if (!saved) return refuse(std::string(settings_not_saved_text));
    return op_null();
}

// The window shell's services that the settings operations call; the shell plugs them in at
// start. Unplugged: no menu bar to rebuild, no hotkey can be set.
struct SettingsHooks {
    std::function<Status(App&)> build_menu_bar;
    std::function<Status(App&, std::string_view action, std::string_view keys)> set_hotkey_setting;
};
SettingsHooks& settings_hooks();

// --- data, reset and update (data_ops.cpp, update_ops.cpp)
OpResult op_check_update(App& app, Json args);
OpResult op_install_update(App& app, Json args);
OpResult op_data_info(App& app, Json args);
OpResult op_reset(App& app, Json args);
OpResult op_dismiss_recovery(App& app, Json args);
OpResult op_crash_seen(App& app, Json args);
OpResult op_debug_flow(App& app, Json args);
OpResult op_debug_report(App& app, Json args);
OpResult op_retry_ffmpeg(App& app, Json args);

// --- the window's self-report and state
OpResult op_ui_commands(App& app, Json args);
OpResult op_ui_state(App& app, Json args);
OpResult op_ui_do(App& app, Json args);
OpResult op_ui_log(App& app, Json args);
OpResult op_state(App& app, Json args);

// The kind check of ui_do: "string", "number", "integer", "boolean" or an array of allowed values.
bool satisfies_arg_kind(const Json& kind, const Json& value);

}  // namespace qvn
