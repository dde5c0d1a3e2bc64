#include <memory>

#include <gmock/gmock.h>

#include "jobs/job_files.hpp"

namespace qvn {
namespace {

const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
const std::string set = "2026-10-19 21-30-00";

JobOutcome outcome(JobOutcome::Kind kind) {
    JobOutcome o;
    o.kind = kind;
    return o;
}

MemberDigest member(const std::string& id, Digest digest, int64_t offset_us = 0) {
    return MemberDigest{id, std::make_shared<const Digest>(std::move(digest)), offset_us};
}

Digest with_chosen(uint64_t count) {
    Digest d = new_digest();
    d.chosen[set] = count;
    return d;
}

Digest with_latest(const std::string& extension, const std::string& key, int64_t t_us, JobOutcome::Kind kind) {
    Digest d = new_digest();
    Track track;
    track.latest = TrackLatest{t_us, extension + "@1/" + std::string(job_build_stamp) + "/" + key, outcome(kind)};
    d.jobs[TrackKey{extension, key}] = track;
    return d;
}

RecordingPlayer player(const std::string& owner, std::optional<int64_t> end_us, uint64_t pictures,
                       int64_t offset_us = 0) {
    RecordingPlayer p;
    p.set = set;
    p.owner = owner;
    p.end_us = end_us;
    p.tally.count[0] = pictures;
    p.offset_us = offset_us;
    return p;
}

TEST(JobKeys, PrefixTakesTheTableVersion) {
    EXPECT_EQ(job_key_prefix("apex-kills"), "apex-kills@2.5.0/44136fa355b3/");
    EXPECT_EQ(job_key_prefix("gone"), "gone@/44136fa355b3/");
}

TEST(JobRecords, ExtraMembersReplaceTheBaseOnes) {
    const std::string key = "x@1/s/" + set + "/" + a;
    EXPECT_EQ(to_json_text(job_record("retry", key, 0, Json(), 7)),
              R"({"job":")" + key + R"(","k":"job","run":0,"state":"retry","t_us":7})");
    Json claim = job_record("claim", key, 5, Json{{"state", "done"}, {"file", set + "/" + a}}, 7);
    EXPECT_EQ(claim["state"], "done");
    EXPECT_EQ(claim["file"], set + "/" + a);
    EXPECT_EQ(claim["run"], 5);
}

TEST(ChosenFiles, MostPicturePiecesWinAndTiesGoToTheSmallerKey) {
    Digest other = new_digest();
    other.chosen["2026-10-20 10-00-00"] = 1;
    auto chosen = room_chosen_files({member(c, with_chosen(5)), member(b, with_chosen(9)), member(a, with_chosen(5)),
                                     member(a, std::move(other))});
    EXPECT_EQ(chosen.at(set), set + "/" + b);
    EXPECT_EQ(chosen.at("2026-10-20 10-00-00"), "2026-10-20 10-00-00/" + a);
    EXPECT_EQ(room_chosen_files({member(c, with_chosen(5)), member(a, with_chosen(5))}).at(set), set + "/" + a);
}

TEST(ExtensionWantsFile, WholeExtensionsTakeOnlyTheChosenFile) {
    const ChosenFiles chosen{{set, set + "/" + b}};
    struct Case {
        std::string extension, key;
        bool wanted;
    } cases[] = {
        {"apex-kills", set + "/" + a, true},     {"apex-matches", set + "/" + b, true},
        {"apex-matches", set + "/" + a, false},  {"no-such-one", set + "/" + b, true},
        {"no-such-one", set + "/" + a, false},   {"apex-kills", set + "/" + a + "/x", false},
        {"apex-kills", set, false},              {"apex-matches", "other/" + b, false},
    };
    for (const Case& k : cases) EXPECT_EQ(extension_wants_file(k.extension, k.key, chosen), k.wanted) << k.extension << " " << k.key;
}

TEST(RoomTracks, NewestCorrectedTimeWinsAndTiesGoToTheGreaterAuthor) {
    const std::string key = set + "/" + a;
    // b wrote later on its own clock, but runs 100 ahead: its time here is 50, before a's 60.
    auto tracks = room_tracks({member(a, with_latest("x", key, 60, JobOutcome::Kind::Done)),
                               member(b, with_latest("x", key, 150, JobOutcome::Kind::Failed), 100)});
    EXPECT_EQ(tracks.at({"x", key}).latest->kind, JobOutcome::Kind::Done);
    EXPECT_EQ(tracks.at({"x", key}).author, a);
    tracks = room_tracks({member(b, with_latest("x", key, 60, JobOutcome::Kind::Retry)),
                          member(a, with_latest("x", key, 60, JobOutcome::Kind::Done))});
    EXPECT_EQ(tracks.at({"x", key}).author, b);
}

TEST(RecentOrAsked, AnHourAfterTheLatestEndOnlyAJobRecordKeepsTheFile) {
    RoomRecording rec{set, {player(a, 1'000, 3), player(b, 5'000, 3, 4'000), player(c, std::nullopt, 3)}};
    const std::string key = set + "/" + a;
    EXPECT_TRUE(recent_or_asked(rec, key, "x", {}, 1'000 + 3'599'999'999));
    EXPECT_FALSE(recent_or_asked(rec, key, "x", {}, 1'000 + 3'600'000'000));
    RoomTracks asked;
    asked[{"x", key}] = RoomTrack{};
    EXPECT_TRUE(recent_or_asked(rec, key, "x", asked, 1'000 + 3'600'000'000));
    EXPECT_FALSE(recent_or_asked(RoomRecording{set, {player(a, std::nullopt, 3)}}, key, "x", {}, 0));
}

TEST(PluginsForFile, RunnerAndLatestOutcomeDecide) {
    RoomRecording rec{set, {player(a, 1'000, 3)}};
    const std::string key = set + "/" + a;
    JobContext context;
    context.member_id = a;
    context.now_us = 2'000;
    Choice mine{0, true, a, {}};
    context.choices["apex-kills"] = mine;
    EXPECT_TRUE(plugins_for_file(rec, key, context, false));

    context.tracks[{"apex-kills", key}].latest = outcome(JobOutcome::Kind::Done);
    EXPECT_FALSE(plugins_for_file(rec, key, context, false));
    context.tracks[{"apex-kills", key}].latest = outcome(JobOutcome::Kind::Retry);
    EXPECT_TRUE(plugins_for_file(rec, key, context, false));

    context.tracks.clear();
    context.choices["apex-kills"].runner = b;
    EXPECT_FALSE(plugins_for_file(rec, key, context, true));
    context.choices["apex-kills"].runner = "auto";
    EXPECT_FALSE(plugins_for_file(rec, key, context, false));
    EXPECT_TRUE(plugins_for_file(rec, key, context, true));
    context.choices["apex-kills"].on = false;
    EXPECT_FALSE(plugins_for_file(rec, key, context, true));
}

}  // namespace
}  // namespace qvn
