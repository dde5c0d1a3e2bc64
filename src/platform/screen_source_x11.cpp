#include "platform/screen_source_x11.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <fmt/format.h>

// Xlib names a type Status by a macro; ours is the one meant below.
#undef Status

#include "base/text.hpp"

namespace qvn {

namespace {

using namespace std::chrono_literals;

struct Conn {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    uint8_t depth = 0;
    Conn() {
        int screen_number = 0;
        c = xcb_connect(nullptr, &screen_number);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            c = nullptr;
            return;
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) {
            xcb_disconnect(c);
            c = nullptr;
            return;
        }
        root = it.data->root;
        depth = it.data->root_depth;
    }
    ~Conn() {
        if (c) xcb_disconnect(c);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    explicit operator bool() const { return c && !xcb_connection_has_error(c); }

    xcb_atom_t atom(const char* name) {
        auto reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    }
    // A property's raw value (none when missing).
    std::optional<std::string> property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type = XCB_ATOM_ANY) {
        if (prop == XCB_ATOM_NONE) return std::nullopt;
        auto reply = xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 1 << 16), nullptr);
        if (!reply) return std::nullopt;
        std::optional<std::string> out;
        if (reply->type != XCB_ATOM_NONE) {
            const int len = xcb_get_property_value_length(reply);
            out = std::string(static_cast<const char*>(xcb_get_property_value(reply)), static_cast<size_t>(len));
        }
        std::free(reply);
        return out;
    }
    std::vector<uint32_t> cardinals(xcb_window_t w, xcb_atom_t prop) {
        std::vector<uint32_t> out;
        auto raw = property(w, prop);
        if (!raw || raw->size() < 4) return out;
        out.resize(raw->size() / 4);
        std::memcpy(out.data(), raw->data(), out.size() * 4);
        return out;
    }
};

// A lost server must not end the process: Xlib then marks the connection dead and its calls return.
void ignore_lost_server(Display*, void*) {}

std::vector<X11Monitor> read_monitors() {
    std::vector<X11Monitor> out;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return out;
    XSetIOErrorExitHandler(dpy, ignore_lost_server, nullptr);
    int count = 0;
    XRRMonitorInfo* monitors = nullptr;
    int event_base = 0, error_base = 0;
    if (XRRQueryExtension(dpy, &event_base, &error_base))
        monitors = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count);
    for (int i = 0; monitors && i < count; ++i)
        out.push_back({monitors[i].x, monitors[i].y, static_cast<uint32_t>(monitors[i].width),
                       static_cast<uint32_t>(monitors[i].height)});
    if (monitors) XRRFreeMonitors(monitors);
    if (out.empty()) {
        Screen* s = DefaultScreenOfDisplay(dpy);
        out.push_back({0, 0, static_cast<uint32_t>(WidthOfScreen(s)), static_cast<uint32_t>(HeightOfScreen(s))});
    }
    XCloseDisplay(dpy);
    return out;
}

std::optional<std::pair<uint32_t, uint32_t>> window_size(Conn& conn, xcb_window_t w) {
    auto g = xcb_get_geometry_reply(conn.c, xcb_get_geometry(conn.c, w), nullptr);
    if (!g) return std::nullopt;
    std::pair<uint32_t, uint32_t> size{g->width, g->height};
    std::free(g);
    return size;
}

// The window's bounds on the root, its frame included.
std::optional<X11Monitor> window_bounds(Conn& conn, xcb_window_t w) {
    auto size = window_size(conn, w);
    if (!size) return std::nullopt;
    auto t = xcb_translate_coordinates_reply(conn.c, xcb_translate_coordinates(conn.c, w, conn.root, 0, 0), nullptr);
    if (!t) return std::nullopt;
    X11Monitor b{t->dst_x, t->dst_y, size->first, size->second};
    std::free(t);
    auto ext = conn.cardinals(w, conn.atom("_NET_FRAME_EXTENTS"));
    if (ext.size() == 4) {
        b.x -= static_cast<int32_t>(ext[0]);
        b.y -= static_cast<int32_t>(ext[2]);
        b.width += ext[0] + ext[1];
        b.height += ext[2] + ext[3];
    }
    return b;
}

