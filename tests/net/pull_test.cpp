// Copying a member's room log: whole logs in parts, damaged answers cut at the last good frame,
// frames of the wrong author refused, and this PC's own log recovered from a member's copy.

#include "net/pull.hpp"

#include <gtest/gtest.h>

#include "net/sync_support.hpp"
#include "roomlog/log.hpp"

namespace qvn::net {
namespace {

using testing::file_bytes;

class Pull : public testing::TwoPcs {
protected:
    PullOutcome pull(const std::string& of) { return rt_.run(pull_room_log(b_.net, room_, of, ba_)); }
};

TEST_F(Pull, WholeLogInPartsIsByteIdentical) {
    write_records(a_, 100, 25'000);  // about 2.5 MB: several parts of 1 MiB
    auto out = pull(a_.id);
    ASSERT_TRUE(out.status) << out.status.error();
    EXPECT_EQ(out.of, a_.id);
    EXPECT_EQ(file_bytes(log_of(b_, a_.id)), file_bytes(log_of(a_, a_.id)));
    // Up to date: another pull asks from the end, gets nothing and changes nothing.
    EXPECT_TRUE(pull(a_.id).status);
    EXPECT_EQ(file_bytes(log_of(b_, a_.id)).size(), file_bytes(log_of(a_, a_.id)).size());
}

TEST_F(Pull, DamagedFrameCutsAnswerAtLastGoodFrame) {
    write_records(a_, 10);
    const auto path = log_of(a_, a_.id);
    std::string whole = file_bytes(path);
    auto frames = parse_log_frames({reinterpret_cast<const uint8_t*>(whole.data()), whole.size()}, 5);
    const uint64_t good = frames.bytes;
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(good + 80));  // inside the sixth frame's record
        f.put('#');
    }
    auto out = pull(a_.id);
    EXPECT_TRUE(out.status) << out.status.error();
    EXPECT_EQ(file_bytes(log_of(b_, a_.id)), whole.substr(0, good));
    // The next pull asks from the cut and again appends nothing.
    EXPECT_TRUE(pull(a_.id).status);
    EXPECT_EQ(log_file_length(log_of(b_, a_.id)), good);
}

TEST_F(Pull, FramesOfAnotherAuthorAreRefused) {
    // A serves, as the log of a third member C, frames that A signed.
    const std::string c = SigningKey::from_seed(quic::testing::seed_of(3)).node_id();
    add_room_member(*a_.app, room_, c);
    add_room_member(*b_.app, room_, c);
    write_records(a_, 3);
    std::filesystem::copy_file(log_of(a_, a_.id), log_of(a_, c));
    auto out = pull(c);
    EXPECT_TRUE(out.status) << out.status.error();
    EXPECT_EQ(log_file_length(log_of(b_, c)), 0u);
    EXPECT_FALSE(std::filesystem::exists(log_of(b_, c)));
}

TEST_F(Pull, ErrorsEndThePull) {
    auto bad = pull("not-a-node-id");
    EXPECT_FALSE(bad.status);
    EXPECT_EQ(bad.of, "not-a-node-id");
    a_.ep->close();
    auto gone = pull(a_.id);
    EXPECT_FALSE(gone.status);
}

TEST_F(Pull, OwnLogIsRecoveredFromMembersLongerCopy) {
    write_records(a_, 20, 100);
    ASSERT_TRUE(pull(a_.id).status);  // B holds A's whole log
    const std::string whole = file_bytes(log_of(a_, a_.id));
    ASSERT_EQ(file_bytes(log_of(b_, a_.id)), whole);

    // Same copies: nothing to do.
    auto same = rt_.run(extend_own_log(a_.net, room_, ab_));
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, OwnLogCheck::same);

    // A lost the tail of its own log (say it removed the room): it takes it back from B.
    auto frames = parse_log_frames({reinterpret_cast<const uint8_t*>(whole.data()), whole.size()}, 7);
    std::filesystem::resize_file(log_of(a_, a_.id), frames.bytes);
    auto extended = rt_.run(extend_own_log(a_.net, room_, ab_));
    ASSERT_TRUE(extended) << extended.error();
    EXPECT_EQ(*extended, OwnLogCheck::extended);
    EXPECT_EQ(file_bytes(log_of(a_, a_.id)), whole);

    // From nothing at all, too.
    std::filesystem::remove(log_of(a_, a_.id));
    extended = rt_.run(extend_own_log(a_.net, room_, ab_));
    ASSERT_TRUE(extended);
    EXPECT_EQ(*extended, OwnLogCheck::extended);
    EXPECT_EQ(file_bytes(log_of(a_, a_.id)), whole);
}

TEST_F(Pull, OwnLogThatWentAnotherWayIsReportedDiverged) {
    write_records(a_, 5, 100);
    ASSERT_TRUE(pull(a_.id).status);
    const std::string whole = file_bytes(log_of(a_, a_.id));
    auto frames = parse_log_frames({reinterpret_cast<const uint8_t*>(whole.data()), whole.size()}, 2);
    std::filesystem::resize_file(log_of(a_, a_.id), frames.bytes);
    // A new record where B's copy holds another one.
    ASSERT_TRUE(append_room_record(*a_.app, room_, Json{{"k", "note"}, {"t_us", 99}, {"text", "other"}}));
    const std::string mine = file_bytes(log_of(a_, a_.id));
    auto check = rt_.run(extend_own_log(a_.net, room_, ab_));
    ASSERT_TRUE(check);
    EXPECT_EQ(*check, OwnLogCheck::diverged);
    EXPECT_EQ(file_bytes(log_of(a_, a_.id)), mine);  // nothing appended
}

}  // namespace
}  // namespace qvn::net
