// fetch_pieces between two Apps over loopback QUIC: B copies A's pieces through A's real request
// handler, every piece checked.

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.hpp"
#include "net/fetch.hpp"
#include "net/fetch_task.hpp"
#include "net/flow.hpp"
#include "net/live_follow.hpp"
#include "net/listings.hpp"
#include "piece_support.hpp"
#include "record/capture_state.hpp"
#include "roomlog/log.hpp"
#include "rooms/paths.hpp"
#include "rooms/views.hpp"
#include "sync_support.hpp"

namespace qvn::net::testing {
namespace {

namespace fs = std::filesystem;

// The test switches ("full") are read only in test mode; on before anything asks.
const bool test_mode_on = [] { return ::setenv("QVN_TEST", "/tmp", 0) == 0; }();

// Every request, expected file and folder lookup below uses this set and capture, so B's copies
// land in the same capture folder on B that A's pieces occupy on A.
const std::string set_id = "2026-10-19 21-30-00";
const std::string capture = "1700000000000";

// Hashes a string's bytes into the hex SHA-256 text kept in ExpectedFile, so the expected size and
// hash built by a_piece can be compared with what B receives.
std::string sha_of(const std::string& bytes) {
    return sha256_hex(Bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Each PC's App, PeerNet and loopback endpoint all come from seed n, and its data lives in its own
// "pc<n>" folder under the test's temporary directory, so A and B never share files.
Pc make_quic_pc(const fs::path& dir, uint8_t n) {
    Pc pc;
    auto seed = quic::testing::seed_of(n);
    pc.app = std::make_shared<App>(SigningKey::from_seed(seed));
    pc.app->data_dir = dir / ("pc" + std::to_string(n));
    fs::create_directories(pc.app->data_dir);
    pc.net = std::make_shared<PeerNet>(pc.app);
    pc.ep = quic::testing::bind_or_die(quic::testing::loopback_config(n));
    pc.id = own_id_text(*pc.app);
    return pc;
}

// Runs A and B as two Apps joined by one QUIC connection; every stream B opens is served on A by
// the real request handler, by a stalling member or by a scripted member, depending on stall_ and
// scripted_.
class Fetching : public ::testing::Test {
protected:
    // The order matters: the room is made on A with B as a member and then copied to B so both
    // sides hold the same room, and the serve loop is spawned only after the connection is
    // accepted, because it reads streams from ab_.
    void SetUp() override {
        ASSERT_TRUE(test_mode_on);
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array
        // rather than a string literal.
        char pattern[] = "/tmp/qvn-fetch-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        a_ = make_quic_pc(dir_, 1);
        b_ = make_quic_pc(dir_, 2);
        ASSERT_TRUE(a_.ep && b_.ep);
        room_ = make_room(*a_.app, "R");
        add_room_member(*a_.app, room_, b_.id);
        add_room(*b_.app, *room_by_id(*a_.app, room_));
        ba_ = rt_.run(b_.ep->connect(quic::testing::target_of(*a_.ep), quic::deadline_in(5s))).value();
        ab_ = rt_.run(a_.ep->accept(quic::deadline_in(5s))).value();
        ab_->admit();
        rt_.spawn(serve_loop(this));
        reset_flows();
    }
    // The error_code overload keeps a failing delete of the temporary directory from throwing
    // during teardown.
    void TearDown() override {
        a_.ep->close();
        b_.ep->close();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A's handler, or (stall_) a member that sends one header and 10 bytes and then nothing.
    static asio::awaitable<void> stall(Fetching* t, std::shared_ptr<quic::BiStream> s) {
        (void)co_await s->read_to_end(1 << 20, quic::deadline_in(5s));
        // The header announces piece 1 with 100 bytes, but only 10 bytes follow, so B never
        // receives a whole frame and its ".part" stays empty.
        auto h = piece_frame_header(1, 100);
        std::string bytes(h.begin(), h.end());
        bytes += std::string(10, 'x');
        (void)co_await s->write(std::move(bytes), false, quic::deadline_in(5s));
        // Holds the stream open until B stops it.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Polls every 100 ms for at most 300 rounds (30 s), so the coroutine ends even if B never
        // stops the stream; stalls_done_ then tells the test that A saw the stop.
        for (int i = 0; i < 300 && !s->peer_stopped_code(); ++i) {
            timer.expires_after(100ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        ++t->stalls_done_;
    }
    // A scripted member: answers "live" with live_answer_ and holds every "follow" open, sending
    // nothing, until B stops it.
    static asio::awaitable<void> scripted(Fetching* t, std::shared_ptr<quic::BiStream> s) {
        // A failed read or unparseable bytes become a null Json; its "t" is not "live", so such a
        // stream is held open as if it were a follow.
        auto bytes = co_await s->read_to_end(1 << 20, quic::deadline_in(5s));
        const Json request = bytes ? parse_json(*bytes).value_or(Json()) : Json();
        if (request["t"] == "live") {
            Json answer;
            {
                // The test thread reads these fields under the same lock while the follow runs, so
                // each ask's time, its watch flag and the answer to send are taken together.
                std::lock_guard g(t->script_lock_);
                t->live_asks_.push_back(MonoClock::now());
                t->watch_flags_.push_back(request["watch"] == Json(true));
                answer = t->live_answer_;
            }
            (void)co_await s->write(answer.dump(), true, quic::deadline_in(5s));
            co_return;
        }
        // follows_ counts follow streams that were opened; the loop below waits at most 300 rounds
        // of 50 ms (15 s), and follows_stopped_ counts the ones that ended.
        ++t->follows_;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 300 && !s->peer_stopped_code(); ++i) {
            timer.expires_after(50ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        ++t->follows_stopped_;
    }
    // scripted_ is checked before stall_, so a test that sets both gets the scripted member; the
    // loop ends once accept_bi reports no stream.
    static asio::awaitable<void> serve_loop(Fetching* t) {
        for (;;) {
            auto s = co_await t->ab_->accept_bi(quic::no_deadline);
            if (!s) co_return;
            auto ex = co_await asio::this_coro::executor;
            if (t->scripted_) asio::co_spawn(ex, scripted(t, *s), asio::detached);
            else if (t->stall_) asio::co_spawn(ex, stall(t, *s), asio::detached);
            else asio::co_spawn(ex, handle_peer_stream(t->a_.net, t->ab_, *s), asio::detached);
        }
    }
    // Both folders use A's id as the owner, because B stores A's pieces under A's id; they differ
    // only in whose data directory the path is built from.
    fs::path a_folder() const { return *capture_dir(*a_.app, room_, set_id, a_.id, capture, "v"); }
    fs::path b_folder() const { return *capture_dir(*b_.app, room_, set_id, a_.id, capture, "v"); }
    // Fields override or extend the base follow request; for example {"from", 1} adds a "from" key
    // and {"series", "m"} would replace "v".
    Json request(Json fields = Json::object()) const {
        Json r{{"t", "follow"}, {"room", room_}, {"owner", a_.id}, {"capture", capture}, {"series", "v"}, {"set", set_id}};
        for (const auto& [k, v] : fields.items()) r[k] = v;
        return r;
    }
    // A piece on A, and what its seg record says of it.
    void a_piece(uint32_t n, const std::string& bytes) {
        // Key 0 stands for the init segment and any other number for a piece, and expected_ uses
        // the same numbering for the size and hash B must match.
        put_file(a_folder() / (n == 0 ? std::string(init_segment_name) : piece_name(n)), bytes);
        expected_[n] = ExpectedFile{bytes.size(), sha_of(bytes)};
    }
    // Runs fetch_pieces to completion on the runtime; success carries the number of bytes copied,
    // and failure carries the error text the tests compare.
    Result<uint64_t> fetch(Json req, FetchOptions options = {}) {
        return rt_.run(fetch_pieces(b_.app, ba_, std::move(req), expected_, options));
    }
    std::vector<Json> b_records() {
        // Reads B's own room log from offset 0, which is where a "file_bad" report about A's copy
        // is found.
        return read_log_frames(*room_log_path(*b_.app, room_, b_.id), 0).records;
    }

    quic::testing::Runtime rt_;
    fs::path dir_;
    Pc a_, b_;
    std::string room_;
    std::shared_ptr<quic::PeerConn> ab_, ba_;
    ExpectedFiles expected_;
    std::atomic<bool> stall_{false};
    std::atomic<int> stalls_done_{0};

    // The scripted member of the live-follow tests.
    std::atomic<bool> scripted_{false};
    std::mutex script_lock_;
    Json live_answer_;
    std::vector<Instant> live_asks_;
    std::vector<bool> watch_flags_;
    std::atomic<int> follows_{0}, follows_stopped_{0};
    void answer_live(Json answer) {
        std::lock_guard g(script_lock_);
        live_answer_ = std::move(answer);
    }
    size_t live_asks() {
        std::lock_guard g(script_lock_);
        return live_asks_.size();
    }
    // A transfer counts as running while its key is still in B's running_transfers set.
    bool running(const std::string& key) { return b_.app->running_transfers.get().count(key) > 0; }
    // Starts B's follow of A's track under `key`, registered as the sync loop does.
    void start_follow(const std::string& key, int track) {
        // The key is registered before the follow is spawned, so tests can wait for the follow
        // itself to remove it when it ends.
        b_.app->running_transfers.with([&](std::set<std::string>& keys) { keys.insert(key); });
        rt_.spawn(live_follow(b_.app, ba_->remote_node_id(), ba_, room_, key, track));
    }
    void run_fetch_task(Json req, const std::string& key, FetchOptions options = {}) {
        // rt_.run blocks until the task finishes, so the running() check that follows each call
        // sees whether the task dropped its key.
        b_.app->running_transfers.with([&](std::set<std::string>& keys) { keys.insert(key); });
        rt_.run([&]() -> asio::awaitable<int> {
            co_await fetch_task(b_.app, ba_->remote_node_id(), ba_, req, expected_, key, options);
            co_return 0;
        }());
    }
    std::vector<std::string> notes() {
        std::vector<std::string> out;
        for (const auto& n : b_.app->recent_notes.get()) out.push_back(n.line);
        return out;
    }
};

// Bytes copied are 500 + 65536 + 0 + 150000 = 216036; the empty piece 2 adds nothing but is still
// put in place, and four "in" flow entries (init plus three pieces) end "ok".
TEST_F(Fetching, CopiesByteIdenticalPieces) {
    a_piece(0, pattern_bytes(500, 1));
    a_piece(1, pattern_bytes(65536, 2));
    a_piece(2, "");
    a_piece(3, pattern_bytes(150000, 3));
    auto got = fetch(request({{"init", true}, {"from", 1}, {"to", 3}}));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, 500u + 65536 + 150000);
    for (const char* name : {"init.mp4", "000001.m4s", "000002.m4s", "000003.m4s"}) {
        EXPECT_EQ(file_bytes(b_folder() / name), file_bytes(a_folder() / name)) << name;
        EXPECT_FALSE(fs::exists(part_path(b_folder() / name))) << name;
    }
    EXPECT_TRUE(b_.app->arriving.get().empty());
    EXPECT_TRUE(has_piece(b_folder(), 3, 150000));  // the listing was forgotten after each piece
    size_t ok = 0;
    for (const Json& e : flow_list()) ok += e["dir"] == "in" && e["result"] == "ok";
    EXPECT_EQ(ok, 4u);
}

TEST_F(Fetching, AFlippedByteDeletesThePieceAndReportsIt) {
    // The copy on A keeps its recorded size of 3000 bytes but one bit at byte 2000 is flipped, so
    // only the SHA-256 comparison can catch it.
    std::string bytes = pattern_bytes(3000, 4);
    a_piece(42, bytes);
    bytes[2000] ^= 0x01;
    put_file(a_folder() / piece_name(42), bytes);  // A's copy differs from its record
    auto got = fetch(request({{"from", 42}, {"to", 42}}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "v/000042.m4s does not match its size and SHA-256");
    const fs::path final_path = b_folder() / piece_name(42);
    EXPECT_FALSE(fs::exists(final_path));
    EXPECT_FALSE(fs::exists(part_path(final_path)));
    // The pair of A's id and B's final path is what marks A as a bad source for this piece.
    EXPECT_EQ(b_.app->bad_copies.get(), (std::set<std::pair<std::string, std::string>>{{a_.id, final_path.string()}}));
    std::vector<Json> bad;
    for (const Json& r : b_records())
        if (r["k"] == "file_bad") bad.push_back(r);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0]["file"], a_.id + "/" + capture + "/v/000042.m4s");
    EXPECT_EQ(bad[0]["size"], 3000);
    EXPECT_EQ(bad[0]["set"], set_id);
    EXPECT_EQ(flow_list().back()["result"], "hash fail");

    // Resumed, the same bad piece is deleted and reported but not held against the member.
    b_.app->bad_copies.set({});
    // A resume from a 100-byte part still fails the hash on the whole piece; the part is deleted,
    // but bad_copies stays empty this time.
    put_file(part_path(final_path), pattern_bytes(3000, 4).substr(0, 100));
    got = fetch(request({{"from", 42}, {"to", 42}, {"at", 100}}));
    ASSERT_FALSE(got);
    EXPECT_FALSE(fs::exists(part_path(final_path)));
    EXPECT_TRUE(b_.app->bad_copies.get().empty());
}

TEST_F(Fetching, ResumesAtTheOffsetOfItsPart) {
    const std::string bytes = pattern_bytes(5000, 5);
    a_piece(5, bytes);
    a_piece(6, pattern_bytes(10, 6));
    // 3,000 bytes on disk of which only the first 1,000 count.
    put_file(part_path(b_folder() / piece_name(5)), bytes.substr(0, 1000) + std::string(2000, '?'));
    auto got = fetch(request({{"from", 5}, {"to", 6}, {"at", 1000}}));
    ASSERT_TRUE(got) << got.error();
    // The count covers only the bytes transferred: 5000 − 1000 for piece 5 plus 10 for piece 6.
    EXPECT_EQ(*got, 4000u + 10);
    EXPECT_EQ(file_bytes(b_folder() / piece_name(5)), bytes);
    EXPECT_EQ(file_bytes(b_folder() / piece_name(6)), pattern_bytes(10, 6));
}

TEST_F(Fetching, AMemberThatStallsAfterAHeaderIsTooSlow) {
    stall_ = true;
    // The expected hash never matters here, because the piece is never completed; the 400 ms
    // progress limit is what ends the fetch.
    expected_[1] = ExpectedFile{100, std::string(64, '0')};
    FetchOptions options;
    options.progress_limit = 400ms;
    auto got = fetch(request({{"from", 1}}), options);
    ASSERT_FALSE(got);
    // rfind with position 0 acts as a starts-with test on the error text.
    EXPECT_EQ(got.error().rfind("too slow: no segment in", 0), 0u) << got.error();
    EXPECT_TRUE(quic::testing::eventually([&] { return stalls_done_.load() == 1; }, 5s));  // A noticed
    // The piece is abandoned: its ".part" stays for a later resume (empty: no frame came whole).
    EXPECT_TRUE(fs::exists(part_path(b_folder() / piece_name(1))));
    EXPECT_TRUE(b_.app->arriving.get().empty());
    EXPECT_EQ(flow_list().back()["result"], "partial");
}

// Each guard ends the fetch successfully with 0 bytes rather than an error: first the "full"
// marker file, then 999 free bytes out of 100000 (0.999 %, below 1 %), then a want record
// declining the set.
TEST_F(Fetching, StopsWithoutWritingWhenTheDiskIsFullOrTheDownloadDeclined) {
    a_piece(1, pattern_bytes(100, 7));
    std::ofstream(b_.app->data_dir / "full") << "";
    auto got = fetch(request());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, 0u);
    fs::remove(b_.app->data_dir / "full");

    b_.app->disk_total_bytes = 100'000;
    b_.app->disk_free_bytes = 999;  // below 1 %
    got = fetch(request());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u);
    // A total of 0 means the disk has not been measured, so the free-space guard is skipped.
    b_.app->disk_total_bytes = 0;  // unknown: never applies

    ASSERT_TRUE(append_room_record(*b_.app, room_, make_want_record(room_, set_id, false, 1)));
    got = fetch(request());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u);
    EXPECT_FALSE(fs::exists(b_folder() / piece_name(1)));
    EXPECT_FALSE(fs::exists(part_path(b_folder() / piece_name(1))));
}

TEST_F(Fetching, APieceTheMapDoesNotNameStaysAPart) {
    a_piece(1, pattern_bytes(100, 8));
    // Piece 2 has no expected entry, so its bytes arrive but remain in the ".part"; once the map
    // is empty, as in a live follow, the same piece is put in place unchecked.
    put_file(a_folder() / piece_name(2), pattern_bytes(100, 9));  // no record of it
    auto got = fetch(request({{"from", 1}, {"to", 2}}));
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(fs::exists(b_folder() / piece_name(1)));
    EXPECT_FALSE(fs::exists(b_folder() / piece_name(2)));
    EXPECT_EQ(file_bytes(part_path(b_folder() / piece_name(2))), pattern_bytes(100, 9));
    // A live follow (no map) puts every piece in place unchecked.
    expected_.clear();
    got = fetch(request({{"from", 2}, {"to", 2}}));
    ASSERT_TRUE(got);
    EXPECT_TRUE(fs::exists(b_folder() / piece_name(2)));
}

TEST_F(Fetching, AMemberThatEndsAtOnceGivesNothing) {
    // With no pieces on A, the real handler ends the stream at once, and the fetch succeeds with 0
    // bytes.
    auto got = fetch(request({{"from", 1}}));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, 0u);
}

// --- fetch tasks

TEST_F(Fetching, AFetchTaskLabelsItsRequestEvenWithPartsMissing) {
    struct Case {
        Json request;
        std::string label;
    };
    // The labels show the set, the first ten characters of the owner, the series and "from" as
    // JSON, and an empty string where the set or owner is missing or not a string; in the last
    // case set 5 gives "", owner "abc" is kept whole, series is null and from becomes "\"x\"".
    const std::string owner(64, 'c');
    const std::vector<Case> cases = {
        {Json{{"set", set_id}, {"owner", owner}, {"series", "m"}, {"from", 7}}, set_id + " cccccccccc \"m\" from 7"},
        {Json{{"series", "v"}}, "  \"v\" from null"},
        {Json::object(), "  null from null"},
        {Json{{"set", 5}, {"owner", "abc"}, {"from", "x"}}, " abc null from \"x\""},
    };
    for (const Case& c : cases) EXPECT_EQ(fetch_label(c.request), c.label) << c.request.dump();
}

TEST_F(Fetching, AFetchTaskMarksOnlyATooSlowMemberAndAlwaysDropsItsKey) {
    // Too slow: the member is avoided for 60 s, the failure noted.
    stall_ = true;
    expected_[1] = ExpectedFile{100, std::string(64, '0')};
    FetchOptions options;
    options.progress_limit = 400ms;
    // Taking the time before the task bounds the mark: it must lie between about 60 s after the
    // task started and 60 s after it ended, with a 1 s margin on the lower side.
    const Instant before = MonoClock::now();
    run_fetch_task(request({{"from", 1}}), "hist/slow", options);
    EXPECT_FALSE(running("hist/slow"));
    auto slow = b_.app->slow_members.get();
    ASSERT_EQ(slow.count(a_.id), 1u);
    EXPECT_GE(slow[a_.id], before + 59s);
    EXPECT_LE(slow[a_.id], MonoClock::now() + 60s);
    ASSERT_FALSE(notes().empty());
    // The note begins with the task's label, followed by the member's first ten id characters and
    // the reason.
    EXPECT_EQ(notes().back().rfind(set_id + " " + a_.id.substr(0, 10) + " \"v\" from 1: fetch from " +
                                       a_.id.substr(0, 10) + " stopped: too slow",
                                   0),
              0u)
        << notes().back();

    // Any other failure is only noted.
    stall_ = false;
    b_.app->slow_members.set({});
    std::string bytes = pattern_bytes(300, 9);
    a_piece(3, bytes);
    bytes[10] ^= 1;
    put_file(a_folder() / piece_name(3), bytes);
    const size_t noted = notes().size();
    run_fetch_task(request({{"from", 3}, {"to", 3}}), "hist/bad");
    EXPECT_FALSE(running("hist/bad"));
    EXPECT_TRUE(b_.app->slow_members.get().empty());
    EXPECT_EQ(notes().size(), noted + 1);

    // Success: nothing noted, the key gone too.
    a_piece(4, pattern_bytes(300, 10));
    run_fetch_task(request({{"from", 4}, {"to", 4}}), "hist/good");
    EXPECT_FALSE(running("hist/good"));
    EXPECT_EQ(notes().size(), noted + 1);
    EXPECT_EQ(file_bytes(b_folder() / piece_name(4)), pattern_bytes(300, 10));
}

// --- live follows against a scripted member

TEST_F(Fetching, ALiveFollowWithoutPiecesAsksAgainEveryTwoSeconds) {
    scripted_ = true;
    // Both tracks report zero pieces, so B keeps asking "live" without ever opening a follow
    // stream, and it stops once the member says it is not sharing.
    answer_live(Json{{"sharing", true}, {"capture", capture}, {"start_us", 1}, {"n", Json::array({0, 0})}, {"set", Json::array({set_id, set_id})}});
    const std::string key = "live/m";
    start_follow(key, 1);
    ASSERT_TRUE(quic::testing::eventually([&] { return live_asks() >= 3; }, 10s));
    {
        std::lock_guard g(script_lock_);
        // Each gap between asks must be at least 1900 ms, that is about two seconds less timing
        // slack.
        for (size_t i = 1; i < live_asks_.size(); ++i) EXPECT_GE(live_asks_[i] - live_asks_[i - 1], 1900ms);
        EXPECT_FALSE(watch_flags_.front());  // B's window does not watch A
    }
    EXPECT_EQ(follows_.load(), 0);
    EXPECT_TRUE(running(key));
    // The member stops sharing: the follow ends and frees its key.
    answer_live(Json{{"sharing", false}});
    EXPECT_TRUE(quic::testing::eventually([&] { return !running(key); }, 5s));
}

TEST_F(Fetching, ALiveFollowOfANewCaptureDropsTheMembersOlderStandbyCaptures) {
    scripted_ = true;
    // Standby captures "111" and "222" belong to A, and the announcement of capture "333" makes B
    // delete both, while B's own "111" folder must survive.
    const fs::path standby = *capture_dir(*b_.app, room_, std::nullopt, a_.id, "111", "v");
    put_file(standby / piece_name(1), "x");
    put_file(*capture_dir(*b_.app, room_, std::nullopt, a_.id, "222", "m") / piece_name(1), "x");
    const fs::path mine = *capture_dir(*b_.app, room_, std::nullopt, b_.id, "111", "v") / piece_name(1);
    put_file(mine, "x");  // another member's standby stays
    // Watching A makes the "watch" flag of B's ask true, and clearing the watch list later ends
    // the follow.
    b_.app->watching.set(Watching{{a_.id}, MonoClock::now()});
    answer_live(Json{{"sharing", true}, {"capture", "333"}, {"n", Json::array({0, 0})}, {"set", Json::array({nullptr, nullptr})}});
    start_follow("live/v", 0);
    ASSERT_TRUE(quic::testing::eventually([&] { return live_asks() >= 1; }, 5s));
    EXPECT_TRUE(quic::testing::eventually(
        [&] { return !fs::exists(standby.parent_path()) && !fs::exists(standby.parent_path().parent_path() / "222"); },
        5s));
    EXPECT_TRUE(fs::exists(mine));
    {
        std::lock_guard g(script_lock_);
        EXPECT_TRUE(watch_flags_.front());
    }
    b_.app->watching.set(Watching{});
    EXPECT_TRUE(quic::testing::eventually([&] { return !running("live/v"); }, 5s));
}

TEST_F(Fetching, AStandbyFollowEndsAboutTwoSecondsAfterTheWatchListGrowsOld) {
    scripted_ = true;
    const Instant watched = MonoClock::now();
    b_.app->watching.set(Watching{{a_.id}, watched});
    // Track 0 announces 4 pieces, so a follow stream is opened; the follow must end 5 to 9 s after
    // the watch list was set, and A must see that stream stopped.
    answer_live(Json{{"sharing", true}, {"capture", "333"}, {"n", Json::array({4, 0})}, {"set", Json::array({nullptr, nullptr})}});
    start_follow("live/v", 0);
    ASSERT_TRUE(quic::testing::eventually([&] { return follows_.load() == 1; }, 5s));
    ASSERT_TRUE(quic::testing::eventually([&] { return !running("live/v"); }, 12s));
    const auto ended = MonoClock::now() - watched;
    EXPECT_GE(ended, 5s);
    EXPECT_LE(ended, 9s);
    EXPECT_TRUE(quic::testing::eventually([&] { return follows_stopped_.load() == 1; }, 5s));  // A was told
    EXPECT_EQ(follows_.load(), 1);
}

TEST_F(Fetching, AStandbyCaptureTheWindowDoesNotShowIsNotFollowed) {
    scripted_ = true;
    // Neither track is in the watch list, so B asks once, opens no follow stream and frees its
    // key.
    answer_live(Json{{"sharing", true}, {"capture", "333"}, {"n", Json::array({4, 4})}, {"set", Json::array({nullptr, nullptr})}});
    start_follow("live/m", 1);
    EXPECT_TRUE(quic::testing::eventually([&] { return !running("live/m"); }, 5s));
    EXPECT_EQ(live_asks(), 1u);
    EXPECT_EQ(follows_.load(), 0);
}

}  // namespace
}  // namespace qvn::net::testing
