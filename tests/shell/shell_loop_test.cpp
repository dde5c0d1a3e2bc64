// The shell thread's rounds against fakes: the hotkey and the recording items follow the four
// values, and the notices come once and only while the user is not looking.

#include <gtest/gtest.h>

#include "shell/notices.hpp"
#include "shell/shell_loop.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using Notice = std::pair<std::string, std::string>;

// Stands in for everything a shell round reads and writes: the fields above the blank line are
// inputs the ports return, the ones below record what the round did.
struct World {
    bool recording = false, debrief = false;
    std::optional<std::string> session;
    std::string language = "en", keys = "Ctrl+Alt+F8";
    std::vector<std::string> codes;
    WindowFacts main{true, true, false, false};  // visible, not minimised, not focused
    Json asks = Json::array();
    std::vector<JoinNotice> queue;
    // Time starts 1000 s after Instant's zero and each round adds one second.
    Instant now = Instant{} + 1000s;

    std::vector<std::string> hotkeys;
    std::vector<std::pair<std::string, bool>> items;
    std::vector<Notice> notices;
    int chimes = 0;
    std::vector<std::string> lines;

    // Every lambda captures this, so the World must stay at one address while the ports are in
    // use.
    ShellPorts ports() {
        ShellPorts p;
        p.recording = [this] { return recording; };
        p.debrief = [this] { return debrief; };
        p.session_id = [this] { return session; };
        p.language = [this] { return language; };
        p.mark_keys = [this] { return keys; };
        p.register_hotkey = [this](const std::string& k) { hotkeys.push_back(k); };
        p.set_recording_items = [this](std::string_view label, bool on) { items.emplace_back(std::string(label), on); };
        p.capture_missing = [this] { return codes; };
        p.main_window = [this] { return main; };
        p.pending_asks = [this] { return asks; };
        // with_join_queue hands the queue itself to the work, so what the round takes out of it is
        // gone from the World too.
        p.with_join_queue = [this](const auto& work) { return work(queue); };
        p.now = [this] { return now; };
        p.room_name = [] { return std::string("Scrims"); };
        p.shell_time_text = [] { return std::string("Scrims · 1:05"); };
        p.notify = [this](const std::string& t, const std::string& b) { notices.emplace_back(t, b); };
        p.chime = [this] { ++chimes; };
        p.log = [this](const std::string& l) { lines.push_back(l); };
        return p;
    }
    // Entries are stamped with the current now, which the batch timing below counts from.
    void queue_join(std::string id, std::string name) { queue.push_back({std::move(id), std::move(name), now}); }
};

// world_ is declared before ports_, so it is built first and ports_ can capture it.
class ShellRounds : public ::testing::Test {
protected:
    // One shell round, then the clock moves on a second; rounds are therefore exactly one second
    // apart.
    void round() {
        shell_round(state_, ports_);
        world_.now += 1s;
    }
    World world_;
    ShellPorts ports_ = world_.ports();
    ShellLoopState state_;
};

TEST_F(ShellRounds, TheFirstRoundAppliesTheIdleState) {
    // Two rounds with nothing changed register the hotkey and set the items once each, so a round
    // acts only when a watched value differs from the last one.
    round();
    round();
    EXPECT_EQ(world_.hotkeys, (std::vector<std::string>{"Ctrl+Alt+F8"}));
    EXPECT_EQ(world_.items, (std::vector<std::pair<std::string, bool>>{{"Start recording", false}}));
    EXPECT_TRUE(world_.notices.empty());

    world_.language = "ja";  // the language alone changes: both again, in Japanese
    round();
    EXPECT_EQ(world_.hotkeys.size(), 2u);
    EXPECT_EQ(world_.items.back(), std::make_pair(std::string("録画開始"), false));
}

