// The join-notice queue, the window tests of the notices and the chime.

#include <gtest/gtest.h>

#include <cstring>

#include "fakes.hpp"
#include "shell/notices.hpp"

namespace qvn::testing {
namespace {

using namespace std::chrono_literals;

// Keeps only the names of the due notices, in order, for compact comparisons.
std::vector<std::string> names_of(const std::vector<JoinNotice>& due) {
    std::vector<std::string> out;
    for (const auto& n : due) out.push_back(n.name);
    return out;
}

TEST(TakeDueJoins, ABatchIsDueFiveWholeSecondsAfterItsFirstEntry) {
    const Instant t0 = MonoClock::now();
    // The entry at t0 + 3s repeats id a, so it is the duplicate to be dropped.
    std::vector<JoinNotice> queue{{"a", "Ann", t0}, {"b", "Bo", t0 + 2s}, {"a", "Ann again", t0 + 3s}};
    // At 4999 ms nothing is due and the queue is left whole.
    EXPECT_TRUE(take_due_joins(queue, false, t0 + 4999ms).empty());
    EXPECT_EQ(queue.size(), 3u);
    // At exactly 5 s the whole queue goes at once, later entries included; the second a is dropped
    // and its first name kept.
    EXPECT_EQ(names_of(take_due_joins(queue, false, t0 + 5s)), (std::vector<std::string>{"Ann", "Bo"}));
    EXPECT_TRUE(queue.empty());
    EXPECT_TRUE(take_due_joins(queue, false, t0 + 60s).empty());

    // A clock behind the first entry counts as no time passed.
    queue = {{"c", "Cy", t0 + 10s}};
    // Here now is 10 s before the only entry, so nothing is due and Cy stays queued for the next
    // call.
    EXPECT_TRUE(take_due_joins(queue, false, t0).empty());
    // Looking at the window drops the batch for good.
    EXPECT_TRUE(take_due_joins(queue, true, t0 + 20s).empty());
    EXPECT_TRUE(queue.empty());
}

// Each row holds the main window's facts, {} marking an unknown value, and both expected answers;
// i is streamed so a failing row can be found.
TEST(WindowInFront, TheTwoWindowTests) {
    struct Case {
        WindowFacts main;
        bool in_front, request_held_back;
    };
    const Case cases[] = {
        {{false, {}, {}, {}}, false, false},
        {{true, {}, false, true}, false, false},
        {{true, false, false, true}, false, false},
        {{true, true, true, true}, false, false},
        {{true, true, {}, true}, true, true},
        {{true, true, {}, {}}, false, true},
        {{true, true, false, false}, false, true},
        {{true, true, false, true}, true, true},
    };
    int i = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(main_window_in_front(c.main), c.in_front) << i;
        EXPECT_EQ(join_request_held_back(c.main), c.request_held_back) << i;
        ++i;
    }
}

class JoinQueue : public ShellFixture {};

// Three gates are checked in turn: the member must have been followed at least 10 (9 is refused,
// 10 queued), join notices must be on, and the room must not still hold an invite.
TEST_F(JoinQueue, OnlyMembersFollowedForTenSecondsInARealRoomWithNoticesOn) {
    open_room("abcd1234", "Scrims");
    queue_join_notice(*app_, "a", "Ann", 9);
    EXPECT_TRUE(app_->join_notices.get().empty());
    queue_join_notice(*app_, "a", "Ann", 10);
    EXPECT_EQ(app_->join_notices.get().size(), 1u);

    app_->notify_joins.set(false);
    queue_join_notice(*app_, "b", "Bo", 100);
    app_->notify_joins.set(true);
    open_room("pending-0123", "being joined");
    // An invite is put on the first listed room, so Cy's join is refused like Bo's and only Ann
    // remains.
    app_->rooms.with([](RoomList& rooms) { rooms.list[0].invite = std::make_pair(std::string("0123"), std::string("t")); });
    queue_join_notice(*app_, "c", "Cy", 100);
    EXPECT_EQ(names_of(app_->join_notices.get()), (std::vector<std::string>{"Ann"}));
}

TEST(JoinChime, TheWavImage) {
    const std::string& wav = *join_chime_wav();
    // 44 header bytes plus 26880 data bytes.
    ASSERT_EQ(wav.size(), 26924u);
    // Both readers copy bytes in host order, which matches the little-endian WAV fields only on a
    // little-endian machine.
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, wav.data() + at, 4);
        return v;
    };
    auto u16 = [&](size_t at) {
        uint16_t v = 0;
        std::memcpy(&v, wav.data() + at, 2);
        return v;
    };
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size counts everything after its own first 8 bytes: 26924 - 8 = 26916.
    EXPECT_EQ(u32(4), 26916u);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(16), 16u);
    // Format 1 is PCM, then one channel at 48000 Hz; byte rate 96000 = 48000 × 1 channel × 2
    // bytes, block align 2, 16 bits per sample.
    EXPECT_EQ(u16(20), 1u);
    EXPECT_EQ(u16(22), 1u);
    EXPECT_EQ(u32(24), 48000u);
    EXPECT_EQ(u32(28), 96000u);
    EXPECT_EQ(u16(32), 2u);
    EXPECT_EQ(u16(34), 16u);
    EXPECT_EQ(wav.substr(36, 4), "data");
    // 26880 data bytes are 13440 samples, 0.28 s at 48 kHz.
    EXPECT_EQ(u32(40), 26880u);
    int max = 0;
    for (size_t at = 44; at < wav.size(); at += 2) max = std::max(max, std::abs(static_cast<int16_t>(u16(at))));
    EXPECT_EQ(static_cast<int16_t>(u16(44)), 0);
    // Sample 6720 is byte 44 + 13440, exactly halfway, 0.14 s in.
    EXPECT_EQ(static_cast<int16_t>(u16(44 + 2 * 6720)), 0);  // the second tone starts at 0 again
    // The peak across every sample lies between 4000 and 4915, well under the 32767 limit of a
    // 16-bit sample.
    EXPECT_LE(max, 4915);
    EXPECT_GT(max, 4000);
    // Equal pointers show the image is built once and shared.
    EXPECT_EQ(join_chime_wav().get(), join_chime_wav().get());
}

}  // namespace
}  // namespace qvn::testing
