// Slow sends: a write of 1.5 s or more is a warning, once in 30 s per member.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "diag/log.hpp"
#include "net/flow.hpp"

namespace qvn::net {
namespace {

using namespace std::chrono_literals;

TEST(SlowSend, OnlySlowWritesAreNotedAndRepeatsAreHeldBack) {
    char pattern[] = "/tmp/qvn-slow-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    ASSERT_TRUE(log_testing::point_log_at(dir));
    PieceFlowBase base;
    base.entry = Json{{"peer", "abcdef0123"}, {"owner", "abcdef0123"}, {"capture", "c"}, {"series", "v"}};
    base.series = "v";
    PieceFlowBase other = base;
    other.entry["peer"] = "9999999999";
    {
        auto guard = note_flow("out", 3, base);
        note_slow_send(base, 1499ms);
        note_slow_send(base, 1500ms);
        note_slow_send(base, 2s);
        note_slow_send(base, 2s);
        note_slow_send(other, 2s);
    }
    log_testing::stop_log();
    std::ifstream in(dir / "log.txt");
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    std::filesystem::remove_all(dir);
    EXPECT_EQ(log.find("one write took 1499 ms"), std::string::npos) << log;
    EXPECT_NE(log.find(" WARN qo_mirrowen::net: slow send to abcdef0123: one write took 1500 ms, 1 sends queued for it"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("slow send to abcdef0123: one write took 2000 ms"), std::string::npos) << log;
    EXPECT_NE(log.find("slow send to 9999999999: one write took 2000 ms, 0 sends queued for it"), std::string::npos)
        << log;
}

}  // namespace
}  // namespace qvn::net
