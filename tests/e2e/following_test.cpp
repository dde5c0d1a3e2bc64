// Following the members' recordings between real qvn, read from each PC's own state and log: two
// PCs that start recordings within a second of each other while cut off from one another end in
// one recording, the earlier one, once they meet; a PC cut off or frozen while a member stops the
// recording ends its part as a stop once word of it reaches it.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "e2e/qvn_process.hpp"
#include "record/ffmpeg.hpp"
#include "roomlog/log.hpp"
#include "rooms/paths.hpp"
#include "support/tools.hpp"

namespace qvn::e2e {
namespace {

Json active_set(const QvnProcess& pc) { return field(pc.state(), "active_set"); }
std::string active_id(const QvnProcess& pc) { return string_field(active_set(pc), "id").value_or(""); }

// The records of `kind` about `set` in `pc`'s own log of `room`.
std::vector<Json> own_records(const QvnProcess& pc, const std::string& room, std::string_view kind,
                              const std::string& set) {
    std::vector<Json> out;
    for (Json& r : records_of_kind(pc, room, pc.id(), kind))
        if (string_field(r, "set") == set) out.push_back(std::move(r));
    return out;
}

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class Following : public JoinedRoomTest {
protected:
    Following() : JoinedRoomTest("qvn-e2e-follow") {}
    void SetUp() override {
        QVN_NEED_TOOL(static_cast<bool>(require_ffmpeg()), "ffmpeg");
        JoinedRoomTest::SetUp();
    }
    void TearDown() override {
        // A frozen PC must take its SIGTERM.
        for (pid_t pid : frozen_) ::kill(pid, SIGCONT);
        JoinedRoomTest::TearDown();
    }
    // B's own log ends its part of `set` with one end, a stop, and says so in log.txt.
    void expect_b_stopped(const std::string& set) {
        ASSERT_TRUE(eventually([&] { return active_set(*b_).is_null(); }, 60s)) << b_->log_text();
        Json end;
        ASSERT_TRUE(eventually(
            [&] {
                auto ends = own_records(*b_, room_, "rec_end", set);
                if (!ends.empty()) end = ends.front();
                return !ends.empty();
            },
            15s))
            << b_->log_text();
        EXPECT_EQ(end["stop"], true);
        EXPECT_EQ(own_records(*b_, room_, "rec_end", set).size(), 1u);
        EXPECT_TRUE(eventually(
            [&] { return b_->log_text().find("session " + set + " ended by a stop") != std::string::npos; }, 5s))
            << b_->log_text();
    }
    std::vector<pid_t> frozen_;
    // B stops reaching A (and refuses A) while the switch is on; both PCs' own windows show it.
    void cut_off_b(bool off) {
        if (off) std::ofstream(b_->data_dir() / "offline") << "";
        else fs::remove(b_->data_dir() / "offline");
        if (!off) return;
        ASSERT_TRUE(eventually([&] { return !connected_to(*a_, b_->id()) && !connected_to(*b_, a_->id()); }, 30s))
            << a_->state().dump() << "\n" << b_->state().dump();
    }
    // `pc` starts recording; the running recording its own window shows.
    static Json start(const QvnProcess& pc) {
        OpAnswer started = pc.op("start_recording", Json::object(), 30s);
        EXPECT_EQ(started.status, 200) << started.raw;
        Json set = active_set(pc);
        EXPECT_TRUE(set.is_object()) << pc.state().dump();
        return set;
    }
};

TEST_F(Following, TwoRecordingsStartedApartEndInTheEarlierOne) {
    cut_off_b(true);
    ASSERT_FALSE(HasFatalFailure());
    const Json first = start(*a_);
    ASSERT_TRUE(first.is_object());
    const std::string earlier = first["id"].get<std::string>();
    const int64_t a_start = first["start_us"].get<int64_t>();
    // Ids are made of the start's second: B starts in the next second, well apart from A's start.
    ASSERT_TRUE(eventually([&] { return now_us() >= a_start + 300'000 && now_us() / 1'000'000 != a_start / 1'000'000; },
                           5s, 10ms));
    const Json second = start(*b_);
    ASSERT_TRUE(second.is_object());
    const std::string later = second["id"].get<std::string>();
    ASSERT_NE(later, earlier);
    ASSERT_LT(second["start_us"].get<int64_t>() - a_start, 1'500'000) << "the two starts are too far apart";

    cut_off_b(false);
    ASSERT_TRUE(eventually([&] { return active_id(*b_) == earlier; }, 60s)) << b_->state().dump() << "\n"
                                                                            << b_->log_text();
    EXPECT_TRUE(eventually([&] { return connected_to(*a_, b_->id()) && connected_to(*b_, a_->id()); }, 30s));
    EXPECT_EQ(active_id(*a_), earlier) << "the PC in the earlier recording stays in it";

    // B left its own recording without stopping it and took part in A's with no starter named.
    Json left;
    ASSERT_TRUE(eventually(
        [&] {
            auto ends = own_records(*b_, room_, "rec_end", later);
            if (!ends.empty()) left = ends.front();
            return !ends.empty();
        },
        15s))
        << b_->log_text();
    EXPECT_EQ(left["stop"], false);
    std::vector<Json> joined;
    // The start record follows the start of the capture.
    ASSERT_TRUE(eventually([&] { return !(joined = own_records(*b_, room_, "rec", earlier)).empty(); }, 15s))
        << b_->log_text();
    EXPECT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0]["by"], "");
    EXPECT_TRUE(own_records(*b_, room_, "rec_end", earlier).empty());
    EXPECT_NE(b_->log_text().find("session " + earlier + " started before " + later), std::string::npos);

