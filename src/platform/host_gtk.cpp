/*
 * Implements the host on GTK and WebKitGTK: tasks from any thread go into tasks_ and run on the
 * GTK main loop through idle callbacks that call drain, where a null task stands for the exit
 * request. Windows live in windows_ and are looked up by label or by web view from signal
 * callbacks; all of them share one web context whose "app", "ipc" and "qvn" schemes serve assets,
 * page commands and media. Page commands arrive as script messages or ipc requests, go to the
 * command handler with a reply callback, and the answer is posted back to the main thread before
 * WebKit is touched. Window geometry is read from and, after a delay, written to
 * .window-state.json, and dialogs block their caller through a promise when they are not run on
 * the main thread.
 */
#include "platform/host_gtk.hpp"

#include <cstring>
#include <fstream>
#include <sstream>

#include "base/exit_phase.hpp"
#include "platform/fs.hpp"

namespace qvn {

namespace fs = std::filesystem;

namespace {

// Kept in each window's data_dir as one JSON object keyed by window label; read by build_window
// and rewritten by save_window_state.
constexpr const char* window_state_file = ".window-state.json";

// Splits 0xRRGGBB into channels from 0 to 1 with full alpha: 0x336699 gives 0.2, 0.4, 0.6, 1.0.
GdkRGBA rgba(uint32_t rgb) {
    return GdkRGBA{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1.0};
}

std::string css_colour(uint32_t rgb) {
    char text[8];
    // The mask keeps the value to six hex digits, so the text fits the 8 bytes: 0x336699 becomes
    // "#336699" plus the terminator.
    std::snprintf(text, sizeof text, "#%06X", rgb & 0xffffff);
    return text;
}

// The text of a file, or nothing when it cannot be read.
std::optional<std::string> read_text(const fs::path& path) {
    // Binary mode so the bytes come back exactly as stored.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type,
            const std::vector<std::pair<std::string, std::string>>& headers, std::string body) {
    // The memory stream points at the bytes without copying them, so the body moves to the heap
    // where it outlives this call.
    auto* held = new std::string(std::move(body));
    GInputStream* stream = g_memory_input_stream_new();
    g_memory_input_stream_add_data(G_MEMORY_INPUT_STREAM(stream), held->data(), static_cast<gssize>(held->size()),
                                   nullptr);
    // The string is deleted when the stream is finalized, tying the body's lifetime to the stream
    // that reads it.
    g_object_set_data_full(G_OBJECT(stream), "qvn-body", held, [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(held->size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
    SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Also as a header: fetch() reads a response's type only from its headers.
    if (!content_type.empty()) soup_message_headers_append(soup, "Content-Type", std::string(content_type).c_str());
    for (const auto& [name, value] : headers) soup_message_headers_append(soup, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, soup);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Compares names case-insensitively in ASCII and returns the first match; an absent header and an
// empty value both give the empty string.
std::string header_value(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (g_ascii_strcasecmp(key.c_str(), std::string(name).c_str()) == 0) return value;
    return {};
}

// The whole body of a request that carries one; small bodies only (pictures the user picked).
std::optional<std::string> request_body(WebKitURISchemeRequest* request) {
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    if (!in) return std::nullopt;
    std::string body;
    char buffer[65536];
    while (true) {
        // Reads synchronously until the end (0) or an error (-1); after an error the bytes read so
        // far are returned as the body.
        gssize n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0) break;
        body.append(buffer, static_cast<size_t>(n));
    }
    g_object_unref(in);
    return body;
}

// Finds `key=value` among the &-separated parts and percent-decodes the value: in
// "x=1&args=%7B%7D" the key "args" gives "{}". A part "args" without '=' or "argsX=1" is skipped
// because the character right after the key must be '='.
std::string query_value(std::string_view query, std::string_view key) {
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        std::string_view part = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        if (part.starts_with(key) && part.size() > key.size() && part[key.size()] == '=') {
            std::string raw(part.substr(key.size() + 1));
            char* decoded = g_uri_unescape_string(raw.c_str(), nullptr);
            // g_uri_unescape_string returns NULL for a malformed escape, which yields the same
            // empty string as a missing key.
            std::string out = decoded ? decoded : "";
            g_free(decoded);
            return out;
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    return {};
}

}  // namespace

std::shared_ptr<Host> make_gtk_host(const GtkHostOptions& options) {
    // gtk_init_check fails when no display can be opened, and the caller gets null instead of a
    // host.
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    return std::make_shared<GtkHost>(options);
}

GtkHost::GtkHost(GtkHostOptions options) : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {
    apply_dark_look();
}

void GtkHost::warn(std::string_view text) const {
    if (options_.warn) options_.warn(text);
}

// --- The loop

Result<int> GtkHost::run(std::function<Status()> setup) {
    // Recorded again because the thread that calls run is the one the GTK loop will run on.
    main_thread_ = std::this_thread::get_id();
    // The setup step is queued like any task, so it runs only once gtk_main below starts
    // dispatching idle callbacks.
    post([this, setup = std::move(setup)] {
        Status s = setup();
        if (!s) {
            // The failed status is kept for run to return, and the loop is ended without running
            // the exit handler.
            setup_error_ = s;
            tasks_.stop();
            gtk_main_quit();
        }
    });
    gtk_main();
    // A setup error wins over any exit code; otherwise the code from request_exit, or 0 when none
    // was given.
    if (setup_error_ && !*setup_error_) return error(setup_error_->error());
    tasks_.stop();
    return tasks_.exit_code().value_or(0);
}

void GtkHost::post(std::function<void()> task) {
    // A drain is scheduled only when tasks_.post returns true.
    if (tasks_.post(std::move(task))) schedule_drain();
}

void GtkHost::schedule_drain() {
    // A one-shot idle source at default priority: drain runs once, then the source removes itself.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
            static_cast<GtkHost*>(self)->drain();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void GtkHost::drain() {
    for (auto& task : tasks_.take_all()) {
        // A null entry is the exit: the tasks taken before it have already run in order.
        if (task) {
            task();
            continue;
        }
        // The exit request: tasks posted before it have run.
        std::function<void()> handler;
        {
            // Copied under the lock and called after it is released, so the handler may itself
            // take the lock.
            std::lock_guard lock(mutex_);
            handler = exit_handler_;
        }
        if (handler) handler();
        tasks_.stop();
        gtk_main_quit();
        // Returning here leaves any tasks taken after the exit unrun.
        return;
    }
}

void GtkHost::request_exit(int code) {
    if (tasks_.request_exit(code)) schedule_drain();
}

void GtkHost::set_exit_handler(std::function<void()> handler) { keep(exit_handler_, std::move(handler)); }

void GtkHost::set_window_event_handler(WindowEventHandler handler) { keep(window_handler_, std::move(handler)); }

void GtkHost::set_scheme_handler(SchemeHandler handler) { keep(scheme_handler_, std::move(handler)); }

void GtkHost::set_command_handler(PageCommandHandler handler) { keep(command_handler_, std::move(handler)); }

void GtkHost::set_asset_handler(AssetLookup lookup) { keep(asset_lookup_, std::move(lookup)); }

void GtkHost::set_menu_handler(std::function<void(const std::string& id)> handler) { keep(menu_handler_, std::move(handler)); }

void GtkHost::set_shortcut_handler(std::function<void(const Shortcut&)> handler) { keep(shortcut_handler_, std::move(handler)); }

// Same pattern as the exit handler: the copy is called outside the lock.
void GtkHost::on_menu_item(const std::string& id) {
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = menu_handler_;
    }
    if (handler) handler(id);
}

// --- Windows

GtkHost::Window* GtkHost::find(std::string_view label) {
    // A linear search; the first window with the label wins.
    for (auto& w : windows_)
        if (w->label == label) return w.get();
    return nullptr;
}

// Used by signal callbacks, which only know the view that fired.
GtkHost::Window* GtkHost::find(WebKitWebView* view) {
    for (auto& w : windows_)
        if (w->view == view) return w.get();
    return nullptr;
}

WindowFacts GtkHost::window_facts(std::string_view label) {
    // The label is copied into the lambda because the caller's string_view may not live until the
    // main thread runs it; on_main hands back the lambda's result.
    return on_main([this, label = std::string(label)]() -> WindowFacts {
        Window* w = find(label);
        // An absent window gives default facts, with exists false and every optional empty.
        if (!w) return {};
        WindowFacts facts;
        facts.exists = true;
        facts.visible = gtk_widget_get_visible(w->window) != FALSE;
        // The GdkWindow exists only once the widget is realized; before that minimized stays
        // unknown.
        if (GdkWindow* gdk = gtk_widget_get_window(w->window)) {
            facts.minimized = (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
        }
        facts.focused = gtk_window_is_active(GTK_WINDOW(w->window)) != FALSE;
        return facts;
    });
}

void GtkHost::show_window(std::string_view label) {
    // Posted, so the caller returns at once; show, deiconify and present run in that order on the
    // main thread.
    post([this, label = std::string(label)] {
        Window* w = find(label);
        if (!w) return;
        gtk_widget_show(w->window);
        gtk_window_deiconify(GTK_WINDOW(w->window));
        gtk_window_present(GTK_WINDOW(w->window));
    });
}

void GtkHost::hide_window(std::string_view label) {
    post([this, label = std::string(label)] {
        if (Window* w = find(label)) gtk_widget_hide(w->window);
    });
}

void GtkHost::destroy_window(std::string_view label) {
    post([this, label = std::string(label)] {
        for (auto it = windows_.begin(); it != windows_.end(); ++it) {
            if ((*it)->label != label) continue;
            // Moved out of the list before erasing, so the Window stays alive while its widget is
            // destroyed.
            std::unique_ptr<Window> w = std::move(*it);
            windows_.erase(it);
            // The pending state save is cancelled so it cannot fire for this window.
            if (w->save_timer) g_source_remove(w->save_timer);
            // Destroying the widget does not raise delete-event, so no close_requested reaches the
            // window handler.
            gtk_widget_destroy(w->window);
            return;
        }
    });
}

Status GtkHost::set_fullscreen(std::string_view label, bool on) {
    return on_main([this, label = std::string(label), on]() -> Status {
        Window* w = find(label);
        if (!w) return error(std::string(no_such_window));
        // The flag makes save_window_state skip this window while it is in full screen.
        w->fullscreen = on;
        if (on) {
            gtk_window_fullscreen(GTK_WINDOW(w->window));
        } else {
            gtk_window_unfullscreen(GTK_WINDOW(w->window));
        }
        // The menu bar is hidden in full screen and shown again on leaving it.
        if (w->menu_bar) gtk_widget_set_visible(w->menu_bar, !on);
        return {};
    });
}

void GtkHost::open_window(WindowSpec spec) {
    // On the main thread the window is built at once, so its page loads while the caller goes on.
    auto open = [this, spec = std::move(spec)]() mutable {
        // A second open with a label already in use shows the existing window instead of building
        // another.
        if (Window* w = find(spec.label)) {
            gtk_widget_show(w->window);
            gtk_window_deiconify(GTK_WINDOW(w->window));
            gtk_window_present(GTK_WINDOW(w->window));
            return;
        }
        build_window(std::move(spec));
    };
    // Built at once on the main thread; from any other thread the build is posted and this call
    // returns before it happens.
    if (on_main_thread()) {
        open();
    } else {
        post(std::move(open));
    }
}

WebKitWebContext* GtkHost::web_context(const fs::path& data_dir) {
    // One context for the whole host: the data_dir of the first window built decides where web
    // data lives, and later windows' folders are not used here.
    if (context_) return context_;
    const std::string base = (data_dir / "webview").string();
    const std::string cache = (data_dir / "webview" / "cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                                     "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    // One callback for all three schemes: "app" serves page assets, "ipc" carries page commands,
    // and anything else (so "qvn") goes to the media handler.
    auto scheme = [](WebKitURISchemeRequest* request, gpointer self) {
        auto* host = static_cast<GtkHost*>(self);
        std::string_view s = webkit_uri_scheme_request_get_scheme(request);
        if (s == "app") {
            host->on_asset_request(request);
        } else if (s == "ipc") {
            host->on_ipc_request(request);
        } else {
            host->on_media_request(request);
        }
    };
    for (const char* name : {"app", "qvn", "ipc"}) {
        webkit_web_context_register_uri_scheme(context_, name, scheme, this, nullptr);
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // All three schemes count as secure; only "qvn" and "ipc" get CORS, and their responses carry
    // Access-Control-Allow-Origin for the asset origin.
    for (const char* name : {"app", "qvn", "ipc"}) webkit_security_manager_register_uri_scheme_as_secure(security, name);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "qvn");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");

    // Automation is allowed only when the host was built with it.
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, "qvn");
                             webkit_application_info_set_version(info, 0, 65, 0);
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             // The driver gets the main window's view, never a new one.
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                                                  auto* host = static_cast<GtkHost*>(self);
                                                  Window* main = host->find("main");
                                                  // Null when there is no main window yet.
                                                  return main ? main->view : nullptr;
                                              }),
                                              self);
                         }),
                         this);
    }

    // Made once with the context, so every view shares these settings.
    settings_ = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings_, TRUE);
    // Media may start without a user gesture; media streams (camera and microphone) stay off.
    webkit_settings_set_media_playback_requires_user_gesture(settings_, FALSE);
    webkit_settings_set_enable_media_stream(settings_, FALSE);
    webkit_settings_set_enable_mediasource(settings_, TRUE);
    webkit_settings_set_enable_webaudio(settings_, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings_, TRUE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings_, FALSE);
    // Page console output goes to the standard output only when the options ask for it.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings_, options_.console_to_stdout);
    return context_;
}

