// Copying a member's room log: whole logs in parts, damaged answers cut at the last good frame,
// frames of the wrong author refused, and this PC's own log recovered from a member's copy.

#include "net/pull.hpp"

#include <gtest/gtest.h>

#include "net/sync_support.hpp"
#include "roomlog/log.hpp"
#include "roomlog/records.hpp"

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

// Split over the cores, the verified prefix is the one a single pass gives, wherever the damage is:
// inside a part, on a part boundary, in the last frame, or in a cut tail.
TEST(VerifyOnAllCores, SamePrefixAsOnePass) {
    std::array<uint8_t, 32> seed{};
    seed.fill(7);
    const SigningKey key = SigningKey::from_seed(seed);
    const std::string room = "1a2b3c4d";
    const uint64_t base = 777;
    std::vector<uint8_t> good;
    std::vector<size_t> ends;
    for (int i = 0; i < 1500; ++i) {
        auto frame = room_log_frame(key, room, base + good.size(), make_room_name_record("r" + std::to_string(i), i));
        good.insert(good.end(), frame.begin(), frame.end());
        ends.push_back(good.size());
    }
    // Frame k signed for another offset: same bytes but the signature, so only the signature check fails.
    auto resign = [&](std::vector<uint8_t>& b, size_t k) {
        const size_t at = k == 0 ? 0 : ends[k - 1];
        auto f = room_log_frame(key, room, base + at + 1, make_room_name_record("r" + std::to_string(k), int64_t(k)));
        ASSERT_EQ(f.size(), ends[k] - at);
        std::copy(f.begin(), f.end(), b.begin() + std::ptrdiff_t(at));
    };
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        uint64_t valid;
    };
    const size_t boundary = 1500 / 8;  // the first frame of the second part with 8 parts
    std::vector<Case> cases = {
        {"all good", [](auto&) {}, good.size()},
        {"first frame's signature", [&](auto& b) { resign(b, 0); }, 0},
        {"a middle frame's signature", [&](auto& b) { resign(b, 700); }, ends[699]},
        {"the frame after a part boundary", [&](auto& b) { resign(b, boundary); }, ends[boundary - 1]},
        {"the frame before a part boundary", [&](auto& b) { resign(b, boundary - 1); }, ends[boundary - 2]},
        {"two bad frames, the later one in an earlier-finishing part", [&](auto& b) { resign(b, 1200); resign(b, 300); }, ends[299]},
        {"the last frame's signature", [&](auto& b) { resign(b, 1499); }, ends[1498]},
        {"a damaged byte (CRC)", [&](auto& b) { b[ends[1000] + 90] ^= 1; }, ends[1000]},
        {"a cut tail", [&](auto& b) { b.resize(ends[1400] + 20); }, ends[1400]},
        {"another author's frames after ours", [&](auto& b) {
             std::array<uint8_t, 32> other{};
             other.fill(8);
             b.resize(ends[999]);
             for (int i = 0; i < 200; ++i) {
                 auto f = room_log_frame(SigningKey::from_seed(other), room, base + b.size(), make_room_name_record("x", i));
                 b.insert(b.end(), f.begin(), f.end());
             }
         }, ends[999]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        EXPECT_EQ(verify_log_frames(bytes, base, room, key.public_key()), c.valid);
        EXPECT_EQ(verify_log_frames_on_all_cores(bytes, base, room, key.public_key()), c.valid);
    }
}

}  // namespace
}  // namespace qvn::net
