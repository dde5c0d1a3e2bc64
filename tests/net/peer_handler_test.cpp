// The answering side: the one gate, the kinds built so far, the checks on path parts, and what
// each short message changes.

#include <algorithm>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "net/broadcast.hpp"
#include "net/peer_handler.hpp"
#include "net/peer_requests.hpp"
#include "ops/support.hpp"
#include "quic/fake.hpp"
#include "quic/quic_helpers.hpp"
#include "roomlog/log.hpp"
#include "rooms/invites.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/room.hpp"

namespace qvn::net {
namespace {

using namespace std::chrono_literals;
using quic::testing::Runtime;
using quic::testing::seed_of;

// The window events the handler emits.
class Events : public AppHandle {
public:
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(mutex_);
        list_.emplace_back(std::string(event), payload);
    }
    std::vector<std::pair<std::string, Json>> list() {
        std::lock_guard lock(mutex_);
        return list_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, Json>> list_;
};

class Handler : public qvn::testing::OpsFixture {
protected:
    void SetUp() override {
        OpsFixture::SetUp();
        reset_peer_message_counts();
        peer_ = std::make_shared<PeerNet>(app_);
        a_ = fake_->add(app_->identity.seed());
        b_ = fake_->add(seed_of(2));
        b_key_ = b_->node_id();
        ba_ = rt_.run(b_->connect(quic::DialTarget{a_->node_id(), {}, {}}, quic::deadline_in(1s))).value();
        ab_ = rt_.run(a_->accept(quic::deadline_in(1s))).value();
        rt_.spawn(serve_peer_streams(peer_, ab_));
        room_ = make_room(*app_, "R");
    }
    void TearDown() override {
        a_->close();
        b_->close();
        room_hooks() = {};
        OpsFixture::TearDown();
    }
    std::string ask(Json req) {
        auto r = rt_.run(request_with_timeout(ba_, std::move(req), 2s));
        return r ? *r : "failed: " + r.error();
    }
    void make_member() { add_room_member(*app_, room_, node_id_of(b_key_)); }

    Runtime rt_;
    std::shared_ptr<quic::FakeNetwork> fake_ = quic::FakeNetwork::make();
    std::shared_ptr<PeerNet> peer_;
    std::shared_ptr<quic::Endpoint> a_, b_;
    std::shared_ptr<quic::PeerConn> ab_, ba_;
    PublicKey b_key_{};
    std::string room_;
};

TEST_F(Handler, NoEntryGetsNothingEvenForHello) {
    for (Json req : {Json{{"t", "hello"}, {"proto", 7}}, Json{{"t", "ping"}}, Json{{"t", "join"}},
                     Json{{"t", "pull"}, {"room", room_}, {"of", own_id_text(*app_)}}})
        EXPECT_EQ(ask(req), "") << req.dump();
    EXPECT_FALSE(peer_message_counts().contains("in"));  // refused requests are not counted
}

TEST_F(Handler, OtherProtocolIsServedHelloOnly) {
    make_member();
    ASSERT_EQ(ask(Json{{"t", "ping"}}).size(), 8u);
    std::string hello = ask(Json{{"t", "hello"}, {"proto", 8}});
    EXPECT_EQ(parse_json(hello).value()["t"], "hello");
    EXPECT_EQ(ask(Json{{"t", "ping"}}), "");
    EXPECT_EQ(parse_json(ask(Json{{"t", "hello"}, {"proto", 8}})).value()["proto"], 7);
}

TEST_F(Handler, KindsMatchExactlyAndAreCounted) {
    make_member();
    EXPECT_EQ(ask(Json{{"t", "Ping"}}), "");
    EXPECT_EQ(ask(Json{{"t", "pings"}}), "");
    EXPECT_EQ(ask(Json{{"x", 1}}), "");
    auto in = peer_message_counts()["in"];
    EXPECT_EQ(in["Ping"].count, 1u);
    EXPECT_EQ(in["?"].count, 1u);
    Json join = parse_json(ask(Json{{"t", "join"}})).value();
    EXPECT_EQ(join["ok"], true);
    EXPECT_EQ(join["room"]["id"], room_);
    EXPECT_EQ(ask(Json{{"t", "answer"}, {"id", "nobody"}}), "ok");
}

TEST_F(Handler, PullChecksEveryPathPart) {
    make_member();
    const std::string own = own_id_text(*app_);
    ASSERT_TRUE(append_room_record(*app_, room_, Json{{"k", "note"}, {"t_us", 1}}));
    std::string whole = ask(Json{{"t", "pull"}, {"room", room_}, {"of", own}, {"from", 0}});
    EXPECT_FALSE(whole.empty());
    EXPECT_EQ(ask(Json{{"t", "pull"}, {"room", room_}, {"of", own}, {"from", whole.size()}}), "");
    for (Json bad : {Json{{"room", "../" + room_}, {"of", own}}, Json{{"room", room_}, {"of", "../x"}},
                     Json{{"room", room_}, {"of", own.substr(0, 63) + "G"}}, Json{{"room", "ffffffff"}, {"of", own}}}) {
        bad["t"] = "pull";
        EXPECT_EQ(ask(bad), "") << bad.dump();
    }
}

class ShortKinds : public Handler {
protected:
    void SetUp() override {
        Handler::SetUp();
        app_->handle = events_;
    }
    template <class F>
    auto on_b(F&& read) {
        return with_peers(*app_, [&](std::vector<PeerEntry>& peers) { return read(*find_entry(peers, b_key_)); });
    }
    // The rec_end records of this PC's log of the room.
    std::vector<Json> ends() {
        std::vector<Json> out;
        for (const Json& r : read_log_frames(*room_log_path(*app_, room_, own_id_text(*app_)), 0).records)
            if (string_field(r, "k") == std::optional<std::string>("rec_end")) out.push_back(r);
        return out;
    }
    std::vector<Json> session_events() {
        std::vector<Json> out;
        for (const auto& [event, payload] : events_->list())
            if (event == "session") out.push_back(payload);
        return out;
    }
    std::vector<Json> short_requests() {
        return {Json{{"t", "codecs"}, {"codecs", {"h264"}}},
                Json{{"t", "speaking"}, {"on", true}, {"mic", {{"level", 0.5}}}},
                Json{{"t", "asks"}, {"room", room_}, {"asks", {{{"id", own_id_text(*app_)}, {"name", "x"}}}}},
                Json{{"t", "remove"}, {"room", room_}},
                Json{{"t", "rec"}, {"action", "stop"}, {"room", room_}, {"set", "s1"}}};
    }

