// Choosing the member a track is fetched from, and counting the history fetches that run.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include "net/fetch_planning.hpp"
#include "net/listings.hpp"
#include "piece_support.hpp"
#include "roomlog/log.hpp"
#include "roomlog/records.hpp"
#include "rooms/paths.hpp"
#include "rooms/views.hpp"
#include "sync_support.hpp"

namespace qvn::net {
namespace {

const std::string owner(64, 'a');
const std::string m1(64, 'b');
const std::string m2(64, 'c');
const std::string m3(64, 'd');

TEST(SourcePick, KeepsTheOwnerFreeWhenOthersHaveThePiece) {
    const std::string own(64, 'e');
    const std::string key = transfer_key("r1", "s", owner, "17", "m");
    EXPECT_EQ(key, "hist/r1/s/" + owner + "/17/m");
    EXPECT_EQ(pick_source({}, owner, own, key), std::nullopt);
    EXPECT_EQ(pick_source({owner}, owner, own, key), owner);
    EXPECT_EQ(pick_source({owner, m1}, owner, own, key), m1);
    EXPECT_EQ(pick_source({m1}, owner, own, key), m1);
}

TEST(SourcePick, IsTheSameEveryRoundAndDependsOnThisPcsOwnId) {
    const std::vector<std::string> members = {owner, m1, m2, m3};
    const std::string key = transfer_key("r1", "s", owner, "17", "v");
    std::set<std::string> picked;
    for (char c : std::string("0123456789ef")) {
        const std::string own(64, c);
        auto first = pick_source(members, owner, own, key);
        ASSERT_TRUE(first);
        EXPECT_NE(*first, owner);
        for (int round = 0; round < 3; ++round) EXPECT_EQ(pick_source(members, owner, own, key), first);
        picked.insert(*first);
    }
    // Different PCs spread their fetches of one track over the members that have it.
    EXPECT_GT(picked.size(), 1u);
    // Frozen: SipHash-1-3 (zero keys) of 2 as eight bytes, this PC's id, 0xff, the key, 0xff.
    const std::vector<std::string> others = {m1, m2, m3};
    EXPECT_EQ(pick_source(members, owner, std::string(64, '0'), key), others[2]);
    EXPECT_EQ(pick_source(members, owner, std::string(64, '1'), key), others[1]);
    EXPECT_EQ(pick_source(members, owner, std::string(64, '3'), key), others[0]);
}

TEST(HistoryTransfers, CountOnlyTheHistoryKeys) {
    const std::array<uint8_t, 32> seed{};
    App app(SigningKey::from_seed(seed));
    EXPECT_EQ(history_transfers_active(app), 0u);
    app.running_transfers.set({"hist/a", "hist/", "live/x/1/r/v", "hist", "his/t", "xhist/a"});
    EXPECT_EQ(history_transfers_active(app), 2u);
}

}  // namespace
}  // namespace qvn::net