// Only the windows labelled "main" and "board" whose current page lies under the asset origin may
// use the bridge or hear events. The origin must be followed by '/', so the origin followed by
// "/index.html" passes while a URI that merely starts with the origin's text does not; a view with
// no URI yet is refused.
bool GtkHost::heard(Window& w) const {
    const char* uri = webkit_web_view_get_uri(w.view);
    if (!uri) return false;
    std::string_view u(uri);
    return (w.label == "main" || w.label == "board") && u.starts_with(asset_origin) &&
           u.size() > asset_origin.size() && u[asset_origin.size()] == '/';
}

void GtkHost::build_window(WindowSpec spec) {
    auto owned = std::make_unique<Window>();
    Window& w = *owned;
    w.label = spec.label;
    w.wants_menu = spec.menu_bar;
    // The spec is kept whole for save_window_state, which needs restore_state and data_dir later.
    w.spec = spec;

    WebKitWebContext* context = web_context(spec.data_dir);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected into the top frame at document start, so the bridge exists before any page script
    // runs.
    WebKitUserScript* bridge = webkit_user_script_new(page_bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    // Finds the window by the content manager that received the message; each message is answered,
    // with an error when no window owns the manager.
    g_signal_connect(content, "script-message-with-reply-received::qvn",
                     G_CALLBACK(+[](WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                         auto* host = static_cast<GtkHost*>(self);
                         for (auto& win : host->windows_) {
                             if (webkit_web_view_get_user_content_manager(win->view) == manager) {
                                 host->on_script_message(*win, value, reply);
                                 return TRUE;
                             }
                         }
                         webkit_script_message_reply_return_error_message(reply, "No such window.");
                         return TRUE;
                     }),
                     this);
    // Registered after the signal is connected, so no message arrives before a handler is in
    // place.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "qvn", nullptr);

    // Media may start playing without a user gesture, also with sound: the player starts every
    // member's tracks from its clock, and WebKit's default refuses those that are not muted.
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    // The view gets the shared context and settings, this window's content manager and the
    // autoplay policy.
    w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                          "settings", settings_, "website-policies", policies,
                                          "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(policies);
    g_object_unref(content);
    GdkRGBA background = rgba(spec.background);
    // The view paints the spec's colour until the page draws.
    webkit_web_view_set_background_color(w.view, &background);

    // Only our own pages: every navigation away from the asset origin, and every new window, is
    // refused.
    g_signal_connect(w.view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) -> gboolean {
                         // Response decisions (what to do with a received resource) keep WebKit's
                         // default; only navigation and new-window decisions are checked.
                         if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                         auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                         WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                         WebKitURIRequest* request = webkit_navigation_action_get_request(action);
                         std::string_view uri = webkit_uri_request_get_uri(request);
                         // The same origin test as heard: the origin must be followed by '/'.
                         bool ours = uri.starts_with(asset_origin) && uri.size() > asset_origin.size() &&
                                     uri[asset_origin.size()] == '/';
                         // New windows are refused even for pages of the origin.
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !ours) {
                             webkit_policy_decision_ignore(decision);
                             return TRUE;
                         }
                         // FALSE leaves the decision to WebKit's default.
                         return FALSE;
                     }),
                     nullptr);
    // The page has its own menus.
    g_signal_connect(w.view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
                                    -> gboolean { return TRUE; }),
                     nullptr);
    // page_loaded is told only on WEBKIT_LOAD_FINISHED, and only for views that belong to a window
    // in the list.
    g_signal_connect(w.view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                         auto* host = static_cast<GtkHost*>(self);
                         Window* win = host->find(view);
                         if (event == WEBKIT_LOAD_FINISHED && win && host->options_.page_loaded)
                             host->options_.page_loaded(win->label);
                     }),
                     this);
    // The window title follows the page's title; an empty one is ignored, so the spec's title
    // stays until the page sets its own.
    g_signal_connect(w.view, "notify::title", G_CALLBACK(+[](GObject* view, GParamSpec*, gpointer self) {
                         auto* host = static_cast<GtkHost*>(self);
                         Window* win = host->find(WEBKIT_WEB_VIEW(view));
                         const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
                         if (win && title && *title) gtk_window_set_title(GTK_WINDOW(win->window), title);
                     }),
                     this);

    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The widget name is the label: the delete and configure callbacks find the window by it, and
    // the CSS rule below selects it.
    gtk_widget_set_name(w.window, spec.label.c_str());
    if (!spec.title.empty()) gtk_window_set_title(GTK_WINDOW(w.window), spec.title.c_str());
    // Set first from the spec; a restored size below may replace it.
    gtk_window_set_default_size(GTK_WINDOW(w.window), spec.width, spec.height);
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    // Only the minimum size is hinted; the window can grow freely.
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (spec.centered) gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
    {
        GtkCssProvider* css = gtk_css_provider_new();
        // For label "main" and background 0x336699 the rule reads "window#main { background-color:
        // #336699; }".
        std::string rule = "window#" + spec.label + " { background-color: " + css_colour(spec.background) + "; }";
        gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(w.window), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }

    w.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(w.window), w.box);
    // The view is packed at the end and expands, so anything packed at the start of the box sits
    // above it.
    gtk_box_pack_end(GTK_BOX(w.box), GTK_WIDGET(w.view), TRUE, TRUE, 0);

    // Restoring needs both the flag and a data folder; an unreadable file leaves the spec's size
    // and place.
    if (spec.restore_state && !spec.data_dir.empty()) {
        if (auto text = read_text(spec.data_dir / window_state_file)) {
            // Text that does not parse becomes a null Json, so no saved value is found.
            Json all = parse_json(*text).value_or(Json());
            const Json& saved = field(all, spec.label);
            // Only integer JSON numbers count; a fraction or a string leaves the value unset.
            auto number = [&](const char* key) -> std::optional<int> {
                if (!saved.is_object() || !saved.contains(key) || !saved[key].is_number_integer()) return std::nullopt;
                return saved[key].get<int>();
            };
            auto width = number("width"), height = number("height"), x = number("x"), y = number("y");
            // Width and height are applied together and only within range: with a minimum of
            // 800×600, a saved 1200×800 applies, while 500×800 or 20000×800 keeps the spec's size.
            if (width && height && *width >= spec.min_width && *height >= spec.min_height && *width <= 16384 &&
                *height <= 16384) {
                gtk_window_set_default_size(GTK_WINDOW(w.window), *width, *height);
            }
            // The position is restored only when both coordinates are saved.
            if (x && y) gtk_window_move(GTK_WINDOW(w.window), *x, *y);
            if (bool_field(saved, "maximized").value_or(false)) gtk_window_maximize(GTK_WINDOW(w.window));
        }
    }

    // Saves the geometry, then tells the window handler; returning TRUE stops GTK from closing the
    // window, so only the app decides, by hiding or destroying it.
    g_signal_connect(w.window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer self) -> gboolean {
                         auto* host = static_cast<GtkHost*>(self);
                         std::string label = gtk_widget_get_name(widget);
                         WindowEventHandler handler;
                         {
                             std::lock_guard lock(host->mutex_);
                             handler = host->window_handler_;
                         }
                         if (Window* win = host->find(label)) host->save_window_state(*win);
                         if (handler) handler(label, WindowEvent::close_requested);
                         return TRUE;  // never closed by the framework itself
                     }),
                     this);
    if (spec.restore_state) {
        // The first configure or state event arms a 500 ms timer and events while it is pending
        // add nothing, so a long drag saves at most once per half second, each time with the
        // geometry read when the timer fires.
        auto schedule = +[](GtkWidget* widget, GdkEvent*, gpointer self) -> gboolean {
            auto* host = static_cast<GtkHost*>(self);
            Window* win = host->find(std::string_view(gtk_widget_get_name(widget)));
            if (!win || win->save_timer) return FALSE;
            win->save_timer = g_timeout_add(
                500,
                [](gpointer data) -> gboolean {
                    // The timer holds the host and the label, not the Window, and finds the window
                    // again, so a window gone meanwhile is simply skipped; the pair is freed
                    // either way.
                    auto* pair = static_cast<std::pair<GtkHost*, std::string>*>(data);
                    if (Window* again = pair->first->find(pair->second)) {
                        // Cleared before saving, so the next event can arm a new timer.
                        again->save_timer = 0;
                        pair->first->save_window_state(*again);
                    }
                    delete pair;
                    return G_SOURCE_REMOVE;
                },
                new std::pair<GtkHost*, std::string>(host, win->label));
            // FALSE lets GTK's own handling of the event go on.
            return FALSE;
        };
        g_signal_connect(w.window, "configure-event", G_CALLBACK(schedule), this);
        g_signal_connect(w.window, "window-state-event", G_CALLBACK(schedule), this);
    }

    // Added to the list before the menu and the page load, so callbacks that look the window up
    // can find it.
    windows_.push_back(std::move(owned));
    // Attached now only if a bar was already set.
    if (w.wants_menu && bar_set_) attach_menu_bar(w);

    gtk_widget_show_all(w.window);
    if (w.menu_bar && w.fullscreen) gtk_widget_hide(w.menu_bar);
    // For page "index.html?board" the view loads the asset origin followed by "/index.html?board".
    std::string uri = std::string(asset_origin) + "/" + spec.page;
    webkit_web_view_load_uri(w.view, uri.c_str());
    gtk_window_present(GTK_WINDOW(w.window));
}