    std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

TEST_F(ShortKinds, SenderWithoutEntryChangesNothing) {
    app_->recording_session.set(Session{"s1", room_, "Ann", 1, false, std::nullopt});
    const uint64_t woken = app_->live_wake.count();
    for (const Json& req : short_requests()) EXPECT_EQ(ask(req), "") << req.dump();
    std::this_thread::sleep_for(50ms);  // a stop would end the part on the blocking pool
    EXPECT_EQ(app_->live_wake.count(), woken);
    EXPECT_TRUE(events_->list().empty());
    EXPECT_TRUE(app_->recording_session.get());
}

TEST_F(ShortKinds, CodecsKeepKnownNamesOnly) {
    make_member();
    using List = std::optional<std::vector<std::string>>;
    const std::vector<std::pair<Json, List>> cases = {
        {Json{"x", "h264", 3}, List{{"h264"}}},
        {Json{"av1", "hevc"}, List{{"av1", "hevc"}}},
        {Json{"x", "H264"}, std::nullopt},
        {Json("h264"), std::nullopt},
        {Json::array(), std::nullopt},
    };
    for (const auto& [codecs, expected] : cases) {
        EXPECT_EQ(ask(Json{{"t", "codecs"}, {"codecs", codecs}}), "ok");
        EXPECT_EQ(on_b([](PeerEntry& e) { return e.peer_codecs; }), expected) << codecs.dump();
    }
}

TEST_F(ShortKinds, MicLevelIsClampedAndMalformedFieldsFallBack) {
    const std::vector<std::pair<Json, std::optional<Json>>> cases = {
        {Json{{"level", 1.7}}, Json{{"found", true}, {"level", 1.0}, {"muted", false}}},
        {Json{{"level", -0.2}, {"muted", true}, {"found", false}}, Json{{"found", false}, {"level", 0.0}, {"muted", true}}},
        {Json{{"level", 1}, {"muted", "yes"}, {"found", 0}}, Json{{"found", true}, {"level", 1.0}, {"muted", false}}},
        {Json{{"level", "0.5"}}, std::nullopt},
        {Json("loud"), std::nullopt},
    };
    for (const auto& [mic, expected] : cases) {
        auto got = note_member_mic(mic);
        ASSERT_EQ(got.has_value(), expected.has_value()) << mic.dump();
        if (got) {
            EXPECT_TRUE(same_value(*got, *expected)) << got->dump();
        }
    }
}

TEST_F(ShortKinds, SpeakingStoresAndTellsTheWindowOnChange) {
    make_member();
    const std::string from = node_id_of(b_key_);
    EXPECT_EQ(ask(Json{{"t", "speaking"}, {"on", true}, {"mic", {{"level", 0.3}}}}), "ok");
    EXPECT_EQ(ask(Json{{"t", "speaking"}, {"on", true}, {"mic", {{"level", 0.4}}}}), "ok");
    EXPECT_EQ(ask(Json{{"t", "speaking"}, {"on", "yes"}, {"mic", {{"level", "x"}}}}), "ok");  // off, no mic
    EXPECT_FALSE(on_b([](PeerEntry& e) { return e.speaking; }));
    EXPECT_EQ(on_b([](PeerEntry& e) { return e.mic_status; })->at("level"), 0.4);
    std::vector<std::string> kinds;
    for (const auto& [event, payload] : events_->list()) {
        kinds.push_back(event);
        EXPECT_EQ(payload["from"], from);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"speaking", "mic", "mic", "speaking"}));
}

TEST_F(ShortKinds, AsksKeepOnlyCheckedEntriesOfTheOpenRoom) {
    make_member();
    const std::string joiner = own_id_text(*app_);
    Json asks = Json::array({Json{{"id", joiner}, {"name", "Bo"}, {"extra", 1}}, Json{{"id", "../x"}, {"name", "Al"}},
                             Json{{"name", "Cy"}}, Json(5)});
    EXPECT_EQ(ask(Json{{"t", "asks"}, {"room", room_}, {"asks", asks}}), "ok");
    auto held = on_b([](PeerEntry& e) { return e.asks; });
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(same_value(held[0], Json{{"id", joiner}, {"name", "Bo"}}));
    // Another room: no answer, nothing replaced; a non-array empties the list.
    EXPECT_EQ(ask(Json{{"t", "asks"}, {"room", "ffffffff"}, {"asks", Json::array()}}), "");
    EXPECT_EQ(on_b([](PeerEntry& e) { return e.asks.size(); }), 1u);
    EXPECT_EQ(ask(Json{{"t", "asks"}, {"room", room_}, {"asks", "none"}}), "ok");
    EXPECT_TRUE(on_b([](PeerEntry& e) { return e.asks.empty(); }));
}

TEST_F(ShortKinds, RemoveWakesTheSyncLoopsOfTheOpenRoomOnly) {
    make_member();
    const uint64_t woken = app_->live_wake.count();
    EXPECT_EQ(ask(Json{{"t", "remove"}, {"room", "ffffffff"}}), "");
    EXPECT_EQ(app_->live_wake.count(), woken);
    EXPECT_EQ(ask(Json{{"t", "remove"}, {"room", room_}, {"member", node_id_of(b_key_)}}), "ok");
    EXPECT_EQ(app_->live_wake.count(), woken + 1);
    // The message itself removes nobody: removals come from the signed records.
    auto members = open_room(*app_)->members;
    EXPECT_NE(std::find(members.begin(), members.end(), node_id_of(b_key_)), members.end());
}

TEST_F(ShortKinds, RecStartJoinsTheRecordingAndStopEndsThatPartOnly) {
    make_member();
    const std::string set = "2026-01-01 10-00-00";
    Json start = {{"t", "rec"}, {"action", "start"}, {"set", set}, {"room", room_}, {"by", "Bo"},
                  {"start_us", 42}, {"voice", false}, {"of", nullptr}};
    EXPECT_EQ(ask(start), "ok");
    auto session = app_->recording_session.get();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->id, set);
    EXPECT_EQ(session->by, "Bo");
    EXPECT_EQ(session->start_us, 42);

