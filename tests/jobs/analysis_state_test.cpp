// What every PC shows of a recording's analysis, from one snapshot of the room.

#include <gmock/gmock.h>

#include <array>
#include <set>

#include "jobs/analysis_state.hpp"
#include "jobs/descriptions.hpp"
#include "net/holdings.hpp"

namespace qvn {
namespace {

const std::string a(64, 'a'), b(64, 'b');
const std::string set = "2026-10-19 21-30-00";
constexpr int64_t now = 50'000'000'000;

class AnalysisState : public ::testing::Test {
protected:
    void SetUp() override {
        mine_ = new_digest();
        mine_.plugins["apex-kills"] = Choice{10, true, a, {}};
    }
    void track(const std::string& owner, JobOutcome outcome, int64_t t_us, std::optional<TrackProgress> progress = {}) {
        Track& t = mine_.jobs[TrackKey{"apex-kills", set + "/" + owner}];
        t.latest = TrackLatest{t_us, "apex-kills@2.5.0/44136fa355b3/" + set + "/" + owner, std::move(outcome)};
        t.progress = progress;
    }
    RecordingPlayer part(const std::string& owner) const {
        RecordingPlayer p;
        p.set = set;
        p.owner = owner;
        p.end_us = now - end_age_us_;
        p.tally.count = voice_only_.count(owner) ? std::array<uint64_t, 2>{0, 1} : std::array<uint64_t, 2>{3, 1};
        return p;
    }
    Json list(const std::optional<RunningJob>& running = std::nullopt) {
        Room room;
        room.members = {a, b};
        RunnerContext runners;
        runners.member_id = a;
        runners.now_us = now;
        for (const std::string& owner : {a, b})
            for (const char* t : {"v", "m"}) runners.own_table[net::have_key(set, owner, t)] = t[0] == 'v' ? 3 : 1;
        JobRoom snapshot = make_job_room("r", room, {MemberDigest{a, std::make_shared<const Digest>(mine_), 0}},
                                         {RoomRecording{set, {part(a), part(b)}}}, runners, described_extensions());
        AnalysisMap map = analysis_map(snapshot, {}, std::nullopt, running);
        return map.count(set) ? map[set] : Json();
    }
    Digest mine_;
    int64_t end_age_us_ = 60'000'000;
    std::set<std::string> voice_only_;  // members who recorded no picture
};

TEST_F(AnalysisState, AFailedFileOutranksADoneOne) {
    track(a, JobOutcome{JobOutcome::Kind::Done, 0, ""}, 700);
    track(b, JobOutcome{JobOutcome::Kind::Failed, 0, "No picture."}, 900);
    EXPECT_EQ(list(), Json::array({Json{{"plugin", "apex-kills"}, {"state", "failed"}, {"error", "No picture."},
                                        {"at_us", 900}}}));
}

TEST_F(AnalysisState, ARunningFileCountsWithTheQueuedOne) {
    track(a, JobOutcome{JobOutcome::Kind::Claimed, 77, ""}, 700, TrackProgress{700, 77, 0.3});
    EXPECT_EQ(list(), Json::array({Json{{"plugin", "apex-kills"},
                                        {"state", "running"},
                                        {"progress", nullptr},
                                        {"left", 2},
                                        {"working", Json::array({Json{{"file", a}, {"by", a}, {"progress", 0.3}}})}}}));
    // This PC's own running job gives the live progress.
    RunningJob running{"r", "k", "apex-kills", set + "/" + a, 77, 0.45, 0, 4};
    Json entry = list(running)[0];
    EXPECT_EQ(entry["progress"], 0.45);
    EXPECT_EQ(entry["working"][0]["progress"], 0.45);
}

// The job loop never offers a finished part without a picture, so it must not stay "left" for good.
TEST_F(AnalysisState, AVoiceOnlyPartIsNeverWaitedFor) {
    EXPECT_EQ(list()[0]["left"], 2);
    voice_only_ = {b};
    EXPECT_EQ(list()[0]["state"], "left");
    EXPECT_EQ(list()[0]["left"], 1);
    track(a, JobOutcome{JobOutcome::Kind::Done, 0, ""}, 700);
    EXPECT_EQ(list()[0]["state"], "done");
    voice_only_ = {a, b};
    EXPECT_TRUE(list().is_null()) << "no entry for a recording with no picture at all";
}

TEST_F(AnalysisState, ARunnerWhosePcIsOfflineIsWaitedFor) {
    mine_.plugins["apex-kills"].runner = b;
    EXPECT_EQ(list()[0]["state"], "left");
    EXPECT_EQ(list()[0]["reason"], "waiting");
    EXPECT_EQ(list()[0]["waiting_for"], b);
    EXPECT_EQ(list()[0]["left"], 2);
}

TEST_F(AnalysisState, AnHourAfterTheEndFilesWithoutRecordsAreIdle) {
    end_age_us_ = 3'599'999'999;
    EXPECT_EQ(list()[0]["state"], "left");
    end_age_us_ = 3'600'000'000;
    EXPECT_EQ(list(), Json::array({Json{{"plugin", "apex-kills"}, {"state", "idle"}}}));
    track(b, JobOutcome{JobOutcome::Kind::Retry, 0, ""}, 900);  // asked again: evaluated again
    EXPECT_EQ(list()[0]["state"], "left");
}

}  // namespace
}  // namespace qvn
