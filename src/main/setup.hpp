#pragma once
// The set-up step: data folder, lock, boot, the App put into the managed state, and then every
// thread and task of the other subsystems started in one fixed order.
//
// The order lives in StartStep. A subsystem plugs its body into its slot in plug_start_steps
// (setup.cpp), the one list every later subsystem adds its line to; an empty slot is skipped, so
// the order never changes when a slot is filled.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/threads.hpp"
#include "base/result.hpp"
#include "platform/host.hpp"

namespace qvn {

struct App;

// --- The managed state: the App once set-up has built it, for every handler to look up.

std::shared_ptr<App> managed_app();
void set_managed_app(std::shared_ptr<App> app);

// --- Start steps, in the order set-up runs them

enum class StartStep : uint8_t {
    shell,               // menu bar, menu handler and shell thread; an error fails the set-up
    scan_recordings,     // scan the rooms' recording pieces, on the main thread
    standby_folders,     // delete the rooms' standby folders
    unsigned_leftovers,  // background clean-up of unsigned-log leftovers
    watcher,             // thread: the data-folder watcher
    peer_accept,         // task: accept peer connections
    relay_watch,         // task: watch the relay servers
    party_timer,         // task: the watch party's timer
    open_room,           // publish the profile, fill the peer table, dial the members
    local_api,           // start the local API when the switch or the setting asks for it
    hardware_query,      // starts the hardware query thread itself
    clock,               // starts the clock thread itself
    capture,             // thread: the capture thread
    disk_free,           // thread: the disk-free thread
    ffmpeg,              // thread: ffmpeg provisioning
    job_loop,            // thread: the analysis job scheduler
    thumbnails,          // thread: the thumbnail worker
    count
};

enum class StartKind {
    call,    // runs on the main thread; its error fails the set-up only for `shell`
    thread,  // runs on a thread of its own (spawn_app_thread)
};

std::string_view start_step_name(StartStep step);
StartKind start_step_kind(StartStep step);

using StartBody = std::function<Status(const std::shared_ptr<App>&)>;

class StartSteps {
public:
    void plug(StartStep step, StartBody body);
    bool plugged(StartStep step) const;
    // Runs every plugged step in order. Only the shell's error is returned; the others report
    // their own failures.
    Status run(const std::shared_ptr<App>& app) const;

private:
    std::array<StartBody, static_cast<size_t>(StartStep::count)> bodies_{};
};

// The process-wide table, filled once by plug_start_steps.
StartSteps& start_steps();

// Fills the start steps and the exit and watcher hooks with the subsystems' entry points.
void plug_start_steps(StartSteps& steps);

// --- Test-mode port of the web view

// QVN_TEST read as a port: an optional "+", then only digits, at most 65535.
std::optional<uint16_t> test_mode_port(std::string_view value);

// The web view's browser switches: the defaults, plus mute and the debugging port in test mode.
std::string webview_browser_args(std::optional<uint16_t> port);

// --- The set-up step

struct SetupOptions {
    bool api_switch = false;  // "--api" on the command line or QVN_API=1
};

// Runs on the main thread inside the host's loop. A folder held by another instance shows "The app
// is already running." (not in test mode) and ends the process with 0.
Status setup_app(const std::shared_ptr<Host>& host, const SetupOptions& options);

// The options the set-up step ran with (the local API step reads the switch).
const SetupOptions& setup_options();

// The "qvn" scheme: 503 with an empty body before the App exists; otherwise the scheme server
// answers on a thread of its own.
void on_custom_scheme(SchemeRequest request, SchemeResponder responder);

// The scheme server of the media subsystem; empty until it is plugged in (then 404).
std::function<SchemeResponse(App&, const SchemeRequest&)>& scheme_server();

}  // namespace qvn
