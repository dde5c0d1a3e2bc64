// The X11 desktop on a private Xvfb: its monitors are listed with their sizes, a display capture hands
// over a picture at once, a server that dies ends the capture with an error instead of the
// process, and under a window manager the windows carry its hints (minimised, other desktop, the
// active one, bounds with the frame).

#include "platform/screen_source_x11.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/process.hpp"
#include "support/media_tools.hpp"
#include "support/tools.hpp"
#include "support/xvfb.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;

template <class F>
bool wait_for(F done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class X11Desktop_ : public ::testing::Test {
protected:
    void SetUp() override {
        QVN_NEED_TOOL(testing::xvfb_installed(), "Xvfb");
        server_ = std::make_unique<testing::Xvfb>();
        ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
        const char* old = std::getenv("DISPLAY");
        if (old) old_display_ = old;
        setenv("DISPLAY", server_->display().c_str(), 1);
    }
    void TearDown() override {
        server_.reset();
        if (old_display_) setenv("DISPLAY", old_display_->c_str(), 1);
        else unsetenv("DISPLAY");
    }
    std::unique_ptr<testing::Xvfb> server_;
    std::optional<std::string> old_display_;
};

TEST_F(X11Desktop_, ListsTheMonitorAndCapturesIt) {
    auto desktop = read_x11_desktop();
    ASSERT_TRUE(desktop);
    ASSERT_EQ(desktop->monitors.size(), 1u);
    EXPECT_EQ(desktop->monitors[0].width, 1920u);
    EXPECT_EQ(desktop->monitors[0].height, 1080u);

    auto source = make_x11_screen_source();
    const ScreenTarget display{GfxSourceKind::display, 1};
    EXPECT_TRUE(source->target_valid(display));
    EXPECT_FALSE(source->target_valid({GfxSourceKind::display, 2}));
    EXPECT_EQ(source->target_size(display), (std::pair<uint32_t, uint32_t>{1920, 1080}));
    EXPECT_EQ(source->primary_display_mode(), (std::pair<uint32_t, uint32_t>{1920, 1080}));

    std::atomic<uint32_t> width{0}, height{0};
    auto capture = source->start(display, {}, [&](const ScreenPicture& p) {
        width = p.width;
        height = p.height;
    });
    ASSERT_TRUE(capture) << capture.error();
    EXPECT_TRUE(wait_for([&] { return width.load() != 0; }, 10s));
    EXPECT_EQ(width.load(), 1920u);
    EXPECT_EQ(height.load(), 1080u);
    EXPECT_TRUE((*capture)->stop(2000ms));
    EXPECT_TRUE((*capture)->ended());
}

TEST_F(X11Desktop_, EachMonitorIsListedAndTheSecondIsCapturedAtItsSize) {
    QVN_NEED_TOOL(test::on_path("xrandr"), "xrandr");
    // The screen split into two monitors of different sizes: 1280x1080 on the left, 640x480 beside it.
    for (std::vector<std::string> args : {std::vector<std::string>{"--setmonitor", "L", "1280/338x1080/286+0+0", "screen"},
                                          std::vector<std::string>{"--setmonitor", "R", "640/169x480/127+1280+0", "none"}}) {
        Command c("xrandr", args);
        c.env = {{"DISPLAY", server_->display()}};
        ASSERT_TRUE(run_captured(std::move(c), 0, 30s)) << args[1];
    }
    auto desktop = read_x11_desktop();
    ASSERT_TRUE(desktop);
    ASSERT_EQ(desktop->monitors.size(), 2u);
    EXPECT_EQ(desktop->monitors[0].width, 1280u);
    EXPECT_EQ(desktop->monitors[1].x, 1280);
    EXPECT_EQ(desktop->monitors[1].width, 640u);
    EXPECT_EQ(desktop->monitors[1].height, 480u);

    auto source = make_x11_screen_source();
    const ScreenTarget second{GfxSourceKind::display, 2};
    EXPECT_EQ(source->target_size(second), (std::pair<uint32_t, uint32_t>{640, 480}));
    std::atomic<uint32_t> width{0}, height{0};
    auto capture = source->start(second, {}, [&](const ScreenPicture& p) {
        width = p.width;
        height = p.height;
    });
    ASSERT_TRUE(capture) << capture.error();
    EXPECT_TRUE(wait_for([&] { return width.load() != 0; }, 10s));
    EXPECT_EQ(width.load(), 640u);
    EXPECT_EQ(height.load(), 480u);
    EXPECT_TRUE((*capture)->stop(2000ms));
}

TEST_F(X11Desktop_, ALostServerEndsTheCaptureWithAnError) {
    auto source = make_x11_screen_source();
    auto capture = source->start({GfxSourceKind::display, 1}, {}, [](const ScreenPicture&) {});
    ASSERT_TRUE(capture) << capture.error();
    server_->kill_now();
    EXPECT_TRUE(wait_for([&] { return (*capture)->ended(); }, 10s));
    EXPECT_FALSE((*capture)->stop(2000ms));
    EXPECT_FALSE(read_x11_desktop());  // and the listings see no display
}

// xdotool's or xprop's output on the test's display; empty when it failed.
std::string x_tool(const std::string& display, const std::string& program, std::vector<std::string> args) {
    Command c(program, std::move(args));
    c.env = {{"DISPLAY", display}};
    auto out = run_captured_text(std::move(c), 30s);
    return out ? *out : std::string();
}

const X11Window* window_titled(const X11Desktop& desktop, const std::string& title) {
    for (const X11Window& w : desktop.windows)
        if (w.title == title) return &w;
    return nullptr;
}

TEST_F(X11Desktop_, UnderAWindowManagerTheListingReadsItsHints) {
    QVN_NEED_TOOL(test::on_path("openbox") && test::on_path("xdotool") && test::on_path("xprop") && test::on_path("ffplay"),
                  "openbox, xdotool, xprop or ffplay");
    const std::string display = server_->display();
    testing::XClient wm(display, {"openbox", "--config-file", "/etc/xdg/openbox/rc.xml"});
    struct Case {
        std::string title;
        bool minimized, cloaked, front;
    };
    const std::vector<Case> cases = {
        {"Plain", false, false, false},
        {"Minimised", true, false, false},
        {"Elsewhere", false, true, false},
        {"Front", false, false, true},
    };
    std::vector<std::unique_ptr<testing::XClient>> programs;
    for (const Case& c : cases)
        programs.push_back(std::make_unique<testing::XClient>(
            display, std::vector<std::string>{"ffplay", "-loglevel", "error", "-an", "-x", "320", "-y", "240",
                                              "-window_title", c.title, "-f", "lavfi", "-i",
                                              "testsrc=size=320x240:rate=5"}));
    // Each window managed: listed by the manager and framed.
    std::map<std::string, uint64_t> ids;
    std::vector<uint32_t> frame;
    ASSERT_TRUE(wait_for(
        [&] {
            auto desktop = read_x11_desktop();
            if (!desktop) return false;
            for (const Case& c : cases) {
                const X11Window* w = window_titled(*desktop, c.title);
                if (!w) return false;
                ids[c.title] = w->id;
                const std::string ext = x_tool(display, "xprop", {"-id", std::to_string(w->id), "_NET_FRAME_EXTENTS"});
                frame.assign(4, 0);
                if (std::sscanf(ext.c_str(), "_NET_FRAME_EXTENTS(CARDINAL) = %u, %u, %u, %u", &frame[0], &frame[1],
                                &frame[2], &frame[3]) != 4)
                    return false;
            }
            return true;
        },
        30s));
    ASSERT_GT(frame[2], 0u) << "the manager draws a title bar";

    // Asked of the manager as a user would: minimise one, move one to the second desktop, and make
    // the last fill the screen with its frame and come to the front.
    const std::string front = std::to_string(ids["Front"]);
    x_tool(display, "xdotool", {"windowminimize", std::to_string(ids["Minimised"])});
    x_tool(display, "xdotool", {"set_desktop_for_window", std::to_string(ids["Elsewhere"]), "1"});
    const uint32_t client_w = 1920 - frame[0] - frame[1], client_h = 1080 - frame[2] - frame[3];
    x_tool(display, "xdotool", {"windowsize", front, std::to_string(client_w), std::to_string(client_h)});
    x_tool(display, "xdotool", {"windowmove", front, "0", "0"});
    x_tool(display, "xdotool", {"windowactivate", front});

    std::optional<X11Desktop> desktop;
    auto matches = [&] {
        desktop = read_x11_desktop();
        if (!desktop || desktop->active != ids["Front"] || desktop->windows.empty() ||
            desktop->windows.front().id != ids["Front"])
            return false;
        for (const Case& c : cases) {
            const X11Window* w = window_titled(*desktop, c.title);
            if (!w || w->minimized != c.minimized || w->cloaked != c.cloaked) return false;
            if (c.front && (w->width != client_w || w->height != client_h)) return false;
        }
        return x11_window_covers_its_monitor(ids["Front"]);
    };
    EXPECT_TRUE(wait_for(matches, 30s));
    ASSERT_TRUE(desktop);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const X11Window* w = window_titled(*desktop, c.title);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->minimized, c.minimized);
        EXPECT_EQ(w->cloaked, c.cloaked);
        EXPECT_EQ(desktop->active == w->id, c.front);
        EXPECT_GT(w->pid, 0u);
        // The client area alone is smaller than the screen: covering it counts the frame.
        EXPECT_EQ(x11_window_covers_its_monitor(w->id), c.front);
    }
    EXPECT_EQ(window_titled(*desktop, "Front")->width, client_w);
    auto active = x11_active_window();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->first, ids["Front"]);
    EXPECT_EQ(active->second, static_cast<uint32_t>(programs.back()->pid()));
}

TEST(X11DesktopWithoutDisplay, NothingIsListedAndNothingStarts) {
    const char* old = std::getenv("DISPLAY");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("DISPLAY", ":987", 1);  // nothing listens there
    EXPECT_FALSE(read_x11_desktop());
    auto source = make_x11_screen_source();
    EXPECT_FALSE(source->start({GfxSourceKind::display, 1}, {}, [](const ScreenPicture&) {}));
    EXPECT_EQ(source->primary_display_mode(), (std::pair<uint32_t, uint32_t>{0, 0}));
    if (saved) setenv("DISPLAY", saved->c_str(), 1);
    else unsetenv("DISPLAY");
}

}  // namespace
}  // namespace qvn
