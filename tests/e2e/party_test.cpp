// The Watch Party between three real qvn and a relay on loopback, driven only through the local
// API as each user's window would: every act is made from what that PC's own state shows. Shared
// play, pause and seek reach the others with the actor's version; a later act of another member
// wins everywhere; watchers, leaving and typing show in the window state; drawings reach the
// windows of party members only (the windowless host writes them to window-events.jsonl); and a
// debrief recorded while watching writes one "party" record per settled burst, copied unchanged.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>

#include "e2e/qvn_process.hpp"
#include "record/ffmpeg.hpp"
#include "roomlog/log.hpp"
#include "support/tools.hpp"

namespace qvn::e2e {
namespace {

// How far apart two members' players may be while playing, and after a seek while paused.
constexpr double kDriftMax = 0.4;
constexpr double kSeekTolerance = 0.05;
const std::string kRecording = "2026-12-15 10-00-00";

int64_t system_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The PC's corrected time at system time `t`, from the clock offset its own state shows.
int64_t corrected_at(const Json& state, int64_t t) {
    return t + int_field(field(state, "clock"), "offset_us").value_or(0);
}

Json party_of(const QvnProcess& pc) { return field(pc.state(), "party"); }

// The position the window derives from a view at corrected time `t_us`.
double position_at(const Json& view, int64_t t_us) {
    const double pos = number_field(view, "pos_s").value_or(0);
    if (field(view, "playing") != Json(true)) return pos;
    const double at = double(int_field(view, "at_us").value_or(t_us));
    return std::max(0.0, pos + (double(t_us) - at) / 1e6 * number_field(view, "rate").value_or(1));
}

bool same_version(const Json& a, const Json& b) {
    return field(a, "seq") == field(b, "seq") && field(a, "stamp") == field(b, "stamp") &&
           field(a, "origin") == field(b, "origin");
}

// The "draw" events written to the PC's window-events.jsonl.
std::vector<Json> draw_events(const QvnProcess& pc) {
    std::vector<Json> out;
    std::ifstream in(pc.test_dir() / "window-events.jsonl");
    std::string line;
    while (std::getline(in, line))
        if (auto event = parse_json(line); event && string_field(*event, "event") == std::string("draw"))
            out.push_back((*event)["payload"]);
    return out;
}

std::vector<Json> own_party_records(const QvnProcess& pc, const std::string& room, const std::string& set) {
    std::vector<Json> out;
    for (const Json& r : read_log_frames(log_of(pc, room, pc.id()), 0).records)
        if (string_field(r, "k") == std::string("party") && string_field(r, "set") == set) out.push_back(r);
    return out;
}

class WatchParty : public JoinedRoomTest {
protected:
    WatchParty() : JoinedRoomTest("qvn-e2e-party") {}
    void SetUp() override {
        JoinedRoomTest::SetUp();
        if (HasFatalFailure()) return;
        c_ = &start_pc("c");
        join_with_new_code(*a_, *c_);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(eventually([&] { return connected_to(*b_, c_->id()) && connected_to(*c_, b_->id()); }, 30s))
            << b_->state().dump();
    }