void GtkHost::save_window_state(Window& w) {
    // Nothing is written for windows that do not restore state, without a data folder, or once
    // data_folder_closed() is true.
    if (!w.spec.restore_state || w.spec.data_dir.empty() || data_folder_closed()) return;
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    // A window not yet realized has no state to read.
    if (!gdk) return;
    const bool maximized = (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (w.fullscreen) return;  // full screen is not a place to come back to
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
    const fs::path path = w.spec.data_dir / window_state_file;
    Json all = Json::object();
    if (auto text = read_text(path)) {
        // The entries of other windows are kept; a missing, unreadable or non-object file starts
        // from an empty object.
        if (auto parsed = parse_json(*text); parsed && parsed->is_object()) all = std::move(*parsed);
    }
    // When maximized only the flag changes, so the entry keeps the last unmaximized size and
    // place: a saved 1000×700 stays, and a restore builds the window at that size and then
    // maximizes it.
    Json entry = all.contains(w.label) && all[w.label].is_object() ? all[w.label] : Json::object();
    entry["maximized"] = maximized;
    if (!maximized) {
        entry["width"] = width;
        entry["height"] = height;
        entry["x"] = x;
        entry["y"] = y;
    }
    all[w.label] = entry;
    (void)write_file_atomically(path, all.dump(2), 0600);
}

// --- Message boxes and questions

namespace {

// The promise is shared by the waiting thread and the dialog's response callback.
struct DialogWait {
    std::promise<int> answer;
};

// Shows `dialog` and waits for its response: on the main thread in a nested loop, from any
// other thread through the response signal.
int run_dialog(GtkHost& host, std::function<GtkWidget*()> make) {
    // On the main thread gtk_dialog_run spins a nested loop, so the caller gets the answer without
    // returning to the outer loop.
    if (host.on_main_thread()) {
        GtkWidget* dialog = make();
        int response = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        return response;
    }
    // From any other thread the dialog is built in a posted task and the caller blocks on the
    // future, which is why such a caller must not be a task the main loop waits for.
    auto wait = std::make_shared<DialogWait>();
    auto future = wait->answer.get_future();
    host.post([wait, make = std::move(make)] {
        GtkWidget* dialog = make();
        // This heap copy of the shared_ptr belongs to the signal connection; the destroy notify
        // deletes it when the handler is disconnected as the dialog is destroyed.
        auto* held = new std::shared_ptr<DialogWait>(wait);
        g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                                  auto* w = static_cast<std::shared_ptr<DialogWait>*>(data);
                                  (*w)->answer.set_value(response);
                                  // The dialog is destroyed as soon as its answer is set.
                                  gtk_widget_destroy(GTK_WIDGET(d));
                              }),
                              held, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<DialogWait>*>(data); },
                              G_CONNECT_DEFAULT);
        gtk_widget_show(dialog);
        gtk_window_present(GTK_WINDOW(dialog));
    });
    // If the promise is destroyed without a value, get throws, and the answer becomes
    // GTK_RESPONSE_NONE.
    try {
        return future.get();
    } catch (const std::future_error&) {
        return GTK_RESPONSE_NONE;
    }
}

