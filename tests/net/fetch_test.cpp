// fetch_pieces between two Apps over loopback QUIC: B copies A's pieces through A's real request
// handler, every piece checked.

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.hpp"
#include "net/fetch.hpp"
#include "net/flow.hpp"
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

const std::string set_id = "2026-10-19 21-30-00";
const std::string capture = "1700000000000";

std::string sha_of(const std::string& bytes) {
    return sha256_hex(Bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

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

class Fetching : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test_mode_on);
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
    void TearDown() override {
        a_.ep->close();
        b_.ep->close();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A's handler, or (stall_) a member that sends one header and 10 bytes and then nothing.
    static asio::awaitable<void> stall(Fetching* t, std::shared_ptr<quic::BiStream> s) {
        (void)co_await s->read_to_end(1 << 20, quic::deadline_in(5s));
        auto h = piece_frame_header(1, 100);
        std::string bytes(h.begin(), h.end());
        bytes += std::string(10, 'x');
        (void)co_await s->write(std::move(bytes), false, quic::deadline_in(5s));
        // Holds the stream open until B stops it.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 300 && !s->peer_stopped_code(); ++i) {
            timer.expires_after(100ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        ++t->stalls_done_;
    }
    static asio::awaitable<void> serve_loop(Fetching* t) {
        for (;;) {
            auto s = co_await t->ab_->accept_bi(quic::no_deadline);
            if (!s) co_return;
            auto ex = co_await asio::this_coro::executor;
            if (t->stall_) asio::co_spawn(ex, stall(t, *s), asio::detached);
            else asio::co_spawn(ex, handle_peer_stream(t->a_.net, t->ab_, *s), asio::detached);
        }
    }
    fs::path a_folder() const { return *capture_dir(*a_.app, room_, set_id, a_.id, capture, "v"); }
    fs::path b_folder() const { return *capture_dir(*b_.app, room_, set_id, a_.id, capture, "v"); }
    Json request(Json fields = Json::object()) const {
        Json r{{"t", "follow"}, {"room", room_}, {"owner", a_.id}, {"capture", capture}, {"series", "v"}, {"set", set_id}};
        for (const auto& [k, v] : fields.items()) r[k] = v;
        return r;
    }
    // A piece on A, and what its seg record says of it.
    void a_piece(uint32_t n, const std::string& bytes) {
        put_file(a_folder() / (n == 0 ? std::string(init_segment_name) : piece_name(n)), bytes);
        expected_[n] = ExpectedFile{bytes.size(), sha_of(bytes)};
    }
    Result<uint64_t> fetch(Json req, FetchOptions options = {}) {
        return rt_.run(fetch_pieces(b_.app, ba_, std::move(req), expected_, options));
    }
    std::vector<Json> b_records() {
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
};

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
    EXPECT_EQ(*got, 4000u + 10);
    EXPECT_EQ(file_bytes(b_folder() / piece_name(5)), bytes);
    EXPECT_EQ(file_bytes(b_folder() / piece_name(6)), pattern_bytes(10, 6));
}

TEST_F(Fetching, AMemberThatStallsAfterAHeaderIsTooSlow) {
    stall_ = true;
    expected_[1] = ExpectedFile{100, std::string(64, '0')};
    FetchOptions options;
    options.progress_limit = 400ms;
    auto got = fetch(request({{"from", 1}}), options);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind("too slow: no segment in", 0), 0u) << got.error();
    EXPECT_TRUE(quic::testing::eventually([&] { return stalls_done_.load() == 1; }, 5s));  // A noticed
    // The piece is abandoned: its ".part" stays for a later resume (empty: no frame came whole).
    EXPECT_TRUE(fs::exists(part_path(b_folder() / piece_name(1))));
    EXPECT_TRUE(b_.app->arriving.get().empty());
    EXPECT_EQ(flow_list().back()["result"], "partial");
}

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
    auto got = fetch(request({{"from", 1}}));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, 0u);
}

}  // namespace
}  // namespace qvn::net::testing