    // The user of `pc` changes the view its window shows: from the view in its own state, with
    // `changes`, taken at its own corrected time.
    void act(const QvnProcess& pc, const Json& changes) {
        const Json state = pc.state();
        const int64_t now = corrected_at(state, system_us());
        Json view = field(field(state, "party"), "shared");
        ASSERT_TRUE(view.is_object()) << state.dump();
        Json next = {{"set", view["set"]},         {"playing", view["playing"]}, {"live", false},
                     {"pos_s", position_at(view, now)}, {"at_us", now},        {"rate", 1},
                     {"focus", nullptr},           {"mode", "grid"},          {"slots", 4},
                     {"order", Json::array()}};
        for (const auto& [key, value] : changes.items()) next[key] = value;
        OpAnswer done = pc.op("party_act", Json{{"view", next}});
        ASSERT_EQ(done.status, 200) << done.raw;
        ASSERT_TRUE(done.body.is_null());
    }
    void join_party(const QvnProcess& pc) {
        const Json state = pc.state();
        OpAnswer on = pc.op("party_on", Json{{"on", true},
                                             {"view", Json{{"set", kRecording},
                                                           {"playing", false},
                                                           {"pos_s", 0},
                                                           {"at_us", corrected_at(state, system_us())},
                                                           {"rate", 1}}}});
        ASSERT_EQ(on.status, 200) << on.raw;
    }
    // Every other PC's own state carries `from`'s view within `limit`.
    bool others_follow(const QvnProcess& from, std::initializer_list<const QvnProcess*> others,
                       std::chrono::milliseconds limit = 2s) {
        const Json view = field(party_of(from), "shared");
        return eventually(
            [&] {
                for (const QvnProcess* pc : others)
                    if (!same_version(field(party_of(*pc), "shared"), view)) return false;
                return true;
            },
            limit, 20ms);
    }
    // The positions A, B and C derive at one instant.
    std::vector<double> positions() {
        const int64_t t = system_us();
        std::vector<double> out;
        for (const QvnProcess* pc : {a_, b_, c_}) {
            const Json state = pc->state();
            out.push_back(position_at(field(field(state, "party"), "shared"), corrected_at(state, t)));
        }
        return out;
    }
    Json watching(const QvnProcess& pc) { return field(field(party_of(pc), "watching"), kRecording); }

