#pragma once
// The shell's start-up and its windows: start_shell (menu bar, menu handler, shell thread), the
// two start-up boxes, show_main_window, the exit question, the board window, full screen and the
// folder picker, and plug_shell, which hands the shell's services to the subsystems below it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/host.hpp"

namespace qvn {

struct App;

// What the shell asks of other parts of the program; plugged in at start. Empty: no export, no
// files arriving, and File › Exit does nothing.
struct ShellHooks {
    std::function<bool(App&)> export_running;
    std::function<bool(App&)> history_transfers_active;
    std::function<void(std::shared_ptr<App>)> request_exit;  // the exit question, steps and exit
};
ShellHooks& shell_hooks();

// The language of the start-up boxes: the system's alone, never the setting.
std::string startup_box_language();
// "The app is already running." with the product name as caption.
void show_already_running(Host& host);

// Shows, restores and focuses the main window, then emits "shown"; nothing without one.
void show_main_window(Host& host);

// Builds the menu bar (its error fails the start), installs the menu handler and starts the shell
// thread.
Status start_shell(Host& host, std::shared_ptr<App> app);

// The exit question: only while an export runs or files arrive; false when the user cancels.
bool confirm_exit(Host& host, App& app);

// The board window: "index.html?board", 1100 × 760, at least 480 × 320, #0C0E12, centred.
WindowSpec board_window_spec(const std::filesystem::path& data_dir);
void open_board(Host& host, App& app);
void close_board(Host& host);
Status set_window_fullscreen(Host& host, std::string_view label, bool on);
std::optional<std::string> pick_folder(Host& host);

// Plugs the shell into the operations and the peer code: menu rebuilds, hotkey changes, join
// notices, the board window and the folder picker.
void plug_shell();

}  // namespace qvn
