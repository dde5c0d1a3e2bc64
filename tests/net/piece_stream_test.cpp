// The serving side of the piece stream over the in-memory network: what each kind of "follow"
// request gets, frame by frame.

#include <gtest/gtest.h>

#include <thread>

#include "app/debug_note.hpp"
#include "base/files.hpp"
#include "net/listings.hpp"
#include "net/live_source.hpp"
#include "net/peer_requests.hpp"
#include "piece_support.hpp"
#include "record/capture_state.hpp"
#include "roomlog/log.hpp"
#include "rooms/paths.hpp"
#include "sync_support.hpp"

namespace qvn::net::testing {
namespace {

namespace fs = std::filesystem;

const std::string set_id = "2026-10-19 21-30-00";
const std::string capture = "1700000000000";

// A serves B's requests itself, with a path kind the test chooses.
class PieceServing : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvn-pieces-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        a_ = make_fake_pc(*fake_, dir_, 1);
        b_ = make_fake_pc(*fake_, dir_, 2);
        room_ = make_room(*a_.app, "R");
        add_room_member(*a_.app, room_, b_.id);
        ba_ = rt_.run(b_.ep->connect(quic::DialTarget{a_.ep->node_id(), {}, {}}, quic::deadline_in(1s))).value();
        ab_ = rt_.run(a_.ep->accept(quic::deadline_in(1s))).value();
        rt_.spawn(serve_loop(this));
    }
    void TearDown() override {
        set_live_recording_source({});
        a_.ep->close();
        b_.ep->close();
        rt_.io.stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static asio::awaitable<void> serve_one(PieceServing* t, std::shared_ptr<quic::BiStream> s) {
        auto req = co_await s->read_to_end(1 << 20, quic::deadline_in(5s));
        if (!req) co_return;
        ServeHooks hooks;
        hooks.path_kind = [t] { return t->path_kind(); };
        auto st = co_await serve_recording_pieces(*t->a_.app, t->ab_, s, *parse_json(*req), hooks);
        if (st) (void)co_await s->finish(quic::no_deadline);
        ++t->served_;
    }
    static asio::awaitable<void> serve_loop(PieceServing* t) {
        for (;;) {
            auto s = co_await t->ab_->accept_bi(quic::no_deadline);
            if (!s) co_return;
            asio::co_spawn(co_await asio::this_coro::executor, serve_one(t, *s), asio::detached);
        }
    }
    std::string path_kind() {
        std::lock_guard g(path_lock_);
        ++path_asks_;
        return path_asks_ > relay_after_ ? "relay" : "direct";
    }
    void relay_after(int asks) {
        std::lock_guard g(path_lock_);
        path_asks_ = 0;
        relay_after_ = asks;
    }
    fs::path folder(const std::string& owner, const std::string& track, std::optional<std::string> set = set_id) {
        return *capture_dir(*a_.app, room_, set, owner, capture, track);
    }
    Json request(const std::string& owner, const std::string& track) const {
        return Json{{"t", "follow"}, {"room", room_}, {"owner", owner}, {"capture", capture}, {"series", track}, {"set", set_id}};
    }
    std::string ask(const Json& req) { return describe_frames(rt_.run(follow_all(ba_, req))); }
    // A's own picture track: init 100 bytes, pieces of 65,536, 0 and 70,000 bytes, piece 4 only as ".part".
    void own_track() {
        const fs::path v = folder(a_.id, "v");
        put_file(v / "init.mp4", pattern_bytes(100, 1));
        put_file(v / piece_name(1), pattern_bytes(65536, 2));
        put_file(v / piece_name(2), "");
        put_file(v / piece_name(3), pattern_bytes(70000, 3));
        put_file(part_path(v / piece_name(4)), pattern_bytes(10, 4));
        put_file(folder(a_.id, "m") / piece_name(1), pattern_bytes(10, 5));
    }
    void sign_into_b_log(const Json& record) {
        ASSERT_TRUE(append_room_log_record(*room_log_path(*a_.app, room_, b_.id), b_.app->identity, room_, record));
    }

    quic::testing::Runtime rt_;
    std::shared_ptr<quic::FakeNetwork> fake_ = quic::FakeNetwork::make();
    fs::path dir_;
    Pc a_, b_;
    std::string room_;
    std::shared_ptr<quic::PeerConn> ab_, ba_;
    std::atomic<int> served_{0};
    std::mutex path_lock_;
    int path_asks_ = 0, relay_after_ = 1 << 30;
};

TEST_F(PieceServing, RefusedRequestsGetAnEmptyAnswer) {
    own_track();
    struct Case {
        const char* what;
        Json change;
    };
    const Case cases[] = {
        {"another room", {{"room", "elsewhere"}}},
        {"series V", {{"series", "V"}}},
        {"series vm", {{"series", "vm"}}},
        {"capture of 21 digits", {{"capture", std::string(21, '1')}}},
        {"capture with a letter", {{"capture", "17a"}}},
        {"owner that is no node id", {{"owner", "bob"}}},
        {"live for a capture this PC does not record", {{"live", true}, {"owner", b_.id}}},
        {"live without a live capture", {{"live", true}}},
    };
    for (const Case& c : cases) {
        Json req = request(a_.id, "v");
        for (const auto& [k, v] : c.change.items()) req[k] = v;
        EXPECT_EQ(ask(req), "") << c.what;
    }
    // Another member's capture is served only within a recording.
    Json standby = request(b_.id, "v");
    standby.erase("set");
    EXPECT_EQ(ask(standby), "");
    // The same request with nothing wrong is served.
    Json ok = request(a_.id, "m");
    EXPECT_EQ(ask(ok), "1:10 1:end");
}

TEST_F(PieceServing, FromToAtAndInitOfOwnHistory) {
    own_track();
    struct Case {
        const char* what;
        Json fields;
        std::string frames;
    };
    const Case cases[] = {
        {"init, 1 to 2", {{"init", true}, {"from", 1}, {"to", 2}}, "0:100 0:end 1:65536 1:end 2:end"},
        {"from absent: 1 on, up to the piece that is only a .part", Json::object(),
         "1:65536 1:end 2:end 3:65536 3:4464 3:end"},
        {"at 1000 cuts the first piece only", {{"at", 1000}, {"to", 3}}, "1:64536 1:end 2:end 3:65536 3:4464 3:end"},
        {"to below from", {{"from", 3}, {"to", 2}}, ""},
        {"from a piece that is only a .part", {{"from", 4}}, ""},
        {"a wrongly typed from counts as 1", {{"from", "3"}, {"to", 1}}, "1:65536 1:end"},
    };
    for (const Case& c : cases) {
        Json req = request(a_.id, "v");
        for (const auto& [k, v] : c.fields.items()) req[k] = v;
        EXPECT_EQ(ask(req), c.frames) << c.what;
    }
    // The bytes are the file's, from the offset asked for.
    Json req = request(a_.id, "v");
    req["from"] = 1;
    req["to"] = 1;
    req["at"] = 1000;
    auto frames = rt_.run(follow_all(ba_, req));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data, pattern_bytes(65536, 2).substr(1000));
}