namespace qvn::net::testing {
namespace {

namespace fs = std::filesystem;

// The test switches ("full") are read only in test mode; on before anything asks.
const bool test_mode_on = [] { return ::setenv("QVN_TEST", "/tmp", 0) == 0; }();

const std::string set_id = "2026-10-19 21-30-00";
const std::string capture = "1700000000000";

// B plans against A, the owner of a finished recording of two pieces per track that B knows of
// from A's log, A announcing all of it.
class Planning : public TwoPcs {
protected:
    void SetUp() override {
        ASSERT_TRUE(test_mode_on);
        TwoPcs::SetUp();
        const Json init{{"size", 40}, {"sha256", std::string(64, '1')}};
        a_record(make_rec_record(room_, set_id, 1, a_.id, false, std::nullopt, Json::object()));
        a_record(make_cap_record(room_, capture, 1, init, init, Json::object()));
        for (const char* track : {"m", "v"})
            for (uint32_t n : {1u, 2u}) a_record(make_seg_record(capture, track, n, set_id, n, 1, 100, std::string(64, '2')));
        a_record(make_rec_end_record(room_, set_id, false, 10));
        b_.app->peers.with([&](std::vector<PeerEntry>& peers) {
            for (PeerEntry& e : peers)
                if (node_id_of(e.node_id) == a_.id) {
                    e.connection = ba_;
                    e.have = {{have_key(set_id, a_.id, "m"), 2}, {have_key(set_id, a_.id, "v"), 2}};
                }
        });
    }
    void a_record(const Json& record) {
        ASSERT_TRUE(append_room_log_record(*room_log_path(*b_.app, room_, a_.id), a_.app->identity, room_, record));
    }
    // One round of the session with `member` (A unless given): the tracks it starts.
    std::vector<FetchStart> plan(std::optional<PublicKey> member = std::nullopt) {
        std::vector<FetchStart> starts;
        plan_fetches(*b_.app, member.value_or(ba_->remote_node_id()), room_, member_log_digests(*b_.app, room_),
                     [&](FetchStart s) { starts.push_back(std::move(s)); });
        return starts;
    }
    static std::vector<std::string> tracks(const std::vector<FetchStart>& starts) {
        std::vector<std::string> out;
        for (const FetchStart& s : starts) out.push_back(s.request["series"].get<std::string>());
        return out;
    }
    void choose(uint8_t choice) { remember_download_choice(*b_.app, room_, set_id, choice); }
    fs::path b_folder(const std::string& track) const { return *capture_dir(*b_.app, room_, set_id, a_.id, capture, track); }
    using Tracks = std::vector<std::string>;
};

TEST_F(Planning, AChosenRecordingStartsEachTrackOnceFromItsFirstGap) {
    EXPECT_TRUE(plan().empty());  // finished and not held: only when chosen
    choose(download_on);
    auto starts = plan();
    ASSERT_EQ(tracks(starts), (Tracks{"m", "v"}));
    EXPECT_EQ(starts[0].key, transfer_key(room_, set_id, a_.id, capture, "m"));
    EXPECT_EQ(starts[0].request, (Json{{"t", "follow"}, {"room", room_}, {"set", set_id}, {"owner", a_.id},
                                       {"capture", capture}, {"series", "m"}, {"from", 1}, {"to", 2}, {"at", 0},
                                       {"init", true}}));
    EXPECT_EQ(starts[0].expected.size(), 3u);  // init.mp4 and both pieces
    EXPECT_EQ(history_transfers_active(*b_.app), 2u);
    EXPECT_TRUE(plan().empty());  // both run
    // Only the session of the chosen member starts a track.
    b_.app->running_transfers.set({});
    EXPECT_TRUE(plan(SigningKey::from_seed(quic::testing::seed_of(9)).public_key()).empty());
}

TEST_F(Planning, NothingStartsOnAFullDiskOrADeclinedRecording) {
    choose(download_on);
    std::ofstream(b_.app->data_dir / "full") << "";
    EXPECT_TRUE(plan().empty());
    fs::remove(b_.app->data_dir / "full");
    b_.app->disk_total_bytes = 100'000;
    b_.app->disk_free_bytes = 999;
    EXPECT_TRUE(plan().empty());
    b_.app->disk_total_bytes = 0;  // not measured yet: no guard
    EXPECT_EQ(plan().size(), 2u);

    // Declined, it is never fetched, even partly held.
    b_.app->running_transfers.set({});
    put_file(b_folder("m") / "init.mp4", std::string(40, 'i'));
    put_file(b_folder("m") / piece_name(1), std::string(100, 'p'));
    forget_listing(b_folder("m"));
    choose(download_off);
    EXPECT_TRUE(plan().empty());
    choose(download_unset);
    EXPECT_EQ(tracks(plan()), (Tracks{"m", "v"}));  // held: wanted by default
}

TEST_F(Planning, FourHistoryFetchesHoldAllButTheRecordingOnScreen) {
    choose(download_on);
    b_.app->running_transfers.set({"hist/1", "hist/2", "hist/3", "hist/4", "live/x"});
    EXPECT_TRUE(plan().empty());
    b_.app->focused_set.set(set_id);
    EXPECT_EQ(tracks(plan()), (Tracks{"m", "v"}));
}

TEST_F(Planning, SlowAndBadSourcesAreAvoidedUnlessNoOtherHasThePiece) {
    choose(download_on);
    // The only candidate is slow: it is used anyway.
    b_.app->slow_members.set({{a_.id, MonoClock::now() + 60s}});
    EXPECT_EQ(plan().size(), 2u);
    // Its copy of the first "m" piece was bad: "m" waits for a reconnection.
    b_.app->running_transfers.set({});
    b_.app->bad_copies.set({{a_.id, (b_folder("m") / piece_name(1)).string()}});
    EXPECT_EQ(tracks(plan()), (Tracks{"v"}));
    // A member that does not announce enough of the track is no source.
    b_.app->running_transfers.set({});
    b_.app->bad_copies.set({});
    b_.app->peers.with([&](std::vector<PeerEntry>& peers) {
        for (PeerEntry& e : peers) e.have[have_key(set_id, a_.id, "v")] = 0;
    });
    EXPECT_EQ(tracks(plan()), (Tracks{"m"}));
}

TEST_F(Planning, PiecesWithoutTheirInitAskForTheInitAlone) {
    choose(download_on);
    for (uint32_t n : {1u, 2u}) put_file(b_folder("m") / piece_name(n), std::string(100, 'p'));
    forget_listing(b_folder("m"));
    auto starts = plan();
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts[0].request["series"], "m");
    EXPECT_EQ(starts[0].request["from"], 1);
    EXPECT_EQ(starts[0].request["to"], 0);
    EXPECT_EQ(starts[0].request["init"], true);
}

}  // namespace
}  // namespace qvn::net::testing
