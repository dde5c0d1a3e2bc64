/*
 * Tests the functions that turn a room's digest and its recordings into state values: the time an
 * open recording is taken to end, the end records that close open recordings, the retry job
 * records for extension plugins, and the walk over files still owed. The helpers digest_with_part
 * and player build small digests and recording players that set only the fields these functions
 * read. CloseOpenRecordings uses the OpsFixture app to append a real record and read the digest
 * back before and after the close. The WaitingWalk tests reuse one walk across calls, so the order
 * of next_waiting_file calls decides each result.
 */
#include <gmock/gmock.h>

#include "app/app.hpp"
#include "ops/state_values.hpp"
#include "roomlog/records.hpp"
#include "support.hpp"

namespace qvn {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// a and b are 64-character member ids made of one repeated letter; s1, s2 and s3 are recording set
// ids whose text order is the ascending order the tests expect.
const std::string a(64, 'a'), b(64, 'b');
const std::string s1 = "2026-10-19 21-30-00", s2 = "2026-10-19 22-00-00", s3 = "2026-10-20 08-00-00";

// One part is stored under set, started at start_us, and its tally ends carry the two optional
// track end times that open_recording_end_us reads.
Digest digest_with_part(const std::string& set, int64_t start_us, std::optional<int64_t> end_v,
                        std::optional<int64_t> end_m) {
    Digest d = new_digest();
    Part part = new_part(start_us);
    part.tally.ends = {end_v, end_m};
    d.parts.emplace(set, Shared<Part>(std::move(part)));
    return d;
}

// pictures goes into tally.count[0]; in the walk tests below, a player with no end_us or with zero
// pictures is not owed.
RecordingPlayer player(const std::string& set, const std::string& owner, std::optional<int64_t> end_us,
                       uint64_t pictures) {
    RecordingPlayer p;
    p.set = set;
    p.owner = owner;
    p.end_us = end_us;
    p.tally.count[0] = pictures;
    return p;
}

// When both ends are set the greater one wins (30 and 50 give 50, 70 and 50 give 70), a single end
// is used alone, and with neither the part's start of 10 is returned; a digest with no part for
// the set gives the fallback 999.
TEST(OpenRecordingEnds, TimeComesFromThePartsTrackEndsThenItsStart) {
    struct Case {
        std::optional<int64_t> end_v, end_m;
        int64_t expected;
    } cases[] = {{30, 50, 50}, {70, 50, 70}, {30, std::nullopt, 30}, {std::nullopt, 40, 40},
                 {std::nullopt, std::nullopt, 10}};
    for (const Case& k : cases)
        EXPECT_EQ(open_recording_end_us(digest_with_part(s1, 10, k.end_v, k.end_m), s1, 999), k.expected);
    EXPECT_EQ(open_recording_end_us(new_digest(), s1, 999), 999);
}

// The duplicate s2 yields one record, and s1 comes first although s2 was given first; s1's part
// ends at 20 so its t_us is 20, while s2 has no part and takes the fallback 77, and the full JSON
// comparison shows a record holds only k, room, set and t_us.
TEST(OpenRecordingEnds, OneRecordPerIdInAscendingOrderWithoutStop) {
    auto records = open_recording_ends(digest_with_part(s1, 10, 20, std::nullopt), {s2, s1, s2}, "0123abcd", 77);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(to_json_text(records[0]),
              to_json_text(Json{{"k", "rec_end"}, {"room", "0123abcd"}, {"set", s1}, {"t_us", 20}}));
    EXPECT_EQ(string_field(records[1], "set"), s2);
    EXPECT_EQ(int_field(records[1], "t_us"), 77);
}

using CloseOpenRecordings = testing::OpsFixture;

// The rec record is appended to this PC's own log so own_digest sees s1 open; after
// close_open_recordings the recomputed digest holds two records, the rec and the appended end, and
// s1 reads as closed.
TEST_F(CloseOpenRecordings, AppendsToThisPcsLogSoTheDigestNoLongerCountsThemOpen) {
    const std::string room = "0123abcd";
    const std::string me = own_id_text(*app_);
    ASSERT_TRUE(append_room_record(*app_, room, make_rec_record(room, s1, 100, me, false, std::nullopt,
                                                                Json::object())).ok());
    auto before = own_digest(*app_, room);
    ASSERT_TRUE(before->open.at(s1));
    close_open_recordings(*app_, *before, {s1}, room);
    auto after = own_digest(*app_, room);
    EXPECT_FALSE(after->open.at(s1));
    EXPECT_EQ(after->count, 2u);
}

// job_plugin_pairs keeps only the choices whose second field is true, each mapped to its plugin
// job prefix; naming one plugin narrows the result to it, and naming a choice whose flag is false
// gives nothing.
TEST(RetryJobRecords, OnExtensionsOnlyAndWholeOnesTakeTheChosenFile) {
    std::map<std::string, Choice> choices{{"apex-kills", Choice{0, true, "auto", {}}},
                                          {"apex-matches", Choice{0, true, "auto", {}}},
                                          {"excitement", Choice{0, false, "auto", {}}}};
    EXPECT_THAT(job_plugin_pairs(choices, std::nullopt),
                ElementsAre(Pair("apex-kills", "apex-kills@2.5.0/44136fa355b3/"),
                            Pair("apex-matches", "apex-matches@2.4.0/44136fa355b3/")));
    EXPECT_THAT(job_plugin_pairs(choices, "apex-matches"), ElementsAre(Pair("apex-matches", ::testing::_)));
    EXPECT_TRUE(job_plugin_pairs(choices, "excitement").empty());

    // Two players in s1, and the chosen file for s1 is b's.
    RoomRecording rec{s1, {player(s1, a, 5, 3), player(s1, b, 5, 3)}};
    ChosenFiles chosen{{s1, s1 + "/" + b}};
    std::vector<std::string> jobs;
    // apex-kills gets one job per player file while apex-matches runs only on the chosen file;
    // each record carries state retry and the t_us passed in, 9.
    for (const Json& r : retry_job_records(choices, std::nullopt, rec, chosen, 9)) {
        EXPECT_EQ(string_field(r, "state"), "retry");
        EXPECT_EQ(int_field(r, "t_us"), 9);
        jobs.push_back(string_field(r, "job").value_or(""));
    }
    EXPECT_THAT(jobs, ElementsAre("apex-kills@2.5.0/44136fa355b3/" + s1 + "/" + a,
                                  "apex-kills@2.5.0/44136fa355b3/" + s1 + "/" + b,
                                  "apex-matches@2.4.0/44136fa355b3/" + s1 + "/" + b));
    // With only apex-matches and no chosen files there is nothing to retry.
    EXPECT_TRUE(retry_job_records(choices, "apex-matches", rec, {}, 9).empty());
}

using Waiting = std::optional<std::pair<std::string, std::string_view>>;

// Builds the value next_waiting_file is expected to return: a file key paired with its reason
// label.
Waiting waiting(std::string key, std::string_view label) { return std::pair{std::move(key), label}; }

class WaitingWalkTest : public ::testing::Test {
protected:
    // The walk runs as member a at time 1000 with an apex-kills choice; by default the reason is
    // recording with an empty member.
    WaitingWalk walk(std::vector<RoomRecording> recordings, WaitReason reason = {WaitKind::recording, ""}) {
        WaitingWalk w;
        w.recordings = std::move(recordings);
        w.context.member_id = a;
        w.context.now_us = 1'000;
        w.context.choices["apex-kills"] = Choice{0, true, a, {}};
        w.reason = std::move(reason);
        return w;
    }
};

TEST_F(WaitingWalkTest, NothingOwedGivesNothing) {
    auto empty = walk({});
    EXPECT_FALSE(next_waiting_file(empty));
    // a has pictures but no end, and b has an end but no pictures, so neither file is owed.
    auto unowed = walk({RoomRecording{s1, {player(s1, a, std::nullopt, 3), player(s1, b, 500, 0)}}});
    EXPECT_FALSE(next_waiting_file(unowed));
    EXPECT_TRUE(waiting_files(unowed).empty());
}

// Each call advances the same walk: a's then b's file in s1 in player order (voice is skipped for
// having no pictures), empty s2 is passed over, then s3; once exhausted it keeps returning
// nothing.
TEST_F(WaitingWalkTest, OwedFilesInOrderThenTheNextRecordingThenNothingForGood) {
    auto w = walk({RoomRecording{s1, {player(s1, a, 500, 3), player(s1, "voice", 500, 0), player(s1, b, 500, 2)}},
                   RoomRecording{s2, {}}, RoomRecording{s3, {player(s3, b, 900, 1)}}});
    EXPECT_EQ(next_waiting_file(w), waiting(s1 + "/" + a, "recording"));
    EXPECT_EQ(next_waiting_file(w), waiting(s1 + "/" + b, "recording"));
    EXPECT_EQ(next_waiting_file(w), waiting(s3 + "/" + b, "recording"));
    EXPECT_FALSE(next_waiting_file(w));
    EXPECT_FALSE(next_waiting_file(w));
}

TEST_F(WaitingWalkTest, LabelsAreFixedWhateverTheWaitingMember) {
    // The label follows the reason's kind, here waiting, whatever member the reason names.
    auto w = walk({RoomRecording{s1, {player(s1, a, 500, 3)}}}, {WaitKind::waiting, b});
    EXPECT_THAT(waiting_files(w), ElementsAre(Pair(s1 + "/" + a, "waiting")));
    const char* labels[] = {"queue", "receiving", "waiting", "no_runner", "recording", "ffmpeg"};
    // Casting 0 to 5 to WaitKind gives the labels in this order; the member text x has no effect.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(wait_reason_label({static_cast<WaitKind>(i), "x"}), labels[i]);
}

}  // namespace
}  // namespace qvn
