// What members announce of the recordings they hold: A's recording, made while A was stopped,
// reaches B's window state through A's log and A's hello, as a recording A shares.

#include <gtest/gtest.h>

#include "e2e/recorded_room.hpp"

namespace qvn::e2e {
namespace {

class Holdings : public RecordedRoomTest {
protected:
    Holdings() : RecordedRoomTest("qvn-e2e-hold") {}
};

TEST_F(Holdings, AMembersRecordingShowsAsSharedOnTheOtherPc) {
    MadeRecording made = record_while_stopped(*a_, "a");
    ASSERT_FALSE(HasFatalFailure());

    // A itself holds all of it.
    Json own;
    ASSERT_TRUE(eventually(
        [&] {
            own = a_->state();
            const Json* view = set_in(own, made.set);
            return view && field(field(*view, "progress"), "have") == field(field(*view, "progress"), "total") &&
                   field(field(*view, "progress"), "total").get<uint64_t>() > 0;
        },
        20s))
        << own.dump();

    // B, once A is back, sees the recording, holds none of it, and is told that A shares it: B has had
    // A's hellos before, so only the have map in A's new hello can make it shared.
    ASSERT_TRUE(eventually([&] { return connected_to(*b_, a_->id()); }, 30s)) << b_->log_text();
    Json seen;
    EXPECT_TRUE(eventually(
        [&] {
            seen = b_->state();
            const Json* view = set_in(seen, made.set);
            return view && field(*view, "shared") == Json(true) && field(*view, "live") == Json(false);
        },
        30s))
        << seen.dump();
    const Json* view = set_in(seen, made.set);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(field(field(*view, "progress"), "have"), 0);
    EXPECT_GT(field(field(*view, "progress"), "total").get<uint64_t>(), 0u);
}

}  // namespace
}  // namespace qvn::e2e