GtkWidget* message_dialog(GtkMessageType type, GtkButtonsType buttons, std::string_view caption, std::string_view text) {
    // The text goes through "%s", so a '%' in it is shown as it is.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", std::string(text).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(caption).c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    return dialog;
}

}  // namespace

void GtkHost::show_message(MessageKind kind, std::string_view caption, std::string_view text) {
    // Any kind other than error and warning shows as info.
    GtkMessageType type = kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                          : kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                         : GTK_MESSAGE_INFO;
    // The strings are copied because the dialog may be built later on the main thread.
    run_dialog(*this, [type, caption = std::string(caption), text = std::string(text)] {
        return message_dialog(type, GTK_BUTTONS_OK, caption, text);
    });
}

// Only the confirming button gives GTK_RESPONSE_ACCEPT; cancel, closing the dialog or
// GTK_RESPONSE_NONE all give false. The default response is cancel, so Enter does not confirm.
bool GtkHost::ask(std::string_view caption, std::string_view text, std::string_view confirm, std::string_view cancel) {
    int response = run_dialog(*this, [caption = std::string(caption), text = std::string(text),
                                      confirm = std::string(confirm), cancel = std::string(cancel)] {
        GtkWidget* dialog = message_dialog(GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, caption, text);
        gtk_dialog_add_button(GTK_DIALOG(dialog), confirm.c_str(), GTK_RESPONSE_ACCEPT);
        gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        return dialog;
    });
    return response == GTK_RESPONSE_ACCEPT;
}

