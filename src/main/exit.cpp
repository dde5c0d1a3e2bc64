#include "main/exit.hpp"

#include <signal.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/app.hpp"
#include "app/data.hpp"
#include "app/settings.hpp"
#include "diag/log.hpp"
#include "main/setup.hpp"
#include "platform/process.hpp"
#include "quic/endpoint.hpp"
#include "rooms/room.hpp"

namespace qvn {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Held while the steps run: a second road waits for the first to finish.
std::mutex g_steps_mutex;
bool g_steps_done = false;
// The exit question or the exit itself is under way (a second close only brings it forward).
std::atomic<bool> g_exit_requested{false};

std::mutex g_folder_mutex;
std::optional<fs::path> g_locked_folder;

ExitHooks& hooks_storage() {
    static ExitHooks h;
    return h;
}

void stop_api(App& app) {
    auto& hooks = exit_hooks();
    if (hooks.stop_api) {
        hooks.stop_api(app);
    } else {
        std::error_code ec;
        fs::remove(app.data_dir / "api.json", ec);
    }
}

// Every writer refuses from here on; the writes already under way finish under their locks.
void close_data_folder(App& app) {
    set_exit_phase(ExitPhase::closed);
    { std::lock_guard wait(app.log_lock); }
    { std::lock_guard wait(settings_save_lock()); }
}

// Releases the folder: writers closed, the local API stopped (api.json goes), then the lock.
void release_folder(App& app) {
    close_data_folder(app);
    stop_api(app);
    unlock_data_folder(app.data_dir);
}

void run_steps(App& app, bool release) {
    std::lock_guard lock(g_steps_mutex);
    if (g_steps_done) return;
    set_exit_phase(ExitPhase::stopping);
    auto& hooks = exit_hooks();
    if (hooks.end_part) hooks.end_part(app);
    if (hooks.cancel_export) hooks.cancel_export(app);
    if (hooks.stop_jobs) hooks.stop_jobs(app);
    wait_until_jobs_stopped();
    retry_rooms_save(app);  // a room change whose save failed must not be lost with the process
    save_read_logs(app);
    // Every caller ends the process next: peers hear the close now, and the home router's port mapping goes.
    if (app.endpoint) app.endpoint->close();
    if (release) {
        release_folder(app);
    } else {
        close_data_folder(app);
    }
    g_steps_done = true;
}

const char* signal_text(int sig) {
    switch (sig) {
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        default: return "a signal";
    }
}

}  // namespace

ExitHooks& exit_hooks() { return hooks_storage(); }

bool wait_until_jobs_stopped() {
    auto& hooks = exit_hooks();
    if (!hooks.job_running) return true;
    return retry_until_deadline(10s, 250ms, [&] { return !hooks.job_running(); });
}

void shutdown_thread(std::shared_ptr<App> app) {
    if (app) run_steps(*app, true);
}

void shutdown_app(App& app) { run_steps(app, false); }

void note_locked_data_folder(const fs::path& folder) {
    std::lock_guard lock(g_folder_mutex);
    g_locked_folder = folder;
}

void on_window_event(Host& host, const std::string& label, WindowEvent event, const WindowActions& actions) {
    if (event != WindowEvent::close_requested) return;
    // The close itself is always prevented: the host never closes a window on its own.
    if (label == "main") {
        if (auto app = managed_app()) {
            request_app_exit(host, std::move(app));
            return;
        }
        if (actions.hide) actions.hide(label);
        return;
    }
    if (label == "board") {
        if (actions.close_board) actions.close_board();
        return;
    }
    if (actions.hide) actions.hide(label);
}

void request_app_exit(Host& host, std::shared_ptr<App> app) {
    if (g_exit_requested.exchange(true)) {
        host.show_main_window();  // the question (or the exit) already runs: bring it forward
        return;
    }
    spawn_detached([&host, app = std::move(app)] {
        auto& hooks = exit_hooks();
        if (hooks.confirm_exit && !hooks.confirm_exit(host, *app)) {
            g_exit_requested = false;  // "Cancel": everything keeps running
            return;
        }
        shutdown_thread(app);
        host.request_exit(0);
    });
}

void on_exit() {
    auto app = managed_app();
    if (!app) return;
    log_info("app", "exiting");
    std::lock_guard lock(g_steps_mutex);
    if (data_folder_closed()) return;  // the steps released the folder; nothing may touch it now
    if (exit_hooks().stop_jobs) exit_hooks().stop_jobs(*app);
    release_folder(*app);
}

void end_session(int signal) {
    log_info("app", "the system is ending the app ({})", signal_text(signal));
    if (auto app = managed_app()) {
        shutdown_thread(std::move(app));
    } else {
        // Still starting: only the lock is ours to give back.
        std::optional<fs::path> folder;
        {
            std::lock_guard lock(g_folder_mutex);
            folder = g_locked_folder;
        }
        set_exit_phase(ExitPhase::closed);
        if (folder) unlock_data_folder(*folder);
    }
    end_process(0);
}

void end_process(int code) {
    kill_all_jobs();
    std::fflush(nullptr);
    std::_Exit(code);
}

namespace exit_testing {
void reset() {
    std::lock_guard lock(g_steps_mutex);
    g_steps_done = false;
    g_exit_requested = false;
    set_exit_phase(ExitPhase::running);
    hooks_storage() = ExitHooks{};
    std::lock_guard folder_lock(g_folder_mutex);
    g_locked_folder.reset();
}
}  // namespace exit_testing

}  // namespace qvn