TEST_F(PieceServing, InitOnlyAsPartGoesAsFarAsItIsAndEndsTheAnswer) {
    const fs::path v = folder(a_.id, "v");
    put_file(part_path(v / "init.mp4"), pattern_bytes(30, 1));
    put_file(v / piece_name(1), pattern_bytes(10, 2));
    Json req = request(a_.id, "v");
    req["init"] = true;
    EXPECT_EQ(ask(req), "0:30");
}

TEST_F(PieceServing, PicturePiecesNeverGoThroughARelay) {
    own_track();
    relay_after(0);
    EXPECT_EQ(ask(request(a_.id, "v")), "");
    EXPECT_EQ(ask(request(a_.id, "m")), "1:10 1:end");
    // The path turns to relay during a picture answer: it ends before the next piece.
    relay_after(2);  // admission and piece 1 see "direct"
    Json req = request(a_.id, "v");
    req["to"] = 3;
    EXPECT_EQ(ask(req), "1:65536 1:end");
}

TEST_F(PieceServing, HeldCopiesOfAMemberAreServedWithTheirRecordedSizes) {
    const std::string init_sha = sha256_hex(Bytes(reinterpret_cast<const uint8_t*>(pattern_bytes(40, 7).data()), 40));
    sign_into_b_log(make_rec_record(room_, set_id, 1, b_.id, false, std::nullopt, Json::object()));
    sign_into_b_log(make_cap_record(room_, capture, 1, Json{{"size", 40}, {"sha256", init_sha}}, Json(nullptr), Json::object()));
    sign_into_b_log(make_seg_record(capture, "v", 1, set_id, 1, 1, 500, std::string(64, '0')));
    sign_into_b_log(make_seg_record(capture, "v", 2, set_id, 2, 1, 600, std::string(64, '0')));
    const fs::path v = folder(b_.id, "v");
    put_file(v / "init.mp4", pattern_bytes(40, 7));
    put_file(v / piece_name(1), pattern_bytes(500, 8));
    put_file(v / piece_name(2), pattern_bytes(599, 9));  // not the recorded size
    forget_listing(v);
    Json req = request(b_.id, "v");
    req["init"] = true;
    EXPECT_EQ(ask(req), "0:40 0:end 1:500 1:end");
    // An init.mp4 of another size than recorded: nothing, although the pieces are there.
    put_file(v / "init.mp4", pattern_bytes(41, 7));
    forget_listing(v);
    EXPECT_EQ(ask(req), "");
    // A recording this PC does not know of.
    req["set"] = "2000-01-01 00-00-00";
    req.erase("init");
    EXPECT_EQ(ask(req), "");
}

