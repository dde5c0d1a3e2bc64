// Screen capture on a private X desktop: a qvn started on an Xvfb with a titled window of another
// program lists that window and the display by their names.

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


}  // namespace
}  // namespace qvn::e2e