std::optional<std::string> GtkHost::pick_folder() {
    // Shared between the posted task, the response callback and the waiting caller.
    struct Wait {
        std::promise<std::optional<std::string>> answer;
        GtkFileChooserNative* chooser = nullptr;
    };
    auto wait = std::make_shared<Wait>();
    auto future = wait->answer.get_future();
    auto show = [wait] {
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        // Documents, else the home folder: GTK's own default (recent files) has no folder to choose.
        const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
        // The Documents folder when it exists, else the home folder, and then only if that is a
        // folder.
        const char* start = documents && g_file_test(documents, G_FILE_TEST_IS_DIR) ? documents : g_get_home_dir();
        if (start && g_file_test(start, G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start);
        }
        wait->chooser = chooser;
        auto* held = new std::shared_ptr<Wait>(wait);
        g_signal_connect_data(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                                  auto* w = static_cast<std::shared_ptr<Wait>*>(data);
                                  std::optional<std::string> chosen;
                                  if (response == GTK_RESPONSE_ACCEPT) {
                                      // A chosen folder with a local path is used directly;
                                      // otherwise its URI is converted, and only when its host
                                      // part is empty or "localhost".
                                      if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
                                          if (char* path = g_file_get_path(file)) {
                                              chosen = path;
                                              g_free(path);
                                          } else if (char* uri = g_file_get_uri(file)) {
                                              // Only a local file URL becomes a path.
                                              char* host_part = nullptr;
                                              if (char* local = g_filename_from_uri(uri, &host_part, nullptr)) {
                                                  if (!host_part || !*host_part || std::strcmp(host_part, "localhost") == 0)
                                                      chosen = local;
                                                  g_free(local);
                                              }
                                              g_free(host_part);
                                              g_free(uri);
                                          }
                                          g_object_unref(file);
                                      }
                                  }
                                  (*w)->answer.set_value(std::move(chosen));
                                  // Drops the reference taken by gtk_file_chooser_native_new, so
                                  // the chooser is freed once it has answered.
                                  g_object_unref(dialog);
                              }),
                              held, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Wait>*>(data); },
                              G_CONNECT_DEFAULT);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    };
    // On the main thread the chooser is still shown but its answer is dropped, and the call
    // returns nothing at once.
    if (on_main_thread()) {
        // Never waited for on the main thread: the answer needs the loop.
        post(std::move(show));
        return std::nullopt;
    }
    post(std::move(show));
    // A promise destroyed without a value counts as a cancelled choice.
    try {
        return future.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

// --- Events to the pages

std::string js_literal(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

// For event "chip" and payload {"a":1} the script is `window.__qvnDispatch &&
// window.__qvnDispatch("chip",{"a":1});`; a page without the function ignores it, and the script's
// result is not read.
void GtkHost::dispatch_event(Window& w, std::string_view event, const std::string& payload_json) {
    std::string script = "window.__qvnDispatch && window.__qvnDispatch(" + js_literal(Json(std::string(event))) + "," +
                         payload_json + ");";
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkHost::emit(std::string_view event, const Json& payload) {
    // The payload is turned into JSON text on the caller's thread; the dispatch runs on the main
    // thread to each window that heard passes.
    post([this, event = std::string(event), payload = js_literal(payload)] {
        for (auto& w : windows_)
            if (heard(*w)) dispatch_event(*w, event, payload);
    });
}

// --- Page commands

void GtkHost::on_script_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
    // The property's text when it is a string; nothing when it is absent or of any other type.
    auto text_of = [&](const char* name) -> std::optional<std::string> {
        JSCValue* v = jsc_value_object_get_property(value, name);
        std::optional<std::string> out;
        if (v && jsc_value_is_string(v)) {
            char* s = jsc_value_to_string(v);
            out = s;
            g_free(s);
        }
        if (v) g_object_unref(v);
        return out;
    };
    // Messages from pages outside the bridge's windows, or that are not objects, are refused
    // before any field is read.
    if (!heard(w) || !jsc_value_is_object(value)) {
        webkit_script_message_reply_return_error_message(reply, "This page may not use the bridge.");
        return;
    }
    auto kind = text_of("k");
    auto args_text = text_of("a");
    Json args = Json::object();
    // Missing arguments become an empty object; text that does not parse rejects the message;
    // parsed arguments may be any JSON value.
    if (args_text) {
        auto parsed = parse_json(*args_text);
        if (!parsed) {
            webkit_script_message_reply_return_error_message(reply, "The arguments are not valid JSON.");
            return;
        }
        args = std::move(*parsed);
    }
    if (kind && *kind == "emit") {
        // Pages talk to each other only through the board's "chip".
        auto event = text_of("e");
        // Only the "chip" event is relayed to the other windows; any other event name is answered
        // with null and goes nowhere.
        if (event && *event == "chip") emit(*event, args);
        JSCValue* done = jsc_value_new_null(jsc_value_get_context(value));
        webkit_script_message_reply_return_value(reply, done);
        g_object_unref(done);
        return;
    }
    auto command = text_of("c");
    if (!kind || *kind != "invoke" || !command) {
        webkit_script_message_reply_return_error_message(reply, "Not a bridge message.");
        return;
    }
    PageCommandHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = command_handler_;
    }
    // Commands sent before the command handler is set are rejected with this text.
    if (!handler) {
        webkit_script_message_reply_return_error_message(reply, "The app is still starting.");
        return;
    }
    // The reply and the JS context are referenced here and released only in the posted answer,
    // since the handler may answer later from any thread.
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    // The flag ignores every answer after the first, so WebKit's reply is finished at most once.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    handler(PageCommand{w.label, *command, std::move(args), std::nullopt},
            [this, reply, js, answered](Result<Json> result) {
                if (answered->exchange(true)) return;
                // Posted because the WebKit and JSC objects may only be touched on the main
                // thread.
                post([reply, js, result = std::move(result)] {
                    if (result) {
                        // The result goes back as JSON text inside a string: {"ok":true} reaches
                        // the page as the string '{"ok":true}'.
                        std::string text = js_literal(*result);
                        JSCValue* v = jsc_value_new_string(js, text.c_str());
                        webkit_script_message_reply_return_value(reply, v);
                        g_object_unref(v);
                    } else {
                        webkit_script_message_reply_return_error_message(reply, result.error().c_str());
                    }
                    // Balances the references taken before the handler was called.
                    webkit_script_message_reply_unref(reply);
                    g_object_unref(js);
                });
            });
}

