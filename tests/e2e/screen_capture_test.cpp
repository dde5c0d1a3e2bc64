// Screen capture on a private X desktop: a qvn started on an Xvfb with a titled window of another
// program lists that window and the display by their names, and lists again, afresh, once its X
// server was killed and another one took the same display.

#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/qvn_process.hpp"
#include "support/temp_dir.hpp"
#include "support/tools.hpp"
#include "support/xvfb.hpp"

namespace qvn::e2e {
namespace {

bool has_entry(const Json& list, const std::string& name) {
    if (!list.is_array()) return false;
    for (const Json& e : list)
        if (string_field(e, "name") == name) return true;
    return false;
}

// Whether the sources `pc` lists come to hold every name of `present` and none of `absent` within
// 20 s; `list` is the last listing read.
bool comes_to_list(const QvnProcess& pc, Json& list, const std::vector<std::string>& present,
                   const std::vector<std::string>& absent = {}) {
    return eventually(
        [&] {
            list = pc.op("list_sources").body;
            return std::all_of(present.begin(), present.end(), [&](const std::string& n) { return has_entry(list, n); }) &&
                   std::none_of(absent.begin(), absent.end(), [&](const std::string& n) { return has_entry(list, n); });
        },
        20s, 200ms);
}

TEST(ScreenCapture, TheDesktopsWindowsAndDisplaysAreListed) {
    QVN_NEED_TOOL(testing::xvfb_installed(), "Xvfb");
    QVN_NEED_TOOL(std::filesystem::exists("/usr/bin/ffplay"), "ffplay");
    test::TempDir dir;
    testing::Xvfb x;
    ASSERT_FALSE(x.display().empty());
    testing::XClient game(x.display(), {"ffplay", "-loglevel", "error", "-an", "-window_title", "Test game", "-f",
                                        "lavfi", "-i", "testsrc=size=640x480:rate=30"});
    QvnProcess a;
    QvnProcess::Options options;
    options.env.push_back({"DISPLAY", x.display()});
    ASSERT_TRUE(a.start(dir.path / "a", options)) << a.failure();
    Json list;
    EXPECT_TRUE(comes_to_list(a, list, {"Test game (window)", "Display 1 (1920x1080)"})) << list.dump();
    for (const Json& e : list)
        if (string_field(e, "name") == "Test game (window)")
            EXPECT_EQ(e["id"], (Json{{"kind", "window"}, {"exe", "ffplay"}, {"title", "Test game"}}));
    EXPECT_EQ(a.op("set_source", Json{{"source", Json{{"kind", "display"}, {"index", 1}}}}).status, 200);
}

TEST(ScreenCapture, AfterItsXServerIsKilledANewOneOnTheSameDisplayIsListed) {
    QVN_NEED_TOOL(testing::xvfb_installed(), "Xvfb");
    QVN_NEED_TOOL(std::filesystem::exists("/usr/bin/ffplay"), "ffplay");
    test::TempDir dir;
    auto first = std::make_unique<testing::Xvfb>();
    ASSERT_FALSE(first->display().empty());
    const std::string display = first->display();
    auto game = std::make_unique<testing::XClient>(
        display, std::vector<std::string>{"ffplay", "-loglevel", "error", "-an", "-window_title", "Test game", "-f",
                                          "lavfi", "-i", "testsrc=size=640x480:rate=30"});
    // Windowless: a window of its own would end qvn with the server (GDK does so).
    QvnProcess a;
    QvnProcess::Options options;
    options.env.push_back({"DISPLAY", display});
    options.args.push_back("--windowless");
    ASSERT_TRUE(a.start(dir.path / "a", options)) << a.failure();
    Json list;
    ASSERT_TRUE(comes_to_list(a, list, {"Test game (window)", "Display 1 (1920x1080)"})) << list.dump();

    first->kill_now(true);
    game.reset();
    // With no server qvn goes on answering, and lists nothing of the gone desktop.
    OpAnswer answer;
    EXPECT_TRUE(eventually(
        [&] {
            answer = a.op("list_sources");
            return answer.status == 200 && answer.body == Json::array();
        },
        10s, 200ms))
        << answer.raw << "\n" << a.log_text();

    // Another server, of another size, on the same display number, with another window.
    testing::Xvfb second("1280x1024x24", display);
    ASSERT_EQ(second.display(), display);
    testing::XClient other(display, {"ffplay", "-loglevel", "error", "-an", "-window_title", "Other game", "-f",
                                     "lavfi", "-i", "testsrc=size=640x480:rate=30"});
    EXPECT_TRUE(comes_to_list(a, list, {"Other game (window)", "Display 1 (1280x1024)"},
                              {"Test game (window)", "Display 1 (1920x1080)"}))
        << list.dump() << "\n" << a.log_text();
    EXPECT_EQ(a.op("state").status, 200);
}

}  // namespace
}  // namespace qvn::e2e