// Top-level windows, top first: the window manager's stacking list, else the root's mapped children.
std::vector<xcb_window_t> top_windows(Conn& conn) {
    std::vector<xcb_window_t> out;
    auto list = conn.cardinals(conn.root, conn.atom("_NET_CLIENT_LIST_STACKING"));
    if (list.empty()) list = conn.cardinals(conn.root, conn.atom("_NET_CLIENT_LIST"));
    if (!list.empty()) {
        out.assign(list.rbegin(), list.rend());
        return out;
    }
    auto tree = xcb_query_tree_reply(conn.c, xcb_query_tree(conn.c, conn.root), nullptr);
    if (!tree) return out;
    const xcb_window_t* kids = xcb_query_tree_children(tree);
    for (int i = xcb_query_tree_children_length(tree) - 1; i >= 0; --i) {
        auto attrs = xcb_get_window_attributes_reply(conn.c, xcb_get_window_attributes(conn.c, kids[i]), nullptr);
        if (attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE && !attrs->override_redirect) out.push_back(kids[i]);
        std::free(attrs);
    }
    std::free(tree);
    return out;
}

bool has_atom(const std::vector<uint32_t>& atoms, xcb_atom_t a) {
    return a != XCB_ATOM_NONE && std::find(atoms.begin(), atoms.end(), a) != atoms.end();
}

// ---- capture

class X11Capture final : public ScreenCapture {
public:
    struct Shared {
        std::atomic<bool> halt{false};
        std::atomic<bool> ended{false};
        std::atomic<uint64_t> taken{0};
        std::mutex lock;
        std::string error;
    };
    X11Capture(std::shared_ptr<Shared> shared, std::thread worker) : shared_(std::move(shared)), worker_(std::move(worker)) {}
    ~X11Capture() override {
        if (worker_.joinable()) (void)stop(2000ms);
    }
    bool ended() const override { return shared_->ended.load(); }
    uint64_t pictures_taken() const override { return shared_->taken.load(); }
    Status stop(std::chrono::milliseconds limit) override {
        shared_->halt = true;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!shared_->ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        if (!shared_->ended) {
            if (worker_.joinable()) worker_.detach();
            return error(capture_not_stopped_text(limit));
        }
        if (worker_.joinable()) worker_.join();
        std::lock_guard g(shared_->lock);
        if (!shared_->error.empty()) return error(shared_->error);
        return {};
    }

private:
    std::shared_ptr<Shared> shared_;
    std::thread worker_;
};

// One shared memory segment attached here and on the server.
struct ShmImage {
    xcb_connection_t* c = nullptr;
    int id = -1;
    uint8_t* data = nullptr;
    xcb_shm_seg_t seg = 0;
    size_t size = 0;
    bool make(xcb_connection_t* conn, size_t bytes) {
        release();
        c = conn;
        id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0) return false;
        void* p = shmat(id, nullptr, 0);
        shmctl(id, IPC_RMID, nullptr);
        if (p == reinterpret_cast<void*>(-1)) {
            id = -1;
            return false;
        }
        data = static_cast<uint8_t*>(p);
        seg = xcb_generate_id(c);
        auto ck = xcb_shm_attach_checked(c, seg, static_cast<uint32_t>(id), 0);
        if (auto* e = xcb_request_check(c, ck)) {
            std::free(e);
            release();
            return false;
        }
        size = bytes;
        return true;
    }
    void release() {
        if (data) {
            if (c && seg && !xcb_connection_has_error(c)) xcb_shm_detach(c, seg);
            shmdt(data);
        }
        data = nullptr;
        seg = 0;
        size = 0;
        id = -1;
    }
    ~ShmImage() { release(); }
};

