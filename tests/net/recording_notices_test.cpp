// A member's recording notice and the running recording of its hello: which start this PC's part,
// with what, and which start nothing.

#include <gtest/gtest.h>

#include "net/hello.hpp"
#include "net/recording_notices.hpp"
#include "ops/support.hpp"
#include "roomlog/log.hpp"
#include "roomlog/records.hpp"
#include "rooms/invites.hpp"
#include "rooms/lifecycle.hpp"
#include "rooms/room.hpp"
#include "rooms/sessions.hpp"

namespace qvn::net {
namespace {

// Builds a signing key from a 32-byte seed filled with `n`, so the same `n` always gives the same
// key: key(4) is the room's member, while key(6) and key(7) are PCs that are never added to the
// room.
SigningKey key(uint8_t n) {
    std::array<uint8_t, 32> s{};
    s.fill(n);
    return SigningKey::from_seed(s);
}

// Each test starts with one room "R" on this PC with the member key(4) added. It feeds notices
// through apply_recording_notice and reads the session a notice started with take_session.
class Notices : public qvn::testing::OpsFixture {
protected:
    void SetUp() override {
        OpsFixture::SetUp();
        room_ = make_room(*app_, "R");
        add_room_member(*app_, room_, member_.node_id());
    }
    void TearDown() override {
        // The hooks are reset after each test so that a replaced hook, such as the failing
        // ffmpeg_ready in ARefusedPartIsDropped, does not reach later tests.
        room_hooks() = {};
        session_hooks() = {};
        OpsFixture::TearDown();
    }
    Json notice(const std::string& id) const {
        // A well-formed notice for this room: by "Bo", start 42, no voice and `of` null. Each case
        // changes only the field it tests.
        return Json{{"id", id}, {"room", room_}, {"by", "Bo"}, {"start_us", 42}, {"voice", false}, {"of", nullptr}};
    }
    // A record in the member's own log of the room, as its pulled copy holds it.
    void member_writes(const Json& record) {
        // The record goes into this PC's file of the member's log and is signed with the member's
        // own key, just as a pulled copy of that log would hold it.
        ASSERT_TRUE(append_room_log_record(*room_log_path(*app_, room_, member_.node_id()), member_, room_, record,
                                           LogSync::none));
    }
    // The session the notice started, taken out again so that the next case starts afresh.
    std::optional<Session> started(const Json& n, const std::string& sender = "") {
        // An empty sender stands for the member's node id.
        apply_recording_notice(*app_, sender.empty() ? member_.node_id() : sender, n);
        return take_session(*app_);
    }

