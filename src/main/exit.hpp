#pragma once
// Closing windows and the exit sequence. Every road to the end (the exit question, the session
// end by SIGTERM/SIGHUP/SIGINT, the reset) runs the same ordered shutdown steps, once per process:
//   1 end_part   2 cancel_export   3 stop_jobs   4 wait until no job runs (250 ms, at most 10 s)
//   5 save_read_logs   6 close the folder to writers, stop the local API (api.json deleted)
//   7 unlock the data folder (delete app.lock)
// api.json goes before the unlock, and nothing of this process writes the data folder after it,
// so an instance started right after the unlock keeps its own files.
//
// The steps move the process-wide exit phase (base/exit_phase.hpp) that background work reads.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/exit_phase.hpp"
#include "platform/host.hpp"

namespace qvn {

struct App;

// What the steps call in the other subsystems; each is plugged in by its subsystem at start
// (setup.cpp) and is skipped while empty.
struct ExitHooks {
    std::function<void(App&)> end_part;       // end this PC's recording part, its end record logged
    std::function<void(App&)> cancel_export;  // end a running export's ffmpeg
    std::function<void(App&)> stop_jobs;      // tell analysis to stop; a running job gets its stop record
    std::function<bool()> job_running;        // true while an analysis job runs
    std::function<void(App&)> stop_api;       // stop the local API and delete api.json; default: delete it
    // The exit question (subsystem 14); returns false when the user chose "Cancel". Runs on its
    // own thread. Empty: no question.
    std::function<bool(Host&, App&)> confirm_exit;
};
ExitHooks& exit_hooks();

// Step 4: waits until no analysis job runs, checking every 250 ms for at most 10 s.
bool wait_until_jobs_stopped();

// The full steps 1-7; on the calling thread. A second call (from another road) waits until the
// first has finished instead of running them again.
void shutdown_thread(std::shared_ptr<App> app);

// Steps 1-5 for the reset: app.lock stays held (and the folder closed to writers) so that the
// reset can clear the folder before anyone else may start on it; the reset unlocks it itself.
void shutdown_app(App& app);

// The window-event handler: a close is always prevented; "main" with the App asks to exit (a
// second close while the question or the exit runs only brings the window to the front); "board"
// is destroyed by `close_board`; any other window, and "main" before the App exists, is hidden.
struct WindowActions {
    std::function<void()> close_board;
    std::function<void(const std::string& label)> hide;
};
void on_window_event(Host& host, const std::string& label, WindowEvent event, const WindowActions& actions = {});

// The ordinary exit: the question (when hooked), then steps 1-7, then the framework's exit with 0.
// Starts its own thread and returns at once; does nothing while an exit is already under way.
void request_app_exit(Host& host, std::shared_ptr<App> app);

// The run-event exit step, on the main thread as the loop ends: logs "exiting" and, when the
// shutdown steps did not release the folder already, stops the jobs, closes the folder to
// writers, stops the local API and unlocks.
void on_exit();

// The session ended (a signal): steps 1-7 on the calling thread, then the process ends with 0.
// Before the App exists only the lock is released.
[[noreturn]] void end_session(int signal);

// The data folder this process has locked, noted by the set-up step as soon as it holds app.lock,
// so that a session end before the App exists can still release it.
void note_locked_data_folder(const std::filesystem::path& folder);

// Ends the process now with `code` after the last cleanup (child jobs killed, streams flushed),
// without running static destructors under threads that still run.
[[noreturn]] void end_process(int code);

namespace exit_testing {
// Back to the running phase with fresh hooks; tests only.
void reset();
}

}  // namespace qvn
