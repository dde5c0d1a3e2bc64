// Two real qvn in one room, driven through the local API: what A writes reaches B through the sync
// rounds, B's copy of A's log becomes byte for byte A's own, a member that was away catches up when
// it comes back, and bytes damaged on the way land only up to their last valid frame.

#include <gtest/gtest.h>

#include <fstream>

#include "e2e/qvn_process.hpp"
#include "roomlog/log.hpp"
#include "roomlog/signing.hpp"

namespace qvn::e2e {
namespace {

void add_notes(QvnProcess& pc, int count, const std::string& text) {
    for (int i = 0; i < count; ++i) {
        OpAnswer added = pc.op("add_event", Json{{"kind", "note"}, {"text", text}, {"target", Json::object()}});
        ASSERT_EQ(added.status, 200) << added.raw;
    }
}

// Whole frames only, each signed by `author` for its place in `room`'s log.
bool verifies(const std::string& bytes, const std::string& room, const std::string& author) {
    auto key = public_key_from_node_id(author);
    if (!key) return false;
    std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return verify_log_frames(span, 0, room, *key) == bytes.size();
}

class Sync : public JoinedRoomTest {
protected:
    Sync() : JoinedRoomTest("qvn-e2e-sync") {}
    void SetUp() override {
        JoinedRoomTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(same_copies(20s)) << b_->log_text();
    }
    std::string a_log() const { return read_file_text(log_of(*a_, room_, a_->id())); }
    std::string b_copy() const { return read_file_text(log_of(*b_, room_, a_->id())); }
    // B's copy of A's log equals A's own, byte for byte, within `limit`.
    bool same_copies(std::chrono::milliseconds limit) const {
        return eventually([&] {
            const std::string own = a_log();
            return !own.empty() && b_copy() == own;
        }, limit, 100ms);
    }
    void set_switch(const QvnProcess& pc, const char* name, bool on) const {
        if (on) std::ofstream(pc.data_dir() / name) << "";
        else fs::remove(pc.data_dir() / name);
    }

};

TEST_F(Sync, RenameReachesTheMemberAndItsCopyIsByteIdentical) {
    ASSERT_EQ(a_->op("rename_room", Json{{"name", "Scrims"}}).status, 200);
    EXPECT_TRUE(eventually([&] { return field(field(b_->state(), "room"), "name") == Json("Scrims"); }, 10s))
        << b_->state().dump();
    add_notes(*a_, 3, "after the rename");
    EXPECT_TRUE(same_copies(10s)) << a_log().size() << " vs " << b_copy().size();
}

TEST_F(Sync, AMemberThatWasOfflineCatchesUp) {
    set_switch(*b_, "offline", true);
    const size_t before = b_copy().size();
    add_notes(*a_, 4, "while B is away");
    // One whole round and a bit: nothing may come in while B is offline.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(b_copy().size(), before);
    set_switch(*b_, "offline", false);
    EXPECT_TRUE(same_copies(20s)) << b_->log_text();
}

TEST_F(Sync, AMemberThatWasStoppedCatchesUpAfterItsRestart) {
    b_->stop();
    add_notes(*a_, 4, "while B is stopped");
    ASSERT_TRUE(restart_pc(*b_, "b"));
    EXPECT_TRUE(eventually([&] { return room_of(*b_) == room_; }, 10s)) << b_->state().dump();
    // A still holds the stopped process's connection: it turns B's first dials away as duplicates
    // until that one fails its ping, and B's dial back-off grows meanwhile.
    EXPECT_TRUE(same_copies(40s)) << b_->log_text();
}

TEST_F(Sync, DamagedPullsLandOnlyTheVerifiedPrefix) {
    set_switch(*b_, "damage_pulls", true);
    const size_t before = b_copy().size();
    add_notes(*a_, 6, "sent through a bad line");
    ASSERT_GT(a_log().size(), before);

    // B's copy is always a whole-frame prefix of A's log and never takes the damaged last frame of
    // an answer. A may append records of its own meanwhile, so its log is read after B's copy.
    auto sound_prefix = [&] {
        const std::string copy = b_copy();
        const std::string own = a_log();
        return copy.size() < own.size() && own.compare(0, copy.size(), copy) == 0 && verifies(copy, room_, a_->id());
    };
    EXPECT_TRUE(eventually([&] { return b_copy().size() > before || !sound_prefix(); }, 10s))
        << "no frame before the damage landed";
    const auto until = std::chrono::steady_clock::now() + 4500ms;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(sound_prefix()) << b_copy().size() << " of " << a_log().size();
        std::this_thread::sleep_for(100ms);
    }

    set_switch(*b_, "damage_pulls", false);
    EXPECT_TRUE(same_copies(15s)) << b_copy().size() << " of " << a_log().size();
}

class LateJoiner : public JoinedRoomTest {
protected:
    LateJoiner() : JoinedRoomTest("qvn-e2e-late") {}
};

// A removed member's log stays part of the room: a PC that joins afterwards still gets its notes.
TEST_F(LateJoiner, GetsTheNotesOfAMemberRemovedBeforeItJoined) {
    const std::string note = add_note(*b_, "before the removal");
    ASSERT_FALSE(note.empty());
    ASSERT_TRUE(eventually([&] { return event_with_key(a_->state(), note).is_object(); }, 15s))
        << field(a_->state(), "events").dump();

    // A removes the member its own window lists.
    const Json peers = field(a_->state(), "peers");
    ASSERT_TRUE(peers.is_array() && peers.size() == 1) << peers.dump();
    const std::string removed = string_field(peers[0], "id").value_or("");
    ASSERT_EQ(a_->op("remove_peer", Json{{"id", removed}}).status, 200);
    b_->stop();  // only A can hand B's log on now

    QvnProcess& c = start_pc("c");
    OpAnswer code = a_->op("create_invite", Json{{"reuse", false}});
    ASSERT_EQ(code.status, 200) << code.raw;
    join_with_code(*a_, c, code.body.get<std::string>());
    ASSERT_FALSE(HasFatalFailure());
    Json on_c;
    EXPECT_TRUE(eventually([&] { return (on_c = event_with_key(c.state(), note)).is_object(); }, 30s))
        << field(c.state(), "events").dump() << "\n" << c.log_text();
    EXPECT_EQ(field(on_c, "text"), Json("before the removal"));
    EXPECT_EQ(field(on_c, "author"), Json(removed));
}

}  // namespace
}  // namespace qvn::e2e
