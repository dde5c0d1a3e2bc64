// What can be shared and how a chosen source is found again: the window filter, the list's
// entries, the window matching rules (twins, a changed title with the previous identity, the exe's
// case), and the screen-capture self-test's lines over a fake source.

#include "record/capture_sources.hpp"

#include <gtest/gtest.h>

#include "platform/screen_source_fake.hpp"
#include "record/self_test.hpp"

namespace qvn {
namespace {

// Every test window is 800x600, so only the field a case sets afterwards can make it unshareable.
X11Window win(uint64_t id, uint32_t pid, std::string title) {
    X11Window w;
    w.id = id;
    w.pid = pid;
    w.title = std::move(title);
    w.width = 800;
    w.height = 600;
    return w;
}

TEST(CaptureSources, OnlyOtherProgramsTitledWindowsAreShareable) {
    X11Desktop d;
    // The surrounding spaces are trimmed; the expected title is "Game".
    d.windows.push_back(win(1, 10, "  Game  "));
    d.windows.push_back(win(2, 99, "Our own window"));  // this process
    d.windows.push_back(win(3, 10, "   "));
    d.windows.push_back(win(4, 0, "No process"));
    d.windows.push_back(win(5, 11, "Gone process"));
    auto tool = win(6, 10, "Palette");
    tool.tool = true;
    d.windows.push_back(tool);
    auto other_desktop = win(7, 10, "Elsewhere");
    other_desktop.cloaked = true;
    d.windows.push_back(other_desktop);
    auto flat = win(8, 10, "Flat");
    flat.height = 0;
    d.windows.push_back(flat);
    auto hidden = win(9, 10, "Minimised");
    hidden.minimized = true;
    d.windows.push_back(hidden);
    auto exe_of = [](uint32_t pid) -> std::optional<std::string> {
        if (pid == 10) return std::string("game.exe");
        if (pid == 99) return std::string("qvn");
        return std::nullopt;
    };
    // 99 is passed as our own process id. Only windows 1 and 9 survive: 2 is ours, 3 has a blank
    // title, 4 has pid 0, exe_of finds nothing for 5, and 6, 7 and 8 are a tool, cloaked and zero
    // height. A minimised window is still kept.
    auto windows = shareable_windows(d, 99, exe_of);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].title, "Game");
    EXPECT_EQ(windows[0].exe, "game.exe");
    EXPECT_EQ(windows[1].title, "Minimised");

    // Windows come first, then displays numbered from 1 in monitor order. The zero-sized second
    // monitor gets neither a size in its name nor width and height fields.
    Json list = capture_source_list(windows, {X11Monitor{0, 0, 1920, 1080}, X11Monitor{1920, 0, 0, 0}});
    const Json want = Json::parse(R"j([
        {"id":{"kind":"window","exe":"game.exe","title":"Game"},"name":"Game (window)"},
        {"id":{"kind":"display","index":1},"name":"Display 1 (1920x1080)","width":1920,"height":1080},
        {"id":{"kind":"display","index":2},"name":"Display 2"}])j");
    // The whole Json is compared, so an extra or missing key in any entry fails the test.
    EXPECT_EQ(list, want);
}

TEST(CaptureSources, WindowsAreFoundByExeAndTitleOrByTheirPreviousHandle) {
    auto entry = [](uint64_t handle, std::string exe, std::string title, bool minimized) {
        return WindowEntry{std::move(exe), std::move(title), handle, 1, minimized};
    };
    const std::vector<WindowEntry> windows = {
        entry(1, "game.exe", "Lobby", true),  entry(2, "game.exe", "Lobby", false),
        entry(3, "game.exe", "Lobby", false), entry(4, "game.exe", "Round 2", false),
        entry(5, "other.exe", "Lobby", false),
    };
    struct Case {
        std::string exe, title;
        std::optional<uint64_t> previous;
        std::optional<uint64_t> want;
    };
    const Case cases[] = {
        {"game.exe", "Lobby", std::nullopt, 2},   // twins: the upper one that is not minimised
        {"Game.EXE", "Lobby", std::nullopt, 2},   // the exe ignores ASCII case
        {"game.exe", "lobby", std::nullopt, std::nullopt},  // the title does not
        {"game.exe", "Round 1", 4, 4},            // a changed title, found by the previous handle
        {"game.exe", "Round 1", std::nullopt, std::nullopt},
        {"other.exe", "Round 1", 4, std::nullopt},  // the handle must belong to the same exe
    };
    for (const auto& c : cases) {
        // For the twins, handle 2 wins over 1, which is minimised, and over 3, which comes later.
        auto found = find_window(windows, c.exe, c.title, c.previous);
        EXPECT_EQ(found ? std::optional(found->handle) : std::nullopt, c.want) << c.exe << " / " << c.title;
    }
    const std::vector<WindowEntry> both_minimised = {entry(1, "g", "T", true), entry(2, "g", "T", true)};
    // When every twin is minimised, the first one is still returned rather than none.
    EXPECT_EQ(find_window(both_minimised, "g", "T", std::nullopt)->handle, 1u);
}

// Each behaviour of the fake source must give an exact sequence of line levels and a last text.
// The texts keep their {seconds} and {error} placeholders as written.
TEST(CaptureSelfTest, AnswersByWhatTheSourceDoes) {
    X11Desktop desktop;
    desktop.monitors.push_back({0, 0, 1920, 1080});
    struct Case {
        FakeScreenSource::Behaviour behaviour;
        std::vector<std::string> levels;
        std::string last;
    };
    FakeScreenSource::Behaviour ok;
    FakeScreenSource::Behaviour bordered;
    bordered.refuse_borderless = true;
    FakeScreenSource::Behaviour silent;
    silent.pictures_per_second = 0;
    FakeScreenSource::Behaviour broken;
    broken.start_error = "no capture";
    const Case cases[] = {
        {ok, {"ok"}, "Screen capture started and a frame arrived"},
        {bordered, {"warn", "ok"}, "Screen capture started and a frame arrived"},
        {silent, {"warn"}, "Screen capture started but no frame arrived in {seconds} s (idle or locked screen)"},
        {broken, {"warn", "fail"}, "Screen capture could not start: {error}"},
    };
    for (const auto& c : cases) {
        FakeScreenSource source(c.behaviour);
        // Display 1 matches the desktop's only monitor, at the origin.
        source.add_target({GfxSourceKind::display, 1});
        auto lines = capture_self_test(source, desktop);
        std::vector<std::string> levels;
        for (const auto& l : lines) levels.push_back(l.level);
        EXPECT_EQ(levels, c.levels);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().text, c.last);
    }
    FakeScreenSource source;
    // Without a desktop, the self-test gives one fail line and nothing else.
    EXPECT_EQ(capture_self_test(source, std::nullopt), (std::vector<CheckLine>{{"fail", "No display found"}}));
    X11Desktop off_origin;
    // A monitor that does not start at 0,0 still leads to "No display found" as the first line.
    off_origin.monitors.push_back({100, 0, 800, 600});
    EXPECT_EQ(capture_self_test(source, off_origin).front().text, "No display found");
}

}  // namespace
}  // namespace qvn
