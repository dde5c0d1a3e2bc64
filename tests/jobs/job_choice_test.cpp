// The room-wide decisions of the analysis: whose choice wins, who runs a file, which job comes
// next, and what a file's state is. Times are given, never read from the clock.

#include <limits>
#include <random>

#include <gmock/gmock.h>

#include "jobs/analysis_state.hpp"
#include "jobs/choices.hpp"
#include "jobs/descriptions.hpp"
#include "jobs/job_choice.hpp"
#include "jobs/runners.hpp"
#include "net/holdings.hpp"

namespace qvn {
namespace {

const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
const std::string set = "2026-10-19 21-30-00";

MemberDigest member(const std::string& id, Digest digest, int64_t offset_us = 0) {
    return MemberDigest{id, std::make_shared<const Digest>(std::move(digest)), offset_us};
}

Digest choosing(const std::string& extension, int64_t t, bool on = true,
                std::optional<std::string> runner = std::nullopt) {
    Digest digest = new_digest();
    digest.plugins[extension] = Choice{t, on, std::move(runner), {}};
    return digest;
}

TEST(RoomChoices, NewestCorrectedTimeWinsAndTiesGoToTheGreaterId) {
    struct Case {
        const char* what;
        std::vector<MemberDigest> digests;
        std::string author;
        int64_t t_us;
    } cases[] = {
        {"offset moves A's choice back", {member(a, choosing("excitement", 1'000'200), 200),
                                          member(b, choosing("excitement", 1'000'100), 0)}, b, 1'000'100},
        {"equal times: greater id", {member(b, choosing("excitement", 500)), member(a, choosing("excitement", 500))}, b,
         500},
        {"equal times, either order", {member(a, choosing("excitement", 500)), member(b, choosing("excitement", 500))},
         b, 500},
        {"a prefix is the smaller id", {member(a + "1", choosing("excitement", 7)), member(a, choosing("excitement", 7))},
         a + "1", 7},
        {"extreme offsets saturate", {member(a, choosing("excitement", std::numeric_limits<int64_t>::min()), 5),
                                      member(b, choosing("excitement", -9'000'000'000'000'000'000))},
         b, -9'000'000'000'000'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RoomChoices merged = merge_room_choices(c.digests);
        ASSERT_TRUE(merged.count("excitement"));
        EXPECT_EQ(merged["excitement"].author, c.author);
        EXPECT_EQ(merged["excitement"].t_us, c.t_us);
        EXPECT_EQ(merged["excitement"].runner, c.author);  // a choice without a runner names its author
    }
}

TEST(RoomChoices, ANewChoiceComesAfterEverythingSeen) {
    EXPECT_EQ(next_choice_t_us(5'000, {member(a, choosing("excitement", 7'000))}, "excitement"), 7'001);
    EXPECT_EQ(next_choice_t_us(5'000, {member(a, choosing("apex-kills", 7'000))}, "excitement"), 5'000);
    EXPECT_EQ(next_choice_t_us(9'000, {member(a, choosing("excitement", 7'000))}, "excitement"), 9'000);
    const int64_t top = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(next_choice_t_us(5'000, {member(b, choosing("excitement", top), -10)}, "excitement"), top);

    Digest ordered = new_digest();
    ordered.order = std::pair{int64_t(7'000), std::vector<std::string>{"excitement"}};
    EXPECT_EQ(next_order_t_us(5'000, {member(a, ordered)}), 7'001);
    EXPECT_EQ(next_order_t_us(5'000, {member(a, new_digest())}), 5'000);
}

TEST(RoomChoices, OrderKeepsDescribedIdsOnceThenTheRestInTableOrder) {
    std::vector<ext::Extension> described;
    for (const char* id : {"apex-matches", "apex-kills", "apex-downs", "excitement", "apex-minimap"}) {
        ext::Extension x;
        x.id = id;
        described.push_back(x);
    }
    EXPECT_THAT(effective_plugin_order({"excitement", "excitement", "nope", "apex-kills"}, described),
                ::testing::ElementsAre("excitement", "apex-kills", "apex-matches", "apex-downs", "apex-minimap"));
}

TEST(RoomChoices, RunnersOutsideTheRoomAreCleared) {
    Room room;
    room.members = {a, b};
    std::vector<ext::Extension> described = {ext::extension_table_row(*ext::find_extension("excitement")),
                                             ext::extension_table_row(*ext::find_extension("apex-minimap"))};
    auto choices = room_run_choices(room, {member(a, choosing("excitement", 1, true, c))}, a, described);
    ASSERT_TRUE(choices.count("excitement"));
    EXPECT_FALSE(choices["excitement"].runner);
    EXPECT_EQ(room_run_choices(room, {member(a, choosing("excitement", 1, true, b))}, a, described)["excitement"].runner,
              b);
    EXPECT_EQ(room_run_choices(std::nullopt, {member(a, choosing("excitement", 1, true, b))}, a, described)
                  ["excitement"].runner,
              std::nullopt);  // an unlisted room has only this PC
    EXPECT_FALSE(room_run_choices(room, {member(a, choosing("apex-minimap", 1))}, a, described).count("apex-minimap"));
}

RecordingPlayer part(const std::string& owner, std::optional<int64_t> end_us, uint64_t pictures = 3,
                     int64_t offset_us = 0) {
    RecordingPlayer p;
    p.set = set;
    p.owner = owner;
    p.end_us = end_us;
    p.tally.count = {pictures, 1};
    p.offset_us = offset_us;
    return p;
}

TEST(BusyMembers, ThirtySecondsAfterTheEnd) {
    const int64_t now = 100'000'000;
    struct Case {
        RecordingPlayer part;
        bool busy;
    } cases[] = {
        {part(a, now - 29'900'000), true},
        {part(a, now - 29'999'999), true},
        {part(a, now - 30'000'000), false},
        {part(a, now - 29'900'000 + 500, 3, 500), true},  // its clock runs 500 us ahead
        {part(a, now - 1, 0), false},                      // voice only
        {part(a, std::nullopt), false},                    // no end, not connected
    };
    for (const Case& c : cases) EXPECT_EQ(busy_members({RoomRecording{set, {c.part}}}, now).count(a), c.busy);
    RecordingPlayer live = part(b, std::nullopt);
    live.online = true;
    EXPECT_THAT(busy_members({RoomRecording{set, {live}}}, now), ::testing::ElementsAre(b));
}

TEST(AutoRunner, RecorderFirstThenTheGreatestScore) {
    const std::string key = set + "/" + a;
    const std::vector<Holder> all = {{a, true}, {b, true}, {c, true}};
    EXPECT_EQ(pick_auto_runner(key, a, all, {}), a);
    const std::string best_of_bc = runner_score(key, b) > runner_score(key, c) ? b : c;
    EXPECT_EQ(pick_auto_runner(key, a, {{a, false}, {b, true}, {c, true}}, {}), best_of_bc);
    EXPECT_EQ(pick_auto_runner(key, a, {{c, true}, {b, true}}, {}), best_of_bc);
    EXPECT_EQ(pick_auto_runner(key, a, all, {a}), best_of_bc);
    EXPECT_EQ(pick_auto_runner(key, a, {{b, true}}, {b}), std::nullopt);
    EXPECT_EQ(pick_auto_runner(key, a, {{b, false}}, {}), std::nullopt);
    EXPECT_EQ(pick_auto_runner(key, a, {}, {}), std::nullopt);
    // SHA-256 of the key, a line feed and the member, its first 8 bytes big-endian.
    EXPECT_EQ(runner_score("k", "m"), 0x9c2ced999e4dee56ull);
}

// Every member of a random room, deciding on its own with what it knows, gives each (extension,
// file) at most one runner, and exactly one when anyone may run it.
TEST(AutoRunner, EveryMemberReachesTheSameRunner) {
    std::mt19937 random(42);
    const std::vector<std::string> ids = {a, b, c, d};
    const int64_t now = 10'000'000'000;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        std::vector<bool> up(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) up[i] = random() % 4 != 0;
        RoomRecording recording{set, {}};
        for (const std::string& id : ids)
            if (random() % 3 != 0) {
                RecordingPlayer p = part(id, now - int64_t(random() % 60) * 1'000'000, 1 + random() % 4);
                p.tally.count[1] = random() % 3;
                recording.players.push_back(p);
            }
        // Which member holds which part whole: its own always, others' at random.
        std::vector<HaveTable> have(ids.size());
        for (size_t i = 0; i < ids.size(); ++i)
            for (const RecordingPlayer& p : recording.players)
                if (p.owner == ids[i] || random() % 2 == 0)
                    for (size_t track = 0; track < 2; ++track)
                        have[i][net::have_key(set, p.owner, track == 0 ? "v" : "m")] = p.tally.count[track];
        const std::set<std::string> busy = busy_members({recording}, now);

        for (const RecordingPlayer& p : recording.players) {
            int runners = 0;
            bool anyone = false;
            for (size_t i = 0; i < ids.size(); ++i) {
                if (!up[i]) continue;
                anyone = anyone || (!busy.count(ids[i]) && holds_whole_file(have[i], p));
                RunnerContext view;
                view.member_id = ids[i];
                view.own_table = have[i];
                for (size_t j = 0; j < ids.size(); ++j)
                    if (j != i && up[j]) view.members.push_back(MemberHolding{ids[j], have[j], true});
                view.busy = busy;
                view.now_us = now;
                runners += runs_auto_here(view, recording, p);
            }
            EXPECT_EQ(runners, anyone ? 1 : 0) << p.owner;
        }
    }
}

JobCandidate candidate(size_t position, uint8_t klass, int64_t start_us, std::string key) {
    return JobCandidate{position, klass, start_us, "x", std::move(key), 0};
}

TEST(NextJob, OwnUnfinishedClaimsThenOrderThenNewest) {
    struct Case {
        const char* what;
        std::vector<JobCandidate> candidates;
        std::string picked;
    } cases[] = {
        {"class 0 first whatever its position",
         {candidate(0, 1, 900, "first"), candidate(4, 0, 100, "own claim")}, "own claim"},
        {"smaller position", {candidate(2, 1, 900, "later ext"), candidate(1, 1, 100, "earlier ext")}, "earlier ext"},
        {"newer recording", {candidate(1, 1, 100, "older"), candidate(1, 1, 900, "newer")}, "newer"},
        {"full tie keeps the earlier", {candidate(1, 1, 500, "one"), candidate(1, 1, 500, "two")}, "one"},
    };
    for (const Case& c : cases) EXPECT_EQ(next_job_choice(c.candidates)->job_key, c.picked) << c.what;
    EXPECT_FALSE(next_job_choice({}));
}

TEST(NextJob, CandidatesSkipEndedJobsAndMarkOwnClaims) {
    const std::vector<ext::Extension> described = {ext::extension_table_row(*ext::find_extension("excitement")),
                                                   ext::extension_table_row(*ext::find_extension("apex-kills"))};
    JobContext context;
    context.member_id = a;
    context.choices["excitement"] = Choice{0, true, a, {}};
    context.choices["apex-kills"] = Choice{0, true, std::string(auto_runner), {}};
    auto latest = [&](const std::string& extension, const std::string& key, JobOutcome::Kind kind,
                      const std::string& author) {
        RoomTrack& track = context.tracks[TrackKey{extension, key}];
        track.latest = JobOutcome{kind, 5, ""};
        track.author = author;
    };
    auto file = [](const std::string& owner, bool complete, bool auto_here, int64_t start) {
        JobFile f;
        f.file = set + "/" + owner;
        f.set = set;
        f.member = owner;
        f.complete = complete;
        f.auto_runner = auto_here;
        f.start_us = start;
        return f;
    };
    const std::vector<JobFile> files = {file(a, true, false, 10), file(b, true, true, 20), file(c, false, true, 30)};
    latest("excitement", set + "/" + a, JobOutcome::Kind::Done, b);
    latest("excitement", set + "/" + b, JobOutcome::Kind::Claimed, a);
    latest("apex-kills", set + "/" + b, JobOutcome::Kind::Claimed, b);
    auto candidates = job_candidates(files, context, {"excitement", "apex-kills"}, described);
    std::vector<std::string> seen;
    for (const JobCandidate& x : candidates)
        seen.push_back(x.extension + " " + x.job_key.substr(x.job_key.size() - 64, 1) + " " + std::to_string(x.klass) +
                       " " + std::to_string(x.position));
    EXPECT_THAT(seen, ::testing::ElementsAre("apex-kills b 1 1", "excitement b 0 0"));
    EXPECT_EQ(candidates[1].job_key, "excitement@2.1.0/44136fa355b3/" + set + "/" + b);
    EXPECT_EQ(next_job_choice(candidates)->extension, "excitement");
}

RoomTrack track_with(JobOutcome::Kind kind, const std::string& author, std::string error = "") {
    RoomTrack track;
    track.latest = JobOutcome{kind, 1, std::move(error)};
    track.author = author;
    return track;
}

TEST(FileStatus, TheTrackDecidesFirstThenTheRunnerAndTheHolders) {
    const std::set<std::string> online = {b};
    const RoomTrack done = track_with(JobOutcome::Kind::Done, b);
    const RoomTrack failed = track_with(JobOutcome::Kind::Failed, b, "No picture.");
    const RoomTrack claimed_b = track_with(JobOutcome::Kind::Claimed, b);
    const RoomTrack claimed_c = track_with(JobOutcome::Kind::Claimed, c);
    const RoomTrack retry = track_with(JobOutcome::Kind::Retry, b);
    const std::optional<WaitReason> none;
    const WaitReason recording{WaitKind::recording, {}};
    using H = std::vector<Holder>;
    struct Case {
        const char* what;
        const RoomTrack* track;
        std::optional<std::string> runner;
        H holders;
        std::optional<WaitReason> local;
        FileStatus expected;
    } cases[] = {
        {"done", &done, std::nullopt, {}, none, {FileState::done, "", {}}},
        {"failed", &failed, b, {}, none, {FileState::failed, "No picture.", {}}},
        {"claimed by the online runner", &claimed_b, b, {}, none, {FileState::running, "", {}}},
        {"claimed, no runner", &claimed_b, std::nullopt, {}, none, {FileState::left, "", {WaitKind::no_runner, ""}}},
        {"claimed by another than the runner", &claimed_b, a, {{a, true}}, none,
         {FileState::left, "", {WaitKind::queue, ""}}},
        {"claimed by the offline runner", &claimed_c, c, {}, none, {FileState::left, "", {WaitKind::waiting, c}}},
        {"retry: runner offline", &retry, d, {{b, true}}, none, {FileState::left, "", {WaitKind::waiting, d}}},
        {"no track: no runner", nullptr, std::nullopt, {{a, true}}, none,
         {FileState::left, "", {WaitKind::no_runner, ""}}},
        {"this PC records a game", nullptr, a, {{a, true}}, recording, {FileState::left, "", recording}},
        {"another runner ignores this PC's reason", nullptr, b, {{b, true}}, recording,
         {FileState::left, "", {WaitKind::queue, ""}}},
        {"runner lacks it, an online holder has it", nullptr, a, {{b, true}}, none,
         {FileState::left, "", {WaitKind::receiving, ""}}},
        {"only an offline holder", nullptr, a, {{c, false}}, none, {FileState::missing, "", {}}},
        {"nobody holds it", nullptr, b, {}, none, {FileState::missing, "", {}}},
    };
    for (const Case& x : cases)
        EXPECT_EQ(file_status(x.track, x.runner, a, online, x.holders, x.local), x.expected) << x.what;
    EXPECT_GT(file_status_rank({FileState::failed, "", {}}), file_status_rank({FileState::running, "", {}}));
    EXPECT_EQ(file_status_rank({FileState::missing, "", {}}), file_status_rank({FileState::failed, "", {}}));
    EXPECT_GT(file_status_rank({FileState::running, "", {}}), file_status_rank({FileState::left, "", {}}));
    EXPECT_GT(file_status_rank({FileState::left, "", {}}), file_status_rank({FileState::done, "", {}}));
    EXPECT_EQ(file_status_rank({FileState::idle, "", {}}), file_status_rank({FileState::done, "", {}}));
}

}  // namespace
}  // namespace qvn