void GtkHost::on_ipc_request(WebKitURISchemeRequest* request) {
    // Each answer carries the asset origin as the allowed origin, so the page's fetch() can read
    // it.
    const std::vector<std::pair<std::string, std::string>> cors = {{"Access-Control-Allow-Origin", std::string(asset_origin)}};
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    Window* w = view ? find(view) : nullptr;
    // The same rule as for script messages: only views of bridge windows on the asset origin.
    if (!w || !heard(*w)) {
        finish(request, 403, "text/plain", cors, "This page may not use the bridge.");
        return;
    }
    // The command name is the path without leading slashes, percent-decoded below: "/load%20board"
    // gives "load board".
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    while (path.starts_with('/')) path.remove_prefix(1);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string query;
    // The query is taken from the raw URI after the first '?'.
    if (size_t q = uri.find('?'); q != std::string::npos) query = uri.substr(q + 1);
    Json args = Json::object();
    // Arguments come from the "args" query value; a missing or empty one gives an empty object.
    if (std::string text = query_value(query, "args"); !text.empty()) {
        auto parsed = parse_json(text);
        if (!parsed) {
            finish(request, 400, "text/plain", cors, "The arguments are not valid JSON.");
            return;
        }
        args = std::move(*parsed);
    }
    PageCommandHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = command_handler_;
    }
    if (!handler) {
        finish(request, 503, "text/plain", cors, "The app is still starting.");
        return;
    }
    char* command = g_uri_unescape_string(std::string(path).c_str(), nullptr);
    // A path that does not decode gives an empty command name.
    std::string name = command ? command : "";
    g_free(command);
    // The request is kept alive until the posted answer finishes it.
    g_object_ref(request);
    // The body is read here, on the main thread; a request without one passes an empty string
    // rather than no body.
    handler(PageCommand{w->label, name, std::move(args), request_body(request).value_or(std::string())},
            [this, request, cors](Result<Json> result) {
                post([request, cors, result = std::move(result)] {
                    // A string result is sent as raw bytes, not as JSON: "abc" arrives as the
                    // three bytes abc. Other results go as JSON text and errors as status 400 with
                    // their text.
                    if (result && result->is_string()) {
                        // A command that takes bytes answers bytes (a converted picture).
                        finish(request, 200, "application/octet-stream", cors, result->get<std::string>());
                    } else if (result) {
                        finish(request, 200, "application/json", cors, js_literal(*result));
                    } else {
                        finish(request, 400, "text/plain", cors, result.error());
                    }
                    g_object_unref(request);
                });
            });
}