void capture_worker(std::shared_ptr<X11Capture::Shared> shared, ScreenTarget target, ScreenCaptureSettings settings,
                    PictureCallback on_picture) {
    auto fail = [&](std::string text) {
        std::lock_guard g(shared->lock);
        shared->error = std::move(text);
    };
    const auto interval = settings.min_interval.count() > 0 ? std::chrono::nanoseconds(settings.min_interval)
                                                            : std::chrono::nanoseconds(33'333'333);
    Conn conn;
    if (!conn) {
        fail("the X display could not be opened");
        shared->ended = true;
        return;
    }
    // Two segments in turn: a new picture is compared with the one handed over before it, and
    // neither is copied.
    ShmImage shms[2];
    int current = 0;
    size_t last_bytes = 0;
    std::vector<X11Monitor> monitors;
    std::chrono::steady_clock::time_point monitors_read{};
    auto next = std::chrono::steady_clock::now();
    while (!shared->halt) {
        std::this_thread::sleep_until(next);
        next += interval;
        if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + interval;
        if (xcb_connection_has_error(conn.c)) {
            fail("the connection to the X display was lost");
            break;
        }
        xcb_drawable_t drawable = conn.root;
        int16_t x = 0, y = 0;
        uint32_t w = 0, h = 0;
        if (target.kind == GfxSourceKind::display) {
            // The layout is read again each second, not for every picture.
            if (monitors.empty() || std::chrono::steady_clock::now() - monitors_read > 1s) {
                monitors = read_monitors();
                monitors_read = std::chrono::steady_clock::now();
            }
            if (target.handle == 0 || target.handle > monitors.size()) {
                fail(xcb_connection_has_error(conn.c) ? "the connection to the X display was lost" : "the display is gone");
                break;
            }
            const X11Monitor& m = monitors[target.handle - 1];
            x = static_cast<int16_t>(m.x), y = static_cast<int16_t>(m.y), w = m.width, h = m.height;
        } else {
            drawable = static_cast<xcb_window_t>(target.handle);
            auto size = window_size(conn, drawable);
            if (!size) {
                fail(xcb_connection_has_error(conn.c) ? "the connection to the X display was lost" : "the window was closed");
                break;
            }
            w = size->first, h = size->second;
        }
        if (w < 1 || h < 1) continue;
        const size_t bytes = size_t(w) * h * 4;
        ShmImage& shm = shms[current];
        const ShmImage& last = shms[1 - current];
        if (shm.size < bytes && !shm.make(conn.c, bytes)) {
            fail("shared memory for the picture could not be made");
            break;
        }
        auto reply = xcb_shm_get_image_reply(
            conn.c, xcb_shm_get_image(conn.c, drawable, x, y, static_cast<uint16_t>(w), static_cast<uint16_t>(h), ~0u,
                                      XCB_IMAGE_FORMAT_Z_PIXMAP, shm.seg, 0),
            nullptr);
        if (!reply) {
            if (xcb_connection_has_error(conn.c)) {
                fail("the connection to the X display was lost");
                break;
            }
            continue;  // a window being unmapped or resized: try again
        }
        std::free(reply);
        shared->taken += 1;
        // Only a changed picture is handed over, as the desktop's own capture does.
        if (last_bytes == bytes && std::memcmp(last.data, shm.data, bytes) == 0) continue;
        on_picture(ScreenPicture{shm.data, w, h, size_t(w) * 4});
        last_bytes = bytes;
        current = 1 - current;
    }
    shared->ended = true;
}

class X11ScreenSource final : public ScreenSource {
public:
    Result<bool> interval_supported() override {
        Conn conn;
        if (!conn) return error("the X display could not be opened");
        return true;
    }
    Result<std::unique_ptr<ScreenCapture>> start(const ScreenTarget& target, const ScreenCaptureSettings& settings,
                                                PictureCallback on_picture) override {
        {
            Conn conn;
            if (!conn) return error("the X display could not be opened");
            auto shm = xcb_shm_query_version_reply(conn.c, xcb_shm_query_version(conn.c), nullptr);
            if (!shm) return error("the X display has no MIT-SHM");
            std::free(shm);
        }
        if (!target_valid(target)) return error("the capture target is gone");
        auto shared = std::make_shared<X11Capture::Shared>();
        std::thread worker(capture_worker, shared, target, settings, std::move(on_picture));
        return std::unique_ptr<ScreenCapture>(std::make_unique<X11Capture>(shared, std::move(worker)));
    }
    std::optional<std::pair<uint32_t, uint32_t>> target_size(const ScreenTarget& target) override {
        std::optional<std::pair<uint32_t, uint32_t>> size;
        if (target.kind == GfxSourceKind::display) {
            auto monitors = read_monitors();
            if (target.handle >= 1 && target.handle <= monitors.size())
                size = {monitors[target.handle - 1].width, monitors[target.handle - 1].height};
        } else {
            Conn conn;
            if (conn) size = window_size(conn, static_cast<xcb_window_t>(target.handle));
        }
        if (!size || size->first < 2 || size->second < 2) return std::nullopt;
        return std::pair<uint32_t, uint32_t>{size->first & ~1u, size->second & ~1u};
    }
    bool target_valid(const ScreenTarget& target) override {
        if (target.kind == GfxSourceKind::display)
            return target.handle >= 1 && target.handle <= read_monitors().size();
        Conn conn;
        return conn && window_size(conn, static_cast<xcb_window_t>(target.handle)).has_value();
    }
    std::pair<uint32_t, uint32_t> primary_display_mode() override {
        for (const auto& m : read_monitors())
            if (m.x <= 0 && m.y <= 0 && int64_t(m.x) + m.width > 0 && int64_t(m.y) + m.height > 0) return {m.width, m.height};
        return {0, 0};
    }
};

}  // namespace