// The live capture this PC records, as the recorder would tell it.
struct FakeLive {
    std::mutex lock;
    std::optional<LiveRecordingInfo> info;
};

TEST_F(PieceServing, LivePartIsFollowedUntilItIsRenamedAndAFallBehindEndsTheAnswer) {
    auto live = std::make_shared<FakeLive>();
    live->info = LiveRecordingInfo{room_, capture, std::nullopt, {{{{1, set_id}}, {}}}};
    set_live_recording_source([live](App&) {
        std::lock_guard g(live->lock);
        return live->info;
    });
    const fs::path v = folder(a_.id, "v");
    const fs::path part = part_path(v / piece_name(1));
    put_file(part, pattern_bytes(1000, 1));

    Json req = request(a_.id, "v");
    req["live"] = true;
    req["from"] = 1;
    auto stream = rt_.run(send_follow(ba_, req)).value();
    FrameStream frames(stream);
    auto first = rt_.run(frames.next(5s));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->n, 1u);
    EXPECT_EQ(first->data.size(), 1000u);
    // It grows, then gets its final name: the rest, then the end frame.
    std::ofstream(part, std::ios::binary | std::ios::app) << pattern_bytes(500, 2);
    auto second = rt_.run(frames.next(5s));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data.size(), 500u);
    fs::rename(part, v / piece_name(1));
    auto end = rt_.run(frames.next(5s));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->n, 1u);
    EXPECT_TRUE(end->data.empty());

    // Piece 2 is not there yet: the answer waits. Then the newest is 4 (n + 2): it ends, with one note.
    EXPECT_FALSE(rt_.run(frames.next(600ms)));
    const int before = served_.load();
    {
        std::lock_guard g(live->lock);
        live->info->pieces[0] = {{3, set_id}, {4, set_id}};
    }
    EXPECT_FALSE(rt_.run(frames.next(5s)));
    ASSERT_TRUE(quic::testing::eventually([&] { return served_.load() > before; }, 5s));
    auto notes = [&] {
        size_t count = 0;
        for (const RecentNote& n : a_.app->recent_notes.get())
            count += n.line.find("live picture fell behind, restarting at the newest segment") != std::string::npos;
        return count;
    };
    EXPECT_EQ(notes(), 1u);
    // Falling behind again within the minute ends the answer without a second note.
    req["from"] = 2;
    EXPECT_EQ(ask(req), "");
    EXPECT_EQ(notes(), 1u);
    // A piece of another recording than asked ends the answer.
    req["from"] = 4;
    req["set"] = "2000-01-01 00-00-00";
    EXPECT_EQ(ask(req), "");
}

TEST_F(PieceServing, ALiveWaitEndsWhenTheRequesterStopsReading) {
    set_live_recording_source([this](App&) {
        return std::optional<LiveRecordingInfo>(LiveRecordingInfo{room_, capture, std::nullopt, {{{{1, set_id}}, {}}}});
    });
    Json req = request(a_.id, "v");
    req["live"] = true;
    req["from"] = 2;  // not written yet
    auto stream = rt_.run(send_follow(ba_, req)).value();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(served_.load(), 0);
    stream->stop_sending(0);
    EXPECT_TRUE(quic::testing::eventually([&] { return served_.load() == 1; }, 3s));
}

// Through the real handler: "follow" is answered with the piece stream, with no time limit.
class FollowHandler : public TwoPcs {};

TEST_F(FollowHandler, MembersGetThePieceStream) {
    const fs::path m = *capture_dir(*a_.app, room_, set_id, a_.id, capture, "m");
    put_file(m / piece_name(1), pattern_bytes(70000, 1));
    Json req{{"t", "follow"}, {"room", room_}, {"owner", a_.id}, {"capture", capture}, {"series", "m"}, {"set", set_id}};
    auto frames = rt_.run(follow_all(ba_, req));
    EXPECT_EQ(describe_frames(frames), "1:65536 1:4464 1:end");
    EXPECT_EQ(frames[0].data + frames[1].data, pattern_bytes(70000, 1));
}

}  // namespace
}  // namespace qvn::net::testing