    // A never joined the later one, and some rounds later both still record the earlier one.
    EXPECT_TRUE(own_records(*a_, room_, "rec", later).empty());
    EXPECT_TRUE(own_records(*a_, room_, "rec_end", earlier).empty());
    EXPECT_EQ(a_->log_text().find("started before"), std::string::npos) << a_->log_text();
    EXPECT_FALSE(eventually([&] { return active_id(*a_) != earlier || active_id(*b_) != earlier; }, 3s));
}

TEST_F(Following, APcCutOffDuringTheStopEndsItsPartAsAStop) {
    const Json set = start(*a_);
    ASSERT_TRUE(set.is_object());
    const std::string id = set["id"].get<std::string>();
    ASSERT_TRUE(eventually([&] { return active_id(*b_) == id; }, 15s)) << b_->state().dump();

    cut_off_b(true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(a_->op("stop_recording", Json::object(), 30s).status, 200);
    ASSERT_TRUE(eventually([&] { return !own_records(*a_, room_, "rec_end", id).empty(); }, 15s)) << a_->log_text();
    EXPECT_EQ(active_id(*b_), id) << "the stop notice cannot reach a PC that is cut off";

    cut_off_b(false);
    expect_b_stopped(id);
}

TEST_F(Following, APcFrozenDuringTheStopEndsItsPartAsAStop) {
    const Json set = start(*a_);
    ASSERT_TRUE(set.is_object());
    const std::string id = set["id"].get<std::string>();
    ASSERT_TRUE(eventually([&] { return active_id(*b_) == id; }, 15s)) << b_->state().dump();

    // B's process stops running (a suspended PC) while A stops the recording.
    ASSERT_EQ(::kill(b_->pid(), SIGSTOP), 0);
    frozen_.push_back(b_->pid());
    ASSERT_EQ(a_->op("stop_recording", Json::object(), 30s).status, 200);
    ASSERT_TRUE(eventually([&] { return !own_records(*a_, room_, "rec_end", id).empty(); }, 15s)) << a_->log_text();
    ::kill(b_->pid(), SIGCONT);
    expect_b_stopped(id);
}

}  // namespace
}  // namespace qvn::e2e