    // Stops of another room, of an id that is no folder name, of another recording and unknown
    // actions leave the part running; the stop of its recording ends it as a stop.
    for (Json req : {Json{{"action", "stop"}, {"room", "ffffffff"}, {"set", set}},
                     Json{{"action", "stop"}, {"room", room_}, {"set", "a/b"}}, Json{{"action", "pause"}},
                     Json{{"action", "stop"}, {"room", room_}, {"set", "2026-01-01 10-00-01"}},
                     Json{{"action", "stop"}, {"room", room_}, {"set", set}, {"by", "Cy"}}}) {
        req["t"] = "rec";
        EXPECT_EQ(ask(req), "ok") << req.dump();
    }
    // The stop ends the part on the blocking pool and tells the window after it.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (session_events().size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    const auto written = ends();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["set"], set);
    EXPECT_EQ(written[0]["stop"], true);
    EXPECT_FALSE(app_->recording_session.get());
    const auto shown = session_events();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(same_value(shown[0], Json{{"action", "start"}, {"by", "Bo"}, {"set", set}, {"voice", false}}));
    EXPECT_TRUE(same_value(shown[1], Json{{"action", "end"}, {"by", "Cy"}, {"set", set}, {"voice", false}}));
}

TEST_F(ShortKinds, RecFromAPeerThatIsNoLongerAMemberDoesNothing) {
    make_member();
    app_->rooms.with([&](RoomList& rooms) {
        for (Room& r : rooms.list)
            if (r.id == room_) {
                std::erase(r.members, node_id_of(b_key_));
                r.removed.push_back(node_id_of(b_key_));
            }
    });
    EXPECT_EQ(ask(Json{{"t", "rec"}, {"action", "start"}, {"set", "2026-01-01 10-00-00"}, {"room", room_}}), "ok");
    EXPECT_FALSE(app_->recording_session.get());
    EXPECT_TRUE(session_events().empty());
}

}  // namespace
}  // namespace qvn::net
