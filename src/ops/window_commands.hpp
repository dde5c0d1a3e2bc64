#pragma once
// The window's twelve native commands. The host's command bridge hands every request here with
// the sending window's label; the windowless host has no page, so tools and tests call
// handle_window_command directly.
//
// Commands that run at once answer before handle_window_command returns. The task commands
// (`call`, `pick_folder`, `feedback_snap`, `feedback_preview`, `send_feedback`,
// `convert_picture`) put their work on the blocking pool and answer from there.
//
// Also the Watch Party's follow-up of a `party_act`: one second after the last act of a burst the
// party is sent once more and its view recorded.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace qvn {

struct WindowRequest {
    std::string command;
    std::string window = "main";     // the sending window's label
    Json args = Json::object();      // the named arguments
    std::optional<std::string> body{};  // the raw request body, when the page sent bytes
};

// A value resolves the page's request; an error rejects it with its text.
using WindowReply = std::function<void(Result<Json>)>;

// False when the command is not one of the twelve (the framework refuses it); otherwise `reply`
// is called exactly once, now or from the blocking pool.
bool handle_window_command(std::shared_ptr<App> app, WindowRequest request, WindowReply reply);

inline constexpr std::string_view image_not_valid_text = "That image is not valid.";

// The services behind the commands that belong to the shell, the recorder and the diagnostics;
// each part plugs its own in at start. Unplugged: links and folders open with xdg-open, the
// folder picker answers null (no dialog without a window), and the others refuse.
struct WindowServices {
    std::function<void(std::string url)> open_link;
    std::function<void(const std::filesystem::path& folder)> open_folder;
    std::function<std::optional<std::string>(App&)> pick_folder_dialog;
    std::function<Result<Json>(App&)> feedback_picture;
    std::function<Result<Json>(App&)> report_diagnostics;
    std::function<Result<Json>(App&, Json args)> send_report;
    std::function<Result<std::string>(App&, std::string bytes)> convert_picture_file;
};
WindowServices& window_services();

// A link the shell may open: "https://" or "http://", at most 2048 bytes, only the printable
// characters 33 to 126 other than the double quote.
bool is_openable_link(std::string_view url);

// True when the App's host shows windows, so a window labelled "main" exists.
bool has_main_window(App& app);

// The window-shown flag: whether the main window is on screen (the level meter sends its events
// only then). Written only by `window_shown` from the main window.
std::atomic<bool>& window_shown_flag();

// The blocking pool of the window's tasks: a few threads for work that may take long.
void run_blocking(std::function<void()> work);

// The runtime's text for a task whose work ended without a result.
std::string failed_task_text(std::string_view what);

// The Watch Party's services the follow-up calls; the party code plugs them in at start.
// Unplugged they do nothing.
struct PartyHooks {
    std::function<void(App&)> send_now;                   // send the party state to the members now
    std::function<void(App&, int64_t t_us)> append_record;  // the party record, while this PC records
};
PartyHooks& party_hooks();

inline constexpr std::chrono::milliseconds party_follow_up_delay{1000};

// The follow-up's check: when the party is on and `act` is still its latest act, clears it and,
// after the party lock is released, sends the party and appends its record with `t_us`. True
// when it did.
bool party_follow_up_check(App& app, Instant act, int64_t t_us);

// Runs the check `delay` after the act on the peer runtime; nobody waits for it.
void party_follow_up(std::shared_ptr<App> app, Instant act, int64_t t_us,
                     std::chrono::milliseconds delay = party_follow_up_delay);

}  // namespace qvn
