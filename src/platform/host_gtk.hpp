#pragma once
// The GTK 3 / WebKitGTK host, shared by its source files (host_gtk*.cpp); nothing else includes it.
//
// Every GTK and WebKit object is touched on the main thread only. Calls from other threads post a
// task and, where they answer, wait for it (on_main). The window table, the menu bar and the
// shortcut table are main-thread state and need no lock; the handlers set from any
// thread are behind mutex_; the task queue has its own lock.
//
// Schemes: "app" serves the page assets (the page's origin is app://localhost), "qvn" hands the
// media requests to the scheme handler, "ipc" carries the page commands that send raw bytes. The
// page bridge is a script injected at document start into the top frame; its commands arrive as
// script messages with a reply. Only windows of our own ("main", "board") whose page is on the
// asset origin are heard.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.hpp"
#include "platform/host_tasks.hpp"

namespace qvn {

inline constexpr std::string_view asset_origin = "app://localhost";

class GtkHost : public Host, public std::enable_shared_from_this<GtkHost> {
public:
    explicit GtkHost(GtkHostOptions options);

    bool has_window() const override { return true; }
    Result<int> run(std::function<Status()> setup) override;
    void post(std::function<void()> task) override;
    void request_exit(int code) override;
    void set_exit_handler(std::function<void()> handler) override;
    void set_window_event_handler(WindowEventHandler handler) override;
    void set_scheme_handler(SchemeHandler handler) override;
    void show_main_window() override { show_window("main"); }
    void show_message(MessageKind kind, std::string_view caption, std::string_view text) override;
    void emit(std::string_view event, const Json& payload) override;

    WindowFacts window_facts(std::string_view label) override;
    void open_window(WindowSpec spec) override;
    void show_window(std::string_view label) override;
    void hide_window(std::string_view label) override;
    void destroy_window(std::string_view label) override;
    Status set_fullscreen(std::string_view label, bool on) override;

    Status set_menu_bar(const MenuBar& bar) override;
    void update_menu_item(std::string_view id, std::optional<std::string> label, std::optional<bool> enabled) override;
    void set_menu_handler(std::function<void(const std::string& id)> handler) override;

    bool ask(std::string_view caption, std::string_view text, std::string_view confirm,
             std::string_view cancel) override;
    std::optional<std::string> pick_folder() override;

    void set_command_handler(PageCommandHandler handler) override;
    void set_asset_handler(AssetLookup lookup) override;

    void unregister_shortcuts() override;
    Status register_shortcut(const Shortcut& shortcut) override;
    void set_shortcut_handler(std::function<void(const Shortcut&)> handler) override;

    // --- main-thread internals of the source files

    struct Window {
        std::string label;
        GtkWidget* window = nullptr;
        GtkWidget* box = nullptr;
        WebKitWebView* view = nullptr;
        GtkWidget* menu_bar = nullptr;   // the current bar while the window carries one
        GtkAccelGroup* accel = nullptr;
        bool wants_menu = false;
        bool fullscreen = false;
        std::map<std::string, GtkWidget*> items;  // menu item id -> item of the current bar
        WindowSpec spec;
        guint save_timer = 0;            // pending write of the window state
    };

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
    // Runs `work` on the main thread and gives its result; at once when already there. When the
    // loop has ended and the task never runs, the result is the value-initialised T.
    template <class F>
    auto on_main(F&& work) -> decltype(work()) {
        using T = decltype(work());
        if (on_main_thread()) return work();
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        post([promise, work = std::forward<F>(work)]() mutable {
            if constexpr (std::is_void_v<T>) {
                work();
                promise->set_value();
            } else {
                promise->set_value(work());
            }
        });
        try {
            return future.get();
        } catch (const std::future_error&) {
            if constexpr (!std::is_void_v<T>) return T{};
        }
    }

    Window* find(std::string_view label);
    Window* find(WebKitWebView* view);
    void build_window(WindowSpec spec);
    void attach_menu_bar(Window& w);
    void warn(std::string_view text) const;
    void drain();
    void schedule_drain();
    template <class T>
    void keep(T& slot, T value) {
        std::lock_guard lock(mutex_);
        slot = std::move(value);
    }
    void save_window_state(Window& w);
    void dispatch_event(Window& w, std::string_view event, const std::string& payload_json);
    void on_script_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
    void on_asset_request(WebKitURISchemeRequest* request);
    void on_media_request(WebKitURISchemeRequest* request);
    void on_ipc_request(WebKitURISchemeRequest* request);
    void on_menu_item(const std::string& id);
    void on_shortcut(const std::string& accel);
    WebKitWebContext* web_context(const std::filesystem::path& data_dir);
    bool heard(Window& w) const;  // the window shows our page: its commands are taken

    GtkHostOptions options_;
    std::thread::id main_thread_;

    HostTasks tasks_;
    std::mutex mutex_;
    std::function<void()> exit_handler_;
    WindowEventHandler window_handler_;
    SchemeHandler scheme_handler_;
    PageCommandHandler command_handler_;
    AssetLookup asset_lookup_;
    std::function<void(const std::string&)> menu_handler_;
    std::function<void(const Shortcut&)> shortcut_handler_;

    // Main thread only.
    std::optional<Status> setup_error_;
    WebKitWebContext* context_ = nullptr;
    WebKitSettings* settings_ = nullptr;
    std::vector<std::unique_ptr<Window>> windows_;
    MenuBar bar_;                       // the bar set last; given to a window that carries one
    bool bar_set_ = false;
    std::map<std::string, Shortcut> shortcuts_;  // keybinder accelerator -> shortcut
    bool keybinder_ready_ = false;
};

// The page bridge that every page of our windows gets before its own scripts.
extern const char* const page_bridge_script;

// The dark look of the windows and the menu bar (menu bar #0F1115, text #E7E9EE, hot item
// #262B35, disabled text #8A92A3).
void apply_dark_look();

// A JSON value as JavaScript source: ASCII only, so no character of the text can end the
// expression or the line.
std::string js_literal(const Json& value);

}  // namespace qvn
