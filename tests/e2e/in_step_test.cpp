// Keeping in step with the members, between real qvn through the local API: a recording deleted in
// the room leaves every PC's folder for its trash and comes back when the user restores it; the
// speed test measures the link to a member, direct or through the relay.

#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/recorded_room.hpp"
#include "roomlog/log.hpp"
#include "rooms/paths.hpp"

namespace qvn::e2e {
namespace {

bool copy_complete(const QvnProcess& pc, const std::string& set) {
    Json state = pc.state();
    const Json* view = set_in(state, set);
    if (!view) return false;
    const Json& p = field(*view, "progress");
    const Json& have = field(p, "have");
    const Json& total = field(p, "total");
    return have.is_number_unsigned() && total.is_number_unsigned() && total.get<uint64_t>() > 0 && have == total;
}

// The entries of a trash's files folder.
std::vector<fs::path> trashed_in(const fs::path& xdg) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(xdg / "Trash" / "files", ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path());
    return out;
}

class RoomDeletion : public RecordedRoomTest {
protected:
    RoomDeletion() : RecordedRoomTest("qvn-e2e-scan") {}
    // Each PC trashes into a folder of its own: B gets its XDG_DATA_HOME at its start; A, started
    // again by the recording step, takes the test process's.
    void SetUp() override {
        xdg_a_ = dir_.path / "xdg-a";
        xdg_b_ = dir_.path / "xdg-b";
        ::setenv("XDG_DATA_HOME", xdg_a_.c_str(), 1);
        pc_env_.push_back({"XDG_DATA_HOME", xdg_b_.string()});
        RecordedRoomTest::SetUp();
    }
    void TearDown() override {
        RecordedRoomTest::TearDown();
        ::unsetenv("XDG_DATA_HOME");
    }
    fs::path xdg_a_, xdg_b_;
};

TEST_F(RoomDeletion, AMembersCopyGoesToItsTrashAndARestoredFolderIsBack) {
    MadeRecording made = record_while_stopped(*a_, "a");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return lists_set(*b_, made.set); }, 30s)) << b_->state().dump();
    ASSERT_EQ(b_->op("download_set", Json{{"room", room_of(*b_)}, {"set", made.set}}, 30s).status, 200);
    ASSERT_TRUE(eventually([&] { return copy_complete(*b_, made.set); }, 90s)) << b_->log_text();
    const fs::path b_copy = *recording_dir(b_->data_dir(), room_, made.set);
    ASSERT_TRUE(fs::exists(b_copy));

    OpAnswer everywhere = a_->op("delete_set_everywhere", Json{{"room", room_of(*a_)}, {"set", made.set}}, 30s);
    ASSERT_EQ(everywhere.status, 200) << everywhere.raw;

    // B's watcher finds the room's deletion and trashes its own copy, with its own set_del; the
    // log line follows the move, so it is waited for with it. Well within 15 s on a quiet machine;
    // the limit leaves room for a loaded one.
    const std::string binned = "recording " + room_ + "/" + made.set +
                               " was deleted from the room; moved this PC's copy to the Recycle Bin";
    ASSERT_TRUE(eventually(
        [&] {
            return !fs::exists(b_copy) && trashed_in(xdg_b_).size() == 1 &&
                   b_->log_text().find(binned) != std::string::npos;
        },
        60s))
        << "copy still there: " << fs::exists(b_copy) << ", in the trash: " << trashed_in(xdg_b_).size()
        << "\n"
        << b_->log_text();
    const fs::path in_trash = trashed_in(xdg_b_).front();
    EXPECT_EQ(in_trash.filename().string().rfind(made.set, 0), 0u) << in_trash;
    EXPECT_EQ(records_of_kind(*b_, room_, b_->id(), "set_del").size(), 1u);
    EXPECT_TRUE(records_of_kind(*b_, room_, b_->id(), "set_restore").empty());

    // The copy's first folder was already logged as back when it arrived: wait for one more line.
    const std::string back = "recording " + room_ + "/" + made.set + " is back on this PC";
    auto backs = [&] {
        const std::string log = b_->log_text();
        size_t n = 0;
        for (size_t at = log.find(back); at != std::string::npos; at = log.find(back, at + 1)) ++n;
        return n;
    };
    const size_t backs_before = backs();
    // The user puts the folder back from the trash.
    fs::rename(in_trash, b_copy);
    fs::remove(xdg_b_ / "Trash" / "info" / (in_trash.filename().string() + ".trashinfo"));
    ASSERT_TRUE(eventually([&] { return backs() == backs_before + 1; }, 15s)) << b_->log_text();
    EXPECT_EQ(records_of_kind(*b_, room_, b_->id(), "set_restore").size(), 1u);
    auto wants = records_of_kind(*b_, room_, b_->id(), "want");
    ASSERT_FALSE(wants.empty());
    EXPECT_EQ(wants.back()["on"], true);
    EXPECT_TRUE(fs::exists(b_copy));
    // The room holds the recording again.
    EXPECT_TRUE(eventually([&] { return lists_set(*b_, made.set); }, 15s));
}