// --- Assets and media

void GtkHost::on_asset_request(WebKitURISchemeRequest* request) {
    AssetLookup lookup;
    {
        std::lock_guard lock(mutex_);
        lookup = asset_lookup_;
    }
    // Leading slashes are stripped: "/index.html" is looked up as "index.html".
    std::string path = webkit_uri_scheme_request_get_path(request);
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    if (!lookup) {
        // Before the asset lookup is set, every asset answers 503 with an empty body.
        finish(request, 503, "text/plain", {}, "");
        return;
    }
    Asset asset = lookup(path);
    // Always status 200; the lookup alone decides body, type and headers.
    finish(request, 200, asset.content_type, asset.headers, std::move(asset.body));
}

void GtkHost::on_media_request(WebKitURISchemeRequest* request) {
    SchemeHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = scheme_handler_;
    }
    SchemeRequest r;
    // The method defaults to GET when WebKit reports none.
    r.method = webkit_uri_scheme_request_get_http_method(request) ? webkit_uri_scheme_request_get_http_method(request)
                                                                  : "GET";
    r.uri = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, headers);
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&iter, &name, &value)) r.headers.emplace_back(name, value);
    }
    if (!handler) {
        // Without a media handler the answer is 404, still carrying the allowed origin.
        finish(request, 404, "text/plain", {{"Access-Control-Allow-Origin", std::string(asset_origin)}}, "");
        return;
    }
    // The request is kept alive until the posted answer finishes it.
    g_object_ref(request);
    handler(std::move(r), [this, request](SchemeResponse response) {
        post([request, response = std::move(response)]() mutable {
            // Content-Type is taken out of the handler's headers and passed as the response type,
            // since finish adds it back itself; without one the type is text/plain.
            std::string type = header_value(response.headers, "Content-Type");
            std::vector<std::pair<std::string, std::string>> headers;
            for (auto& h : response.headers)
                if (g_ascii_strcasecmp(h.first.c_str(), "Content-Type") != 0) headers.push_back(h);
            // The asset origin is allowed unless the handler set its own
            // Access-Control-Allow-Origin.
            if (header_value(headers, "Access-Control-Allow-Origin").empty())
                headers.emplace_back("Access-Control-Allow-Origin", std::string(asset_origin));
            finish(request, response.status, type.empty() ? "text/plain" : type, headers, std::move(response.body));
            g_object_unref(request);
        });
    });
}

}  // namespace qvn