    QvnProcess* c_ = nullptr;
};

TEST_F(WatchParty, ThreeMembersShareOneViewTypingAndDrawings) {
    for (const QvnProcess* pc : {a_, b_, c_}) {
        join_party(*pc);
        if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(eventually([&] { return watching(*a_).size() == 3; }, 11s)) << party_of(*a_).dump();
    Json all = Json::array({a_->id(), b_->id(), c_->id()});
    std::sort(all.begin(), all.end());
    EXPECT_EQ(watching(*a_), all);

    // A plays at 30 s.
    act(*a_, Json{{"playing", true}, {"pos_s", 30}});
    ASSERT_TRUE(others_follow(*a_, {b_, c_})) << party_of(*b_).dump() << "\n" << party_of(*c_).dump();
    auto playing = positions();
    EXPECT_NEAR(playing[1], playing[0], kDriftMax);
    EXPECT_NEAR(playing[2], playing[0], kDriftMax);
    EXPECT_GE(playing[0], 30.0);

    // A pauses, then seeks to 95 s.
    act(*a_, Json{{"playing", false}});
    ASSERT_TRUE(others_follow(*a_, {b_, c_}));
    act(*a_, Json{{"pos_s", 95}});
    ASSERT_TRUE(others_follow(*a_, {b_, c_}));
    auto paused = positions();
    EXPECT_NEAR(paused[0], 95.0, 1e-9);
    EXPECT_NEAR(paused[1], paused[0], kSeekTolerance);
    EXPECT_NEAR(paused[2], paused[0], kSeekTolerance);

    // B's next act wins on A too.
    act(*b_, Json{{"playing", true}});
    ASSERT_TRUE(others_follow(*b_, {a_, c_}));
    EXPECT_EQ(field(party_of(*a_), "shared")["origin"], b_->id());

    // B types: A shows it.
    ASSERT_EQ(b_->op("party_typing", Json{{"on", true}}).status, 200);
    ASSERT_TRUE(eventually([&] { return field(party_of(*a_), "typing") == Json::array({b_->id()}); }, 3s))
        << party_of(*a_).dump();

    // A draws: B's and C's windows get the stroke as it was, named after A.
    const Json stroke = {{"points", {{0.1, 0.2}, {0.3, 0.4}}}, {"color", "#ff0"}, {"w", 3}};
    ASSERT_TRUE(a_->op("draw", Json{{"stroke", stroke}}).body.is_null());
    const Json drawn = {{"from", a_->id()}, {"stroke", stroke}};
    ASSERT_TRUE(eventually([&] { return draw_events(*b_).size() == 1 && draw_events(*c_).size() == 1; }, 5s));
    EXPECT_EQ(draw_events(*b_)[0], drawn);
    EXPECT_EQ(draw_events(*c_)[0], drawn);
    EXPECT_TRUE(draw_events(*a_).empty());

    // C leaves the party: A stops listing C within 11 s, and C's window gets no more drawings.
    ASSERT_EQ(c_->op("party_on", Json{{"on", false}}).status, 200);
    ASSERT_FALSE(field(party_of(*c_), "on").get<bool>());
    ASSERT_TRUE(eventually([&] { return watching(*a_).size() == 2; }, 11s)) << party_of(*a_).dump();
    const Json left = watching(*a_);
    EXPECT_EQ(std::count(left.begin(), left.end(), Json(c_->id())), 0);
    ASSERT_TRUE(a_->op("draw", Json{{"stroke", 7}}).body.is_null());
    ASSERT_TRUE(eventually([&] { return draw_events(*b_).size() == 2; }, 5s));
    EXPECT_EQ(draw_events(*b_)[1], (Json{{"from", a_->id()}, {"stroke", 7}}));
    // Sent to both at once: by the time B shows it, C would have too.
    EXPECT_EQ(draw_events(*c_).size(), 1u);
}

TEST_F(WatchParty, ADebriefKeepsOneRecordPerSettledBurstInEveryCopy) {
    QVN_NEED_TOOL(static_cast<bool>(require_ffmpeg()), "ffmpeg");
    for (const QvnProcess* pc : {a_, b_}) {
        join_party(*pc);
        if (HasFatalFailure()) return;
    }
    OpAnswer started = a_->op("start_recording", Json{{"kind", "debrief"}}, 30s);
    ASSERT_EQ(started.status, 200) << started.raw;
    const Json active = field(a_->state(), "active_set");
    ASSERT_TRUE(active.is_object()) << a_->state().dump();
    const std::string debrief = active["id"].get<std::string>();
    // The start writes the view at once.
    ASSERT_TRUE(eventually([&] { return own_party_records(*a_, room_, debrief).size() == 1; }, 5s));

    // Two bursts: three acts 100 ms apart, then one act.
    for (int i = 0; i < 3; ++i) {
        act(*a_, Json{{"playing", false}, {"pos_s", 40 + i}});
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(eventually([&] { return own_party_records(*a_, room_, debrief).size() == 2; }, 5s));
    act(*a_, Json{{"playing", true}, {"pos_s", 60}});
    ASSERT_TRUE(eventually([&] { return own_party_records(*a_, room_, debrief).size() == 3; }, 5s));

    ASSERT_EQ(a_->op("stop_recording", Json::object(), 30s).status, 200);
    const auto records = own_party_records(*a_, room_, debrief);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["shared"]["pos_s"], 0);
    EXPECT_EQ(records[1]["shared"]["pos_s"], 42);
    EXPECT_EQ(records[1]["shared"]["set"], kRecording);
    EXPECT_EQ(records[2]["shared"]["pos_s"], 60);
    EXPECT_EQ(records[2]["shared"]["playing"], true);
    // Each burst's record carries its last act's stamp.
    EXPECT_EQ(records[1]["t_us"], records[1]["shared"]["stamp"]);
    EXPECT_EQ(records[2]["t_us"], records[2]["shared"]["stamp"]);

    const fs::path own = log_of(*a_, room_, a_->id());
    const fs::path copy = log_of(*b_, room_, a_->id());
    ASSERT_TRUE(eventually([&] { return read_file_text(copy) == read_file_text(own); }, 20s));
}

}  // namespace
}  // namespace qvn::e2e
