// Start of the window: from launching qvn (test mode, a data folder with one open room) until its
// main window shows the room (its title turns to the room's name, which the page sets in the same
// render as the room view), against a plain WebKitGTK window launched the same way that loads a
// static copy of the same page from files with a stand-in bridge answering a fixed room state,
// until its title turns the same way. Prints the median of 5 runs of each and their ratio (the
// target is at most 1.5: the app's own start-up, the embedded assets and the bridge cost little
// next to the web view itself). Uses $DISPLAY, or starts its own Xvfb.
//
//   bench_window_start [runs]

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/identity.hpp"
#include "build_info.hpp"
#include "rooms/room.hpp"
#include "support/busy_room.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros (Status, None, Bool) would rename what the headers above declare.
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* room_name = "Bench";

// The stand-in bridge of the static copy: `state` gets a fixed room, everything else null.
const char* const stand_in_bridge = R"((() => {
  const me = "a".repeat(64);
  const state = { app: "Qo Mirrowen", version: "0.65.0", protocol: 3, now_us: Date.now() * 1000, id: me, name: "Me",
    lang: "en", colors: { [me]: 0 }, avatars: {}, invites: 0, rooms: [{ id: "be0c4a11", name: "Bench", icon: "" }],
    room: { id: "be0c4a11", name: "Bench", icon: "" }, peers: [], sets: [], events: [], names: {}, asks: [], disk: {},
    api: { on: false }, recording: false, party: { on: false } };
  let version = 0;
  const answer = (command, args) => {
    if (command !== "call" || args.name !== "state") return null;
    if (!args.args || !("since" in args.args)) return state;
    version += 1;
    return { version, full: state };
  };
  window.qvnBridge = Object.freeze({
    invoke: (command, args) => Promise.resolve(answer(command, args)),
    convertFileSrc: (p) => "qvn://localhost/" + encodeURIComponent(p),
    listen: () => Promise.resolve(() => {}),
    emit: () => Promise.resolve(),
    window: { setTitle: (t) => { document.title = t; return Promise.resolve(); } },
  });
})();)";

// The static copy: a plain window, the page from files with the stand-in bridge; "shown" on
// stdout once its title names the room.
int static_window(const char* page) {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(stand_in_bridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer) {
                         const char* title = webkit_web_view_get_title(v);
                         if (!title || std::string(title) != room_name) return;
                         std::printf("shown\n");
                         std::fflush(stdout);
                         std::_Exit(0);
                     }),
                     nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string("file://") + page).c_str());
    gtk_main();
    return 1;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out_fd) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(out_fd >= 0 ? out_fd : null, 1);
        ::dup2(null, 2);
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

void end(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// A window can go between the tree query and the name read; Xlib's default handler would end the
// bench on that BadWindow.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// True when some window on the display has `title` as its name.
bool window_titled(Display* display, Window under, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(display, under, &name) && name) {
        const bool same = title == name;
        XFree(name);
        if (same) return true;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, under, &root, &parent, &children, &count)) return false;
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i) found = window_titled(display, children[i], title);
    if (children) XFree(children);
    return found;
}

// A data folder with this PC's key and name, and one open room with a few members, recordings
// and notes.
bool make_room_folder(const fs::path& dir) {
    auto identity = qvn::load_identity_key(dir);
    if (!identity) return false;
    qvn::App app(std::move(identity->key));
    app.data_dir = dir;
    (void)qvn::test::make_busy_room(app, {4, 20, 200, 2});
    if (!qvn::save_rooms(app)) return false;
    std::ofstream(dir / "settings.json") << R"({"name": "Me"})";
    return true;
}

// ms from the launch of qvn on a copy of `room` until its window shows the room.
double app_run(const std::string& qvn, const fs::path& room, Display* display) {
    qvn::test::TempDir dir("qvn-bench-window");
    fs::copy(room, dir.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const auto start = Clock::now();
    pid_t pid = spawn({qvn}, {"QVN_TEST=1", "QVN_DIR=" + dir.path.string()}, -1);
    double ms = -1;
    while (Clock::now() - start < std::chrono::seconds(60)) {
        if (window_titled(display, DefaultRootWindow(display), room_name)) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    end(pid);
    return ms;
}

// ms from the launch of the static window until it reports its page loaded.
double static_run(const std::string& self, const fs::path& page) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const auto start = Clock::now();
    pid_t pid = spawn({self, "--static", page.string()}, {}, fds[1]);
    ::close(fds[1]);
    char buffer[16];
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    double ms = n > 0 ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1;
    ::close(fds[0]);
    end(pid);
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--static") return static_window(argv[2]);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::string qvn = (fs::path(qvn::build::binary_dir) / "qvn").string();

    pid_t xvfb = -1;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        std::string name = ":" + std::to_string(90 + ::getpid() % 100);
        xvfb = spawn({"/usr/bin/Xvfb", name, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {}, -1);
        ::setenv("DISPLAY", name.c_str(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }

    // The static copy: the same page and scripts, read from files.
    qvn::test::TempDir copy("qvn-bench-page");
    fs::copy(fs::path(qvn::build::source_dir) / "ui", copy.path, fs::copy_options::recursive);
    qvn::test::TempDir room("qvn-bench-room");
    XSetErrorHandler(ignore_x_error);
    Display* x = XOpenDisplay(nullptr);
    if (!x || !make_room_folder(room.path)) {
        std::fprintf(stderr, "no display or no room folder\n");
        if (xvfb > 0) end(xvfb);
        return 1;
    }

    std::vector<double> app, plain;
    for (int i = 0; i < runs; ++i) {
        plain.push_back(static_run(self, copy.path / "index.html"));
        app.push_back(app_run(qvn, room.path, x));
    }
    XCloseDisplay(x);
    if (xvfb > 0) end(xvfb);
    const double a = median(app), p = median(plain);
    std::printf("window start to the painted room view, median of %d: qvn %.0f ms, static copy %.0f ms, ratio %.2f "
                "(target <= 1.5)\n",
                runs, a, p, p > 0 ? a / p : 0.0);
    return a > 0 && p > 0 ? 0 : 1;
}
