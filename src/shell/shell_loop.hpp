#pragma once
// The shell thread: once a second it reads a few values of the App, compares them with what it saw
// before and turns changes into native effects: the mark hotkey follows the recording state, the
// recording menu items their labels, and desktop notices follow capture problems at the start of
// a recording, new join requests and members who came online (then the join chime).
//
// A round is written against ShellPorts so that tests drive it with fakes; live_shell_ports gives
// the App's and the host's own.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "base/json.hpp"
#include "platform/host.hpp"

namespace qvn {

struct ShellView {
    bool recording = false;
    bool debrief = false;
    std::string language;
    std::string mark_keys;
    bool operator==(const ShellView&) const = default;
};

// What one round carries to the next.
struct ShellLoopState {
    std::optional<ShellView> previous;
    std::optional<std::string> previous_recording;
    std::set<std::string> seen_asks;
};

struct ShellPorts {
    std::function<bool()> recording;
    std::function<bool()> debrief;
    std::function<std::optional<std::string>()> session_id;
    std::function<std::string()> language;
    std::function<std::string()> mark_keys;
    std::function<void(const std::string& keys)> register_hotkey;
    std::function<void(std::string_view label, bool mark_enabled)> set_recording_items;
    std::function<std::vector<std::string>()> capture_missing;
    std::function<WindowFacts()> main_window;
    std::function<Json()> pending_asks;  // [{"id","name"}...]
    // Runs the work with the join-notice queue under its lock.
    std::function<std::vector<JoinNotice>(const std::function<std::vector<JoinNotice>(std::vector<JoinNotice>&)>&)>
        with_join_queue;
    std::function<Instant()> now;
    std::function<std::string()> room_name;        // "" without an open room
    std::function<std::string()> shell_time_text;  // the join-request body
    std::function<void(const std::string& title, const std::string& body)> notify;
    std::function<void()> chime;
    std::function<void(const std::string& line)> log;
};

// The text of a capture problem code.
std::string_view capture_problem_text(std::string_view code);

// One round, steps 1 to 8.
void shell_round(ShellLoopState& state, const ShellPorts& ports);

ShellPorts live_shell_ports(Host& host, std::shared_ptr<App> app);

// The thread body: a round, then one second of sleep, for the life of the process.
[[noreturn]] void shell_loop(Host& host, std::shared_ptr<App> app);

}  // namespace qvn