// The first member that `pc`'s own window lists as connected, "" for none.
std::string connected_member(const QvnProcess& pc) {
    const Json peers = field(pc.state(), "peers");
    if (peers.is_array())
        for (const Json& p : peers)
            if (field(p, "connected") == Json(true)) return string_field(p, "id").value_or("");
    return "";
}

void expect_speed_near(const Json& result, double mbps) {
    for (const char* key : {"up_mbps", "down_mbps"}) {
        ASSERT_TRUE(field(result, key).is_number()) << result.dump();
        const double got = field(result, key).get<double>();
        EXPECT_NEAR(got, mbps, mbps * 0.2) << key << " in " << result.dump();
    }
}

class SpeedTest : public JoinedRoomTest {
protected:
    SpeedTest() : JoinedRoomTest("qvn-e2e-speed") {}
    void limit_both(double mbps) {
        ASSERT_EQ(a_->op("set_limit", Json{{"mbps", mbps}}).status, 200);
        ASSERT_EQ(b_->op("set_limit", Json{{"mbps", mbps}}).status, 200);
    }
};

TEST_F(SpeedTest, TheLinkToAMemberFollowsBothUploadLimits) {
    limit_both(16);
    ASSERT_FALSE(HasFatalFailure());
    const std::string member = connected_member(*b_);
    ASSERT_FALSE(member.empty()) << b_->state().dump();
    OpAnswer measured = b_->op("measure_speed", Json{{"id", member}}, 60s);
    ASSERT_EQ(measured.status, 200) << measured.raw;
    expect_speed_near(measured.body, 16);
    EXPECT_EQ(string_field(measured.body, "path"), "direct") << measured.body.dump();
    EXPECT_TRUE(field(measured.body, "rtt_ms").is_number_unsigned()) << measured.body.dump();
    EXPECT_NE(b_->log_text().find(member.substr(0, 10) + ": speed {"), std::string::npos);

    // A member without a live connection answers nothing, at once.
    const std::string stranger(64, 'a');
    const auto asked = std::chrono::steady_clock::now();
    OpAnswer none = b_->op("measure_speed", Json{{"id", stranger}}, 60s);
    EXPECT_EQ(none.status, 400) << none.raw;
    EXPECT_EQ(string_field(none.body, "error"), "No answer") << none.raw;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);

    OpAnswer no_id = b_->op("measure_speed", Json{{"id", 7}});
    EXPECT_EQ(no_id.status, 400) << no_id.raw;
}

class SpeedOverARelay : public JoinedRoomTest {
protected:
    SpeedOverARelay() : JoinedRoomTest("qvn-e2e-speed-relay") { relay_only_everywhere_ = true; }
};

TEST_F(SpeedOverARelay, ThePathIsTheRelay) {
    ASSERT_EQ(b_->op("set_limit", Json{{"mbps", 16}}).status, 200);
    ASSERT_EQ(a_->op("set_limit", Json{{"mbps", 16}}).status, 200);
    const std::string member = connected_member(*b_);
    ASSERT_FALSE(member.empty());
    OpAnswer measured = b_->op("measure_speed", Json{{"id", member}}, 90s);
    ASSERT_EQ(measured.status, 200) << measured.raw << "\n" << b_->log_text();
    EXPECT_EQ(string_field(measured.body, "path"), "relay") << measured.body.dump();
    EXPECT_GT(field(measured.body, "down_mbps").get<double>(), 0.0);
}

}  // namespace
}  // namespace qvn::e2e
