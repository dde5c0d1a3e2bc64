/*
 * Manages the global "mark" shortcut. A shortcut is held only during a recording session, and
 * pressing it runs the mark operation. Changing the setting first tries a trial registration,
 * keeps the old key on any failure, and saves the setting only after registration succeeds.
 * hotkey_taken records whether the last in-session registration failed.
 */
#include "shell/hotkey.hpp"

#include "app/app.hpp"
#include "app/settings.hpp"
#include "base/ui_text.hpp"
#include "base/values.hpp"
#include "diag/log.hpp"
#include "ops/ops.hpp"
#include "rooms/room.hpp"
#include "shell/menu.hpp"
#include "shell/notices.hpp"

namespace qvn {

namespace {

std::string shortcut_line(std::string_view keys, const std::string& error) {
    // The wording depends on the host's error text: a message starting "HotKey already registered"
    // means another app holds the keys.
    const bool held = std::string_view(error).starts_with("HotKey already registered");
    return fmt::format("the mark shortcut {} {}: {}", keys,
                       held ? "is already registered by another app" : "could not be registered", error);
}

}  // namespace

std::optional<std::string> apply_mark_shortcut(Host& host, std::string_view keys, bool active) {
    // Every shortcut is dropped first, so unparseable, unusable or inactive keys leave nothing
    // registered. Those cases return nothing, so an empty result does not mean a shortcut is held.
    host.unregister_shortcuts();
    auto shortcut = parse_shortcut(keys);
    if (!shortcut || !is_usable_mark_shortcut(keys)) return std::nullopt;
    if (!active) return std::nullopt;
    if (Status registered = host.register_shortcut(*shortcut); !registered) return registered.error();
    return std::nullopt;
}

void register_hotkey(App& app, std::string_view keys) {
    const bool active = in_recording_session(app);
    Host* host = host_of(app);
    std::optional<std::string> failure = host ? apply_mark_shortcut(*host, keys, active) : std::nullopt;
    // Outside a session the shortcut has just been dropped, and hotkey_taken keeps its previous
    // value.
    if (!active) return;
    if (failure) log_warn("shell", "{}", shortcut_line(keys, *failure));
    app.hotkey_taken.set(failure.has_value());
}

Status set_hotkey_setting(App& app, std::string_view action, std::string_view keys) {
    if (action != "mark") return error(std::string(unknown_shortcut_text));
    const std::string old_keys = app.hotkey_mark.get();
    if (!is_usable_mark_shortcut(keys)) return error(std::string(shortcut_needs_modifier_text));
    // The window keeps these two for itself; a start would replace them by the default anyway.
    if (is_reserved_mark_shortcut(keys)) return error(std::string(shortcut_reserved_text));
    Host* host = host_of(app);
    if (host) {
        // This trial registration runs even outside a session. register_hotkey below drops the
        // shortcut again if no session is active.
        if (auto failure = apply_mark_shortcut(*host, keys, true)) {
            log_info("shell", "{}", shortcut_line(keys, *failure));
            register_hotkey(app, old_keys);
            return error(std::string(shortcut_in_use_text));
        }
    }
    // The trial succeeded, so any earlier failure flag is cleared before the session rule
    // registers the keys again.
    app.hotkey_taken.set(false);
    register_hotkey(app, keys);
    app.hotkey_mark.set(std::string(keys));
    if (Status saved = save_settings(app); !saved) {
        // What the user chose would be gone after a restart: keep the old key.
        app.hotkey_mark.set(old_keys);
        register_hotkey(app, old_keys);
        return saved;
    }
    if (host) (void)build_menu_bar(*host, app);
    return {};
}

void on_hotkey(App& app, const Shortcut& pressed) {
    const bool mark = app.hotkey_mark.with([&](const std::string& keys) {
        auto parsed = parse_shortcut(keys);
        return parsed && is_usable_mark_shortcut(keys) && *parsed == pressed;
    });
    if (mark) mark_from_shell(app);
}

void mark_from_shell(App& app) {
    OpResult result = run_op(app, "mark", Json(nullptr), "the shell");
    // Only a successful operation, one that returns JSON, leads to a notice, and only while the
    // main window is not in front.
    if (!std::holds_alternative<Json>(result)) return;
    if (main_window_in_front(app)) return;
    notify(tr(ui_language(app.language.get()), "Moment marked"), "");
}

}  // namespace qvn