    SigningKey member_ = key(4);
    std::string room_;
};

TEST_F(Notices, ChecksThatStartNothing) {
    const std::string ended = "2026-01-01 10-00-01", deleted = "2026-01-01 10-00-02", left = "2026-01-01 10-00-03";
    member_writes(make_rec_end_record(room_, ended, true, 5));
    member_writes(make_set_del_record(room_, deleted, 5));
    // This PC recorded `left` earlier and has gone on to another recording since.
    const Json none = Json::object();
    // An empty object is passed as the last argument of each rec record written here.
    ASSERT_TRUE(append_room_record(*app_, room_, make_rec_record(room_, left, 1, "Ann", false, std::nullopt, none)));
    ASSERT_TRUE(append_room_record(*app_, room_, make_rec_end_record(room_, left, false, 2)));
    // The second recording, which starts and ends after `left` has ended, is what makes `left` one
    // this PC has moved on from.
    ASSERT_TRUE(append_room_record(*app_, room_,
                                   make_rec_record(room_, "2026-01-01 11-00-00", 3, "Ann", false, std::nullopt, none)));
    ASSERT_TRUE(append_room_record(*app_, room_, make_rec_end_record(room_, "2026-01-01 11-00-00", false, 4)));

    struct Case {
        const char* what;
        Json notice;
        std::string sender;
    };
    Json other_room = notice("2026-01-01 10-00-00");
    other_room["room"] = "ffffffff";
    Json no_id = notice("x");
    no_id["id"] = 5;
    // Each case breaks one rule and must start nothing. Only the "not a member" case changes the
    // sender, using key(6), which is not in the room.
    const std::vector<Case> cases = {
        {"another room", other_room, ""},
        {"an id with a slash", notice("2026/01/01"), ""},
        {"an id that is no text", no_id, ""},
        {"an id of 41 bytes", notice(std::string(41, 'a')), ""},
        {"not a member", notice("2026-01-01 10-00-00"), key(6).node_id()},
        {"stopped by a member", notice(ended), ""},
        {"deleted in the room", notice(deleted), ""},
        {"this PC moved on from it", notice(left), ""},
        {"not an object", Json(nullptr), ""},
    };
    // started() takes out any session it made, so a case that wrongly started one cannot hide
    // behind the case after it.
    for (const Case& c : cases) EXPECT_FALSE(started(c.notice, c.sender)) << c.what;
    // The control case uses the same sender and room with an id that was never ended, deleted or
    // left. It shows that the refusals above came from the field each case changed.
    EXPECT_TRUE(started(notice("2026-01-01 10-00-00"))) << "the same sender and room start a fresh id";
}

TEST_F(Notices, FieldsAreReadLeniently) {
    struct Case {
        Json start_us, voice, of, by;
        int64_t want_start;
        bool want_voice;
        std::optional<std::string> want_of;
        std::string want_by;
    };
    // A field of the wrong kind does not refuse the notice; it falls back to a default. A float, a
    // string or 2^63 (which is beyond int64) as start gives 0. A non-bool voice gives false. A
    // `by` that is not text gives "". An `of` that is not a usable id ("../x", 3 or null) gives
    // none. A negative start such as -5 is kept.
    const std::vector<Case> cases = {
        {-5, true, "2025-12-31 09-00-00", "Bo", -5, true, "2025-12-31 09-00-00", "Bo"},
        {1.5, "yes", "../x", 7, 0, false, std::nullopt, ""},
        {"7", 1, 3, nullptr, 0, false, std::nullopt, ""},
        {Json(uint64_t(1) << 63), false, nullptr, "Cy", 0, false, std::nullopt, "Cy"},
    };
    for (const Case& c : cases) {
        Json n = notice("2026-01-01 10-00-00");
        n["start_us"] = c.start_us;
        n["voice"] = c.voice;
        n["of"] = c.of;
        n["by"] = c.by;
        auto s = started(n);
        ASSERT_TRUE(s) << n.dump();
        EXPECT_EQ(s->room, room_);
        EXPECT_EQ(s->start_us, c.want_start) << n.dump();
        EXPECT_EQ(s->voice, c.want_voice) << n.dump();
        EXPECT_EQ(s->of, c.want_of) << n.dump();
        EXPECT_EQ(s->by, c.want_by) << n.dump();
    }
}

TEST_F(Notices, ARefusedPartIsDropped) {
    app_->disk_total_bytes = 100'000;
    app_->disk_free_bytes = 10;
    // With 10 bytes free of 100,000, this PC's part is refused.
    EXPECT_FALSE(started(notice("2026-01-01 10-00-00")));
    // Free space is restored first, so that the second refusal can only come from the failing tool
    // check.
    app_->disk_free_bytes = 100'000;
    session_hooks().ffmpeg_ready = []() -> Status { return error("no tools"); };
    EXPECT_FALSE(started(notice("2026-01-01 10-00-00")));
}

TEST_F(Notices, AMembersHelloStartsItsRunningRecording) {
    // Here apply_hello takes the hello's running recording from the "set" field.
    auto peer = std::make_shared<PeerNet>(app_);
    Json hello = {{"t", "hello"}, {"app", "0.65.0"}, {"proto", 6}, {"name", "Bo"},
                  {"room", nullptr}, {"set", notice("2026-01-01 10-00-00")}};
    apply_hello(*peer, member_.public_key(), hello);
    // The hello first carries proto 6.
    EXPECT_FALSE(take_session(*app_)) << "another protocol's recording is not taken";
    hello["proto"] = 7;
    const SigningKey stranger = key(7);
    apply_hello(*peer, stranger.public_key(), hello);
    // Proto 7 is the protocol whose recording these tests accept. Even so, a hello from key(7)
    // starts nothing, because key(7) has no peer entry.
    EXPECT_FALSE(take_session(*app_)) << "a PC without a peer entry is not heard";

    apply_hello(*peer, member_.public_key(), hello);
    auto s = take_session(*app_);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, "2026-01-01 10-00-00");
    EXPECT_EQ(s->by, "Bo");
    EXPECT_EQ(s->start_us, 42);
    hello["set"] = nullptr;
    // A hello with "set" null starts no session.
    apply_hello(*peer, member_.public_key(), hello);
    EXPECT_FALSE(take_session(*app_));
}

}  // namespace
}  // namespace qvn::net
