#pragma once
// The window framework as the application sees it: the main-thread loop that runs the set-up step
// and every window task, the windows by label with their web views, the page bridge (commands,
// events, the page assets, the "qvn" scheme), the menu bar, message boxes and the folder picker,
// the system-wide shortcut and the exit with a code. Two implementations: the windowless host
// (host_headless) for servers and CI, and the GTK/WebKitGTK one for a display (host_gtk).
//
// Threads: run() owns the calling thread (the main thread). Everything else may be called from
// any thread; window work is carried to the main thread. Handlers are called on the main thread,
// except where a comment says otherwise. The calls that wait for the user (show_message, ask,
// pick_folder) block their caller and must not be made from a task that the main loop waits for.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/shortcut.hpp"
#include "platform/app_handle.hpp"

namespace qvn {

enum class MessageKind { info, error, warning };

// A window's state as the shell reads it; an empty field is one the host could not read.
struct WindowFacts {
    bool exists = false;
    std::optional<bool> visible;
    std::optional<bool> minimized;
    std::optional<bool> focused;
};

// A window to build: its label, the page it shows and its frame.
struct WindowSpec {
    std::string label;
    std::string page;   // the asset path with its query: "index.html", "index.html?board"
    std::string title;  // empty: the framework's default until the page sets one
    int width = 0, height = 0;          // inner size, logical pixels
    int min_width = 0, min_height = 0;
    uint32_t background = 0x000000;     // 0xRRGGBB, opaque, window and web view
    bool centered = false;
    bool menu_bar = false;              // the window carries the menu bar
    bool restore_state = false;         // size and place from .window-state.json
    std::filesystem::path data_dir;     // the web view's data (local storage) lives under it
};

// One item of a menu; an empty id is a separator.
struct MenuItem {
    std::string id;
    std::string label;   // already translated; a tab and a text after it show as a key hint
    bool enabled = true;
    std::optional<std::string> accelerator;  // shortcut text, "CmdOrCtrl+," or "F11"
};
struct Menu {
    std::string title;
    std::vector<MenuItem> items;
};
using MenuBar = std::vector<Menu>;

// A page asset as the asset scheme serves it.
struct Asset {
    std::string body;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
};
// The asset for a path ("index.html", "util.js"); called on the main thread.
using AssetLookup = std::function<Asset(std::string_view path)>;

// One command of a page: the sending window's label, the command, its named arguments, and the
// raw body when the page sent bytes. `reply` is called exactly once, from any thread; an error
// rejects the page's promise with its text.
struct PageCommand {
    std::string window;
    std::string command;
    Json args = Json::object();
    std::optional<std::string> body;
};
using PageReply = std::function<void(Result<Json>)>;
using PageCommandHandler = std::function<void(PageCommand, PageReply)>;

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

    // --- Windows by label. Without a display there are none: facts say "absent", requests do
    // nothing, and full screen answers "No such window.".

    virtual WindowFacts window_facts(std::string_view label) { return {}; }
    // Builds the window on the main thread, or shows, restores and focuses it when one with the
    // label exists. Returns at once; a failed build is the host's to log.
    virtual void open_window(WindowSpec spec) {}
    // Show, then restore, then focus: three requests, each failure ignored.
    virtual void show_window(std::string_view label) {}
    virtual void hide_window(std::string_view label) {}
    // Destroys it without a close request; nothing when it is absent.
    virtual void destroy_window(std::string_view label) {}
    // "No such window." when absent. Full screen hides the window's menu bar, leaving shows it.
    virtual Status set_fullscreen(std::string_view label, bool on);

    // --- The menu bar of the window that carries one. Without a window it is kept nowhere.

    // Replaces the whole bar; an accelerator the host cannot take leaves its item without one.
    virtual Status set_menu_bar(const MenuBar& bar) { return {}; }
    // Changes one item of the current bar; nothing when the bar has no such item.
    virtual void update_menu_item(std::string_view id, std::optional<std::string> label, std::optional<bool> enabled) {}
    // Called on the main thread with the item's id, for a click and for its accelerator.
    virtual void set_menu_handler(std::function<void(const std::string& id)> handler) {}

    // --- Dialogs that wait for the user (any thread; the caller blocks until they close).

    // A warning with two buttons; true only for the confirming one. Without a window: false.
    virtual bool ask(std::string_view caption, std::string_view text, std::string_view confirm,
                     std::string_view cancel) {
        return false;
    }
    // A folder picker starting in the user's Documents folder; nothing when cancelled.
    virtual std::optional<std::string> pick_folder() { return std::nullopt; }

    // --- The page bridge

    virtual void set_command_handler(PageCommandHandler handler) {}
    virtual void set_asset_handler(AssetLookup lookup) {}

    // --- The system-wide shortcut (one at a time). Without a display nothing is registered and
    // registering succeeds; a shortcut another program holds fails with a text beginning with
    // "HotKey already registered".

    virtual void unregister_shortcuts() {}
    virtual Status register_shortcut(const Shortcut& shortcut) { return {}; }
    // Called for each press (never a release) of the registered shortcut.
    virtual void set_shortcut_handler(std::function<void(const Shortcut&)> handler) {}
};

inline constexpr std::string_view no_such_window = "No such window.";

// The windowless host: a plain main-thread task queue.
std::shared_ptr<Host> make_headless_host();

// The GTK/WebKitGTK host when a display can be opened, else nothing. `automation` lets a
// WebDriver session drive the windows (only ever asked for in test mode).
struct GtkHostOptions {
    bool automation = false;
    bool console_to_stdout = false;  // the pages' console messages on the standard output
    std::function<void(std::string_view text)> warn;  // where the host's own warnings go
    std::function<void(std::string_view label)> page_loaded;  // a window's page finished loading
};
std::shared_ptr<Host> make_gtk_host(const GtkHostOptions& options);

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
