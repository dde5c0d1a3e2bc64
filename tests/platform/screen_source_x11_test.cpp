// The X11 desktop on a private Xvfb: its monitors are listed with their sizes, a display capture hands
// over a picture at once, and a server that dies ends the capture with an error instead of the
// process.

#include "platform/screen_source_x11.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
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
