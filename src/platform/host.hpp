#pragma once
// The window framework as the application sees it: the main-thread loop that runs the set-up step
// and every window task, the window events, the "qvn" scheme, message boxes and the exit with a
// code. Two implementations: the windowless host (here, host_headless) for servers and CI, and
// the GTK/WebKitGTK one for a display.
//
// Threads: run() owns the calling thread (the main thread). post, request_exit, emit and the
// scheme responder may be called from any thread. Handlers are called on the main thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/app_handle.hpp"

namespace qvn {

enum class MessageKind { info, error };

// One request of the "qvn" scheme.
struct SchemeRequest {
    std::string method = "GET";
    std::string uri;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct SchemeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Finishes one scheme request; called exactly once, from any thread.
using SchemeResponder = std::function<void(SchemeResponse)>;
// Called on the main thread for every request; returns at once and answers later.
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

enum class WindowEvent { close_requested, focused, moved, resized };
// Called on the main thread with the window's label ("main", "board", ...).
using WindowEventHandler = std::function<void(const std::string& label, WindowEvent event)>;

class Host : public AppHandle {
public:
    ~Host() override = default;

    // True when the host shows windows (a display exists).
    virtual bool has_window() const = 0;

    // Runs the loop on the calling thread until the exit. `setup` runs once on the loop, before any
    // other task; its error ends the loop and comes back as the error here. Otherwise the result is
    // the exit code given to request_exit.
    virtual Result<int> run(std::function<Status()> setup) = 0;

    // Runs `task` on the main thread, after the tasks posted before it.
    virtual void post(std::function<void()> task) = 0;

    // The framework's exit: on the main thread the exit handler runs, then the loop ends with
    // `code`. A second request while one is under way changes nothing.
    virtual void request_exit(int code) = 0;

    // The run-event handler of the exit (runs on the main thread just before the loop ends).
    virtual void set_exit_handler(std::function<void()> handler) = 0;
    virtual void set_window_event_handler(WindowEventHandler handler) = 0;
    virtual void set_scheme_handler(SchemeHandler handler) = 0;

    // Shows, restores and focuses the main window (nothing without a window).
    virtual void show_main_window() = 0;

    // A blocking message box; without a window one line on the standard error stream.
    virtual void show_message(MessageKind kind, std::string_view caption, std::string_view text) = 0;
};

// The windowless host: a plain main-thread task queue.
std::shared_ptr<Host> make_headless_host();

// The text of a message box as one line: "caption: text", line breaks folded into single blanks.
std::string message_line(std::string_view caption, std::string_view text);

// --- Process signals

// Ignores SIGPIPE and blocks SIGTERM, SIGHUP and SIGINT in the calling thread, so that every
// thread started later inherits the mask and only the session-end thread takes them. Call it at
// the top of main, before any thread starts.
void prepare_process_signals();

// Starts the thread that waits for SIGTERM, SIGHUP or SIGINT (the session or the user ending the
// app) and calls `on_end` with the signal number on that thread. A second signal while `on_end`
// runs is ignored. Returns at once.
void start_session_end_thread(std::function<void(int signal)> on_end);

}  // namespace qvn