std::optional<X11Desktop> read_x11_desktop() {
    Conn conn;
    if (!conn) return std::nullopt;
    X11Desktop out;
    out.monitors = read_monitors();
    const xcb_atom_t utf8 = conn.atom("UTF8_STRING");
    const xcb_atom_t net_name = conn.atom("_NET_WM_NAME");
    const xcb_atom_t pid_atom = conn.atom("_NET_WM_PID");
    const xcb_atom_t state = conn.atom("_NET_WM_STATE");
    const xcb_atom_t hidden = conn.atom("_NET_WM_STATE_HIDDEN");
    const xcb_atom_t type = conn.atom("_NET_WM_WINDOW_TYPE");
    const xcb_atom_t desktop = conn.atom("_NET_WM_DESKTOP");
    std::vector<xcb_atom_t> tool_types;
    for (const char* t : {"_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_MENU",
                          "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_SPLASH",
                          "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_DESKTOP"})
        tool_types.push_back(conn.atom(t));
    auto current = conn.cardinals(conn.root, conn.atom("_NET_CURRENT_DESKTOP"));
    auto active = conn.cardinals(conn.root, conn.atom("_NET_ACTIVE_WINDOW"));
    if (!active.empty() && active[0] != 0) out.active = active[0];
    for (xcb_window_t w : top_windows(conn)) {
        X11Window win;
        win.id = w;
        auto title = conn.property(w, net_name, utf8);
        if (!title) title = conn.property(w, XCB_ATOM_WM_NAME);
        win.title = lossy_utf8(title.value_or(""));
        auto pid = conn.cardinals(w, pid_atom);
        if (!pid.empty()) win.pid = pid[0];
        auto states = conn.cardinals(w, state);
        win.minimized = has_atom(states, hidden);
        auto types = conn.cardinals(w, type);
        for (xcb_atom_t t : tool_types) win.tool = win.tool || has_atom(types, t);
        auto on = conn.cardinals(w, desktop);
        win.cloaked = !on.empty() && !current.empty() && on[0] != 0xFFFFFFFFu && on[0] != current[0];
        if (auto size = window_size(conn, w)) win.width = size->first, win.height = size->second;
        out.windows.push_back(std::move(win));
    }
    return out;
}

std::optional<std::pair<uint64_t, uint32_t>> x11_active_window() {
    Conn conn;
    if (!conn) return std::nullopt;
    auto active = conn.cardinals(conn.root, conn.atom("_NET_ACTIVE_WINDOW"));
    if (active.empty() || active[0] == 0) return std::nullopt;
    auto pid = conn.cardinals(active[0], conn.atom("_NET_WM_PID"));
    return std::pair<uint64_t, uint32_t>{active[0], pid.empty() ? 0 : pid[0]};
}

bool x11_window_covers_its_monitor(uint64_t window) {
    Conn conn;
    if (!conn) return false;
    auto active = conn.cardinals(conn.root, conn.atom("_NET_ACTIVE_WINDOW"));
    if (active.empty() || active[0] != window) return false;
    auto b = window_bounds(conn, static_cast<xcb_window_t>(window));
    if (!b) return false;
    const int64_t cx = int64_t(b->x) + b->width / 2, cy = int64_t(b->y) + b->height / 2;
    for (const auto& m : read_monitors()) {
        if (cx < m.x || cy < m.y || cx >= int64_t(m.x) + m.width || cy >= int64_t(m.y) + m.height) continue;
        return b->x <= m.x && b->y <= m.y && int64_t(b->x) + b->width >= int64_t(m.x) + m.width &&
               int64_t(b->y) + b->height >= int64_t(m.y) + m.height;
    }
    return false;
}

std::optional<std::string> process_exe_name(uint32_t pid) {
    if (pid == 0) return std::nullopt;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (!ec && !exe.filename().empty()) return lossy_utf8(exe.filename().string());
    std::ifstream comm(fmt::format("/proc/{}/comm", pid));
    std::string name;
    if (comm && std::getline(comm, name) && !name.empty()) return lossy_utf8(name);
    return std::nullopt;
}

std::shared_ptr<ScreenSource> make_x11_screen_source() { return std::make_shared<X11ScreenSource>(); }

}  // namespace qvn
