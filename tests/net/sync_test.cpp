// The sync loop between two PCs: what one writes reaches the other's copy byte for byte, and the
// loop ends once the connection is gone; its rounds (run a few milliseconds apart) ping, send the
// status, pull removed members' logs and end after three failures in a row.

#include "net/sync.hpp"

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "net/hello.hpp"
#include "net/peer_requests.hpp"
#include "net/sync_support.hpp"
#include "roomlog/log.hpp"
#include "rooms/room.hpp"

namespace qvn::net {
namespace {

using namespace std::chrono_literals;
using testing::file_bytes;

class Sync : public testing::TwoPcs {
protected:
    std::future<Status> start_loop(SyncTiming timing = {}) {
        (void)rt_.run(exchange_hello(b_.net, a_.ep->node_id(), ba_));
        return asio::co_spawn(rt_.io, sync_loop(b_.net, a_.ep->node_id(), ba_, std::move(timing)), asio::use_future);
    }
    // Rounds 1 ms apart; `each` runs on the loop's thread as a round ends.
    static SyncTiming fast(std::function<void(uint32_t)> each = {}) { return SyncTiming{1ms, std::move(each)}; }
    size_t notes_with(std::string_view text) const {
        return b_.app->recent_notes.with([&](const auto& notes) {
            size_t n = 0;
            for (const RecentNote& note : notes) n += note.line.find(text) != std::string::npos;
            return n;
        });
    }
    // B cannot store A's log: its copy's name points into a folder that does not exist.
    void block_copy_of_a() {
        const auto copy = log_of(b_, a_.id);
        std::filesystem::create_directories(copy.parent_path());
        std::error_code ec;
        std::filesystem::remove(copy, ec);
        std::filesystem::create_symlink(dir_ / "no-such-folder" / "a.log", copy);
    }
    void unblock_copy_of_a() { std::filesystem::remove(log_of(b_, a_.id)); }
    bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return done();
    }
};

TEST_F(Sync, WritesReachTheMemberAndTheLoopEndsWithTheConnection) {
    write_records(a_, 5);
    auto loop = start_loop();
    auto same = [&] { return file_bytes(log_of(b_, a_.id)) == file_bytes(log_of(a_, a_.id)); };
    EXPECT_TRUE(wait_until(same, 5s));
    // Written while the loop runs: the next hello tells B, and B catches up.
    write_records(a_, 3);
    EXPECT_TRUE(wait_until(same, 10s));
    // B's offset records reached A's peer entry on B's side.
    EXPECT_TRUE(b_.app->peers.with([&](auto& p) { return find_entry(p, a_.ep->node_id())->offset_us.has_value(); }));
    a_.ep->close();
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(loop.get());
}

TEST_F(Sync, NoRoomOpenEndsAtOnce) {
    leave_room(*b_.app);
    auto loop = asio::co_spawn(rt_.io, sync_loop(b_.net, a_.ep->node_id(), ba_), asio::use_future);
    ASSERT_EQ(loop.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(loop.get());
}

TEST_F(Sync, MembersLongerCopyOfOwnLogIsTakenBack) {
    // A holds B's log; B lost its own copy of the room's log and takes it back from A.
    write_records(b_, 4);
    const std::string whole = file_bytes(log_of(b_, b_.id));
    std::filesystem::create_directories(log_of(a_, b_.id).parent_path());
    std::filesystem::copy_file(log_of(b_, b_.id), log_of(a_, b_.id));
    std::filesystem::remove(log_of(b_, b_.id));
    auto loop = start_loop();
    EXPECT_TRUE(wait_until([&] { return file_bytes(log_of(b_, b_.id)).starts_with(whole); }, 5s));
    EXPECT_EQ(b_.app->notice.get(), "");
    a_.ep->close();
    loop.wait_for(10s);
}

TEST_F(Sync, RoundsPingAtTheStartAndEvery15thAndSendTheStatusEveryThird) {
    constexpr uint32_t rounds = 31;
    struct Counts {
        uint64_t pings, hellos;
    };
    std::mutex lock;
    std::vector<Counts> after;  // A's received pings and hellos as each round of B's loop ended
    std::promise<void> enough;
    auto received = [](const char* kind) {
        auto counts = peer_message_counts();
        return counts["in"][kind].count;
    };
    (void)rt_.run(exchange_hello(b_.net, a_.ep->node_id(), ba_));
    reset_peer_message_counts();
    auto loop = asio::co_spawn(rt_.io, sync_loop(b_.net, a_.ep->node_id(), ba_, fast([&](uint32_t round) {
                                   std::lock_guard guard(lock);
                                   if (round != after.size()) return;
                                   after.push_back({received("ping"), received("hello")});
                                   if (after.size() == rounds) enough.set_value();
                               })),
                               asio::use_future);
    ASSERT_EQ(enough.get_future().wait_for(60s), std::future_status::ready);
    a_.ep->close();
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);

    std::lock_guard guard(lock);
    uint64_t unscheduled_hellos = 0;
    for (uint32_t round = 0; round < rounds; ++round) {
        const Counts before = round == 0 ? Counts{0, 0} : after[round - 1];
        const bool ping = round < 5 || round % 15 == 0;
        EXPECT_EQ(after[round].pings - before.pings, ping ? 1u : 0u) << "round " << round;
        const uint64_t hellos = after[round].hellos - before.hellos;
        if (round % 3 == 2) {
            EXPECT_EQ(hellos, 1u) << "round " << round << " owes the status";
        } else {
            unscheduled_hellos += hellos;
        }
    }
    // Outside the status rounds only a change of this PC's logs sends the hello: the offset
    // records of the seven ping rounds are all that changes here.
    EXPECT_LE(unscheduled_hellos, 7u);
}

TEST_F(Sync, ThreeFailedRoundsInARowEndTheLoop) {
    write_records(a_, 3);
    block_copy_of_a();
    auto loop = start_loop(fast());
    ASSERT_EQ(loop.wait_for(30s), std::future_status::ready);
    Status ended = loop.get();
    ASSERT_FALSE(ended);
    EXPECT_NE(ended.error().find("could not open"), std::string::npos) << ended.error();
    EXPECT_EQ(notes_with("sync round failed (1 of 3)"), 1u);
    EXPECT_EQ(notes_with("sync round failed (2 of 3)"), 1u);
    EXPECT_EQ(notes_with("sync round failed (3 of 3)"), 0u);
    // A pull that keeps failing is noted once.
    EXPECT_EQ(notes_with("pulling the log of this member failed"), 1u);
}

TEST_F(Sync, AGoodRoundAfterTwoFailedOnesStartsTheCountAgain) {
    write_records(a_, 3);
    block_copy_of_a();
    std::promise<void> enough;
    // Rounds 0, 1 fail; 2 pulls; 3, 4 fail again; 5 pulls. Without the reset round 3 would end it.
    auto loop = start_loop(fast([&](uint32_t round) {
        if (round == 1 || round == 4) unblock_copy_of_a();
        if (round == 2) block_copy_of_a();
        if (round == 7) enough.set_value();
    }));
    auto reached = enough.get_future();
    ASSERT_EQ(reached.wait_for(30s), std::future_status::ready) << "the loop ended early";
    EXPECT_EQ(loop.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(notes_with("sync round failed (1 of 3)"), 2u);
    EXPECT_EQ(notes_with("sync round failed (2 of 3)"), 2u);
    EXPECT_EQ(notes_with("pulling the log of this member failed"), 2u);
    EXPECT_EQ(file_bytes(log_of(b_, a_.id)), file_bytes(log_of(a_, a_.id)));
    a_.ep->close();
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
}

TEST_F(Sync, RemovedMembersLogsArePulledLikeMembersLogs) {
    // C wrote in the room and was removed; A still holds C's log and says how long it is.
    const SigningKey c = SigningKey::generate();
    const std::string c_id = node_id_of(c.public_key());
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(append_room_log_record(log_of(a_, c_id), c, room_, Json{{"k", "note"}, {"t_us", i}, {"text", "c"}},
                                           LogSync::none));
    for (testing::Pc* pc : {&a_, &b_})
        pc->app->rooms.with([&](RoomList& rooms) {
            for (Room& r : rooms.list)
                if (r.id == room_) r.removed.push_back(c_id);
        });
    (void)rt_.run(exchange_hello(b_.net, a_.ep->node_id(), ba_));
    const uint64_t length = std::filesystem::file_size(log_of(a_, c_id));
    ASSERT_TRUE(apply_hello_maps(*b_.app, a_.ep->node_id(), Json{{"logs", {{room_ + "/" + c_id, length}}}}));
    auto loop = asio::co_spawn(rt_.io, sync_loop(b_.net, a_.ep->node_id(), ba_, fast()), asio::use_future);
    EXPECT_TRUE(wait_until([&] { return file_bytes(log_of(b_, c_id)) == file_bytes(log_of(a_, c_id)); }, 10s));
    a_.ep->close();
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace qvn::net