TEST_F(ShellRounds, ARecordingWithCaptureProblemsGetsOneNotice) {
    round();
    world_.main.focused = false;
    // Recording starts with two capture problems on a new session while the window is not focused.
    world_.recording = true;
    world_.session = "2026-01-01 10-00-00";
    world_.codes = {"screen", "no_mic"};
    round();
    round();
    // The codes become their labels joined by " · " in one notice however many rounds pass, and
    // recording's start registers the hotkey once more.
    EXPECT_EQ(world_.items.back(), std::make_pair(std::string("Stop recording"), true));
    EXPECT_EQ(world_.hotkeys.size(), 2u);
    EXPECT_EQ(world_.notices, (std::vector<Notice>{{"Recording", "Screen off · No microphone"}}));

    world_.debrief = true;
    // A new session id, with debrief on, is a fresh chance for a notice.
    world_.session = "2026-01-01 11-00-00";
    world_.codes = {"silent"};
    world_.main.focused = true;  // in front: no notice for this session, also later
    round();
    world_.main.focused = false;
    round();
    EXPECT_EQ(world_.items.back(), std::make_pair(std::string("Stop debrief"), true));
    EXPECT_EQ(world_.notices.size(), 1u);
}

TEST_F(ShellRounds, JoinRequestsGetANoticeOnceWhileTheWindowIsOffScreen) {
    world_.main.minimized = true;
    // Of three asks only the first has a string id; the one without an id and the one with a
    // numeric id are skipped.
    world_.asks = Json::array({Json{{"id", "n1"}, {"name", "Ann"}}, Json{{"name", "no id"}}, Json{{"id", 5}}});
    round();
    round();
    // Two rounds with the same ask still give one notice, titled with the name and carrying the
    // time text as body.
    EXPECT_EQ(world_.notices, (std::vector<Notice>{{"Ann wants to join", "Scrims · 1:05"}}));

    // An empty round forgets n1, so its return counts as new.
    world_.asks = Json::array();
    round();
    world_.asks = Json::array({Json{{"id", "n1"}, {"name", "Ann"}}});
    round();
    EXPECT_EQ(world_.notices.size(), 2u);  // gone and back: a new notice

    world_.main.minimized = false;  // visible, not focused: held back, and never shown later
    // n1 now lacks a name and n2's name is a placeholder; the count after both rounds shows
    // neither is notified.
    world_.asks = Json::array({Json{{"id", "n1"}}, Json{{"id", "n2"}, {"name", "{name}"}}});
    round();
    world_.main.minimized = true;
    round();
    EXPECT_EQ(world_.notices.size(), 2u);
}

// Trace: the first round runs at 1000 s, Ann is queued at 1001, Bo and Ann again at 1003; rounds
// at 1001 to 1005 find the batch under 5 s old, and the round at 1006 sends it.
TEST_F(ShellRounds, MembersComingOnlineMakeOneNoticeAndTheChime) {
    round();
    world_.queue_join("a", "Ann");
    round();
    round();
    world_.queue_join("b", "Bo");
    world_.queue_join("a", "Ann");
    for (int i = 0; i < 3; ++i) round();
    EXPECT_TRUE(world_.notices.empty());  // 4 whole seconds after the first entry
    round();
    // The duplicate Ann is dropped; the title holds both names, the body is empty, one chime plays
    // and one log line lists them.
    EXPECT_EQ(world_.notices, (std::vector<Notice>{{"Ann and Bo joined Scrims", ""}}));
    EXPECT_EQ(world_.chimes, 1);
    EXPECT_EQ(world_.lines, (std::vector<std::string>{"notified that Ann, Bo joined"}));

    // Cy is queued at 1007 and falls due at 1012 while the window is focused, so the batch is
    // dropped and never sent later.
    world_.queue_join("c", "Cy");
    round();
    world_.main.focused = true;  // the user looks before the batch is due
    for (int i = 0; i < 6; ++i) round();
    world_.main.focused = false;
    for (int i = 0; i < 6; ++i) round();
    EXPECT_EQ(world_.notices.size(), 1u);
    EXPECT_EQ(world_.chimes, 1);
}

}  // namespace
}  // namespace qvn
