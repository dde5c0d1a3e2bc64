/*
 * Starts the shell and hooks it into the rest of the program. start_shell builds the menu bar
 * first and returns its error before anything else is installed. It then routes menu events and
 * shortcuts to their handlers and spawns the shell loop on a detached thread that shares ownership
 * of the App. plug_shell fills the settings, room, board and window hook tables with lambdas that
 * find the App's host through host_of. When there is no host, those lambdas do nothing, or return
 * an empty Status, nullopt or an error.
 */
#include "shell/start.hpp"

#include "app/app.hpp"
#include "app/threads.hpp"
#include "base/shortcut.hpp"
#include "base/ui_text.hpp"
#include "base/values.hpp"
#include "notes/board_window.hpp"
#include "ops/feedback.hpp"
#include "ops/handlers.hpp"
#include "ops/window_commands.hpp"
#include "rooms/lifecycle.hpp"
#include "shell/hotkey.hpp"
#include "shell/menu.hpp"
#include "shell/menu_commands.hpp"
#include "shell/notices.hpp"
#include "shell/shell_loop.hpp"

namespace qvn {

// A function-local static, so there is one ShellHooks per process, built on the first call;
// whoever fills the hooks and confirm_exit read the same object.
ShellHooks& shell_hooks() {
    static ShellHooks hooks;
    return hooks;
}

std::string startup_box_language() { return system_ui_language(); }

void show_already_running(Host& host) {
    const std::string language = startup_box_language();
    host.show_message(MessageKind::info, product_name_text(language), tr(language, "The app is already running."));
}

void show_main_window(Host& host) {
    // Without a "main" window it returns before showing anything, so "shown" is emitted only after
    // a show.
    if (!host.window_facts("main").exists) return;
    host.show_window("main");
    host.emit("shown", Json(nullptr));
}

Status start_shell(Host& host, std::shared_ptr<App> app) {
    if (Status built = build_menu_bar(host, *app); !built) return built;
    // The handler captures the host by reference and the App by shared_ptr, so the host must
    // outlive every menu event.
    host.set_menu_handler([&host, app](const std::string& id) { on_menu_event(host, app, id); });
    host.set_shortcut_handler([app](const Shortcut& pressed) { on_hotkey(*app, pressed); });
    // The detached thread holds its own copy of the shared_ptr, which keeps the App alive for as
    // long as shell_loop runs.
    spawn_detached([&host, app] { shell_loop(host, app); });
    return {};
}

bool confirm_exit(Host& host, App& app) {
    auto& hooks = shell_hooks();
    // An unset hook counts as false, so with empty hooks neither flag is set and the function
    // returns true without asking.
    const bool exporting = hooks.export_running && hooks.export_running(app);
    const bool arriving = hooks.history_transfers_active && hooks.history_transfers_active(app);
    if (!exporting && !arriving) return true;
    // The main window is brought forward before the question, so the dialog appears with it.
    show_main_window(host);
    const std::string language = ui_language(app.language.get());
    // When both an export and arriving files are true, the export question is the one asked.
    std::string_view question =
        exporting ? "Cancel the export and exit?" : "Files are still arriving. Exit anyway?";
    return host.ask(product_name_text(language), tr(language, question), tr(language, "Exit"), tr(language, "Cancel"));
}

WindowSpec board_window_spec(const std::filesystem::path& data_dir) {
    WindowSpec spec;
    spec.label = "board";
    spec.page = "index.html?board";
    spec.title = std::string(product_name);
    spec.width = 1100;
    spec.height = 760;
    spec.min_width = 480;
    spec.min_height = 320;
    spec.background = 0x0C0E12;
    spec.centered = true;
    spec.data_dir = data_dir;
    return spec;
}

void open_board(Host& host, App& app) { host.open_window(board_window_spec(app.data_dir)); }

void close_board(Host& host) { host.destroy_window("board"); }

Status set_window_fullscreen(Host& host, std::string_view label, bool on) { return host.set_fullscreen(label, on); }

std::optional<std::string> pick_folder(Host& host) { return host.pick_folder(); }

void plug_shell() {
    settings_hooks().build_menu_bar = [](App& app) -> Status {
        // With no host, the rebuild reports success instead of an error.
        Host* host = host_of(app);
        return host ? build_menu_bar(*host, app) : Status{};
    };
    settings_hooks().set_hotkey_setting = [](App& app, std::string_view action, std::string_view keys) {
        return set_hotkey_setting(app, action, keys);
    };
    // Join events from the room code become shell notices; known is passed through untouched.
    room_hooks().member_joined = [](App& app, const std::string& id, const std::string& name, uint64_t known) {
        queue_join_notice(app, id, name, known);
    };
    auto& board = board_window_services();
    board.open_board = [](App& app) {
        if (Host* host = host_of(app)) open_board(*host, app);
    };
    board.close_board = [](App& app) {
        if (Host* host = host_of(app)) close_board(*host);
    };
    board.set_window_fullscreen = [](App& app, std::string_view label, bool on) -> Status {
        Host* host = host_of(app);
        // Without a host this reports no_such_window, while the open and close hooks above simply
        // do nothing.
        if (!host) return error(std::string(no_such_window));
        return set_window_fullscreen(*host, label, on);
    };
    window_services().pick_folder_dialog = [](App& app) -> std::optional<std::string> {
        Host* host = host_of(app);
        return host ? pick_folder(*host) : std::nullopt;
    };
    // The host pointer is passed as is, so feedback_picture also receives a null host.
    window_services().feedback_picture = [](App& app) -> Result<Json> { return feedback_picture(app, host_of(app)); };
}

}  // namespace qvn
