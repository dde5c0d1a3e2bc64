// The sync loop between two PCs: what one writes reaches the other's copy byte for byte, and the
// loop ends once the connection is gone.

#include "net/sync.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "net/hello.hpp"
#include "net/sync_support.hpp"
#include "roomlog/log.hpp"

namespace qvn::net {
namespace {

using namespace std::chrono_literals;
using testing::file_bytes;

class Sync : public testing::TwoPcs {
protected:
    std::future<Status> start_loop() {
        (void)rt_.run(exchange_hello(b_.net, a_.ep->node_id(), ba_));
        return asio::co_spawn(rt_.io, sync_loop(b_.net, a_.ep->node_id(), ba_), asio::use_future);
    }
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

}  // namespace
}  // namespace qvn::net
